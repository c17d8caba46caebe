// The MJPEG client against the scripted camera: request bytes, boundary forms, chunked answers, split
// heads and frames, reconnection after errors and stalls, the receive cap, and switching off.
#include "DriverHarness.h"
#include "HostileJPEG.h"
#include "ServedSnapshots.h"
#include "StatusesShown.h"
#include "base/LogLimiter.h"
#include "fixtures/CodecCalls.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LogCapture.h"
#include "fixtures/StrictJPEGReader.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

#include <map>
#include <random>

namespace {

using Script = FakeMJPEGCamera::Script;

bool waitFrames(const FrameCounter& spy, int count, int timeoutMs = 10000)
{
    return WaitUntil([&] { return spy.count() >= count; }, timeoutMs);
}

} // namespace

class MJPEGSocketTest : public DriverTest
{
};

TEST_F(MJPEGSocketTest, SendsExactlyTheRequestBytes)
{
    const QString longUser(40, QLatin1Char('u')), longPassword(30, QLatin1Char('p'));
    struct Case
    {
        const char* what;
        std::function<void(const CXMLRef&)> edit;
        QByteArray expected;
    } cases[] = {
        {"no credentials", [](const CXMLRef&) {}, "GET /cam.mjpg HTTP/1.1\r\n\r\n"},
        {"user without password key",
         [](const CXMLRef& r) { r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin")); },
         "GET /cam.mjpg HTTP/1.1\r\nAuthorization: Basic YWRtaW46\r\n\r\n"},
        {"password without user",
         [](const CXMLRef& r) { r->SetStringValue(QStringLiteral("Password"), QStringLiteral("secret")); },
         "GET /cam.mjpg HTTP/1.1\r\n\r\n"},
        {"long credentials on one line",
         [&](const CXMLRef& r) {
             r->SetStringValue(QStringLiteral("UserID"), longUser);
             r->SetStringValue(QStringLiteral("Password"), longPassword);
         },
         "GET /cam.mjpg HTTP/1.1\r\nAuthorization: Basic " + (longUser + ":" + longPassword).toUtf8().toBase64()
             + "\r\n\r\n"},
        {"empty path", [](const CXMLRef& r) { r->SetStringValue(QStringLiteral("Path"), QString()); },
         "GET / HTTP/1.1\r\n\r\n"},
        {"line break in a stored path",
         [](const CXMLRef& r) { r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/a\r\nX-Injected: 1")); },
         "GET /aX-Injected: 1 HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        FakeMJPEGCamera camera;
        const CXMLRef r = record(camera.Port());
        c.edit(r);
        const auto driver = load(r);
        QStringList statuses;
        driver->SetEnabled(true);
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connecting")) << c.what;
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; })) << c.what;
        EXPECT_EQ(camera.Requests[0], c.expected) << c.what;
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected...")) << c.what;
        driver->Delete();
    }
}

TEST_F(MJPEGSocketTest, CutsFramesWhateverTheBoundaryFormAndTheWrites)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(1920, 1080, 5);
    Script plain;
    plain.writeSize = 1460;
    Script quoted = plain;
    quoted.head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=\"my boundary\"; x=y\r\n\r\n";
    quoted.delimiter = "--my boundary";
    Script dashed = plain;
    dashed.head = FakeMJPEGCamera::StandardHead("--dashed");
    dashed.delimiter = "--dashed";
    Script split = plain;
    split.splitHeadAt = int(split.head.indexOf("myboundary") + 4);
    Script chunked = plain;
    chunked.head = FakeMJPEGCamera::StandardHead("myboundary", true);
    chunked.chunked = true;
    // ffmpeg's own answer, as its "-f mpjpeg -listen 1" gives it unless told a type: no "boundary=" anywhere,
    // the body opening with its delimiter line.
    Script ffmpegs = chunked;
    ffmpegs.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ffmpegs.delimiter = "--ffmpeg";
    Script untyped = plain;
    untyped.head = "HTTP/1.0 200 OK\r\nServer: cam\r\n\r\n\r\n";
    // A length in a head that names no boundary, over a body that shows its delimiter: a stream all the same.
    Script lengthHead = plain;
    lengthHead.head = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 100\r\n\r\n";
    // A length of 0 in a head that comes alone: the stream follows.
    Script emptyLength = plain;
    emptyLength.head = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::vector<std::pair<std::string, Script>> scripts = {
        {"plain", plain},     {"quoted", quoted},          {"dashed", dashed},
        {"split head", split}, {"chunked", chunked},       {"ffmpeg's own head", ffmpegs},
        {"no Content-Type", untyped}, {"a length in a head without boundary", lengthHead},
        {"Content-Length: 0 in a head alone", emptyLength}};
    // Every layout of a part, in writes of a packet's size and in chunks.
    for (const FakeMJPEGCamera::Layout layout : FakeMJPEGCamera::kLayouts) {
        scripts.emplace_back(FakeMJPEGCamera::LayoutName(layout), FakeMJPEGCamera::WithLayout(layout, plain));
        scripts.emplace_back(std::string(FakeMJPEGCamera::LayoutName(layout)) + ", chunked",
                             FakeMJPEGCamera::WithLayout(layout, chunked));
    }

    for (const auto& [what, script] : scripts) {
        FakeMJPEGCamera camera;
        camera.SetScript(script);
        const auto driver = load(record(camera.Port()));
        FrameCounter frames(driver.get());
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; })) << what;
        ASSERT_TRUE(WaitUntil([&] { return driver->Parser().HeadIn(); })) << what; // the head comes alone
        // Each picture is whole: shown without waiting for the delimiter after it.
        for (int i = 1; i <= 3; ++i) {
            camera.SendFrame(jpeg);
            ASSERT_TRUE(waitFrames(frames, i)) << what << " got " << frames.count();
        }
        camera.SendBody(script.delimiter + "\r\n"); // the next part begins: the third is not taken again
        RunEventsFor(50);
        EXPECT_EQ(frames.count(), 3) << what;
        EXPECT_EQ(driver->LastData, jpeg) << what;
        EXPECT_EQ(driver->GetImage(0).size(), QSize(1920, 1080)) << what;
        EXPECT_EQ(driver->Parser().Chunked(), script.chunked) << what;
        EXPECT_EQ(driver->Parser().Boundary(), script.delimiter) << what;
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected...")) << what;
        driver->Delete();
    }
}

