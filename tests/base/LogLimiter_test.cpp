#include "base/LogLimiter.h"
#include "base/LogSink.h"
#include "fixtures/LogLimiterCounts.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Clock = LogLimiter::Clock;

Clock::time_point at(qint64 ms)
{
    return Clock::time_point{} + std::chrono::milliseconds(ms);
}

// Text that differs in its words, not only in its numbers: every line is a kind of its own.
QString randomWords(std::mt19937& random, int words)
{
    QString text;
    for (int w = 0; w < words; ++w) {
        for (int c = 0; c < 6; ++c)
            text += QChar(u'a' + char16_t(random() % 26));
        text += QLatin1Char(' ');
    }
    return text;
}

// Writes what the limiter lets through, and what it tells when asked at window ends.
struct LimiterRun
{
    LogLimiter limiter;
    std::vector<LogLimiter::Line> out;
    qint64 written = 0;

    bool line(const QString& source, const QString& message, qint64 ms)
    {
        ++written;
        std::vector<LogLimiter::Line> summaries;
        const bool pass = limiter.Admit(source, message, QStringLiteral("tlBl"), at(ms), summaries);
        out.insert(out.end(), summaries.begin(), summaries.end());
        if (pass)
            out.push_back({message, QStringLiteral("tlBl")});
        return pass;
    }
    void due(qint64 ms)
    {
        Clock::time_point next;
        const auto lines = limiter.Due(at(ms), next);
        out.insert(out.end(), lines.begin(), lines.end());
    }
};

} // namespace

// Once one line has used up its kind's burst, does the other still pass at once? Lines of one camera that
// differ only in their numbers are alike; lines of two cameras never are, whatever the cameras are called.
TEST(LogLimiter, AnotherCamerasLinePassesWhileOneKindIsHeld)
{
    const struct
    {
        const char* sourceA;
        const char* a;
        const char* sourceB;
        const char* b;
        bool passes;
    } cases[] = {
        {"Camera 1 (camera 1001)", "Camera 1: connection to 10.0.0.5:80 lost", "Camera 2 (camera 1002)",
         "Camera 2: connection to 10.0.0.6:80 lost", true},
        {"Camera 9 (camera 1009)", "Camera 9: connection to 10.0.0.5:80 lost", "Camera 12 (camera 1012)",
         "Camera 12: connection to 10.0.0.5:80 lost", true},
        {"Porch (camera 7)", "Porch: connection to 10.0.0.5:80 lost", "Porch (camera 8)",
         "Porch: connection to 10.0.0.5:80 lost", true},
        {"Camera 1", "Camera 1", "Camera 2", "Camera 2", true},
        {"Porch (camera 7)", "Porch: connection to 10.0.0.5:80 lost", "Porch (camera 7)",
         "Porch: connection to 10.0.0.9:8080 lost", false},
        {"Porch (camera 7)", "Porch: refused page, status 404", "Porch (camera 7)", "Porch: refused page, status 500",
         false},
        {"Porch (camera 7)", "Porch: refused page, status 404", "Porch (camera 7)", "Porch: stream ended", true},
        {"FFmpeg", "[h264 @ 0x55d0c1a2b3c0] error while decoding MB 12 3, bytestream -5", "FFmpeg",
         "[h264 @ 0x55d0c1a2b3c0] error while decoding MB 7 40, bytestream -11", false},
        {"FFmpeg", "[h264 @ 0x55d0c1a2b3c0] error while decoding MB 12 3", "prismel",
         "[h264 @ 0x55d0c1a2b3c0] error while decoding MB 12 3", true},
        {"", "Cam1Sane image size: 5", "", "Cam2Sane image size: 5", true},
    };
    for (const auto& c : cases) {
        LogLimiter limiter;
        std::vector<LogLimiter::Line> summaries;
        const QString sourceA = QString::fromUtf8(c.sourceA);
        for (int i = 0; i < LogLimiter::Burst + 5; ++i)
            limiter.Admit(sourceA, QString::fromUtf8(c.a), QStringLiteral("tlBl"), at(i), summaries);
        EXPECT_EQ(limiter.Admit(QString::fromUtf8(c.sourceB), QString::fromUtf8(c.b), QStringLiteral("tlBl"), at(100),
                                summaries),
                  c.passes)
            << c.sourceA << ": " << c.a << " / " << c.sourceB << ": " << c.b;
    }
}

// 10,000 different lines from one source in one second: a few dozen pass, one count tells the rest, the
// tables stay small, and another source is heard at once.
TEST(LogLimiter, AFloodOfDistinctLinesFromOneSourceIsCappedAndCounted)
{
    std::mt19937 random(7);
    LimiterRun run;
    const QString porch = QStringLiteral("Porch (camera 7)");
    int passed = 0;
    for (int i = 0; i < 10000; ++i)
        passed += run.line(porch, QStringLiteral("Porch: ") + randomWords(random, 12), i / 10) ? 1 : 0;
    EXPECT_LE(passed, LogLimiter::SourceCap);
    EXPECT_GE(passed, LogLimiter::Burst);
    EXPECT_LT(run.limiter.Bytes(), size_t(1) << 20);
    std::printf("flood: %d of 10000 lines passed, tables hold %zu bytes in %zu kinds\n", passed, run.limiter.Bytes(),
                run.limiter.Kinds());
    EXPECT_TRUE(run.line(QStringLiteral("Drive (camera 8)"), QStringLiteral("Drive: connection to 10.0.0.6:80 lost"), 999));

    run.due(10000);
    const auto& last = run.out.back().message;
    EXPECT_EQ(last, QStringLiteral("Porch (camera 7) ... (%1 more lines held back in the last 10 s)").arg(10000 - passed));
    EXPECT_EQ(Fixtures::LinesToldBy(run.out), run.written) << "every line is written or counted";
}

