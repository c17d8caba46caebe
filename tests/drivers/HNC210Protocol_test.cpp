// The HNC210 protocol's pure parts: cutting replies out of the byte stream, the wait before the next
// request, and the sanity check a picture passes before it becomes the current frame.
#include "drivers/common/JPEGCodec.h"
#include "drivers/hnc210/HNC210ReplyFramer.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/common/ImageSanityCheck.h"
#include "fixtures/FakeHNC210Camera.h"
#include "fixtures/FakeMJPEGCamera.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <limits>

namespace {

using Reply = cHNC210ReplyFramer::Reply;

// Feeds the pieces in turn and collects every reply that completes.
std::vector<Reply> frame(const std::vector<QByteArray>& pieces, qsizetype* left = nullptr)
{
    // One framer takes all pieces, so a reply begun in one piece can end in a later one.
    cHNC210ReplyFramer framer;
    std::vector<Reply> out;
    for (const QByteArray& piece : pieces) {
        framer.Feed(piece);
        Reply reply;
        // One piece can complete several replies, so Next is asked until it has no whole one left.
        // What then stays buffered is the start of an unfinished reply.
        while (framer.Next(reply))
            out.push_back(reply);
    }
    if (left)
        *left = framer.Buffered();
    return out;
}

QByteArray bytes(std::initializer_list<int> values)
{
    // Built from numbers because a QByteArray made from a plain string literal would end at the
    // first zero byte.
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

} // namespace

TEST(HNC210ReplyFramer, CutsEachReplyAtItsOwnLength)
{
    const QByteArray five = "ABCDE";
    // Four bytes of head and then the picture: 0x0005 is the picture's length without the head, 7
    // the user count. The fourth byte shows up in no expected result. The whole reply is 9 bytes
    // long.
    const QByteArray reply = bytes({0x00, 0x05, 0x07, 0x00}) + five;
    // 65,535 bytes, the most a two-byte length can state.
    const QByteArray big(0xFFFF, 'x');
    // With the 9-byte reply, "one byte short" must give nothing and keep 8 bytes, while "next one
    // begun" gives one reply and keeps 2. In the big-endian case 0x01 0x00 means 256; read the
    // other way round it would be 1 and cut the picture short.
    struct Case
    {
        const char* what;
        std::vector<QByteArray> pieces;
        std::vector<std::pair<int, QByteArray>> expected; // user count, picture
        qsizetype left;
    } cases[] = {
        {"whole", {reply}, {{7, five}}, 0},
        {"head split after 1", {reply.left(1), reply.mid(1)}, {{7, five}}, 0},
        {"head split after 2", {reply.left(2), reply.mid(2)}, {{7, five}}, 0},
        {"head split after 3", {reply.left(3), reply.mid(3)}, {{7, five}}, 0},
        {"picture split", {reply.left(6), reply.mid(6, 2), reply.mid(8)}, {{7, five}}, 0},
        {"one byte short", {reply.chopped(1)}, {}, reply.size() - 1},
        {"two back to back", {reply + FakeHNC210Camera::Reply("xyz", 2)}, {{7, five}, {2, "xyz"}}, 0},
        {"next one begun", {reply + bytes({0x00, 0x09})}, {{7, five}}, 2},
        {"zero length alone", {bytes({0, 0, 3, 0})}, {{3, QByteArray()}}, 0},
        {"zero length, then a reply", {bytes({0, 0, 3, 0}) + reply}, {{3, QByteArray()}, {7, five}}, 0},
        {"zero length head split", {bytes({0, 0, 3}), bytes({0})}, {{3, QByteArray()}}, 0},
        {"longest", {FakeHNC210Camera::Reply(big, 255, char(0xEE))}, {{255, big}}, 0},
        {"length is big-endian", {bytes({0x01, 0x00, 0, 0}) + QByteArray(256, 'q')}, {{0, QByteArray(256, 'q')}}, 0},
    };
    for (const Case& c : cases) {
        qsizetype left = -1;
        const std::vector<Reply> replies = frame(c.pieces, &left);
        // Stops the test on a wrong count, since the loop below indexes both lists together.
        ASSERT_EQ(replies.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].userCount, c.expected[i].first) << c.what;
            EXPECT_EQ(replies[i].picture, c.expected[i].second) << c.what;
        }
        EXPECT_EQ(left, c.left) << c.what;
    }
}

