// The receiving side of the MJPEG client: boundary learning, cutting, chunked coding and the receive cap.
#include "drivers/common/ChunkedDecoder.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/mjpeg/MJPEGRequest.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"
#include "fixtures/FakeMJPEGCamera.h"

#include <QList>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

QByteArray part(const QByteArray& delimiter, const QByteArray& body)
{
    return delimiter + "\r\nContent-Type: image/jpeg\r\n\r\n" + body + "\r\n";
}

// The next part, the looks the parser asks for made at once, as the decode workers would.
bool nextPart(cMJPEGStreamParser& parser, QByteArrayView& view)
{
    for (;;) {
        if (parser.NextPart(view))
            return true;
        cMJPEGStreamParser::Look look;
        if (!parser.TakeLook(look))
            return false;
        parser.LookedAt(look.id, cJPEGCodec().IsPicture(look.jpeg));
    }
}

// Feeds the bytes in pieces of the given sizes (cycled) and collects every part.
QList<QByteArray> feed(cMJPEGStreamParser& parser, const QByteArray& wire, std::vector<int> pieces = {})
{
    QList<QByteArray> parts;
    qsizetype at = 0;
    size_t k = 0;
    while (at < wire.size()) {
        const qsizetype n = pieces.empty() ? wire.size() : std::min<qsizetype>(pieces[k++ % pieces.size()], wire.size() - at);
        EXPECT_TRUE(parser.Feed(wire.constData() + at, n));
        at += n;
        QByteArrayView view;
        while (nextPart(parser, view))
            parts.append(view.toByteArray());
    }
    return parts;
}

QByteArray chunk(const QByteArray& wire, std::mt19937& rng)
{
    QByteArray out;
    for (qsizetype at = 0; at < wire.size();) {
        const qsizetype n = std::min<qsizetype>(1 + rng() % 700, wire.size() - at);
        out += QByteArray::number(n, 16) + (rng() % 3 == 0 ? ";ext=1" : "") + "\r\n" + wire.mid(at, n) + "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

QByteArray FakeHead(bool chunked)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n";
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    return head + "\r\n";
}

} // namespace

TEST(MJPEGStreamParser, LearnsTheBoundaryInEveryForm)
{
    struct Case
    {
        QByteArray header;
        QByteArray boundary;
    } cases[] = {
        {"Content-Type: multipart/x-mixed-replace;boundary=myboundary", "--myboundary"},
        {"Content-Type: multipart/x-mixed-replace; boundary=--myboundary", "--myboundary"},
        {"CONTENT-TYPE: multipart/x-mixed-replace;BOUNDARY=Ab12", "--Ab12"},
        {"Content-Type: multipart/x-mixed-replace; boundary=\"quoted value\"", "--quoted value"},
        {"Content-Type: multipart/x-mixed-replace; boundary=\"--q\"; charset=x", "--q"},
        {"Content-Type: multipart/x-mixed-replace; boundary=abc; charset=x", "--abc"},
        {"Content-Type: multipart/x-mixed-replace; boundary=abc \t", "--abc"},
        {"X-Note: boundary=fromanyline", "--fromanyline"},
    };
    for (const Case& c : cases) {
        cMJPEGStreamParser parser;
        parser.Reset();
        const QByteArray wire = "HTTP/1.1 200 OK\r\n" + c.header + "\r\n\r\n" + part(c.boundary, "JPEG-1")
                                + part(c.boundary, "JPEG-2") + c.boundary + "\r\n";
        const QList<QByteArray> parts = feed(parser, wire);
        ASSERT_TRUE(parser.GotHeaders()) << c.header.constData();
        EXPECT_EQ(parser.Boundary(), c.boundary) << c.header.constData();
        ASSERT_EQ(parts.size(), 2) << c.header.constData();
        // A part is the rest of the delimiter, its line end, the part headers and the body.
        EXPECT_EQ(parts[0], part(c.boundary, "JPEG-1").mid(1));
        EXPECT_EQ(parts[1], part(c.boundary, "JPEG-2").mid(1));
    }
}

