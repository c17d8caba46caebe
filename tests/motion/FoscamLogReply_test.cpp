#include "motion/FoscamLogReply.h"

#include "base/Exceptions.h"
#include "drivers/common/FrameClock.h"
#include "fixtures/FakeFoscamCamera.h"

#include <gtest/gtest.h>

using namespace FoscamLogReply;

namespace {

QByteArray newer(std::initializer_list<FakeFoscamCamera::Entry> entries)
{
    FakeFoscamCamera camera;
    camera.Entries = entries;
    return camera.NewerBody();
}

QByteArray older(std::initializer_list<QByteArray> lines)
{
    FakeFoscamCamera camera;
    for (const QByteArray& line : lines)
        camera.OldLines << line;
    return camera.OlderBody();
}

QByteArray line(int minute, const char* what)
{
    return FakeFoscamCamera::OldLine(QDateTime(QDate(2013, 1, 7), QTime(10, minute, 0)), what);
}

std::vector<Alarm> M(int n)
{
    return std::vector<Alarm>(size_t(n), Alarm::Motion);
}

} // namespace

TEST(FoscamLogReply, NewerFormResultsBecomeStatuses)
{
    const struct
    {
        QByteArray content;
        Outcome::End end;
        int32_t status;
    } cases[] = {
        {"<CGI_Result><result>-1</result></CGI_Result>", Outcome::Status, -10},
        {"<CGI_Result><result>-2</result></CGI_Result>", Outcome::Status, -11},
        {"<CGI_Result><result>-8</result></CGI_Result>", Outcome::Status, -17},
        {"<CGI_Result><result>5</result></CGI_Result>", Outcome::Status, -4},
        {"<CGI_Result></CGI_Result>", Outcome::Status, -9},
        {"<result>-2147483648</result>", Outcome::Status, INT32_MIN},
        {"<result>0</result><curCnt>0</curCnt>", Outcome::Status, -4},
        {"<result>0</result>", Outcome::Status, -4},
        {"<result>0</result><curCnt>1</curCnt><log0>5%2Ba%2Bb</log0>", Outcome::ParseError, 0},
        {"<result>0</result><curCnt>2</curCnt><log0>5%2Ba%2Bb%2B9</log0>", Outcome::ParseError, 0},
        {"<result>0</result><curCnt>1</curCnt><log0>5%2Ba%2Bb%2B1</log0>", Outcome::Handled, 0},
    };
    for (const auto& c : cases) {
        Watermarks marks;
        const Outcome out = Newer(c.content, marks);
        EXPECT_EQ(out.end, c.end) << c.content.constData();
        if (c.end == Outcome::Status) {
            EXPECT_EQ(out.status, c.status) << c.content.constData();
        }
    }
}

TEST(FoscamLogReply, NewerEntriesRaiseAlarmsOnlyPastTheirWatermark)
{
    Watermarks marks;
    // The first entry of each kind only sets its watermark; types other than 1 and 2 are ignored.
    Outcome out = Newer(newer({{100, 1}, {90, 2}, {200, 7}}), marks);
    EXPECT_TRUE(out.alarms.empty());
    EXPECT_EQ(marks.lastMotion, 100);
    EXPECT_EQ(marks.lastSound, 90);

    // Index order: each entry newer than the watermark at its turn raises an alarm and moves it.
    out = Newer(newer({{101, 1}, {103, 1}, {102, 1}, {91, 2}}), marks);
    EXPECT_EQ(out.alarms, (std::vector<Alarm>{Alarm::Motion, Alarm::Motion, Alarm::Sound}));
    EXPECT_EQ(marks.lastMotion, 103);
    EXPECT_EQ(marks.lastSound, 91);

    // Newest listed first: only the first one's time counts.
    Watermarks fresh;
    EXPECT_TRUE(Newer(newer({{300, 1}, {299, 1}, {298, 1}}), fresh).alarms.empty());

    // Entries before a broken one keep their effect.
    out = Newer("<result>0</result><curCnt>3</curCnt><log0>104%2Ba%2Bb%2B1</log0><log1>bad</log1>"
                "<log2>200%2Ba%2Bb%2B1</log2>",
                marks);
    EXPECT_EQ(out.end, Outcome::ParseError);
    EXPECT_EQ(out.alarms, M(1));
    EXPECT_EQ(marks.lastMotion, 104);

    // No more than ten entries are read, whatever the count says.
    QByteArray many = "<result>0</result><curCnt>12</curCnt>";
    for (int i = 0; i < 12; ++i)
        many += "<log" + QByteArray::number(i) + ">" + QByteArray::number(1000 + i) + "%2Ba%2Bb%2B1</log" +
                QByteArray::number(i) + ">";
    EXPECT_EQ(Newer(many, marks).alarms, M(10));
}

TEST(FoscamLogReply, OlderLinesAreReadFromTheNewestBackUntilBothKindsWereSeen)
{
    Watermarks marks;
    // The first reply raises nothing: the newest line of each kind becomes its watermark.
    Outcome out = Older(older({line(1, "motion detect alarm"), line(2, "sound alarm"), line(3, "MOTION detect")}), marks);
    EXPECT_EQ(out.end, Outcome::Handled);
    EXPECT_TRUE(out.alarms.empty());
    const double m3 = FrameClock::TotalSeconds(QDateTime(QDate(2013, 1, 7), QTime(10, 3, 0)));
    EXPECT_EQ(marks.lastMotion, m3);

    // Two newer motion lines: the newest is met first and is the only alarm.
    out = Older(older({line(3, "Motion detect"), line(4, "motion detect"), line(5, "motion detect"), line(6, "sound")}),
                marks);
    EXPECT_EQ(out.alarms, (std::vector<Alarm>{Alarm::Sound, Alarm::Motion}));

    // The text after the last separator is never read; short lines are skipped.
    const QByteArray tail = "var log_text='" + line(7, "sound") + "\\nabc\\n" + line(9, "motion");
    out = Older(tail, marks);
    EXPECT_EQ(out.alarms, (std::vector<Alarm>{Alarm::Sound}));

    // A line without a date word fails the reply; one whose date is not a date reads time 0.
    EXPECT_EQ(Older("var log_text='motionless\\n", marks).end, Outcome::ParseError);
    EXPECT_EQ(Older("var log_text='Mon, 2013/01/07 motion\\n", marks).end, Outcome::Handled);
    EXPECT_EQ(Older("var log_text='x", marks).end, Outcome::Handled);
}

TEST(FoscamLogReply, OlderLineTimes)
{
    const double t = FrameClock::TotalSeconds(QDateTime(QDate(2013, 1, 7), QTime(10, 21, 34)));
    EXPECT_EQ(parseMJPEGEventDate("Mon, 2013-01-07 10:21:34 motion"), t);
    EXPECT_EQ(parseMJPEGEventDate("Mon, 2013-01-07 10:21:34"), t);
    EXPECT_EQ(parseMJPEGEventDate("Mon, 2013-01 10:21:34 motion"), 0);
    EXPECT_EQ(parseMJPEGEventDate("Mon, 2013-01-07 10:21"), 0);
    EXPECT_EQ(parseMJPEGEventDate("Mon, x"), 0);
    EXPECT_THROW(parseMJPEGEventDate("Mon,"), RuntimeException);
    EXPECT_THROW(parseMJPEGEventDate("Mon, 2013-01-07"), RuntimeException);
    // Out-of-range fields carry into the next larger one.
    EXPECT_EQ(parseMJPEGEventDate("x 2013-01-06 34:21:34"), t);
}
