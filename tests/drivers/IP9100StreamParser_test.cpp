// The IP9100 stream parser on its own: the first part, routing by the input byte, status parts, parts
// split anywhere, the ignore window, a fresh start per connection and the receive cap.
#include "drivers/ip9100/IP9100StreamParser.h"
#include "fixtures/FakeIP9100.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Part = cIP9100StreamParser::Part;
using Kind = Part::Kind;

const QByteArray kHead = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n";
const QByteArray kEnd = QByteArray(FakeIP9100::kBoundary) + "\r\n";

// A picture body of n bytes whose byte 14 is the input.
QByteArray body(int input, int n = 40)
{
    QByteArray b(n, 'x');
    b[0] = char(0xFF);
    b[1] = char(0xD8);
    if (n > 14)
        b[14] = char(input);
    return b;
}

std::vector<Part> feed(cIP9100StreamParser& parser, const QByteArray& bytes, qsizetype piece = 0,
                       const std::function<bool(int)>& ignored = {})
{
    std::vector<Part> parts;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype n = piece > 0 ? std::min(piece, bytes.size() - at) : bytes.size();
        parser.Append(bytes.constData() + at, n);
        at += n;
        Part part;
        while (parser.NextPart(part, ignored))
            parts.push_back(part);
    }
    return parts;
}

} // namespace

TEST(IP9100StreamParser, DropsTheFirstPartAndRoutesPicturesByTheirInputByte)
{
    const QByteArray stream = kHead + FakeIP9100::PicturePart(body(0)) + FakeIP9100::PicturePart(body(2))
                              + FakeIP9100::PicturePart(body(4)) + FakeIP9100::PicturePart(body(3)) + kEnd;
    cIP9100StreamParser parser;
    EXPECT_FALSE(parser.GotHeaders());
    const auto parts = feed(parser, stream);
    EXPECT_TRUE(parser.GotHeaders());
    ASSERT_EQ(parts.size(), 4u);
    // The first part keeps the rest of its boundary: its 15th byte is the type line's CR, no input.
    EXPECT_EQ(parts[0].kind, Kind::OtherInput);
    EXPECT_EQ(parts[0].input, 13);
    EXPECT_EQ(parts[1].kind, Kind::Picture);
    EXPECT_EQ(parts[1].input, 2);
    EXPECT_EQ(parts[1].data, body(2) + "\r\n"); // stored with what precedes the next boundary
    EXPECT_EQ(parts[2].kind, Kind::OtherInput);
    EXPECT_EQ(parts[3].kind, Kind::Picture);
    EXPECT_EQ(parts[3].input, 3);
    EXPECT_FALSE(parser.FirstImage());
}

TEST(IP9100StreamParser, ClassifiesEachKindOfPart)
{
    const QByteArray status = "Video Server Status OK, inputs 1-4:  1011 temperature 41";
    struct Case
    {
        const char* what;
        QByteArray part;
        Kind kind;
        QByteArray data;
    } cases[] = {
        {"status part, any letter case", "Content-type: TEXT/plain\r\n\r\n  " + status + " \r\n", Kind::Status,
         status.mid(35, 5)},
        {"short status", "Content-Type: text/plain\r\n\r\nabc\r\n", Kind::Status, ""},
        {"picture of input 1", "content-type: image/JPEG\r\n\r\n" + body(1) + "\r\n", Kind::Picture, body(1) + "\r\n"},
        {"picture too short for its input byte", "Content-Type: image/jpeg\r\n\r\n" + body(1, 14), Kind::TooShort, ""},
        {"picture with an input above 3", "Content-Type: image/jpeg\r\n\r\n" + body(255), Kind::OtherInput, ""},
        {"other type", "Content-Type: text/html\r\n\r\n<p>", Kind::Other, ""},
        {"empty part", "", Kind::Other, ""},
    };
    for (const Case& c : cases) {
        cIP9100StreamParser parser;
        // A throwaway first part, then the case.
        const auto parts = feed(parser, kHead + FakeIP9100::PicturePart(body(0)) + QByteArray(FakeIP9100::kBoundary)
                                            + "\r\n" + c.part + kEnd);
        ASSERT_EQ(parts.size(), 2u) << c.what;
        EXPECT_EQ(parts[1].kind, c.kind) << c.what;
        EXPECT_EQ(parts[1].data, c.data) << c.what;
    }
}