TEST(MJPEGStreamParser, ReadsTheStatusLineOfTheHead)
{
    const QByteArray longReason(1000, 'r');
    const struct
    {
        QByteArray head;
        int status;
        QByteArray reason;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Not Found"},
        {"HTTP/1.0 200 OK\r\n\r\n", 200, "OK"},
        {"HTTP/1.1 401\r\n\r\n", 401, ""},
        {"HTTP/1.1 503 Busy\n\n", 503, "Busy"},
        {"HTTP/1.1 " + QByteArray("500 ") + longReason + "\r\n\r\n", 500, longReason.left(320)},
        {"HTTP/1.1 4x4 Odd\r\n\r\n", 0, ""},
        {"HTTP/1.1 4040 Long\r\n\r\n", 0, ""},
        {"ICY 200 OK\r\n\r\n", 0, ""},
        {"Content-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        cMJPEGStreamParser parser;
        const QByteArray first = c.head.left(12);
        ASSERT_TRUE(parser.Feed(first.constData(), first.size()));
        EXPECT_EQ(parser.Status(), 0) << c.head.left(40).constData(); // not before the head is in
        const QByteArray rest = c.head.mid(12);
        ASSERT_TRUE(parser.Feed(rest.constData(), rest.size()));
        EXPECT_EQ(parser.Status(), c.status) << c.head.left(40).constData();
        EXPECT_EQ(parser.Reason(), c.reason) << c.head.left(40).constData();
        parser.Reset();
        EXPECT_EQ(parser.Status(), 0);
    }
}

TEST(MJPEGStreamParser, SplitHeadAndSplitBoundariesGiveTheSameParts)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=splitvalue\r\n\r\n";
    QByteArray wire = head;
    for (int i = 0; i < 20; ++i)
        wire += part("--splitvalue", QByteArray(100 + i * 37, char('a' + i)));
    wire += "--splitvalue\r\n";

    cMJPEGStreamParser whole;
    whole.Reset();
    const QList<QByteArray> expected = feed(whole, wire);
    ASSERT_EQ(expected.size(), 20);

    // The head cut in the middle of the boundary value: learned only once its line has ended.
    cMJPEGStreamParser parser;
    parser.Reset();
    const qsizetype cut = head.indexOf("splitvalue") + 5;
    EXPECT_TRUE(parser.Feed(wire.constData(), cut));
    EXPECT_FALSE(parser.GotHeaders());
    QByteArrayView view;
    EXPECT_FALSE(nextPart(parser, view));
    QList<QByteArray> parts;
    for (int pieceSize : {1, 2, 3, 7, 13, 64, 1460}) {
        parser.Reset();
        parts = feed(parser, wire, {pieceSize});
        EXPECT_EQ(parts, expected) << pieceSize;
        EXPECT_EQ(parser.Boundary(), QByteArray("--splitvalue"));
    }
}

TEST(MJPEGStreamParser, ABoundaryIsLearnedAgainOnEveryConnection)
{
    cMJPEGStreamParser parser;
    parser.Reset();
    feed(parser, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=before\r\n\r\n");
    EXPECT_EQ(parser.Boundary(), QByteArray("--before"));

    // The camera rebooted and announces another boundary; frames are cut at the new one and no part is
    // made of the response head.
    parser.Reset();
    const QList<QByteArray> parts = feed(parser, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=after\r\n\r\n"
                                                     + part("--after", "one") + part("--after", "two") + "--after");
    EXPECT_EQ(parser.Boundary(), QByteArray("--after"));
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts[0].endsWith("one\r\n"));
    EXPECT_TRUE(parts[1].endsWith("two\r\n"));
}

TEST(MJPEGStreamParser, BoundaryAnnouncedInTheBodyIsLearnedThere)
{
    // Some cameras answer with a bare head and carry the content type in the body.
    cMJPEGStreamParser parser;
    parser.Reset();
    const QByteArray wire = "HTTP/1.0 200 OK\r\nServer: cam\r\n\r\n"
                            "Content-Type: multipart/x-mixed-replace;boundary=--inbody\r\n\r\n"
                            + part("--inbody", "first") + part("--inbody", "second") + "--inbody";
    const QList<QByteArray> parts = feed(parser, wire, {5});
    EXPECT_EQ(parser.Boundary(), QByteArray("--inbody"));
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts[0].endsWith("first\r\n"));
}