// A source that keeps sending many kinds, each repeated, window after window: counts of repeats are lines
// of the source too, so it never gets more than its cap and one count line through per window.
TEST(LogLimiter, ASustainedFloodGetsItsCapPerWindowAndEveryLineIsCounted)
{
    std::mt19937 random(11);
    LimiterRun run;
    std::vector<QString> kinds;
    for (int k = 0; k < 300; ++k)
        kinds.push_back(QStringLiteral("FFmpeg said ") + randomWords(random, 3));
    size_t before = 0;
    for (int window = 0; window < 6; ++window) {
        const qint64 start = window * 10000;
        for (int i = 0; i < 3000; ++i)
            run.line(QStringLiteral("FFmpeg"), kinds[size_t(random() % 4 == 0 ? random() % kinds.size() : random() % 6)],
                     start + i);
        run.due(start + 9999);
        EXPECT_LE(run.out.size() - before, size_t(LogLimiter::SourceCap + 1)) << "window " << window;
        before = run.out.size();
    }
    run.due(70000);
    run.due(80000);
    EXPECT_EQ(Fixtures::LinesToldBy(run.out), run.written) << "every line is written or counted";
}

// Many sources with many kinds each fill the tables: they stop at their byte budget, new kinds and new
// sources are counted together instead of passing, and no line goes untold.
TEST(LogLimiter, FullTablesCountNewKindsAndSourcesTogether)
{
    std::mt19937 random(5);
    LimiterRun run;
    qint64 passedLate = 0;
    for (int s = 0; s < 400; ++s) {
        const QString source = QStringLiteral("Camera %1 (camera %2)").arg(s).arg(1000 + s) + randomWords(random, 15);
        for (int k = 0; k < LogLimiter::SourceCap; ++k) {
            const bool pass = run.line(source, randomWords(random, 40), s);
            passedLate += s >= 300 && pass ? 1 : 0;
        }
        ASSERT_LE(run.limiter.Bytes(), LogLimiter::MaxBytes);
    }
    EXPECT_LE(run.limiter.Kinds(), LogLimiter::MaxKinds);
    EXPECT_LE(run.limiter.Sources(), LogLimiter::MaxSources);
    EXPECT_LE(passedLate, 2 * LogLimiter::SourceCap) << "sources past a full table share one allowance";
    run.due(10400);
    run.due(20400);
    EXPECT_EQ(Fixtures::LinesToldBy(run.out), run.written);
    // Idle entries go, and the room is there again.
    run.due(40000);
    EXPECT_EQ(run.limiter.Kinds(), 0u);
    EXPECT_TRUE(run.line(QStringLiteral("Porch"), QStringLiteral("Porch: back"), 40001));
}

// Both outputs carry the same cleaned text: no line break a peer sent survives to start a line of its
// own, the line's own end goes, and a huge line is cut and says so.
TEST(LogSink, CleanReplacesControlsAndCutsLongLines)
{
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("IP9100a status: \n2030-01-01T00:00:00.000 tlRd: FORGED"),
         QStringLiteral("IP9100a status: ?2030-01-01T00:00:00.000 tlRd: FORGED")},
        {QStringLiteral("a\rb\u2028c\u2029d\u0085e\x1b[2Jf\tg"), QStringLiteral("a?b?c?d?e?[2Jf?g")},
        {QStringLiteral("Stack trace end.\n"), QStringLiteral("Stack trace end.")},
        {QStringLiteral("caf\u00e9 \u00a0 \U0001F600"), QStringLiteral("caf\u00e9 \u00a0 \U0001F600")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogSink::Clean(c.in), c.out) << c.in.toStdString();

    const QString huge = QString(3 * 1024 * 1024, QLatin1Char('x'));
    const QString cut = LogSink::Clean(huge);
    EXPECT_LE(cut.size(), LogSink::LineLength);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(" [cut, 3145728 characters in all]"))) << cut.right(60).toStdString();
    EXPECT_EQ(LogSink::Clean(cut), cut) << "cleaning twice changes nothing";
    // A cut never leaves half a character.
    QString pairs;
    while (pairs.size() < 2 * LogSink::LineLength)
        pairs += QStringLiteral("\U0001F600");
    for (int shift = 0; shift < 2; ++shift) {
        const QString c = LogSink::Clean(QStringLiteral("a").repeated(shift) + pairs);
        EXPECT_EQ(c.toUtf8().count("\xEF\xBF\xBD"), 0) << shift;
        EXPECT_FALSE(c.toUcs4().contains(0xFFFD)) << shift;
    }
}
