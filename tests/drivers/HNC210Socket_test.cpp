// The HNC210 client against the scripted camera: the request, replies split and run together, zero-length
// replies, pacing, the stall watchdog and reconnection, switching on and off, the port, and the sanity
// check that keeps a refused picture out of the current frame.
#include "HNC210Harness.h"
#include "ServedSnapshots.h"

#include "drivers/common/DeviceWindow.h"
#include "drivers/common/SharedFrameExport.h"
#include "fixtures/ServerView.h"
#include "fixtures/StrictJPEGReader.h"
#include "link/TessavaneSupport.h"

#include <QElapsedTimer>
#include <QLabel>

#include <cstring>
#include <limits>
#include <memory>
#include <sys/mman.h>

namespace {

using Script = FakeHNC210Camera::Script;

struct ExportUnlinker
{
    double id;
    ~ExportUnlinker() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

int requestsOn(const FakeHNC210Camera& camera, int connection)
{
    return int(std::count(camera.RequestConnection.begin(), camera.RequestConnection.end(), connection));
}

} // namespace

class HNC210SocketTest : public HNC210Test
{
};

TEST_F(HNC210SocketTest, AsksOncePerReplyAndTakesEachPictureAsServed)
{
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 3; ++i)
        pictures.push_back(FakeMJPEGCamera::MakeJPEG(320, 240, i));
    Script whole;
    Script pieces;
    pieces.writeSize = 700;
    pieces.writeGapMs = 2;
    for (const auto& [what, script] : {std::pair{"whole writes", whole}, std::pair{"700-byte writes", pieces}}) {
        FakeHNC210Camera camera;
        camera.SetScript(script);
        std::vector<QByteArray> replies;
        for (size_t i = 0; i < pictures.size(); ++i)
            replies.push_back(FakeHNC210Camera::Reply(pictures[i], int(10 + i)));
        camera.SetReplies(replies);
        const auto driver = loadHNC(hncRecord(camera.Port()));
        FrameCounter frames(driver.get());
        driver->SetEnabled(true);
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connecting...")) << what;
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 6; })) << what;
        // The camera falls silent: one request is out, one more than the replies taken.
        FakeHNC210Camera::Script silent = script;
        silent.answer = false;
        camera.SetScript(silent);
        // A reply taken is counted once its road has run: none may be on its way to it any more.
        ASSERT_TRUE(WaitUntil([&] {
            return camera.Drained() && !driver->FrameInFlight() && camera.RequestCount() == frames.count() + 1;
        })) << what;
        RunEventsFor(100);
        EXPECT_EQ(camera.RequestCount(), frames.count() + 1) << what;
        // Only "0110", four bytes each.
        EXPECT_TRUE(camera.Unexpected.isEmpty()) << what;
        EXPECT_EQ(camera.Received, QByteArray("0110").repeated(camera.RequestCount())) << what;
        driver->SetEnabled(false);
        EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected")) << what;
        EXPECT_EQ(driver->LastData, pictures.back()) << what; // the last reply repeats
        EXPECT_EQ(driver->UserCount, 12) << what;
        EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240)) << what;
        driver->Delete();
    }
}

TEST_F(HNC210SocketTest, SplitRunTogetherAndEmptyReplies)
{
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const QByteArray a = FakeMJPEGCamera::MakeJPEG(160, 120, 1);
    const QByteArray b = FakeMJPEGCamera::MakeJPEG(160, 120, 2);
    const auto driver = loadHNC(hncRecord(camera.Port()));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));

    // Each reply, however it is split, gives one picture and asks for exactly one more.
    int requests = 1, taken = 0;
    for (int split : {1, 2, 3, 100}) {
        const QByteArray reply = FakeHNC210Camera::Reply(split % 2 ? a : b, split);
        camera.SendPieces({reply.left(split), reply.mid(split, 500), reply.mid(split + 500)});
        ASSERT_TRUE(WaitUntil([&] { return frames.count() == taken + 1; })) << split;
        ++taken;
        ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == requests + 1; })) << split;
        ++requests;
        EXPECT_EQ(driver->LastData, split % 2 ? a : b) << split;
        EXPECT_EQ(driver->UserCount, split) << split;
    }

    // A zero-length reply is no picture, but it is an answer: one request follows, once all four bytes are in.
    camera.SendPieces({QByteArray(2, '\0')});
    RunEventsFor(150);
    EXPECT_EQ(camera.RequestCount(), requests);
    camera.SendPieces({QByteArray("\x09\x00", 2)});
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == requests + 1; }));
    ++requests;
    EXPECT_EQ(driver->UserCount, 100); // a reply without a picture leaves the count
    EXPECT_EQ(frames.count(), taken);

    // An empty reply with a picture reply right behind it: the picture is kept, not thrown away with it,
    // and only the answer (the empty one) asks for another.
    camera.SendRaw(FakeHNC210Camera::Reply(QByteArray(), 4) + FakeHNC210Camera::Reply(a, 5));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == taken + 1; }));
    ++taken;
    EXPECT_EQ(driver->LastData, a);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == requests + 1; }));
    ++requests;

    // Two replies back to back: both pictures are taken, in order; only the answer asks for another.
    camera.SendRaw(FakeHNC210Camera::Reply(b, 6) + FakeHNC210Camera::Reply(a, 7));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == taken + 2; }));
    taken += 2;
    EXPECT_EQ(driver->LastData, a);
    EXPECT_EQ(driver->UserCount, 7);
    RunEventsFor(150);
    EXPECT_EQ(camera.RequestCount(), requests + 1);
    EXPECT_TRUE(camera.Unexpected.isEmpty());
}