// A JPEG whose scan data is whole and whose end marker is missing, as cheap cameras send them, is a picture in
// every layout of a part. A slow camera's is shown as soon as its last byte is in, not at the next delimiter
// seconds later: where its length says, else at the pause after it. A length short or long never cuts or loses
// it, half a picture at a pause is waited on, and none is shown twice; a second JPEG after it in its part makes
// it none, as to libjpeg's own reader. A snapshot of it is a whole JPEG.
TEST_F(MJPEGSocketTest, APictureWithoutItsEndMarkerIsShownInEveryLayout)
{
    const QByteArray pictures[] = {FakeMJPEGCamera::MakeJPEG(160, 120, 1), FakeMJPEGCamera::MakeJPEG(160, 120, 2),
                                   FakeMJPEGCamera::MakeJPEG(160, 120, 3)};
    Script plain;
    plain.writeSize = 1460;
    Script chunked = plain;
    chunked.head = FakeMJPEGCamera::StandardHead("myboundary", true);
    chunked.chunked = true;
    for (const FakeMJPEGCamera::Layout layout : FakeMJPEGCamera::kLayouts) {
        for (const Script& form : {plain, chunked}) {
            Script script = FakeMJPEGCamera::WithLayout(layout, form);
            SCOPED_TRACE(testing::Message() << FakeMJPEGCamera::LayoutName(layout) << (script.chunked ? ", chunked" : ""));
            const bool shown = layout != FakeMJPEGCamera::Layout::SecondJPEG;
            if (!shown)
                script.writeSize = 0; // the second JPEG comes with the first: a pause between them would end the first
            FakeMJPEGCamera camera;
            camera.SetScript(script);
            const auto driver = load(record(camera.Port()));
            FrameCounter frames(driver.get());
            driver->SetEnabled(true);
            ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
            ASSERT_TRUE(WaitUntil([&] { return driver->Parser().HeadIn(); }));
            // One part at a time, as a slow camera paces them: its delimiter comes only with the next picture.
            for (int i = 0; i < 3; ++i) {
                const QByteArray endless = pictures[i].chopped(2);
                const QByteArray part = FakeMJPEGCamera::Part(script, endless);
                if (i == 0) {
                    // Half of it, and a pause longer than the one that ends a picture: nothing is shown cut.
                    const qsizetype half = part.indexOf(endless) + endless.size() / 2;
                    camera.SendBody(part.first(half));
                    ASSERT_TRUE(WaitUntil([&] { return camera.Drained(); }));
                    RunEventsFor(4 * MJPEGSocket::kEndPauseMs);
                    EXPECT_EQ(frames.count(), 0);
                    camera.SendBody(part.sliced(half));
                } else {
                    camera.SendBody(part);
                }
                if (!shown)
                    continue;
                ASSERT_TRUE(waitFrames(frames, i + 1, AfterTimer(MJPEGSocket::kEndPauseMs))) << "picture " << i;
                EXPECT_EQ(frames.count(), i + 1);
                EXPECT_TRUE(driver->LastData.startsWith(endless)) << "picture " << i; // whole, not cut
                EXPECT_EQ(driver->GetImage(0).convertToFormat(QImage::Format_RGB888), cJPEGCodec().Decode(pictures[i]))
                    << "picture " << i;
            }
            if (shown) {
                // The snapshot reply and the periodic file: the picture with its end marker put back, whole to
                // every reader.
                const ServedSnapshots served = SnapshotsOf(driver);
                EXPECT_EQ(served.reply, driver->LastData + "\xFF\xD9");
                EXPECT_EQ(served.file, served.reply);
                QString said;
                if (Fixtures::HasStrictJPEGReader())
                    EXPECT_TRUE(Fixtures::StrictReaderTakes(served.file, &said)) << said.toStdString();
            }
            camera.SendBody(script.delimiter + "\r\n");
            if (!shown) {
                camera.SendFrame(pictures[0]); // a whole one after them shows: those before it were judged
                ASSERT_TRUE(waitFrames(frames, 1));
                EXPECT_EQ(driver->LastData, pictures[0]);
            }
            RunEventsFor(50);
            EXPECT_EQ(frames.count(), shown ? 3 : 1); // none twice, at its delimiter
            driver->Delete();
        }
    }
}

// Whether a picture without its end marker is whole is a decode of what came, made on the decode workers, never
// on the event loop; however the picture is paced, it is looked at again only as its bytes grow, so that its
// looks cost a few decodes of it at most (looking at all of it at every pause costs the square of its size).
// Nothing cut is shown, and the whole picture is shown before its delimiter, by the long pause after its last byte,
// or by twice the gaps between its pieces when these are longer, also once looks were spent at those gaps.
TEST_F(MJPEGSocketTest, APictureComingInSmallPiecesIsLookedAtOffTheEventLoopAFewTimesAtMost)
{
    const QByteArray picture = FakeMJPEGCamera::MakeJPEG(1920, 1080, 4, 95).chopped(2); // no end marker
    const QByteArray head = "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n";
    const qsizetype cut = picture.size() * 3 / 5;
    const struct
    {
        const char* what;
        QByteArray first; // sent at once
        QByteArray then;  // in pieces of `piece` bytes, one every `gapMs`
        int piece;
        int gapMs;
        double looks; // what its looks may cost, in decodes of the picture: the parser's bound for gaps up to
                      // twice as long, as a loaded machine stretches them
    } cases[] = {
        {"a cut picture, then a byte every 25 ms", head + picture.first(cut), picture.sliced(cut).first(40), 1, 25, 7.5},
        {"the picture from its start, in pieces every 25 ms", head, picture, int(picture.size() / 40), 25, 7.5},
        {"most of the picture, then its last bytes in pieces every 200 ms", head + picture.first(picture.size() * 7 / 10),
         picture.sliced(picture.size() * 7 / 10), int(picture.size() / 16), 200, 3 + 4.5 * 3 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMJPEGCamera camera;
        const auto driver = load(record(camera.Port()));
        FrameCounter frames(driver.get());
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1 && driver->Parser().HeadIn(); }));
        const int64_t onLoop = Fixtures::EventLoopDecodes(), decodes = Fixtures::Decodes();
        const int64_t bytes = Fixtures::DecodedBytes();
        camera.SendBody(c.first);
        RunEventsFor(c.gapMs);
        for (qsizetype at = 0; at < c.then.size(); at += c.piece) {
            const bool last = at + c.piece >= c.then.size();
            camera.SendBody(c.then.sliced(at, std::min<qsizetype>(c.piece, c.then.size() - at)));
            if (!last)
                RunEventsFor(c.gapMs); // a pause after every piece
        }
        const bool whole = c.then.size() + c.first.size() - head.size() == picture.size();
        const int showBy = std::max(cMJPEGStreamParser::kLongPauseMs, 2 * c.gapMs);
        if (whole)
            EXPECT_TRUE(waitFrames(frames, 1, AfterTimer(showBy)));
        RunEventsFor(showBy + 20);
        EXPECT_EQ(Fixtures::EventLoopDecodes() - onLoop, 0) << "looked at on the event loop";
        EXPECT_GE(Fixtures::Decodes() - decodes, 1) << "never looked at";
        // A whole one is judged once more when it is shown.
        EXPECT_LE(Fixtures::DecodedBytes() - bytes, picture.size() * (c.looks + (whole ? 1 : 0)))
            << Fixtures::Decodes() - decodes << " decodes";
        EXPECT_EQ(frames.count(), whole ? 1 : 0); // a cut picture is never shown
        if (frames.count() == 1)
            EXPECT_TRUE(driver->LastData.startsWith(picture));
        // Its delimiter ends it: the whole one is shown (once), the cut one never; a picture after it shows.
        camera.SendBody("\r\n");
        const QByteArray next = FakeMJPEGCamera::MakeJPEG(64, 48, 6);
        camera.SendFrame(next);
        ASSERT_TRUE(waitFrames(frames, whole ? 2 : 1));
        RunEventsFor(50);
        EXPECT_EQ(frames.count(), whole ? 2 : 1);
        EXPECT_EQ(driver->LastData, next);
        driver->Delete();
    }
}

