#include "base/LogLimiter.h"
#include "base/LogSink.h"
#include "fixtures/HeapInUse.h"
#include "fixtures/LogCapture.h"
#include "fixtures/LogLimiterCounts.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <cstdio>
#include <random>
#include <set>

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

// Many sources with many kinds each fill the tables: they stop at their byte budget, and no line goes
// untold.
TEST(LogLimiter, FullTablesKeepTheirBudgetAndTellEveryLine)
{
    std::mt19937 random(5);
    LimiterRun run;
    for (int s = 0; s < 400; ++s) {
        const QString source = QStringLiteral("Camera %1 (camera %2)").arg(s).arg(1000 + s) + randomWords(random, 15);
        for (int k = 0; k < LogLimiter::SourceCap; ++k)
            run.line(source, randomWords(random, 40), s);
        ASSERT_LE(run.limiter.Bytes(), LogLimiter::MaxBytes);
    }
    EXPECT_LE(run.limiter.Kinds(), LogLimiter::MaxKinds);
    EXPECT_LE(run.limiter.Sources(), LogLimiter::MaxSources);
    run.due(10400);
    run.due(20400);
    EXPECT_EQ(Fixtures::LinesToldBy(run.out), run.written);
    // Idle entries go, and the room is there again.
    run.due(40000);
    EXPECT_EQ(run.limiter.Kinds(), 0u);
    EXPECT_TRUE(run.line(QStringLiteral("Porch"), QStringLiteral("Porch: back"), 40001));
}

namespace {

// Cameras whose refused pages differ every time fill the kinds' table within seconds; quiet cameras log
// now and then among them.
struct FloodAndQuiet
{
    int flooding = 8;
    qint64 stepMs = 25; // eight at five lines a second each
    LimiterRun run;
    std::mt19937 random{3};
    qint64 ms = 0;

    void flood(qint64 untilMs)
    {
        for (; ms < untilMs; ms += stepMs) {
            const int camera = int(ms / stepMs % flooding);
            run.line(QStringLiteral("Camera %1 (camera %2)").arg(camera).arg(1000 + camera),
                     QStringLiteral("Camera %1: refused page: ").arg(camera) + randomWords(random, 6), ms);
        }
    }
};

} // namespace

// Other cameras' floods never take a quiet camera's lines: its first lines in a window pass, however full
// the tables are and however many sources there are (within a fixed memory bound).
TEST(LogLimiter, AQuietSourceIsHeardWhileOthersFloodPastFullTables)
{
    {
        // One camera loses its connection four times while sixteen others flood.
        FloodAndQuiet f{16, 10};
        f.flood(30000);
        ASSERT_GE(f.run.limiter.Kinds() + 1, LogLimiter::MaxKinds / 2) << "the floods fill the tables";
        int written = 0;
        for (int i = 0; i < 4; ++i) {
            f.flood(33000 + i * 15000);
            written += f.run.line(QStringLiteral("Porch (camera 7)"), QStringLiteral("Porch: connection to 10.0.0.5:80 lost"), f.ms)
                           ? 1
                           : 0;
        }
        std::printf("quiet camera among sixteen floods: %d of 4 lines written\n", written);
        EXPECT_EQ(written, 4);
    }
    for (const int quiet : {200, 10000}) {
        // Many cameras log once each while eight flood: every one of them is named.
        FloodAndQuiet f;
        f.flood(20000);
        std::set<QString> named;
        for (int q = 0; q < quiet; ++q) {
            if (q % 25 == 0)
                f.flood(f.ms + 100);
            const QString source = QStringLiteral("Quiet %1 (camera %2)").arg(q).arg(5000 + q);
            if (f.run.line(source, QStringLiteral("Quiet %1: connection to 10.0.0.5:80 lost").arg(q), f.ms))
                named.insert(source);
        }
        f.run.due(f.ms + 10000);
        f.run.due(f.ms + 20000);
        for (const LogLimiter::Line& line : f.run.out)
            if (line.message.startsWith(QStringLiteral("Quiet ")) && line.message.contains(QStringLiteral(" more lines held back")))
                named.insert(line.message.left(line.message.indexOf(QStringLiteral(" ... ("))));
        std::printf("%d quiet sources among eight floods: %zu named, tables hold %zu bytes\n", quiet, named.size(),
                    f.run.limiter.Bytes());
        EXPECT_EQ(Fixtures::LinesToldBy(f.run.out), f.run.written) << "every line is written or counted";
        EXPECT_LE(f.run.limiter.Bytes(), LogLimiter::MaxBytes);
        if (quiet <= int(LogLimiter::MaxSources + LogLimiter::OverflowSlots / 2))
            EXPECT_EQ(named.size(), size_t(quiet)) << "each quiet source's own line passes";
    }
}