TEST_F(HNC210SocketTest, RequestsKeepTheSetRate)
{
    // The camera answering at once or 100 ms late: requests go out one period apart, never two at once.
    const struct
    {
        double fps;
        int replyDelayMs;
    } cases[] = {{4, 0}, {1, 100}};
    std::vector<std::unique_ptr<FakeHNC210Camera>> cameras;
    std::vector<std::shared_ptr<HNC210Socket>> drivers;
    QElapsedTimer window; // started before the first request can go out
    window.start();
    for (const auto& c : cases) {
        auto camera = std::make_unique<FakeHNC210Camera>();
        camera->SetScript({.replyDelayMs = c.replyDelayMs});
        const CXMLRef r = hncRecord(camera->Port());
        r->SetDoubleValue(QStringLiteral("FPS"), c.fps);
        drivers.push_back(streaming(*camera, {FakeMJPEGCamera::MakeJPEG(64, 48, 1)}, r));
        cameras.push_back(std::move(camera));
    }
    // Four periods of the slower camera; the faster one asks for at least as many.
    ASSERT_TRUE(WaitUntil([&] { return cameras[1]->RequestCount() >= 5 && cameras[0]->RequestCount() >= 5; },
                          AfterTimer(4 * 1000)));
    for (const auto& driver : drivers)
        driver->SetEnabled(false);
    const qint64 windowMs = window.elapsed();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const double period = 1000 / c.fps;
        const auto& t = cameras[i]->RequestTimes;
        std::string times = "at FPS " + QString::number(c.fps).toStdString() + ", requests at ms";
        qint64 shortest = std::numeric_limits<qint64>::max();
        for (size_t k = 0; k < t.size(); ++k) {
            times += " " + std::to_string(t[k]);
            if (k > 0)
                shortest = std::min(shortest, t[k] - t[k - 1]);
        }
        // Sent at least a period apart (a wait shorter than kMinimumWaitMs is skipped), so no more fit into
        // the window, however late any of them arrives.
        EXPECT_LE(double(t.size()), 1 + double(windowMs) / (period - HNC210Socket::kMinimumWaitMs)) << times;
        // Never two at once: counted from the picture before, every second request followed its reply.
        EXPECT_GE(double(shortest), period / 2) << times;
        EXPECT_EQ(cameras[i]->RequestConnection.back(), 1) << times;
    }
}

TEST_F(HNC210SocketTest, AQuickReplyLeavesTheNextRequestToTheRateTimer)
{
    // Without a timer firing, each reply sends nothing more: the next request waits for the timer.
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const CXMLRef r = hncRecord(camera.Port());
    r->SetDoubleValue(QStringLiteral("FPS"), 2);
    const auto driver = loadHNC(r);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        camera.SendRaw(FakeHNC210Camera::Reply(FakeMJPEGCamera::MakeJPEG(64, 48, i), 10 + i));
        // The reply's user count is kept just before the next request is paced.
        ASSERT_TRUE(WaitUntil([&] { return driver->UserCount == 10 + i; }, kLoadedMachineMarginMs,
                              QEventLoop::X11ExcludeTimers))
            << i;
        ASSERT_TRUE(driver->MyFSPTimer) << i;
        EXPECT_EQ(driver->MyFSPTimer->Mode(), cTimer::ModeSingle) << i;
        ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == i + 1; }, AfterTimer(500))) << i;
    }
}