TEST(IP9100StreamParser, GivesTheSamePartsHoweverTheStreamIsSplit)
{
    QByteArray stream = kHead;
    for (int round = 0; round < 3; ++round) {
        for (int input = 0; input < 4; ++input)
            stream += FakeIP9100::PicturePart(FakeIP9100::MakePicture(input, 64, 48, round));
        stream += FakeIP9100::StatusPart("Status 0123456789012345678901234567890123456789");
    }
    stream += kEnd;
    cIP9100StreamParser whole;
    const auto expected = feed(whole, stream);
    ASSERT_EQ(expected.size(), 15u);
    for (qsizetype piece : {1, 2, 15, 16, 17, 1460}) {
        cIP9100StreamParser parser;
        const auto parts = feed(parser, stream, piece);
        ASSERT_EQ(parts.size(), expected.size()) << piece;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].kind, expected[i].kind) << piece << " part " << i;
            EXPECT_EQ(parts[i].data, expected[i].data) << piece << " part " << i;
        }
    }
}

TEST(IP9100StreamParser, AnIgnoredInputKeepsTheFirstPartPending)
{
    // A first part whose 15th byte after the skipped 27 is input 2, which is ignored: dropped, and the
    // next part is still taken as a picture without its type test.
    const QByteArray first = QByteArray(FakeIP9100::kBoundary) + "\r\n" + QByteArray(10, 'a') + QByteArray(14, 'z')
                             + char(2) + "rest";
    const QByteArray second = QByteArray(FakeIP9100::kBoundary) + "\r\n" + QByteArray(27, 'f') + body(1);
    cIP9100StreamParser parser;
    const auto parts = feed(parser, first + second + kEnd, 0, [](int input) { return input == 2; });
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].kind, Kind::Ignored);
    EXPECT_EQ(parts[0].input, 2);
    EXPECT_EQ(parts[1].kind, Kind::Picture);
    EXPECT_EQ(parts[1].input, 1);
    EXPECT_FALSE(parser.FirstImage());
}

TEST(IP9100StreamParser, ResetForgetsAPartLeftFromTheLastConnection)
{
    cIP9100StreamParser parser;
    const QByteArray picture = FakeIP9100::PicturePart(body(1));
    feed(parser, kHead + FakeIP9100::PicturePart(body(0)) + picture.left(picture.size() / 2));
    parser.Reset();
    const auto parts = feed(parser, kHead + FakeIP9100::PicturePart(body(3)) + FakeIP9100::PicturePart(body(2)) + kEnd);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].kind, Kind::Picture); // the new connection's first part
    EXPECT_EQ(parts[1].input, 2);
    for (const Part& p : parts)
        EXPECT_FALSE(p.data.contains(body(1)));
}

TEST(IP9100StreamParser, ManyBytesWithoutABoundaryGoOverTheCap)
{
    cIP9100StreamParser parser;
    const QByteArray junk(1 << 20, 'j');
    for (int i = 0; i < 4; ++i)
        feed(parser, junk);
    EXPECT_FALSE(parser.OverCap());
    feed(parser, "x");
    EXPECT_TRUE(parser.OverCap());
    EXPECT_FALSE(parser.GotHeaders());
}

TEST(IP9100StreamParser, APictureReusesTheBlockOfOneNobodyHoldsButNeverAHoldersCopy)
{
    cIP9100StreamParser parser;
    parser.Append(kHead.constData(), kHead.size());
    std::vector<QByteArray> bodies;
    auto append = [&](int input) {
        bodies.push_back(body(input, 2000 + int(bodies.size())));
        const QByteArray next = FakeIP9100::PicturePart(bodies.back());
        parser.Append(next.constData(), next.size());
    };
    // A part completes when the next boundary comes: each take gives the picture appended before.
    auto take = [&](int input) {
        append(input);
        Part part;
        EXPECT_TRUE(parser.NextPart(part));
        return part.data;
    };
    append(0);
    take(1); // the first part (no input)
    // Nobody keeps the pictures: the same few blocks take them in turn.
    std::set<const char*> blocks;
    for (int i = 0; i < 20; ++i)
        blocks.insert(take(i % 4).constData());
    EXPECT_LE(blocks.size(), 3u);
    // A picture somebody holds is never written into.
    const QByteArray held = take(2);
    const QByteArray copy(held.constData(), held.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(take(i % 4).constData(), held.constData());
    EXPECT_EQ(held, copy);
}