// An answer that names no boundary, or names it only in its body, is cut into its pictures however its bytes
// are split: ffmpeg's own (its body opens with its delimiter line), a head without a type, a text head whose
// body announces the boundary.
TEST(MJPEGStreamParser, ABoundaryOnlyTheBodyShowsIsLearnedWhereverTheBytesAreSplit)
{
    const QByteArray jpegs[] = {QByteArray("\xFF\xD8one\xFF\xD9"), QByteArray("\xFF\xD8two\xFF\xD9")};
    // As ffmpeg writes it: its delimiter line, then each picture with the delimiter line that follows it.
    const auto writes = [&](const QByteArray& delimiter) {
        QList<QByteArray> out{delimiter + "\r\n"};
        for (const QByteArray& jpeg : jpegs)
            out << "Content-type: image/jpeg\r\nContent-length: " + QByteArray::number(jpeg.size()) + "\r\n\r\n" + jpeg
                       + "\r\n" + delimiter + "\r\n";
        return out;
    };
    const auto chunked = [](const QList<QByteArray>& pieces) {
        QByteArray out;
        for (const QByteArray& piece : pieces)
            out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        return out;
    };
    const struct
    {
        const char* what;
        QByteArray wire;
        QByteArray boundary;
    } cases[] = {
        {"ffmpeg's own", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                             + chunked(writes("--ffmpeg")), "--ffmpeg"},
        {"no Content-Type, a blank line first", "HTTP/1.0 200 OK\r\n\r\n\r\n" + writes("--myboundary").join(),
         "--myboundary"},
        {"a text head, the marker in the body",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nContent-Type: multipart/x-mixed-replace; boundary=mark\r\n\r\n"
             + writes("--mark").join(),
         "--mark"},
    };
    for (const auto& c : cases) {
        for (qsizetype cut = 0; cut <= c.wire.size(); ++cut) {
            cMJPEGStreamParser parser;
            parser.Reset();
            const QList<QByteArray> parts = feed(parser, c.wire, {int(std::max<qsizetype>(cut, 1)), int(c.wire.size())});
            EXPECT_EQ(parser.Boundary(), c.boundary) << c.what << ", cut at " << cut;
            ASSERT_EQ(parts.size(), 2) << c.what << ", cut at " << cut;
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(parts[i].endsWith("\r\n\r\n" + jpegs[i] + "\r\n")) << c.what << ", cut at " << cut;
        }
    }
    // A first line that is no delimiter leaves the body to announce its boundary, or to bring no picture.
    for (const QByteArray& body : {QByteArray("<html>--x</html>\r\n--x\r\n"), QByteArray("--\r\n--x\r\n"),
                                   "--" + QByteArray(71, 'b') + "\r\n--x\r\n"}) {
        cMJPEGStreamParser parser;
        parser.Reset();
        feed(parser, "HTTP/1.0 200 OK\r\n\r\n" + body);
        EXPECT_FALSE(parser.GotHeaders()) << body.left(20).constData();
    }
}