TEST_F(HNC210SocketTest, APacedRequestNeverOutlivesItsConnection)
{
    // Each interruption comes while a paced request waits (one frame every 1.5 s); the next connection
    // gets its request on connect and no second one from the old wait.
    struct Case
    {
        const char* what;
        std::function<void(HNC210Socket&, FakeHNC210Camera&)> interrupt;
    } cases[] = {
        {"switched off and on", [](HNC210Socket& d, FakeHNC210Camera&) {
             d.SetEnabled(false);
             EXPECT_EQ(d.GetStatus(), QStringLiteral("Disconnected"));
             d.SetEnabled(true);
         }},
        {"dropped by the camera", [](HNC210Socket&, FakeHNC210Camera& c) { c.CloseClient(); }},
    };
    for (const Case& c : cases) {
        FakeHNC210Camera camera;
        const CXMLRef r = hncRecord(camera.Port());
        r->SetDoubleValue(QStringLiteral("FPS"), 0.66);
        const auto driver = streaming(camera, {FakeMJPEGCamera::MakeJPEG(64, 48, 1)}, r);
        ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 2; }, AfterTimer(1516))) << c.what;
        // The second reply is in: the third request waits on the timer.
        ASSERT_TRUE(WaitUntil([&] { return driver->MyFSPTimer && driver->MyFSPTimer->Mode() == cTimer::ModeSingle; }))
            << c.what;
        camera.SetScript({.answer = false});
        c.interrupt(*driver, camera);
        ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 2 && requestsOn(camera, 2) == 1; })) << c.what;
        RunEventsFor(1800);
        EXPECT_EQ(requestsOn(camera, 2), 1) << c.what;
        EXPECT_EQ(camera.RequestCount(), 3) << c.what;
        driver->Delete();
    }
}

TEST_F(HNC210SocketTest, SwitchingOnAConnectedCameraKeepsTheReplyItIsReceiving)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const auto driver = loadHNC(hncRecord(camera.Port()));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    driver->SetEnabled(true); // while connecting
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 3);
    const QByteArray reply = FakeHNC210Camera::Reply(jpeg, 2);
    camera.SendRaw(reply.left(1000));
    ASSERT_TRUE(WaitUntil([&] { return camera.Drained(); }));
    RunEventsFor(50);

    // The server switches the stream on again mid-reply.
    cTargetCommand on;
    on.TargetClassType = "Unit";
    on.TargetClassID = driver->UniqueID;
    on.Command = "UCon";
    server().Send(on);
    ASSERT_TRUE(server().WaitForCommand("UCon"));
    camera.SendRaw(reply.mid(1000));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1; }));
    EXPECT_EQ(driver->LastData, jpeg);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 2; }));
    EXPECT_EQ(camera.Connections, 1);
}

TEST_F(HNC210SocketTest, ErrorsRetryFiveSecondsLaterOnlyWhileEnabled)
{
    FakeHNC210Camera camera;
    camera.SetScript({.closeOnAccept = true});
    const auto driver = loadHNC(hncRecord(camera.Port()), false);
    ASSERT_EQ(driver->RetryPeriod, 5000);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected (%1) will retry connection in 5")
                                       .arg(int(QAbstractSocket::RemoteHostClosedError)));
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 2; }, AfterTimer(driver->RetryPeriod)));
    EXPECT_GE(clock.elapsed(), 4500); // a coarse timer may fire 5 % early

    // Disabled: the error shows "Disabled." and nothing follows, however soon a reconnection would come.
    driver->Delete();
    const auto quick = loadHNC(hncRecord(camera.Port(), QStringLiteral("Shed")));
    quick->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return quick->GetStatus().startsWith(QLatin1String("Disconnected (")); }));
    quick->SetEnabled(false);
    const int connections = camera.Connections;
    quick->BeginStream();
    ASSERT_TRUE(WaitUntil([&] { return quick->GetStatus() == QLatin1String("Disabled."); }));
    RunEventsFor(400);
    EXPECT_EQ(camera.Connections, connections + 1);
    EXPECT_FALSE(quick->MyRetryTimer);
}

TEST_F(HNC210SocketTest, ALostConnectionAndItsReturnAreLoggedOnceEach)
{
    FakeHNC210Camera camera;
    const auto driver = loadHNC(hncRecord(camera.Port()));
    driver->SetEnabled(true);
    expectConnectionLossLoggedOnce(*driver, [&] { camera.CloseClient(); }, [&] { return camera.Connections; });
}