// A camera deleted while the look at its picture is made is never called into: the verdict finds it gone.
TEST_F(MJPEGSocketTest, ACameraDeletedWhileItsPictureIsLookedAtIsNotCalledInto)
{
    const QByteArray picture = FakeMJPEGCamera::MakeJPEG(3840, 2160, 5, 95).chopped(2);
    for (int round = 0; round < 3; ++round) {
        FakeMJPEGCamera camera;
        auto driver = load(record(camera.Port()));
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1 && driver->Parser().HeadIn(); }));
        const int64_t decodes = Fixtures::Decodes();
        camera.SendBody("--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + picture.first(picture.size() / 2));
        ASSERT_TRUE(WaitUntil([&] { return Fixtures::Decodes() > decodes; }, AfterTimer(MJPEGSocket::kEndPauseMs)));
        // The look has begun on a worker; its verdict waits for the event loop.
        driver->Delete();
        driver.reset();
        DrainDeferredDeletes();
        RunEventsFor(100);
    }
}

// Cameras share the decode workers: one whose JPEGs carry no Huffman tables shows every picture beside two whose
// JPEGs carry tables made for their pictures, each as decoded alone.
TEST_F(MJPEGSocketTest, CamerasSharingTheDecodersShowEachPictureAsDecodedAlone)
{
    const QByteArray tableless = HostileJPEG::WithoutHuffmanTables(FakeMJPEGCamera::MakeJPEG(320, 240, 1));
    const QByteArray sent[] = {tableless, HostileJPEG::WithOptimisedTables(320, 240, 2),
                               HostileJPEG::WithOptimisedTables(320, 240, 3)};
    std::vector<std::unique_ptr<FakeMJPEGCamera>> cameras;
    std::vector<decltype(load(record(0), false))> drivers;
    std::vector<std::unique_ptr<FrameCounter>> frames;
    for (int i = 0; i < 3; ++i) {
        cameras.push_back(std::make_unique<FakeMJPEGCamera>());
        drivers.push_back(load(record(cameras.back()->Port()), false));
        Globals::gStreamSubscribers.insert(drivers.back()->UniqueID); // decoded on the workers, for the export
        frames.push_back(std::make_unique<FrameCounter>(drivers.back().get()));
        drivers.back()->SetEnabled(true);
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(WaitUntil([&] { return cameras[i]->Requests.size() == 1 && drivers[i]->Parser().HeadIn(); }));
    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < 3; ++i)
            cameras[i]->SendFrame(sent[i]);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(waitFrames(*frames[i], round)) << "camera " << i << ", round " << round;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]->count(), kRounds) << "camera " << i;
        EXPECT_EQ(drivers[i]->GetImage(0).convertToFormat(QImage::Format_RGB888), cJPEGCodec().Decode(sent[i])) << "camera " << i;
        EXPECT_EQ(drivers[i]->GetStatus(), QStringLiteral("Connected...")) << "camera " << i;
        Globals::gStreamSubscribers.erase(drivers[i]->UniqueID);
        drivers[i]->Delete();
    }
}

// A stream whose parts stop ending (its boundary changes, or JPEGs come back to back after one part head) is
// told as sending no picture within the no-picture period, and asked again: the next answer's boundary serves.
TEST_F(MJPEGSocketTest, PartsThatNoLongerEndAreToldWithinThePeriodAndAskedAgain)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()), 500, {.retry = 300});
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 4);
    camera.SendFrame(jpeg);
    ASSERT_TRUE(waitFrames(frames, 1));
    QElapsedTimer clock;
    clock.start();
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] { camera.SendBody("--otherboundary\r\n\r\n" + jpeg); });
    pace.start(50);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, AfterTimer(driver->NoPicturePeriod)))
        << recorder.list.join(", ").toStdString();
    EXPECT_EQ(log.Lines().filter(QStringLiteral(" no picture")).size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    pace.stop();
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2 && driver->Parser().GotHeaders(); },
                          AfterTimer(driver->RetryPeriod)));
    camera.SendFrame(jpeg);
    ASSERT_TRUE(waitFrames(frames, 2));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected..."));
    driver->Delete();
}

TEST_F(MJPEGSocketTest, LearnsTheBoundaryAgainAfterAReconnection)
{
    FakeMJPEGCamera camera;
    Script first;
    first.head = FakeMJPEGCamera::StandardHead("before");
    first.delimiter = "--before";
    camera.SetScript(first);
    const auto driver = load(record(camera.Port()));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 1);
    camera.SendFrame(jpeg);
    camera.SendFrame(jpeg);
    ASSERT_TRUE(waitFrames(frames, 1));

    // The camera reboots with another boundary.
    Script second;
    second.head = FakeMJPEGCamera::StandardHead("after");
    second.delimiter = "--after";
    camera.SetScript(second);
    camera.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected (%1) will retry connection in 5")
                                       .arg(int(QAbstractSocket::RemoteHostClosedError)));
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; }));
    const int before = frames.count();
    for (int i = 1; i <= 3; ++i) {
        camera.SendFrame(FakeMJPEGCamera::MakeJPEG(320, 240, 10 + i));
        ASSERT_TRUE(waitFrames(frames, before + i)); // each one whole, without a delimiter after it
    }
    RunEventsFor(50);
    EXPECT_EQ(frames.count(), before + 3); // no part was made of the second response head
    EXPECT_EQ(driver->Parser().Boundary(), QByteArray("--after"));
    EXPECT_FALSE(driver->GetImage(0).isNull());
}

