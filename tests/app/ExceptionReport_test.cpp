/*
 * Throws exceptions on purpose and compares the log lines that come out with the stack recorded at
 * the throw. The limiter under test keeps a count and the date of the last report in static
 * members, so the fixture resets the program state before and after each test. Where timing
 * matters the tests pass the report date themselves, so quiet periods of minutes need no waiting.
 */
#include "app/ExceptionReport.h"
#include "base/Exceptions.h"
#include "app/Globals.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Kept out of line so that the throw happens in a call frame of its own.
[[gnu::noinline]] void failDeepInside()
{
    throw NilObjectException(QStringLiteral("no picture"));
}

struct ExceptionReportTest : testing::Test
{
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }

    // The lines one report sends, as the log shows them on standard error.
    static QStringList reportLines(const std::function<void()>& report)
    {
        // The capture must exist before the report runs, and its lines are read while it is still
        // alive.
        Fixtures::LogCapture log;
        report();
        QStringList lines = log.Lines();
        lines.removeAll(QString());
        return lines;
    }
};

} // namespace

// Twelve reports one second apart must split into nine with a stack trace and three without. Only
// the totals are checked, not which reports came first.
TEST_F(ExceptionReportTest, NineFullReportsInABurstThenOneLineEach)
{
    const QDateTime start = QDateTime::currentDateTime();
    int full = 0, short_ = 0;
    for (int i = 0; i < 12; ++i) {
        // Declared outside the lambda because the exception is gone once its handler ends, while
        // the comparison comes later.
        QStringList stack;
        const QStringList lines = reportLines([&] {
            try {
                failDeepInside();
            } catch (const RuntimeException& error) {
                stack = error.Stack();
                // The exception is not passed along, so this call has to stay inside the handler,
                // where there is a current one.
                ExceptionReport::ReportCurrentException(start.addSecs(i));
            }
        });
        ASSERT_FALSE(lines.isEmpty());
        if (lines.first() == QStringLiteral("tlBl: Unhandled exception (NilObjectException) in Orlamere, stack trace:")) {
            ++full;
            ASSERT_FALSE(stack.isEmpty());
            QStringList expected = stack;
            // The log puts its prefix before every line of a report, so the expected frames get it
            // too.
            for (QString& line : expected)
                line.prepend(QStringLiteral("tlBl: "));
            EXPECT_EQ(lines.mid(1), expected) << "one line per frame of the throw, in order";
        } else {
            EXPECT_EQ(lines, QStringList{
                                 "tlBl: Unhandled exception (NilObjectException) in Orlamere, no more stack traces sent."});
            ++short_;
        }
    }
    EXPECT_EQ(full, 9);
    EXPECT_EQ(short_, 3);
}

TEST_F(ExceptionReportTest, QuietPeriodOfMoreThan300SecondsStartsAFreshCount)
{
    const QDateTime start = QDateTime::currentDateTime();
    const std::runtime_error error("boom");
    // The date moves on with every report, so each gap is measured from the report before: the
    // ninth is at 2700 s, the tenth at 3000 s and the eleventh at 3301 s.
    QDateTime at = start;
    for (int i = 0; i < 9; ++i)
        ExceptionReport::Event_UnhandledException(error, at = at.addSecs(300)); // exactly 300 s: still counted
    // Nine reports spread over 2400 s still count as one run, and the tenth is the first to lose
    // its stack trace.
    EXPECT_EQ(ExceptionReport::UnhandledLogCount, 9);
    EXPECT_EQ(reportLines([&] { ExceptionReport::Event_UnhandledException(error, at = at.addSecs(300)); }),
              QStringList{"tlBl: Unhandled exception (std::runtime_error) in Orlamere, no more stack traces sent."});
    // A standard exception carries no stack: the header stands alone.
    EXPECT_EQ(reportLines([&] { ExceptionReport::Event_UnhandledException(error, at = at.addSecs(301)); }),
              QStringList{"tlBl: Unhandled exception (std::runtime_error) in Orlamere, stack trace:"});
    // The report that starts a fresh count is itself counted, hence 1 and not 0.
    EXPECT_EQ(ExceptionReport::UnhandledLogCount, 1);
}

TEST_F(ExceptionReportTest, ReportsReachTheServerAndTheLimiterCountsWhileTheLinkIsDown)
{
    {
        // The harness lives only in this block, so the rest of the test runs after it is gone.
        LinkHarness link;
        ASSERT_TRUE(link.Connect());
        // Guard answers whether the function ended without an exception: false here, true for the
        // empty function further down.
        EXPECT_FALSE(ExceptionReport::Guard([] { throw std::out_of_range("index"); }));
        EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlUnhandled exception (std::out_of_range) in Orlamere, stack trace:")));
    }
    EXPECT_TRUE(ExceptionReport::Guard([] {}));
    // A thrown int does not derive from std::exception, yet it must be caught and counted as well.
    ExceptionReport::Guard([] { throw 42; });
    EXPECT_EQ(ExceptionReport::UnhandledLogCount, 1);
    EXPECT_TRUE(ExceptionReport::lastExceptionDate.isValid());
}

TEST_F(ExceptionReportTest, DescribeErrorGivesClassContextStackAndEnd)
{
    QStringList stack;
    const QStringList lines = reportLines([&] {
        try {
            failDeepInside();
        } catch (const RuntimeException& error) {
            stack = error.Stack();
            Globals::DescribeError(error, QStringLiteral("in DoPictureManipulation"));
        }
    });
    // The header and the end line make two more than the frames. This is an ASSERT because the
    // lines are indexed next.
    ASSERT_EQ(lines.size(), stack.size() + 2);
    EXPECT_EQ(lines.first(), QStringLiteral("tlBl: error: NilObjectException: in DoPictureManipulation"));
    EXPECT_EQ(lines.last(), QStringLiteral("tlBl: Stack trace end."));
    EXPECT_EQ(lines[1], QStringLiteral("tlBl: ") + stack.first());

    // Without a stack only those two lines remain. The context stands where a message might be
    // expected: the exception's own text "x" does not appear.
    EXPECT_EQ(reportLines([] { Globals::DescribeError(std::logic_error("x"), QStringLiteral("ProcessCaptureQueue: 4")); }),
              (QStringList{"tlBl: error: std::logic_error: ProcessCaptureQueue: 4", "tlBl: Stack trace end."}));
}