TEST_F(HNC210SocketTest, ACameraThatStopsMidReplyIsReconnectedFifteenSecondsAfterItsLastBytes)
{
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const auto driver = loadHNC(hncRecord(camera.Port()), false);
    ASSERT_EQ(driver->StallPeriod, 15000);
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));
    RunEventsFor(1000);
    // The header and part of the picture, then nothing.
    camera.SendRaw(FakeHNC210Camera::Reply(FakeMJPEGCamera::MakeJPEG(64, 48, 1)).left(50));
    ASSERT_TRUE(WaitUntil([&] { return camera.Drained(); }));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 2 && camera.RequestCount() == 2; },
                          AfterTimer(driver->StallPeriod)));
    EXPECT_GE(clock.elapsed(), 14000);
    EXPECT_EQ(frames.count(), 0);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));
}

TEST_F(HNC210SocketTest, PortsOutsideTheRangeNeverReachTheNetwork)
{
    FakeHNC210Camera camera;
    for (int port : {camera.Port() + 65536, 0, -1}) {
        const CXMLRef r = hncRecord(camera.Port());
        r->SetIntegervalue(QStringLiteral("Port"), port);
        const auto driver = loadHNC(r);
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus().startsWith(QLatin1String("Disconnected (")); })) << port;
        RunEventsFor(300);
        EXPECT_EQ(camera.Connections, 0) << port;
        driver->Delete();
    }
    // No "Port" at all: the camera's own port.
    EXPECT_EQ(loadHNC(hncRecord(0))->Port(), 4321);
}

TEST_F(HNC210SocketTest, ARefusedPictureNeverBecomesTheCurrentFrame)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const CXMLRef r = hncRecord(camera.Port());
    const auto driver = loadHNC(r);
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    driver->ShowSetupWindow();
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));

    const QByteArray good = FakeMJPEGCamera::MakeJPEG(320, 240, 1);
    camera.SendRaw(FakeHNC210Camera::Reply(good));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1 && camera.RequestCount() == 2; }));
    ASSERT_TRUE(server().WaitForCommand("SFrm"));
    const int notices = server().CountOf("SFrm");
    const QString line = driver->MySetupWindow->UpdateText->text();
    const double stamp = driver->LastFrameMS;

    // Far larger than the last decoded picture: refused with one log line, and the next one is asked for.
    const QByteArray bloated = good + QByteArray(good.size() / 5, '\0');
    camera.SendRaw(FakeHNC210Camera::Reply(bloated));
    const QString expected = QStringLiteral("tlBlPorchSane image size validation rejects image of size: %1 last image "
                                            "check size was: %2").arg(bloated.size()).arg(good.size());
    ASSERT_TRUE(server().WaitForLog(expected));
    EXPECT_EQ(server().LogLines.count(expected), 1);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 3; }));
    EXPECT_EQ(frames.count(), 1);
    EXPECT_EQ(driver->GetImageData(0), good);
    EXPECT_EQ(driver->LastFrameMS, stamp);
    EXPECT_EQ(driver->MySetupWindow->UpdateText->text(), line);
    RunEventsFor(100);
    EXPECT_EQ(server().CountOf("SFrm"), notices);
    {
        cJPEGCodec codec;
        const QImage expectedPicture = codec.Decode(good);
        ServerView view(cSharedFrameExport::NameFor(driver->UniqueID));
        ASSERT_NE(view.fd, -1);
        EXPECT_EQ(std::memcmp(view.data + 35, expectedPicture.constBits(), size_t(320 * 240 * 3)), 0);
    }

    // A picture within a tenth of the last decoded size is taken.
    const QByteArray next = FakeMJPEGCamera::MakeJPEG(320, 240, 2);
    ASSERT_LE(std::abs(next.size() - good.size()) * 10, good.size());
    camera.SendRaw(FakeHNC210Camera::Reply(next));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == 2; }));
    EXPECT_EQ(driver->GetImageData(0), next);
    EXPECT_GT(driver->LastFrameMS, stamp);
}

TEST_F(HNC210SocketTest, WithPrerollAPictureThatDoesNotDecodeGoesNoFurther)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera camera;
    camera.SetScript({.answer = false});
    const CXMLRef r = hncRecord(camera.Port());
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    const auto driver = loadHNC(r);
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    driver->ShowSetupWindow();
    driver->manageAutoRecord(true, 0, QStringLiteral("manual"));
    const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    ASSERT_TRUE(movie);
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));

    const QByteArray good = FakeMJPEGCamera::MakeJPEG(160, 120, 1);
    camera.SendRaw(FakeHNC210Camera::Reply(good));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1; }));
    ASSERT_TRUE(server().WaitForCommand("SFrm"));
    const int notices = server().CountOf("SFrm");
    EXPECT_EQ(movie->FrameCount, 1);
    const QImage shown = driver->MySetupWindow->CurrentPicture;

    // Bytes of the right size that are no picture pass the size check, but never become the frame.
    const QByteArray junk(good.size(), 'j');
    camera.SendRaw(FakeHNC210Camera::Reply(junk));
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 3; }));
    RunEventsFor(100);
    EXPECT_NE(driver->LastData, junk);
    EXPECT_EQ(frames.count(), 1);
    EXPECT_EQ(movie->FrameCount, 1);
    EXPECT_EQ(driver->MySetupWindow->CurrentPicture.cacheKey(), shown.cacheKey());
    EXPECT_EQ(server().CountOf("SFrm"), notices);
    EXPECT_EQ(driver->getPreRollImages(0).size(), 11u);
    driver->manageAutoRecord(false, 0, QString());
}