// Frames far beyond the socket's 16 KiB read buffer, the last one followed at once by the end of the
// stream: every byte reaches the road and the end is still reported as the camera closing.
TEST_F(MJPEGSocketTest, LargeFramesArriveWholeAndTheEndRightAfterThemIsSeen)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    // A decodable picture padded with comment segments to about 600 KB.
    const QByteArray picture = FakeMJPEGCamera::MakeJPEG(320, 240, 3);
    QByteArray jpeg = picture.first(2);
    for (int i = 0; i < 9; ++i) {
        jpeg += QByteArray("\xFF\xFE\xFF\xFF", 4);
        QByteArray comment(65533, Qt::Uninitialized);
        for (int k = 0; k < comment.size(); ++k)
            comment[k] = char('a' + (k + i) % 26);
        jpeg += comment;
    }
    jpeg += picture.sliced(2);
    // One at a time: until the camera is back with a picture its frames are judged before their road, and a
    // frame that comes meanwhile replaces the one waiting.
    for (int i = 0; i < 2; ++i) {
        camera.SendFrame(jpeg);
        ASSERT_TRUE(waitFrames(frames, i + 1));
    }
    camera.SendFrame(jpeg);
    camera.SendBody("--myboundary\r\n");
    camera.CloseClient();
    ASSERT_TRUE(waitFrames(frames, 3));
    EXPECT_EQ(driver->LastData, jpeg);
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected (%1) will retry connection in 5")
                                       .arg(int(QAbstractSocket::RemoteHostClosedError)));
    EXPECT_EQ(frames.count(), 3);
    driver->Delete();
}

TEST_F(MJPEGSocketTest, ALostConnectionAndItsReturnAreLoggedOnceEach)
{
    FakeMJPEGCamera camera;
    const CXMLRef r = record(camera.Port());
    r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
    r->SetStringValue(QStringLiteral("Password"), QStringLiteral("Zq7-secret"));
    const auto driver = load(r);
    driver->SetEnabled(true);
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    expectConnectionLossLoggedOnce(*driver, [&] { camera.CloseClient(); }, [&] { return camera.Connections; }, [&] {
        // After the head that answers this connection's request.
        ASSERT_TRUE(WaitUntil([&] { return int(camera.Requests.size()) == camera.Connections; }));
        camera.SendFrame(jpeg);
        camera.SendBody("--myboundary\r\n"); // the part ends where the next begins
    });
}

TEST_F(MJPEGSocketTest, AnHTTPErrorShowsWhileItLastsAndIsLoggedOncePerRun)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 2);
    const struct
    {
        const char* what;
        FakeMJPEGCamera::Mode mode;
        QByteArray head;
        const char* status;
        const char* line;
    } cases[] = {
        {"404, kept alive", FakeMJPEGCamera::Mode::Serve,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found",
         "HTTP error 404", "Porch http status code: 404 message: Not Found"},
        {"404, closed after it", FakeMJPEGCamera::Mode::CloseAfterHead,
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nnot found", "HTTP error 404",
         "Porch http status code: 404 message: Not Found"},
        {"401", FakeMJPEGCamera::Mode::Serve,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n",
         "HTTP error 401", "Porch http status code: 401 message: Unauthorized"},
    };
    for (const auto& c : cases) {
        FakeMJPEGCamera camera;
        Script refusing;
        refusing.mode = c.mode;
        refusing.head = c.head;
        camera.SetScript(refusing);
        const CXMLRef r = record(camera.Port());
        const auto driver = load(r); // retried every 200 ms
        FrameCounter frames(driver.get());
        StatusesShown recorder(driver.get());
        QStringList& statuses = recorder.list;
        const QString connection = QStringLiteral("tlBl: Porch: connection to 127.0.0.1:%1").arg(camera.Port());
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Connections >= 4; })) << c.what;
        RunEventsFor(100);
        const QStringList statusLines = log.Lines().filter(QStringLiteral("http status code"));
        ASSERT_EQ(statusLines, QStringList{QStringLiteral("tlBl: ") + QLatin1String(c.line)})
            << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
        // The error shows from its first answer on, without a claim of a connection in between.
        const qsizetype shown = statuses.indexOf(QLatin1String(c.status));
        ASSERT_GE(shown, 0) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_EQ(statuses.mid(shown), QStringList{QLatin1String(c.status)}) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();

        // The camera serves its stream again: back only with the first picture, and no "restored" for a
        // connection never told lost.
        camera.SetScript(Script());
        const int before = camera.Connections;
        ASSERT_TRUE(WaitUntil([&] { return camera.Connections > before && int(camera.Requests.size()) == camera.Connections
                                           && driver->Parser().Status() == 200; }))
            << c.what;
        EXPECT_EQ(driver->GetStatus(), QLatin1String(c.status)) << c.what;
        EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << c.what;
        camera.SendFrame(jpeg);
        camera.SendBody("--myboundary\r\n"); // the part ends where the next begins
        ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1; })) << c.what;
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected...")) << c.what;
        EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << c.what;
        EXPECT_EQ(log.Lines().filter(QStringLiteral("http status code")).size(), 1) << c.what;
        driver->Delete();
    }
}