// What came is told from the answer's first bytes, and an answer counts as ended only when nothing more of it
// can come: never by the length a stream's head gives.
TEST(MJPEGStreamParser, WhatCameAndWhetherTheAnswerHasEnded)
{
    const QByteArray page = "<html><script>t = 'multipart/form-data; boundary=x';\r\n</script></html>";
    const struct
    {
        const char* what;
        QByteArray wire;
        bool ended;
        QByteArray came;
        qint64 size;
    } cases[] = {
        {"a page of its length", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page,
         true, page, page.size()},
        {"part of it", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>", false, "<html>", 100},
        {"a chunked page", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n<html>\r\n0\r\n\r\n", true, "<html>", 6},
        {"a stream's head with a length", "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n"
                                          "Content-Length: 0\r\n\r\n", false, "", 0},
        {"a head not yet ended", "HTTP/1.1 200 OK\r\nServer:", false, "HTTP/1.1 200 OK\r\nServer:", 24},
        {"a length over a body that opens with its delimiter", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n--b\r\n\r\n",
         false, "--b\r\n\r\n", 7},
    };
    for (const auto& c : cases) {
        cMJPEGStreamParser parser;
        parser.Reset();
        feed(parser, c.wire, {7});
        EXPECT_EQ(parser.AnswerEnded(), c.ended) << c.what;
        EXPECT_EQ(parser.WhatCame().toByteArray(), c.came) << c.what;
        EXPECT_EQ(parser.WhatCameSize(), c.size) << c.what;
    }

    // After a picture, what comes after its part.
    cMJPEGStreamParser parser;
    parser.Reset();
    QList<QByteArray> parts = feed(parser, FakeHead(false) + part("--ffmpeg", "\xFF\xD8jpeg") + "--ffmpeg\r\n<html>");
    ASSERT_EQ(parts.size(), 1);
    parser.PictureTaken();
    EXPECT_EQ(parser.WhatCame().toByteArray(), QByteArray("-ffmpeg\r\n<html>"));
    feed(parser, "</html>");
    EXPECT_EQ(parser.WhatCame().toByteArray(), QByteArray("-ffmpeg\r\n<html></html>"));
    EXPECT_EQ(parser.WhatCameSize(), 22);
}

TEST(MJPEGStreamParser, ChunkedAnswersAreDechunkedBeforeCutting)
{
    std::mt19937 rng(7);
    QByteArray body;
    for (int i = 0; i < 12; ++i) {
        QByteArray jpeg(2000 + int(rng() % 5000), Qt::Uninitialized);
        for (char& c : jpeg)
            c = char(rng());
        body += part("--ffmpeg", jpeg);
    }
    body += "--ffmpeg\r\n";

    cMJPEGStreamParser plain;
    plain.Reset();
    const QList<QByteArray> expected = feed(plain, FakeHead(false) + body);
    ASSERT_EQ(expected.size(), 12);

    for (int pieceSize : {1, 5, 1460, 1 << 20}) {
        cMJPEGStreamParser parser;
        parser.Reset();
        const QList<QByteArray> parts = feed(parser, FakeHead(true) + chunk(body, rng), {pieceSize});
        EXPECT_TRUE(parser.Chunked());
        EXPECT_EQ(parts, expected) << pieceSize;
    }
}

TEST(MJPEGStreamParser, ReadsStraightIntoItsBufferWhateverEachReadFills)
{
    // A socket read fills only part of the room offered, sometimes none of it; the rest of the room holds
    // junk that must never reach a part. Plain and chunked, the parts are those of one whole feed.
    std::mt19937 rng(11);
    QByteArray body;
    for (int i = 0; i < 10; ++i) {
        QByteArray jpeg(1000 + int(rng() % 20000), Qt::Uninitialized);
        for (char& c : jpeg)
            c = char(rng());
        body += part("--ffmpeg", jpeg);
    }
    body += "--ffmpeg\r\n";
    cMJPEGStreamParser whole;
    whole.Reset();
    const QList<QByteArray> expected = feed(whole, FakeHead(false) + body);
    ASSERT_EQ(expected.size(), 10);

    for (const bool chunked : {false, true}) {
        const QByteArray wire = FakeHead(chunked) + (chunked ? chunk(body, rng) : body);
        cMJPEGStreamParser parser;
        parser.Reset();
        QList<QByteArray> parts;
        for (qsizetype at = 0; at < wire.size();) {
            const qsizetype room = 1 + qsizetype(rng() % 9000);
            const qsizetype got = std::min<qsizetype>(qsizetype(rng() % (room + 1)), wire.size() - at);
            char* space = parser.ReceiveSpace(room);
            std::memset(space, 'X', size_t(room));
            std::memcpy(space, wire.constData() + at, size_t(got));
            ASSERT_TRUE(parser.Received(got));
            at += got;
            QByteArrayView view;
            while (nextPart(parser, view))
                parts.append(view.toByteArray());
        }
        EXPECT_EQ(parser.Chunked(), chunked);
        EXPECT_EQ(parts, expected) << chunked;
    }
}

TEST(MJPEGStreamParser, MalformedChunkingFailsTheConnection)
{
    for (const QByteArray& bad : {QByteArray("zz\r\nabc"), QByteArray("3\r\nabcX"), QByteArray("ffffffffffffffffff\r\n")}) {
        cMJPEGStreamParser parser;
        parser.Reset();
        const QByteArray wire = FakeHead(true) + bad;
        EXPECT_FALSE(parser.Feed(wire.constData(), wire.size())) << bad.constData();
    }
    cChunkedDecoder decoder;
    QByteArray out;
    EXPECT_TRUE(decoder.Feed("4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nTrailer: t\r\n\r\nignored", 44, out));
    EXPECT_EQ(out, QByteArray("Wikipedia"));
    EXPECT_TRUE(decoder.Finished());
}

TEST(MJPEGStreamParser, ReceiveCapHoldsWithoutACompletePart)
{
    // 16 MiB with no boundary at all: over the cap.
    cMJPEGStreamParser parser;
    parser.Reset();
    const QByteArray head = FakeHead(false);
    ASSERT_TRUE(parser.Feed(head.constData(), head.size()));
    const QByteArray junk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(parser.Feed(junk.constData(), junk.size()));
    EXPECT_FALSE(parser.OverCap());
    ASSERT_TRUE(parser.Feed("y", 1));
    EXPECT_TRUE(parser.OverCap());

    // A head that never ends counts as well.
    cMJPEGStreamParser headless;
    headless.Reset();
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(headless.Feed(junk.constData(), junk.size()));
    EXPECT_TRUE(headless.OverCap());

    // 40 MiB of 4 MiB parts never reach it: complete parts leave the buffer.
    cMJPEGStreamParser frames;
    frames.Reset();
    ASSERT_TRUE(frames.Feed(head.constData(), head.size()));
    const QByteArray big = part("--ffmpeg", QByteArray(4 << 20, 'j'));
    int count = 0;
    for (int i = 0; i < 10; ++i) {
        for (qsizetype at = 0; at < big.size(); at += 65536) {
            ASSERT_TRUE(frames.Feed(big.constData() + at, std::min<qsizetype>(65536, big.size() - at)));
            QByteArrayView view;
            while (nextPart(frames, view))
                ++count;
            ASSERT_FALSE(frames.OverCap());
        }
    }
    EXPECT_EQ(count, 9);
}

TEST(MJPEGStreamParser, EveryByteIsSearchedAboutOnceHoweverTheStreamIsSplit)
{
    // 4 MB pictures arriving in 1460-byte pieces: a search that started over at every arrival would look at
    // each picture's bytes thousands of times.
    cMJPEGStreamParser parser;
    parser.Reset();
    const QByteArray head = FakeHead(false);
    ASSERT_TRUE(parser.Feed(head.constData(), head.size()));
    QByteArray body;
    for (int i = 0; i < 3; ++i)
        body += part("--ffmpeg", QByteArray(4 << 20, char('a' + i)));
    body += "--ffmpeg\r\n";
    int parts = 0;
    for (qsizetype at = 0; at < body.size(); at += 1460) {
        ASSERT_TRUE(parser.Feed(body.constData() + at, std::min<qsizetype>(1460, body.size() - at)));
        QByteArrayView view;
        while (nextPart(parser, view))
            ++parts;
    }
    EXPECT_EQ(parts, 3);
    const qint64 arrivals = (body.size() + 1459) / 1460;
    // At most the bytes themselves plus a boundary's length of overlap at each arrival's seam.
    EXPECT_LE(parser.ScannedBytes(), body.size() + arrivals * 8);
}

TEST(MJPEGStreamParser, BodiesFullOfNearMissesAreCutOnlyAtTheBoundary)
{
    // Near misses share the boundary's first and last bytes (what the search looks for first) or all but
    // one of its bytes; one body is nothing but near misses, so many that the search changes method in
    // its middle. The parts must be the bodies exactly, wherever the boundary falls in the arrivals.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
    QList<QByteArray> bodies;
    for (int shift = 0; shift < 34; ++shift)
        bodies.append(QByteArray(shift, 'x') + "--frXme--fram-frame--framf---e" + QByteArray(shift % 5, 'e'));
    QByteArray misses;
    while (misses.size() < 200'000)
        misses += "-Xey"; // the first and the last byte of "--frame" at every fourth byte
    bodies.append(misses);
    bodies.append(QByteArray("-") + misses + "e");
    QByteArray wire = head;
    for (const QByteArray& body : bodies)
        wire += part("--frame", body);
    wire += "--frame\r\n";
    for (int pieceSize : {1, 7, 16, 17, 1460, 65536, int(wire.size())}) {
        cMJPEGStreamParser parser;
        parser.Reset();
        const QList<QByteArray> parts = feed(parser, wire, {pieceSize});
        ASSERT_EQ(parts.size(), bodies.size()) << pieceSize;
        for (qsizetype i = 0; i < bodies.size(); ++i)
            ASSERT_EQ(parts[i], part("-frame", bodies[i])) << pieceSize << " part " << i;
    }
}

namespace {

QByteArray framed(const QByteArray& jpeg, qint64 length)
{
    return "--b\r\nContent-Type: image/jpeg\r\n" + (length >= 0 ? "Content-Length: " + QByteArray::number(length) + "\r\n" : "")
           + "\r\n" + jpeg + "\r\n";
}

// A picture whose EXIF segment carries a thumbnail: a JPEG of its own, start and end marks included.
QByteArray withThumbnail(const QByteArray& jpeg, qsizetype& thumbnailEnd)
{
    const QByteArray thumbnail = FakeMJPEGCamera::MakeJPEG(16, 16, 9);
    const QByteArray exif = "Exif\0\0" + thumbnail;
    const qsizetype length = exif.size() + 2;
    QByteArray out = jpeg.first(2) + "\xFF\xE1" + char(length >> 8) + char(length & 0xFF) + exif;
    thumbnailEnd = out.size();
    return out + jpeg.sliced(2);
}

} // namespace

// A part that holds one whole JPEG goes out as soon as its last byte is in, ending with the picture, in every
// layout a camera sends and whatever Content-Length it gives; one without its end marker once what came of it
// decodes whole, where its length says or at a pause; bytes that cannot be a whole JPEG end at their
// delimiter. However the bytes are split, the parts are the same, and none goes out twice.
TEST(MJPEGStreamParser, AWholePictureGoesOutWithoutWaitingForTheNextDelimiter)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
    const QByteArray a = FakeMJPEGCamera::MakeJPEG(64, 48, 1), b = FakeMJPEGCamera::MakeJPEG(48, 32, 2);
    qsizetype inner = 0;
    const QByteArray thumbed = withThumbnail(a, inner);
    const auto whole = [](const QByteArray& framedPart, const QByteArray&) {
        return framedPart.mid(1).chopped(2); // the part ends with its picture
    };
    const auto cut = [](const QByteArray& framedPart) { return framedPart.mid(1); }; // ends at its delimiter
    struct Case
    {
        std::string what;
        QByteArray body;       // the parts, the last one without the delimiter after it
        QList<QByteArray> out; // the parts out before that delimiter comes
        QList<QByteArray> all; // and once it has come
        int pauses = 0;        // the stream pauses after the body (1), and after `more` too (2)
        QByteArray more;       // bytes after the first pause
    };
    // A length is not what ends a picture: short, on a thumbnail's end or past the picture, it neither delays
    // nor cuts it.
    std::vector<Case> cases = {
        {"with its length", framed(a, a.size()) + framed(b, b.size()), {whole(framed(a, a.size()), a), whole(framed(b, b.size()), b)},
         {whole(framed(a, a.size()), a), whole(framed(b, b.size()), b)}},
        {"without a length", framed(a, -1), {whole(framed(a, -1), a)}, {whole(framed(a, -1), a)}},
        {"a thumbnail inside, no length", framed(thumbed, -1), {whole(framed(thumbed, -1), thumbed)},
         {whole(framed(thumbed, -1), thumbed)}},
        {"a length short of the end", framed(a, a.size() - 100), {whole(framed(a, a.size() - 100), a)},
         {whole(framed(a, a.size() - 100), a)}},
        {"a length on the thumbnail's end", framed(thumbed, inner), {whole(framed(thumbed, inner), thumbed)},
         {whole(framed(thumbed, inner), thumbed)}},
        {"a length past the end", framed(a, a.size() + 60) + framed(b, b.size() + 60),
         {whole(framed(a, a.size() + 60), a), whole(framed(b, b.size() + 60), b)},
         {whole(framed(a, a.size() + 60), a), whole(framed(b, b.size() + 60), b)}},
        {"a length over bytes that are no JPEG", framed(QByteArray("\xFF\xD8\xE0") + QByteArray(3000, 'r'), 3003), {},
         {cut(framed(QByteArray("\xFF\xD8\xE0") + QByteArray(3000, 'r'), 3003))}},
        // Its part's head is no bound on where its picture starts.
        {"a picture 10 KB into its part", framed(QByteArray(10000, 'x') + a, -1),
         {whole(framed(QByteArray(10000, 'x') + a, -1), a)}, {whole(framed(QByteArray(10000, 'x') + a, -1), a)}},
        // Without an end marker, and without a pause or a length that says it is in, its end is its delimiter's:
        // the decoder judges it.
        {"no end marker", framed(a.chopped(2), -1), {}, {cut(framed(a.chopped(2), -1))}},
    };
    // A picture without its end marker ends where its bytes decode whole: where its length says, else at a
    // pause. A length that is short or long neither cuts nor loses it, and half a picture at a pause is waited on.
    const QByteArray e = a.chopped(2);
    const QByteArray half = framed(e, -1).first(framed(e, -1).size() - e.size() / 2);
    const QList<QByteArray> endless = {cut(framed(e, -1))};
    cases.insert(cases.end(), {
        {"no end marker, its length", framed(e, e.size()), {whole(framed(e, e.size()), e)}, {whole(framed(e, e.size()), e)}},
        {"no end marker, a length counting its line end", framed(e, e.size() + 2), {}, {cut(framed(e, e.size() + 2))}},
        {"no end marker, a length short", framed(e, e.size() - 100), {}, {cut(framed(e, e.size() - 100))}},
        {"no end marker, a length short, then a pause", framed(e, e.size() - 100), {cut(framed(e, e.size() - 100))},
         {cut(framed(e, e.size() - 100))}, 1},
        {"no end marker, a length past it", framed(e, e.size() + 60), {}, {cut(framed(e, e.size() + 60))}},
        {"no end marker, a length past it, then a pause", framed(e, e.size() + 60), {cut(framed(e, e.size() + 60))},
         {cut(framed(e, e.size() + 60))}, 1},
        {"no end marker nor length, then a pause", framed(e, -1), endless, endless, 1},
        {"half a picture, a pause, then the rest", half, {}, endless, 1, framed(e, -1).sliced(half.size())},
        {"half a picture, a pause, then the rest and a pause", half, endless, endless, 2, framed(e, -1).sliced(half.size())},
        // What may begin its delimiter is no part of the picture.
        {"no end marker, a pause after the first byte of its delimiter", framed(e, -1) + "-",
         {cut(framed(e, -1)), whole(framed(b, b.size()), b)}, {cut(framed(e, -1)), whole(framed(b, b.size()), b)}, 1,
         framed(b, b.size()).sliced(1)},
        {"bytes that are no JPEG, then a pause", framed(QByteArray("\xFF\xD8\xE0") + QByteArray(3000, 'r'), -1), {},
         {cut(framed(QByteArray("\xFF\xD8\xE0") + QByteArray(3000, 'r'), -1))}, 1},
    });

    // Every layout of a part: the part, up to the end of its (first) picture.
    for (const FakeMJPEGCamera::Layout layout : FakeMJPEGCamera::kLayouts) {
        FakeMJPEGCamera::Script script = FakeMJPEGCamera::WithLayout(layout);
        script.delimiter = "--b";
        const QByteArray partA = FakeMJPEGCamera::Part(script, a), partB = FakeMJPEGCamera::Part(script, b);
        const auto upToPicture = [](const QByteArray& part, const QByteArray& jpeg) {
            return part.mid(1).first(part.indexOf(jpeg) - 1 + jpeg.size());
        };
        const QList<QByteArray> out{upToPicture(partA, a), upToPicture(partB, b)};
        cases.push_back({FakeMJPEGCamera::LayoutName(layout), partA + partB, out, out});
    }
    for (const auto& c : cases) {
        for (const int piece : {1, 7, 1460, int((head + c.body).size())}) {
            cMJPEGStreamParser parser;
            parser.Reset();
            QList<QByteArray> parts = feed(parser, head + c.body, {piece});
            const auto pause = [&] {
                parser.Paused();
                QByteArrayView view;
                while (nextPart(parser, view))
                    parts.append(view.toByteArray());
                // A pause looks once at the same bytes: the next look waits for more.
                EXPECT_FALSE(parser.EndlessOnItsWay()) << c.what << ", pieces of " << piece;
            };
            if (c.pauses >= 1)
                pause();
            parts += feed(parser, c.more, {piece});
            if (c.pauses >= 2)
                pause();
            EXPECT_EQ(parts, c.out) << c.what << ", pieces of " << piece;
            parts += feed(parser, "--b\r\n");
            EXPECT_EQ(parts, c.all) << c.what << ", pieces of " << piece;
        }
    }
}

// A picture without its end marker paced in pieces, a pause after each: its looks add up to a few times its size
// whatever the pieces and the gaps between them, with a length or without, whole or cut, as the parser's bound says.
// None hands out a cut picture; a whole one goes out once, within twice the gaps (or the long pause) after its last
// byte, also when its last bytes come after looks spent at gaps longer than the long pause.
TEST(MJPEGStreamParser, APicturePacedInPiecesIsLookedAtAFewTimesItsSizeAtMost)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 7, 95).chopped(2);
    const QByteArray cut = jpeg.first(jpeg.size() * 3 / 5);
    constexpr int kShortPauseMs = 20;
    for (const int gapMs : {25, 200, 1000}) {
        // Looks between two growing ones that gaps this long may spend.
        const int between = gapMs < cMJPEGStreamParser::kLongPauseMs
                                ? 0
                                : int(std::floor(std::log2(double(gapMs) / cMJPEGStreamParser::kLongPauseMs))) + 1;
        for (const bool withLength : {false, true}) {
            for (const QByteArray& picture : {jpeg, cut}) {
                const QByteArray wire = framed(picture, withLength ? jpeg.size() : -1).chopped(2); // its line end too
                // Pieces from its start, or most of it at once and its last bytes in pieces, too few to grow it by half.
                const struct
                {
                    qsizetype first;
                    int piece;
                } pacings[] = {{0, 1}, {0, 7}, {0, 97}, {0, 1460}, {0, int(picture.size() / 40)},
                               {wire.size() * 7 / 10, int(wire.size() / 40)}};
                for (const auto& pacing : pacings) {
                    SCOPED_TRACE(testing::Message() << (withLength ? "a length, " : "") << (picture == jpeg ? "whole" : "cut")
                                                    << ", " << pacing.first << " bytes, then pieces of " << pacing.piece
                                                    << " every " << gapMs << " ms");
                    cMJPEGStreamParser parser;
                    parser.Reset();
                    feed(parser, head);
                    qint64 looks = 0, looked = 0;
                    QList<QByteArray> parts;
                    const auto drain = [&] {
                        QByteArrayView view;
                        for (;;) {
                            if (parser.NextPart(view)) {
                                parts.append(view.toByteArray());
                                continue;
                            }
                            cMJPEGStreamParser::Look look;
                            if (!parser.TakeLook(look))
                                return;
                            ++looks;
                            looked += look.jpeg.size();
                            parser.LookedAt(look.id, cJPEGCodec().IsPicture(look.jpeg));
                        }
                    };
                    // A gap after bytes: the short pause, and the long one the parser waits for if the gap lasts it.
                    int lastPauseMs = 0;
                    const auto pause = [&](int ms) {
                        lastPauseMs = kShortPauseMs;
                        parser.Paused();
                        drain();
                        for (int i = 0; i < 32 && parser.WaitsLongPause() && parser.LongPauseMs() <= ms; ++i) {
                            lastPauseMs = parser.LongPauseMs();
                            parser.Paused(true);
                            drain();
                        }
                    };
                    if (pacing.first > 0) {
                        ASSERT_TRUE(parser.Feed(wire.constData(), pacing.first));
                        drain();
                    }
                    for (qsizetype at = pacing.first; at < wire.size(); at += pacing.piece) {
                        ASSERT_TRUE(parser.Feed(wire.constData() + at, std::min<qsizetype>(pacing.piece, wire.size() - at)));
                        drain();
                        if (at + pacing.piece < wire.size())
                            pause(gapMs);
                    }
                    // Then silence, as long as it takes.
                    const qsizetype before = parts.size();
                    pause(std::numeric_limits<int>::max());
                    if (parts.size() > before) // shown by the pause that ended it, not by a later one
                        EXPECT_LE(lastPauseMs, std::max(cMJPEGStreamParser::kLongPauseMs, 2 * gapMs));
                    // Growing looks add up to 3 times it, those between them to 4.5 times it for each one a window
                    // may hold, the one after its last bytes to once more, and its length to 2.
                    EXPECT_LE(looked, picture.size() * (6 + 4.5 * between)) << looks << " looks";
                    // A growing look for each half more, those between them, the last one and its length's two.
                    EXPECT_LE(looks, (std::log(double(picture.size())) / std::log(1.5) + 1) * (1 + between) + 3);
                    EXPECT_EQ(parts.size(), picture == jpeg ? 1 : 0);
                    parts += feed(parser, "\r\n--b\r\n");
                    if (picture == jpeg) {
                        ASSERT_EQ(parts.size(), 1);
                        EXPECT_TRUE(parts[0].contains(jpeg));
                        EXPECT_TRUE(parser.LastPartEndless());
                    }
                }
            }
        }
    }
}