TEST_F(HNC210SocketTest, FramesReachTheExportAndTheServerAsServed)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera camera;
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(FakeMJPEGCamera::MakeJPEG(640, 480, i + 1));
    std::vector<QByteArray> replies;
    for (const QByteArray& p : pictures)
        replies.push_back(FakeHNC210Camera::Reply(p));
    camera.SetReplies(replies);
    const auto driver = loadHNC(hncRecord(camera.Port()));
    const QString exportName = cSharedFrameExport::NameFor(driver->UniqueID);
    const ExportUnlinker cleanup{driver->UniqueID};
    FrameCounter frames(driver.get());
    cJPEGCodec codec;
    const auto exportHolds = [&](const QByteArray& jpeg) {
        const QImage expected = codec.Decode(jpeg);
        ServerView view(exportName);
        return view.fd != -1 && view.u32(3) == 640u && view.u32(7) == 480u
               && std::memcmp(view.data + 35, expected.constBits(), size_t(640 * 480 * 3)) == 0;
    };

    // Unsubscribed: frames are taken, nothing is exported.
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }));
    driver->SetEnabled(false);
    WaitForRoad(*driver); // frames taken before switching off still finish their road
    EXPECT_EQ(ServerView(exportName).fd, -1);
    const QByteArray current = driver->GetImageData(driver->UniqueID);
    EXPECT_EQ(current, pictures[std::min<size_t>(size_t(frames.count() - 1), 3)]);

    // The server subscribes: the current frame is exported at once and the notice answers.
    const int before = server().CountOf("SFrm");
    cTargetCommand subscribe;
    subscribe.TargetClassType = "Vide";
    subscribe.Command = "SVid";
    subscribe.TargetClassID = driver->UniqueID;
    server().Send(subscribe);
    ASSERT_TRUE(server().WaitForCommand("SFrm", before + 1));
    EXPECT_TRUE(exportHolds(current));

    // Streaming again: one notice per picture, and the export holds the last picture served.
    const int taken = frames.count();
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= taken + 4; }));
    driver->SetEnabled(false);
    WaitForRoad(*driver);
    const int notices = frames.count() - taken;
    ASSERT_TRUE(server().WaitForCommand("SFrm", before + 1 + notices));
    RunEventsFor(100);
    EXPECT_EQ(server().CountOf("SFrm"), before + 1 + notices);
    for (const cTargetCommand& command : server().Commands())
        if (command.Command == "SFrm") {
            EXPECT_EQ(command.TargetClassID, driver->UniqueID);
        }
    EXPECT_EQ(driver->GetImageData(driver->UniqueID), pictures.back());
    EXPECT_TRUE(exportHolds(pictures.back()));
}

// Replies whose JPEG's scan data is whole but whose end marker is missing, as cheap cameras send them: pictures,
// served as snapshots (reply and periodic file) with their end marker put back.
TEST_F(HNC210SocketTest, APictureWithoutItsEndMarkerIsShownAndServedWhole)
{
    const QByteArray endless = FakeMJPEGCamera::MakeJPEG(320, 240, 7).chopped(2);
    FakeHNC210Camera camera;
    camera.SetReplies({FakeHNC210Camera::Reply(endless)});
    const auto driver = loadHNC(hncRecord(camera.Port()));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }));
    EXPECT_EQ(driver->LastData, endless);
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));
    const ServedSnapshots snapshots = SnapshotsOf(driver);
    EXPECT_EQ(snapshots.reply, endless + "\xFF\xD9");
    EXPECT_EQ(snapshots.file, snapshots.reply);
    QString said;
    if (Fixtures::HasStrictJPEGReader())
        EXPECT_TRUE(Fixtures::StrictReaderTakes(snapshots.file, &said)) << said.toStdString();
    driver->Delete();
}