// The likeliest first mistake: the camera's web page as Path. Whatever comes in place of pictures (a page, a
// page whose script holds "boundary=", a multipart head over a page, nothing at all), the camera says that it
// sends none: at once when the answer has ended, else once it has brought no picture for NoPicturePeriod.
// Logged once per outage with what came, and no connection comes or goes meanwhile.
TEST_F(MJPEGSocketTest, AnAnswerThatBringsNoPictureSaysSoOncePerOutage)
{
    using Mode = FakeMJPEGCamera::Mode;
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>Welcome</html>";
    const QString welcome = QStringLiteral("no picture (text/html, 20 bytes): <html>Welcome</html>");
    const QByteArray lengthHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 20\r\n\r\n";
    const QByteArray single = FakeMJPEGCamera::MakeJPEG(64, 48, 9);
    const QByteArray form = "<html><script>form.enctype = 'multipart/form-data; boundary=----f';\r\n</script>"
                            "<form method=post></form></html>";
    const struct
    {
        const char* what;
        Mode mode;
        QByteArray head; // and what follows it, when it comes
        int splitHeadAt;
        QString line;
        bool silent = false; // nothing that is not a picture came: told when the watchdog gives it up
    } cases[] = {
        {"a page kept open", Mode::Serve, page, -1, welcome},
        {"a page closed after it", Mode::CloseAfterHead, page, -1, welcome},
        {"a page's body after its head", Mode::Serve, lengthHead + "<html>Welcome</html>", int(lengthHead.size()),
         QStringLiteral("no picture (text/html; charset=utf-8, 20 bytes): <html>Welcome</html>")},
        {"a page's head alone, closed", Mode::CloseAfterHead, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", -1,
         QStringLiteral("no picture (text/html, 0 bytes)")},
        {"a page's head alone, kept open", Mode::StallAfterHead, lengthHead, -1,
         QStringLiteral("no picture (text/html; charset=utf-8, 20 bytes)")},
        {"a page whose script holds boundary=", Mode::Serve, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + form, -1,
         QStringLiteral("no picture (text/html, %1 bytes): ").arg(form.size())
             + QString::fromLatin1(form.left(80)).replace(QLatin1String("\r\n"), QLatin1String("\\r\\n")) + QStringLiteral("...")},
        {"the same, closed after it", Mode::CloseAfterHead, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + form, -1,
         QStringLiteral("no picture (text/html, %1 bytes): ").arg(form.size())
             + QString::fromLatin1(form.left(80)).replace(QLatin1String("\r\n"), QLatin1String("\\r\\n")) + QStringLiteral("...")},
        {"a multipart head over a page", Mode::Serve, FakeMJPEGCamera::StandardHead("myboundary") + "<html>Welcome</html>", -1,
         QStringLiteral("no picture (multipart/x-mixed-replace;boundary=myboundary, 20 bytes): <html>Welcome</html>")},
        {"one whole picture where a stream was meant", Mode::Serve,
         "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(single.size()) + "\r\n\r\n" + single, -1,
         QStringLiteral("no picture (image/jpeg, %1 bytes): one picture, not a stream").arg(single.size())},
        {"nothing at all", Mode::StallAfterHead, "", -1, QStringLiteral("no picture (0 bytes)"), true},
        {"a stream's head, then nothing", Mode::StallAfterHead, FakeMJPEGCamera::StandardHead("myboundary"), -1,
         QStringLiteral("no picture (multipart/x-mixed-replace;boundary=myboundary, 0 bytes)"), true},
    };
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 3);
    for (const auto& c : cases) {
        FakeMJPEGCamera camera;
        Script script;
        script.mode = c.mode;
        script.head = c.head;
        script.splitHeadAt = c.splitHeadAt;
        camera.SetScript(script);
        const auto driver = load(record(camera.Port()), 300, {.retry = 200, .stall = 1000});
        // What an answer left open takes to be told and replaced.
        const int told = AfterTimer(driver->NoPicturePeriod);
        const int replaced = AfterTimer(driver->StallPeriod + driver->RetryPeriod);
        FrameCounter frames(driver.get());
        StatusesShown recorder(driver.get());
        const QStringList& statuses = recorder.list;
        const QString line = QStringLiteral("tlBl: Porch ") + c.line;
        const auto pageLines = [](const Fixtures::LogCapture& log) { return log.Lines().filter(QStringLiteral(" no picture")); };
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        if (!WaitUntil([&] { return driver->GetStatus() == noPicture; }, c.silent ? AfterTimer(driver->StallPeriod) : told)) {
            ADD_FAILURE() << c.what << ": " << statuses.join(", ").toStdString();
            continue; // the other cases are still told
        }
        ASSERT_TRUE(WaitUntil([&] { return camera.Connections >= 3; }, 2 * replaced))
            << c.what << ": " << statuses.join(", ").toStdString();
        RunEventsFor(100);
        EXPECT_EQ(pageLines(log), QStringList{line}) << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.Lines().filter(QStringLiteral("http status code")).isEmpty()) << c.what;
        // Shown from the first answer on, without a claim of a connection in between.
        const qsizetype shown = statuses.indexOf(noPicture);
        ASSERT_GE(shown, 0) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_EQ(statuses.mid(shown), QStringList{noPicture}) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_FALSE(driver->IsConnected()) << c.what;
        EXPECT_EQ(frames.count(), 0) << c.what;
        EXPECT_TRUE(log.Lines().filter(QStringLiteral(": connection to ")).isEmpty())
            << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();

        // The stream comes: back with its first picture, and no "restored" for a connection never told lost.
        camera.SetScript(Script());
        const int before = camera.Connections;
        ASSERT_TRUE(WaitUntil([&] { return camera.Connections > before && int(camera.Requests.size()) == camera.Connections
                                           && driver->Parser().GotHeaders(); }, replaced))
            << c.what;
        camera.SendFrame(jpeg);
        camera.SendBody("--myboundary\r\n"); // the part ends where the next begins
        ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1; })) << c.what;
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected...")) << c.what;
        EXPECT_TRUE(log.Lines().filter(QStringLiteral(": connection to ")).isEmpty())
            << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();

        // The answer again: a new outage, told again.
        camera.SetScript(script);
        camera.CloseClient();
        if (c.silent) {
            // The loss of the stream was told: silence after it is the same outage.
            ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, 2 * replaced)) << c.what;
            EXPECT_EQ(pageLines(log).size(), 1) << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(log.Lines().filter(QStringLiteral(" lost")).size(), 1) << c.what;
            driver->Delete();
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return pageLines(log).size() == 2; }, told + replaced)) << c.what;
        EXPECT_EQ(pageLines(log).last(), line) << c.what;
        ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; })) << c.what;
        driver->Delete();
    }
}

// A text answer that announces its boundary in its body carries pictures however its bytes are split: never
// taken for a page before its line is in. Split at every byte of the line that holds the marker.
TEST_F(MJPEGSocketTest, ABoundaryInATextAnswersBodyIsAwaitedHoweverItsLineIsSplit)
{
    const QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const QByteArray marker = "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n";
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 4);
    FakeMJPEGCamera camera;
    for (qsizetype cut = 1; cut < marker.size(); ++cut) {
        Script script;
        script.head = head + marker.left(cut);
        camera.SetScript(script);
        const auto driver = load(record(camera.Port()));
        FrameCounter frames(driver.get());
        const qsizetype asked = camera.Requests.size();
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() > asked; })) << cut;
        // The first piece is in alone (or refused) before the rest is sent.
        ASSERT_TRUE(WaitUntil([&] {
            return driver->Parser().PendingBody().size() == cut || driver->Parser().GotHeaders()
                   || driver->GetStatus() == QLatin1String("Camera sends no picture.");
        })) << cut;
        camera.SendBody(marker.mid(cut) + "\r\n");
        camera.SendFrame(jpeg);
        camera.SendFrame(jpeg);
        camera.SendBody("--myboundary\r\n");
        ASSERT_TRUE(waitFrames(frames, 2)) << "cut at " << cut << ": " << driver->GetStatus().toStdString();
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected...")) << cut;
        driver->Delete();
    }
}

TEST_F(MJPEGSocketTest, ACloseRightAfterAcceptIsRetriedFiveSecondsLater)
{
    FakeMJPEGCamera camera;
    Script closing;
    closing.mode = FakeMJPEGCamera::Mode::CloseOnAccept;
    camera.SetScript(closing);
    const auto driver = load(record(camera.Port()), false);
    ASSERT_EQ(driver->RetryPeriod, 5000);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(driver->GetStatus().endsWith(QLatin1String(") will retry connection in 5")));
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 2; }, AfterTimer(driver->RetryPeriod)));
    EXPECT_GE(clock.elapsed(), 4500); // a coarse timer may fire 5 % early
}