// Whether what came since the last picture is something else than pictures: silence and a picture on its way
// are not.
TEST(MJPEGStreamParser, WhatCameIsTakenForNoPictureOnlyWhenItCannotBeOne)
{
    const QByteArray stream = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 3);
    const QByteArray partHead = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 3003\r\n\r\n";
    const struct
    {
        const char* what;
        QByteArray wire;
        bool notPicture;
    } cases[] = {
        {"nothing", "", false},
        {"a head coming", "HTTP/1.1 200 OK\r\n", false},
        {"a stream's head", stream, false},
        {"a picture's first bytes", stream + partHead + jpeg.first(jpeg.size() / 2), false},
        {"a picture's part head", stream + "--b\r\nContent-Type: ima", false},
        {"a picture, then its line end", stream + framed(jpeg, jpeg.size()), false},
        {"a page's head", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 20\r\n\r\n", true},
        {"a body without a boundary", "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\nG@", true},
        {"a page under a stream's head", stream + "<html>", true},
        {"bytes after FF D8 that may yet be a picture", stream + partHead + "\xFF\xD8\xE0" + QByteArray(100, 'r'), false},
        {"a second start marker after FF D8", stream + partHead + "\xFF\xD8\xFF\xD8" + QByteArray(100, 'r'), true},
        // A picture may yet follow what a part's head is followed by (FF D8 is where it starts): told once the part has come.
        {"a part of text still coming", stream + "--b\r\nContent-Type: text/plain\r\n\r\nhello", false},
        {"a part head without end", stream + "--b\r\n" + QByteArray(10000, 'h'), true},
        {"a picture, then more than a line end", stream + framed(jpeg, jpeg.size()) + QByteArray(5000, 'x'), false},
        {"a picture, then another in its part", stream + framed(jpeg, jpeg.size()) + jpeg, false},
        // The boundary changed, or the camera sends JPEGs back to back: its parts no longer end.
        {"pictures back to back in a part that runs on", stream + framed(jpeg, jpeg.size()) + jpeg + jpeg, true},
    };
    for (const auto& c : cases) {
        cMJPEGStreamParser parser;
        parser.Reset();
        for (const QByteArray& part : feed(parser, c.wire))
            if (part.contains("\xFF\xD8"))
                parser.PictureTaken();
        EXPECT_EQ(parser.NotPictureCame(), c.notPicture) << c.what;
        EXPECT_EQ(parser.PartRunsOn(), c.notPicture && QByteArrayView(c.what).startsWith("pictures back")) << c.what;
    }
    // A whole picture waiting for its delimiter, in every layout, is never "not a picture".
    for (const FakeMJPEGCamera::Layout layout : FakeMJPEGCamera::kLayouts) {
        FakeMJPEGCamera::Script script = FakeMJPEGCamera::WithLayout(layout);
        script.delimiter = "--b";
        cMJPEGStreamParser parser;
        parser.Reset();
        for (const QByteArray& part : feed(parser, stream + FakeMJPEGCamera::Part(script, jpeg)))
            if (part.contains("\xFF\xD8"))
                parser.PictureTaken();
        EXPECT_FALSE(parser.NotPictureCame()) << FakeMJPEGCamera::LayoutName(layout);
    }
}

TEST(MJPEGRequest, ExactBytes)
{
    EXPECT_EQ(MJPEGRequest::Build("/video.cgi", false, {}, {}), QByteArray("GET /video.cgi HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(MJPEGRequest::Build("", false, {}, {}), QByteArray("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(MJPEGRequest::Build("v", true, "admin", ""), QByteArray("GET v HTTP/1.1\r\nAuthorization: Basic YWRtaW46\r\n\r\n"));
    // Long credentials: one Base64 line, no break inside the header.
    const QString user(40, QLatin1Char('u')), password(40, QLatin1Char('p'));
    const QByteArray request = MJPEGRequest::Build("/s", true, user, password);
    const QByteArray expected = "Authorization: Basic " + (user + ":" + password).toUtf8().toBase64() + "\r\n";
    EXPECT_TRUE(request.contains(expected));
    EXPECT_EQ(request.count("\r\n"), 3);
    // A line break in a stored value never reaches the wire.
    EXPECT_EQ(MJPEGRequest::Build("/a\r\nHost: evil", true, "u\n", "p\r"),
              QByteArray("GET /aHost: evil HTTP/1.1\r\nAuthorization: Basic ") + QByteArray("u:p").toBase64() + "\r\n\r\n");
}