TEST(HNC210ReplyFramer, AnySplitOfAStreamGivesTheSameReplies)
{
    // A fixed seed, so a failing split comes up again on the next run.
    QRandomGenerator random(1234);
    QByteArray stream;
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 0 to 2999, so empty pictures can occur. The letters repeat after 26
        // pictures; the user count, which is the picture's index, tells those apart.
        QByteArray picture(int(random.bounded(0, 3000)), char('a' + i % 26));
        pictures.push_back(picture);
        stream += FakeHNC210Camera::Reply(picture, i);
    }
    for (int round = 0; round < 50; ++round) {
        std::vector<QByteArray> pieces;
        // Pieces of 1 to 4999 bytes can end inside a head or span several replies. mid() stops at
        // the end of the stream, so the last piece may be shorter than n.
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype n = random.bounded(1, 5000);
            pieces.push_back(stream.mid(at, n));
            at += n;
        }
        qsizetype left = -1;
        const std::vector<Reply> replies = frame(pieces, &left);
        ASSERT_EQ(replies.size(), pictures.size()) << round;
        for (size_t i = 0; i < replies.size(); ++i) {
            ASSERT_EQ(replies[i].picture, pictures[i]) << round << " " << i;
            ASSERT_EQ(replies[i].userCount, int(i)) << round;
        }
        EXPECT_EQ(left, 0);
    }
}

TEST(HNC210Pacing, WaitFollowsTheRateFromTheLastRequest)
{
    const double second = 1e6; // microseconds
    // An hour of uptime keeps every earlier request time above 0, which stands for no request yet.
    const double boot = 3600 * second;
    struct Case
    {
        const char* what;
        double fps, now, last;
        // In milliseconds, unlike the times; empty means the request goes out at once.
        std::optional<int> delay;
    } cases[] = {
        {"as fast as it answers", -1, boot, boot - 1000, std::nullopt},
        {"nothing asked yet: at once", 4, boot, 0, std::nullopt},
        {"nothing asked yet, 36 minutes after boot", 0.25, 36 * 60 * second, 0, std::nullopt},
        {"4 fps, 220 ms gone: 30 ms is too short to wait", 4, boot, boot - 220'000, std::nullopt},
        {"4 fps, 200 ms gone", 4, boot, boot - 200'000, 50},
        {"4 fps, exactly 40 ms left", 4, boot, boot - 210'000, 40},
        {"fraction of a millisecond dropped", 4, boot, boot - 200'999, 50},
        {"1 fps, 100 ms gone", 1, boot, boot - 100'000, 900},
        {"0.25 fps, 1 s gone", 0.25, boot, boot - second, 3000},
        {"long gone: 40 minutes past the last request", 0.25, boot, boot - 40 * 60 * second, std::nullopt},
        {"no rate at all waits as long as a timer can", 0, boot, boot - 1000, std::numeric_limits<int>::max()},
        {"a rate that is no number", std::numeric_limits<double>::quiet_NaN(), boot, boot - 1000, std::nullopt},
        {"negative rate", -2, boot, boot - 1000, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HNC210Socket::PacingDelay(c.fps, c.now, c.last), c.delay) << c.what;
}

TEST(HNC210SanityCheck, DecodesEveryThirtySecondsAndJudgesSizesBetween)
{
    cJPEGCodec codec;
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    // The time is handed to each check, so the test can step past 30 seconds without waiting.
    const QDateTime start = QDateTime::currentDateTime();
    using V = cImageSanityCheck::Verdict;

    // The first picture is decoded; junk fails and the next picture is decoded again.
    cImageSanityCheck check;
    EXPECT_EQ(check.Check("not a picture", start, codec), V::Undecodable);
    // A failed decode leaves no time behind, so the next picture is decoded as well, even at the
    // same moment.
    EXPECT_FALSE(check.lastImageSanityCheck.isValid());
    EXPECT_EQ(check.Check(QByteArray(jpeg.size(), 'x'), start, codec), V::Undecodable);
    EXPECT_EQ(check.Check(jpeg, start, codec), V::Accepted);
    EXPECT_EQ(check.lastImageSanityCheck, start);
    // The measure is the size of the data in bytes, not the picture's width and height.
    EXPECT_EQ(check.lastSaneImageSize, jpeg.size());

    // Between full checks only the size counts: within a tenth of 10,000 passes, beyond it does not.
    check.lastSaneImageSize = 10'000;
    const struct
    {
        int size;
        V verdict;
    } sizes[] = {{9000, V::Accepted}, {11000, V::Accepted}, {10000, V::Accepted},
                 {8999, V::SizeRejected}, {11001, V::SizeRejected}, {0, V::SizeRejected}};
    // The filler is no picture, so its acceptance shows that nothing is decoded at exactly 30
    // seconds.
    for (const auto& s : sizes)
        EXPECT_EQ(check.Check(QByteArray(s.size, 'x'), start.addSecs(30), codec), s.verdict) << s.size;
    // Passing on size must not move this time, or a steady stream would put off the next full
    // check for ever.
    EXPECT_EQ(check.lastImageSanityCheck, start);

    // More than 30 s later the picture is decoded again and its size becomes the measure.
    EXPECT_EQ(check.Check(QByteArray(10'000, 'x'), start.addMSecs(30'001), codec), V::Undecodable);
    // The filler before this had exactly the measured size and still failed, so a due check
    // decodes whatever the size. The failure leaves the check due, and this picture is decoded in
    // its turn.
    EXPECT_EQ(check.Check(jpeg, start.addMSecs(30'002), codec), V::Accepted);
    EXPECT_EQ(check.lastSaneImageSize, jpeg.size());
}