// What the tables hold, measured by the allocator: the count never says less than the heap they take,
// however long the held lines are, and keeps to its budget.
TEST(LogLimiter, TheByteCountIsWhatTheTablesHold)
{
#if ORLAMERE_HAS_ASAN
    std::mt19937 random(9);
    const auto run = [&](LogLimiter& limiter, int s, int k) {
        const QString source = QStringLiteral("Camera %1 (camera %2)").arg(s).arg(1000 + s);
        // Long lines, each repeated past its burst: every kind keeps a cut sample.
        const QString line = randomWords(random, 150);
        for (int r = 0; r < LogLimiter::Burst + 2; ++r) {
            std::vector<LogLimiter::Line> summaries;
            limiter.Admit(source, line + QString::number(r), QStringLiteral("tlBl"), at(s * 10 + k), summaries);
        }
    };
    {
        // What the library sets up once (number formatting, say) is not the tables'.
        LogLimiter warmUp;
        run(warmUp, 0, 0);
    }
    const size_t base = Fixtures::HeapInUseBytes();
    size_t peak = 0, counted = 0, under = 0;
    {
        LogLimiter limiter;
        for (int s = 0; s < 160; ++s) {
            for (int k = 0; k < 12; ++k) {
                run(limiter, s, k);
                const size_t real = Fixtures::HeapInUseBytes() - base;
                peak = std::max(peak, real);
                counted = std::max(counted, limiter.Bytes());
                under = std::max(under, real > limiter.Bytes() ? real - limiter.Bytes() : 0);
            }
        }
    }
    std::printf("tables really held at most %zu bytes, counted at most %zu (budget %zu)\n", peak, counted,
                LogLimiter::MaxBytes);
    // Within a page: another thread of the program may allocate while the test measures.
    EXPECT_LE(under, 4096u) << "the count is never below what the tables hold";
    EXPECT_LE(peak, LogLimiter::MaxBytes);
    EXPECT_LE(counted, LogLimiter::MaxBytes);
    EXPECT_GE(peak, counted * 3 / 4) << "the count is near what is held";
#else
    GTEST_SKIP() << "the allocator's count comes with AddressSanitizer";
#endif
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
        // Text that reorders or hides itself: "exe.txt" shown as "txt.exe", a word split unseen.
        {QStringLiteral("file \u202Etxt.exe\u202C \u2066a\u2067b\u2068c\u2069 d\u200Be\uFEFF \u200E\u200F\u061C"),
         QStringLiteral("file ?txt.exe? ?a?b?c? d?e? ???")},
        {QStringLiteral("\U0001F468\u200D\U0001F469 \u0646\u200C\u0645"), QStringLiteral("\U0001F468\u200D\U0001F469 \u0646\u200C\u0645")},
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

namespace {

void warnFromTheForwarder(const QString&, const QString&)
{
    qWarning("QAbstractSocket::write: the forwarder's own warning");
}

// Stands for the handler that was installed before the route.
QStringList& earlierHandlerGot()
{
    static QStringList got;
    return got;
}

void earlierHandler(QtMsgType, const QMessageLogContext&, const QString& text)
{
    earlierHandlerGot() << text;
}

} // namespace

// Qt's own warnings are lines of the source "Qt": stamped, cleaned and limited like any other, so that a
// library repeating itself thousands of times is a burst and a count; one raised while a line is being
// written does not go round again. With the route gone they go to the handler from before.
TEST(LogSink, QtMessagesAreLinesOfTheirOwnSource)
{
    const QString text = QStringLiteral("QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.");
    const QString stamped = QStringLiteral("tlBl: Qt warning: ") + text;
    Fixtures::LogCapture log;
    const QtMessageHandler before = qInstallMessageHandler(&earlierHandler);
    {
        const LogSink::QtMessageRoute route;
        for (int i = 0; i < 200; ++i)
            qWarning().noquote() << text;
        qWarning("bidi \u202Etxt.exe");
        TessavaneSupport::writeLog(QStringLiteral("Porch: connection to 10.0.0.5:80 lost"), QStringLiteral("tlBl"),
                                   QStringLiteral("Porch (camera 7)"));
        LogSink::SetForwarder(&warnFromTheForwarder);
        TessavaneSupport::writeLog(QStringLiteral("Drive: stream ended"), QStringLiteral("tlBl"), QStringLiteral("Drive (camera 8)"));
        LogSink::SetForwarder(nullptr);
    }
    qWarning("after the route");
    qInstallMessageHandler(before);
    const QStringList lines = log.Lines();
    EXPECT_EQ(lines.count(stamped), LogLimiter::Burst) << lines.join(QLatin1Char('\n')).left(2000).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: Qt warning: bidi ?txt.exe")));
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: Porch: connection to 10.0.0.5:80 lost")));
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: Drive: stream ended")));
    // The forwarder's warning is a line once; the one it raises again while that line is written is not
    // (Qt hands a message raised inside the handler to its own default).
    EXPECT_EQ(lines.count(QStringLiteral("tlBl: Qt warning: QAbstractSocket::write: the forwarder's own warning")), 1);
    EXPECT_EQ(earlierHandlerGot(), QStringList{QStringLiteral("after the route")});
}