TEST_F(MJPEGSocketTest, AStallAfterTheHeadReconnectsFifteenSecondsLater)
{
    FakeMJPEGCamera camera;
    Script stall;
    stall.mode = FakeMJPEGCamera::Mode::StallAfterHead;
    camera.SetScript(stall);
    const auto driver = load(record(camera.Port()), false);
    ASSERT_EQ(driver->StallPeriod, 15000);
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    QElapsedTimer clock;
    clock.start();
    // Silence after the head may be a slow camera's: told only when the watchdog gives the connection up.
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QLatin1String("Camera sends no picture."); },
                          AfterTimer(driver->StallPeriod)));
    EXPECT_GE(clock.elapsed(), 14000);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Camera sends no picture."));
    EXPECT_EQ(log.Lines().filter(QStringLiteral(" no picture")).size(), 1);
}

// A slow camera, one picture a second, is never said to send none between two pictures.
TEST_F(MJPEGSocketTest, APictureASecondNeverShowsThatNoneCome)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()), false);
    ASSERT_EQ(driver->NoPicturePeriod, 5000);
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 5);
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] { camera.SendFrame(jpeg); });
    pace.start(1000);
    RunEventsFor(driver->NoPicturePeriod + 2500);
    pace.stop();
    EXPECT_GE(frames.count(), 4);
    EXPECT_FALSE(recorder.list.contains(QStringLiteral("Camera sends no picture."))) << recorder.list.join(", ").toStdString();
    EXPECT_TRUE(log.Lines().filter(QStringLiteral(" no picture")).isEmpty());
}

// Pictures that come back end an outage (quietly: the connection was never lost), and a second one on the same
// connection is told as the first was: status, and a line quoting what came.
TEST_F(MJPEGSocketTest, ASecondOutageOnTheSameConnectionIsToldToo)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()), false, 300);
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    const int told = AfterTimer(driver->NoPicturePeriod);
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 5);
    const QString line = QStringLiteral("tlBl: Porch no picture (multipart/x-mixed-replace;boundary=myboundary, 62 bytes): "
                                        "-myboundary\\r\\nContent-Type: text/plain\\r\\n\\r\\nhello\\r\\n--myboundary\\r\\n");
    for (int outage = 1; outage <= 2; ++outage) {
        camera.SendFrame(jpeg);
        ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QStringLiteral("Connected..."); }, told)) << outage;
        camera.SendBody("--myboundary\r\nContent-Type: text/plain\r\n\r\nhello\r\n--myboundary\r\n");
        ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, told)) << "outage " << outage;
        const QStringList lines = log.Lines().filter(QRegularExpression(QStringLiteral(" no picture | restored$")));
        QStringList expected{line};
        if (outage == 2)
            expected = QStringList{line, line};
        EXPECT_EQ(lines, expected) << "outage " << outage << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(camera.Requests.size(), 1u); // told before the watchdog, on the one connection
}

// A slow camera, one picture every 6 s or every 12 s (both inside the watchdog's 15 s), is streaming, in every
// layout of its parts: each picture is shown when it has come (the one before it until then), the last one
// before a pause too, and nothing says that none come or that the camera is back. The periods are
// shortened in the same ratios.
TEST_F(MJPEGSocketTest, ASlowCameraIsNeverToldAsSendingNoPicture)
{
    std::vector<std::pair<int, FakeMJPEGCamera::Layout>> cases{{12000, FakeMJPEGCamera::Layout::Standard}};
    for (const FakeMJPEGCamera::Layout layout : FakeMJPEGCamera::kLayouts)
        cases.emplace_back(6000, layout);
    for (const auto& [every, layout] : cases) {
        SCOPED_TRACE(FakeMJPEGCamera::LayoutName(layout));
        FakeMJPEGCamera camera;
        camera.SetScript(FakeMJPEGCamera::WithLayout(layout));
        const double scale = 0.16;
        const auto driver = load(record(camera.Port()), int(5000 * scale), {.stall = int(15000 * scale)});
        const int period = int(every * scale);
        FrameCounter frames(driver.get());
        StatusesShown recorder(driver.get());
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; })) << every;
        std::vector<QByteArray> pictures;
        for (int i = 0; i < 5; ++i)
            pictures.push_back(FakeMJPEGCamera::MakeJPEG(64, 48, 5 + i));
        int sent = 0, late = 0;
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            // The picture before this one was shown within its period, and is what the camera shows now.
            late += int(frames.count() < sent || (sent > 0 && driver->LastData != pictures[size_t(sent - 1)]));
            camera.SendFrame(pictures[size_t(sent)]);
            if (++sent == 5)
                pace.stop();
        });
        pace.start(period);
        ASSERT_TRUE(WaitUntil([&] { return sent == 5; }, 5 * AfterTimer(period))) << every;
        ASSERT_TRUE(waitFrames(frames, 5)) << every; // the last one too, though nothing follows it
        RunEventsFor(period);                        // a pause after it
        EXPECT_EQ(driver->LastData, pictures[4]) << every;
        EXPECT_EQ(late, 0) << every;
        EXPECT_EQ(frames.count(), 5) << every;
        EXPECT_FALSE(recorder.list.contains(QStringLiteral("Camera sends no picture.")))
            << every << ": " << recorder.list.join(", ").toStdString();
        EXPECT_TRUE(log.Lines().filter(QRegularExpression(QStringLiteral(" no picture | restored$| lost$"))).isEmpty())
            << every << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(camera.Requests.size(), 1u) << every;
        driver->Delete();
    }
}

// Parts that begin like a JPEG and are none (FF D8 E0 and random bytes, ten a second): no picture, told once
// within the period and quoting what came, never the picture before them; a picture ends the outage.
TEST_F(MJPEGSocketTest, PartsThatAreNoJPEGAreToldAsNoPicture)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()), false, 300);
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 6);
    camera.SendFrame(jpeg);
    ASSERT_TRUE(waitFrames(frames, 1));
    std::mt19937 rng(5);
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        QByteArray junk("\xFF\xD8\xE0", 3);
        for (int i = 0; i < 3000; ++i)
            junk += char(rng());
        camera.SendFrame(junk);
    });
    pace.start(100);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, AfterTimer(driver->NoPicturePeriod)));
    RunEventsFor(500);
    pace.stop();
    const QStringList lines = log.Lines().filter(QStringLiteral(" no picture"));
    ASSERT_EQ(lines.size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    // What came is a JPEG start: told by what it is, not by its bytes.
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" no picture (JPEG, ")) && lines[0].endsWith(QStringLiteral(" bytes): no JPEG header")))
        << lines[0].toStdString();
    EXPECT_EQ(driver->GetStatus(), noPicture);
    camera.SendFrame(jpeg);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QStringLiteral("Connected..."); }));
    EXPECT_TRUE(log.Lines().filter(QStringLiteral(" restored")).isEmpty()) << "the connection was never lost";
    EXPECT_EQ(camera.Requests.size(), 1u);
}

