// Drives the log's limiter with lines, floods, sources and clock steps taken from the input, as hostile
// cameras and servers would, and checks that its tables keep to their byte budget, that every line is
// either written or told in a count, and that a quiet camera's line passes whatever the others send.
// Run: ASAN_OPTIONS=quarantine_size_mb=16 build/fuzz/fuzz/fuzz_log_limiter -rss_limit_mb=512 -malloc_limit_mb=64
//      fuzz/corpus/log_limiter
// (-malloc_limit_mb bounds any one allocation; the tables' own size is checked against MaxBytes below.
// ASan's default quarantine of freed blocks alone would take a quarter of the resident limit.)
#include "base/LogLimiter.h"
#include "base/LogSink.h"
#include "fixtures/LogLimiterCounts.h"


#include <cstdint>
#include <cstdlib>

namespace {

using Clock = LogLimiter::Clock;

// Enough to fill the tables many times over while each input stays quick.
constexpr qint64 MaxLines = 6000;

struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    QString text(size_t n)
    {
        n = std::min(n, size - at);
        const QString s = QString::fromUtf8(reinterpret_cast<const char*>(data + at), qsizetype(n));
        at += n;
        return s;
    }
};

void checkBounds(const LogLimiter& limiter)
{
    if (limiter.Bytes() > LogLimiter::MaxBytes || limiter.Kinds() > LogLimiter::MaxKinds ||
        limiter.Sources() > LogLimiter::MaxSources)
        std::abort();
}

QString sourceFrom(Reader& in)
{
    const uint8_t b = in.byte();
    if (b < 128)
        return QStringLiteral("Camera %1 (camera %2)").arg(b % 16).arg(1000 + b % 16);
    if (b < 192)
        return QStringLiteral("s%1").arg(b * 256 + in.byte()); // many sources, to fill the table
    return in.text(in.byte() % 160);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    LogLimiter limiter;
    Clock::time_point now{};
    qint64 written = 0;
    qint64 tellsOf = 0; // lines written or counted so far
    // A camera of its own logs once a window, whatever the others do: each of its lines passes.
    const QString watched = QStringLiteral("Watched (camera 1)");
    Clock::time_point lastWatched = now;
    const auto line = [&](const QString& source, const QString& raw) {
        if (written >= MaxLines || LogSink::Clean(source).left(LogLimiter::SourceLength) == watched)
            return;
        const QString message = LogSink::Clean(raw);
        if (message.size() > LogSink::LineLength || message.contains(QLatin1Char('\n')) || message.contains(QLatin1Char('\r')))
            std::abort();
        ++written;
        std::vector<LogLimiter::Line> summaries;
        const bool pass = limiter.Admit(LogSink::Clean(source), message, QStringLiteral("tlBl"), now, summaries);
        tellsOf += Fixtures::LinesToldBy(summaries) + (pass ? 1 : 0);
        checkBounds(limiter);
    };
    const auto watch = [&] {
        ++written;
        std::vector<LogLimiter::Line> summaries;
        const bool pass = limiter.Admit(watched, QStringLiteral("Watched: connection to 10.0.0.%1:80 lost").arg(written % 250),
                                        QStringLiteral("tlBl"), now, summaries);
        tellsOf += Fixtures::LinesToldBy(summaries) + (pass ? 1 : 0);
        if (!pass)
            std::abort();
        lastWatched = now;
        checkBounds(limiter);
    };
    watch();
    const auto due = [&] {
        Clock::time_point next;
        tellsOf += Fixtures::LinesToldBy(limiter.Due(now, next));
        checkBounds(limiter);
    };
    while (in.more()) {
        switch (in.byte() % 4) {
        case 0:
            now += std::chrono::milliseconds(in.byte() * 100);
            if (now - lastWatched >= LogLimiter::kWindow)
                watch();
            break;
        case 1: {
            const QString source = sourceFrom(in);
            line(source, in.text(in.byte() * 8));
            break;
        }
        case 2: {
            // A flood of lines that differ in a word, from one source.
            const QString source = sourceFrom(in);
            const QString stem = in.text(in.byte() % 64);
            const int n = in.byte() * 4;
            for (int i = 0; i < n; ++i) {
                QString word;
                for (int k = i; k > 0 || word.isEmpty(); k /= 26)
                    word += QChar(u'a' + char16_t(k % 26));
                line(source, stem + word + QStringLiteral(" %1").arg(i));
            }
            break;
        }
        default:
            due();
            break;
        }
    }
    // Every window ends: what was held is told.
    now += 2 * LogLimiter::kWindow;
    due();
    now += 2 * LogLimiter::kWindow;
    due();
    if (tellsOf != written)
        std::abort();
    return 0;
}