// One rule for what is a picture, over the shapes cameras send, ten a second: what the decoder shows is shown
// and counted (stray bytes it skips, missing Huffman tables), and the camera stays "Connected..."; a picture
// cut off before its end, or noise under a well-formed header, never becomes the frame (nothing shows,
// exports or notices it; the one before stays), and a camera that sends only such is told as sending none.
// Whoever looks: nobody (the frames are judged at the smallest scale), or the server's export.
TEST_F(MJPEGSocketTest, OnlyAPictureTheDecoderShowsIsShownAndCounted)
{
    const QByteArray good = FakeMJPEGCamera::MakeJPEG(160, 120, 1), other = FakeMJPEGCamera::MakeJPEG(160, 120, 2);
    const struct
    {
        const char* what;
        std::vector<std::pair<QByteArray, bool>> sequence; // sent in turn: the bytes, and whether they are a picture
        bool told;
    } cases[] = {
        {"pictures", {{good, true}, {other, true}}, false},
        {"stray bytes between two segments",
         {{HostileJPEG::WithStrayBytes(good, 3), true}, {HostileJPEG::WithStrayBytes(other, 1), true}}, false},
        {"no Huffman tables",
         {{HostileJPEG::WithoutHuffmanTables(good), true}, {HostileJPEG::WithoutHuffmanTables(other), true}}, false},
        {"cut off at 60%, then a whole one", {{good.first(good.size() * 6 / 10), false}, {other, true}}, false},
        {"no end marker", {{good.chopped(2), true}, {other.chopped(2), true}}, false},
        {"cut off 8 bytes before its end marker, then no end marker", {{good.chopped(10), false}, {other.chopped(2), true}}, false},
        {"noise under a well-formed header",
         {{HostileJPEG::WithRandomScan(good, 1), false}, {HostileJPEG::WithRandomScan(other, 2), false}}, true},
    };
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    for (const bool exported : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (exported ? ", exported" : ", nobody looks"));
            FakeMJPEGCamera camera;
            // Well over the 200 ms between two pictures of a mixed sequence, however a loaded machine paces them.
            const auto driver = load(record(camera.Port()), false, 1000);
            if (exported)
                Globals::gStreamSubscribers.insert(driver->UniqueID);
            int frames = 0, notPictures = 0;
            QObject context;
            QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &context, [&] {
                ++frames;
                // A picture without its end marker ends at its delimiter: the line end before it stays on.
                notPictures += int(std::none_of(c.sequence.begin(), c.sequence.end(), [&](const auto& sent) {
                    return sent.second && (sent.first == driver->LastData || sent.first + "\r\n" == driver->LastData);
                }));
            });
            StatusesShown recorder(driver.get());
            LogSink::ForgetRepeats();
            Fixtures::LogCapture log;
            driver->SetEnabled(true);
            ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
            constexpr int kSent = 24, kEvery = 100; // more than twice the no-picture period
            int sent = 0, pictures = 0;
            QTimer pace;
            QObject::connect(&pace, &QTimer::timeout, [&] {
                if (driver->FrameInFlight())
                    return; // a loaded machine's decode is not what this counts: no frame replaces another
                const auto& [bytes, picture] = c.sequence[size_t(sent) % c.sequence.size()];
                camera.SendFrame(bytes);
                pictures += int(picture);
                if (++sent == kSent)
                    pace.stop();
            });
            pace.start(kEvery);
            ASSERT_TRUE(WaitUntil([&] { return sent == kSent; }, AfterTimer(2 * kSent * kEvery)));
            camera.SendBody(camera.CurrentScript().delimiter + "\r\n"); // the last part ends
            ASSERT_TRUE(WaitUntil([&] { return frames == pictures && !driver->FrameInFlight(); }))
                << frames << " of " << pictures;
            if (c.told)
                ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, AfterTimer(driver->NoPicturePeriod)));
            RunEventsFor(100);
            EXPECT_EQ(frames, pictures);
            EXPECT_EQ(notPictures, 0);
            EXPECT_EQ(recorder.list.contains(noPicture), c.told) << recorder.list.join(", ").toStdString();
            if (!c.told) {
                EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected..."));
                EXPECT_TRUE(driver->IsConnected());
            }
            EXPECT_TRUE(log.Lines().filter(QStringLiteral("shared memory")).isEmpty())
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            Globals::gStreamSubscribers.erase(driver->UniqueID);
            driver->Delete();
        }
    }
}

// A stream whose server stops sending, and answers the reconnection with a head and nothing more: when the
// watchdog gives the connection up, the status says so, and keeps saying so over the silent reconnection
// until a picture comes; the log says "lost" then and "restored" with the picture.
TEST_F(MJPEGSocketTest, AStalledStreamIsToldWhenTheWatchdogGivesItUp)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()), MJPEGSocket::kNoPictureMs, {.stall = 1000});
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    // The give-up is measured from before the last picture was sent: its bytes, the last the connection brings,
    // may reach the watchdog well after they were sent on a loaded machine, never before.
    QElapsedTimer clock;
    clock.start();
    camera.SendFrame(FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    ASSERT_TRUE(waitFrames(frames, 1));
    ASSERT_EQ(driver->GetStatus(), QStringLiteral("Connected..."));
    const qsizetype streaming = recorder.list.size();
    Script silent;
    silent.mode = FakeMJPEGCamera::Mode::StallAfterHead;
    camera.SetScript(silent);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }, AfterTimer(driver->StallPeriod)))
        << recorder.list.join(", ").toStdString();
    EXPECT_GE(clock.elapsed(), driver->StallPeriod * 9 / 10);
    EXPECT_EQ(log.Lines().filter(QStringLiteral(" lost")).size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    // The reconnection answers a head and nothing, and is given up again: nothing says "Connected..." meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 3; }, 2 * AfterTimer(driver->StallPeriod)));
    EXPECT_EQ(recorder.list.mid(streaming), QStringList{noPicture}) << recorder.list.join(", ").toStdString();
    EXPECT_FALSE(driver->IsConnected());
    EXPECT_TRUE(log.Lines().filter(QStringLiteral(" no picture")).isEmpty()) << log.Lines().join(QLatin1Char('\n')).toStdString();
    camera.SetScript(Script());
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 4; }, AfterTimer(driver->StallPeriod)));
    ASSERT_TRUE(WaitUntil([&] { return driver->Parser().GotHeaders(); }));
    camera.SendFrame(FakeMJPEGCamera::MakeJPEG(64, 48, 2));
    ASSERT_TRUE(waitFrames(frames, 2));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected..."));
    EXPECT_EQ(log.Lines().filter(QStringLiteral(" restored")).size(), 1);
    driver->Delete();
}

// A wrong Path to a fast stream of another kind fills the buffer within a few seconds: told as sending no
// picture (once), then asked again.
TEST_F(MJPEGSocketTest, SixteenMebibytesWithoutAPictureDropTheConnection)
{
    FakeMJPEGCamera camera;
    Script noBoundary;
    noBoundary.head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
    camera.SetScript(noBoundary);
    const auto driver = load(record(camera.Port()));
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray junk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i)
        camera.SendRawWire(junk);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; }, 10000));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Camera sends no picture."));
    EXPECT_FALSE(recorder.list.join(',').contains(QStringLiteral("Disconnected"))) << recorder.list.join(", ").toStdString();
    const QStringList lines = log.Lines().filter(QStringLiteral(" no picture"));
    ASSERT_EQ(lines.size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("tlBl: Porch no picture (image/jpeg, "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" bytes): ") + QString(80, QLatin1Char('x')) + QStringLiteral("...")))
        << lines[0].toStdString();
    EXPECT_EQ(frames.count(), 0);
}

TEST_F(MJPEGSocketTest, SwitchedOffNothingReconnects)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()));
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 1);
    driver->GetXML()->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    FrameCounter frames(driver.get());
    camera.SendFrame(jpeg);
    camera.SendFrame(jpeg);
    ASSERT_TRUE(waitFrames(frames, 1));
    EXPECT_FALSE(driver->getPreRollImages(0).empty());

    // An error arms the reconnection; switching off before it fires leaves the camera idle.
    camera.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    driver->SetEnabled(false);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected"));
    EXPECT_FALSE(driver->GetXML()->GetBooleanValue(QStringLiteral("Enabled")));
    EXPECT_EQ(driver->GetXML()->GetStringValue(QStringLiteral("Enabled")), QStringLiteral("False"));
    EXPECT_TRUE(driver->getPreRollImages(0).empty());
    RunEventsFor(600);
    EXPECT_EQ(camera.Connections, 1);
    EXPECT_FALSE(driver->MyRetryTimer);
    EXPECT_FALSE(driver->StallTimer);
}

TEST_F(MJPEGSocketTest, ASecondErrorReplacesThePendingReconnection)
{
    FakeMJPEGCamera camera;
    Script closing;
    closing.mode = FakeMJPEGCamera::Mode::CloseOnAccept;
    camera.SetScript(closing);
    const auto driver = load(record(camera.Port()), MJPEGSocket::kNoPictureMs, {.retry = 400});
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 1 && driver->MyRetryTimer; }));
    camera.SetScript(Script{}); // the reconnection stays, and no error follows it
    // A second error before the first reconnection: still one reconnection.
    driver->Socket().errorOccurred(QAbstractSocket::NetworkError);
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections >= 2; }, AfterTimer(driver->RetryPeriod)));
    // A second pending reconnection would have been armed with the first and follow at once.
    RunEventsFor(driver->RetryPeriod);
    EXPECT_EQ(camera.Connections, 2);
}

TEST_F(MJPEGSocketTest, AnErrorWhileDisabledOnlyShowsIdle)
{
    FakeMJPEGCamera camera;
    Script closing;
    closing.mode = FakeMJPEGCamera::Mode::CloseOnAccept;
    camera.SetScript(closing);
    const auto driver = load(record(camera.Port()));
    driver->BeginStream(); // connecting although the record says off
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QLatin1String("Idle..."); }));
    RunEventsFor(400);
    EXPECT_EQ(camera.Connections, 1);
    EXPECT_FALSE(driver->MyRetryTimer);
}

TEST_F(MJPEGSocketTest, PortOutsideTheRangeNeverReachesTheNetwork)
{
    FakeMJPEGCamera camera;
    const CXMLRef r = record(camera.Port() + 65536); // would wrap onto the camera's port
    const auto driver = load(r);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    RunEventsFor(300);
    EXPECT_EQ(camera.Connections, 0);
}

TEST_F(MJPEGSocketTest, AFloodOfEmptyPartsCostsNoFrameWorkAndOneReadIsWorkedInSlices)
{
    FakeMJPEGCamera camera;
    const auto driver = load(record(camera.Port()));
    // Which turn of the event loop each frame was worked in.
    int turn = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turn; });
    ticker.start(0);
    std::map<int, int> framesPerTurn;
    QObject context;
    QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &context, [&] { ++framesPerTurn[turn]; });
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));

    // A hundred thousand parts of nothing: none of them is a frame.
    camera.SendRawWire(QByteArray("--myboundary").repeated(100'000));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(16, 16, 1);
    camera.SendFrame(jpeg);
    camera.SendRawWire("--myboundary\r\n"); // ends the frame's part
    ASSERT_TRUE(WaitUntil([&] { return !framesPerTurn.empty(); }, 20000));
    EXPECT_EQ(framesPerTurn.begin()->second, 1);
    EXPECT_EQ(driver->LastData, jpeg);

    // Many small frames in one write arrive in reads of far more than one slice's parts (a read is at most
    // 16 KiB: the frames are the smallest pictures, without Huffman tables).
    framesPerTurn.clear();
    const QByteArray tiny = HostileJPEG::WithoutHuffmanTables(FakeMJPEGCamera::MakeJPEG(8, 8, 1, 10));
    ASSERT_LT(tiny.size(), 16 * 1024 / (2 * MJPEGSocket::kPartsPerSlice));
    QByteArray wire;
    for (int i = 0; i < 400; ++i)
        wire += "Content-Type: image/jpeg\r\n\r\n" + tiny + "\r\n--myboundary\r\n";
    camera.SendRawWire(wire);
    ASSERT_TRUE(WaitUntil([&] {
        int total = 0;
        for (const auto& [t, n] : framesPerTurn)
            total += n;
        return total == 400;
    }, 20000));
    int most = 0;
    for (const auto& [t, n] : framesPerTurn)
        most = std::max(most, n);
    EXPECT_LE(most, MJPEGSocket::kPartsPerSlice);
    EXPECT_GT(framesPerTurn.size(), 400u / MJPEGSocket::kPartsPerSlice);
}

TEST_F(MJPEGSocketTest, SwitchedOnWhenTheConnectionFailsAtOnceItStillRetries)
{
    // A broadcast address is refused by the system inside the connect call itself: the error comes
    // before SetEnabled returns, and nothing goes out on the network.
    const CXMLRef r = record(8080);
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("255.255.255.255"));
    const auto driver = load(r);
    ASSERT_FALSE(driver->GetEnabled());
    driver->SetEnabled(true);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected (7) will retry connection in 5"));
    EXPECT_TRUE(driver->MyRetryTimer) << "the 5 s retry is armed";
    EXPECT_TRUE(driver->GetEnabled());
    // It goes on retrying, and a camera that can be reached is reached.
    RunEventsFor(500);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected (7) will retry connection in 5"));
    FakeMJPEGCamera camera;
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    r->SetIntegervalue(QStringLiteral("Port"), camera.Port());
    EXPECT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
}
