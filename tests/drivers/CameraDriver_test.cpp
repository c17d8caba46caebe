// The driver core: identity and registries, the frame road (frame rate, decode once, pre-roll ring,
// export and frame notice), continuous recording, the monitor window, snapshots and deletion.
#include "DriverHarness.h"
#include "app/AppleEvents.h"
#include "app/Menus.h"
#include "HostileJPEG.h"

#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameClock.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "fixtures/ClockCalls.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/ServerView.h"
#include "fixtures/LogCapture.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"
#include "motion/MotionSensingSupport.h"
#include "recording/cCaptureQueueIndex.h"
#include "recording/cSaveTimer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool exportExists(double id)
{
    const int fd = shm_open(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

struct ExportUnlinker
{
    double id;
    ~ExportUnlinker() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

// Runs one frame down the road as the stream client does; false when its road has not run within timeoutMs.
bool deliver(MJPEGSocket& driver, const QByteArray& jpeg, int timeoutMs = kLoadedMachineMarginMs)
{
    driver.ProcessImageData("-myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n");
    return WaitUntil([&] { return !driver.FrameInFlight(); }, timeoutMs);
}

} // namespace

class CameraDriverTest : public DriverTest
{
};

TEST_F(CameraDriverTest, LoadingMakesMissingIdentitiesAndRegisters)
{
    CXMLRef bare = CXML::Create(QStringLiteral("Camera"));
    bare->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    Globals::CamXML->InsertContainer(bare);
    const auto driver = std::static_pointer_cast<MJPEGSocket>(MJPEGGlobals::CreateMJPEGFromXML(bare));
    made_.push_back(driver);

    const double id = bare->GetDoubleValue(QStringLiteral("UniqueID"));
    const double unit = bare->GetDoubleValue(QStringLiteral("recUnitID0"));
    EXPECT_NE(id, 0);
    EXPECT_NE(unit, 0);
    EXPECT_NE(id, unit);
    EXPECT_EQ(driver->UniqueID, id);
    EXPECT_EQ(driver->getRecordUnitID(3), unit);
    EXPECT_EQ(Globals::CamIndexByID.at(id).get(), driver.get());
    EXPECT_EQ(Globals::CamIndexByName.Value(QString()).get(), driver.get());
    EXPECT_EQ(MovieCapture::recordingUnitIndex.at(unit).get(), driver.get());
    EXPECT_TRUE(Globals::resavePreferencesAfterLoad);
    EXPECT_FALSE(driver->IsConnected());
    int32_t index = 7;
    EXPECT_EQ(driver->GetStreamName(12345, index), QStringLiteral("Unnamed MJPEG Stream"));
    EXPECT_EQ(index, 0);

    // A record that has both keeps them and asks for no save.
    Globals::resavePreferencesAfterLoad = false;
    const CXMLRef kept = record(1, QStringLiteral("Kept"));
    kept->SetDoubleValue(QStringLiteral("UniqueID"), 1234567890123.0);
    kept->SetDoubleValue(QStringLiteral("recUnitID0"), 1234567890999.0);
    const auto second = load(kept);
    EXPECT_EQ(second->UniqueID, 1234567890123.0);
    EXPECT_EQ(second->getRecordUnitID(0), 1234567890999.0);
    EXPECT_FALSE(Globals::resavePreferencesAfterLoad);
}

TEST_F(CameraDriverTest, LoadedAtStartAndFoundByTheAddressLookup)
{
    const CXMLRef r = record(8081, QStringLiteral("Porch"));
    r->SetStringValue(QStringLiteral("Type"), QStringLiteral("mjpeg"));
    Globals::LoadCameras();
    const auto driver = std::dynamic_pointer_cast<MJPEGSocket>(Globals::CamIndexByName.Value(QStringLiteral("Porch")));
    ASSERT_TRUE(driver);
    made_.push_back(driver);
    EXPECT_EQ(driver->Address(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(driver->Port(), 8081);
    QString host;
    int32_t port = 80;
    MotionSensingSupport::getFoscamPortAndAddressFromCam(driver, host, port);
    EXPECT_EQ(host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port, 8081);
}

TEST_F(CameraDriverTest, FrameRateWindows)
{
    const auto driver = load(record(1));
    const QByteArray frame = FakeMJPEGCamera::MakeJPEG(16, 16, 1); // only a picture counts
    deliver(*driver, frame);
    EXPECT_TRUE(driver->LastFrameCountAt.isValid());
    EXPECT_EQ(driver->FrameCount, 0);
    EXPECT_EQ(driver->FrameRate, 0);

    struct Case
    {
        int msAgo;
        int countBefore;
        int rate, countAfter;
        int untilMs; // where the outcome would change
    } cases[] = {
        {4990, 20, 0, 21, 5000},   // within the window: counted
        {5900, 10, 2, 1, 6000},    // 5.9 s truncates to 5: closes, 10 / 5
        {6000, 12, 2, 1, 7000},    // 12 / 6
        {6000, 5, 0, 1, 1 << 30},  // 5 / 6 truncates to 0
    };
    for (const Case& c : cases) {
        // A loaded machine may hold the test between the window's start and the frame for longer than the
        // case leaves: such a try tells nothing and is made again.
        for (int tries = 50; tries > 0; --tries) {
            driver->FrameRate = 0;
            driver->FrameCount = c.countBefore;
            const QDateTime start = QDateTime::currentDateTime().addMSecs(-c.msAgo);
            driver->LastFrameCountAt = start;
            deliver(*driver, frame);
            if (start.msecsTo(QDateTime::currentDateTime()) < c.untilMs)
                break;
        }
        EXPECT_EQ(driver->FrameRate, c.rate) << c.msAgo;
        EXPECT_EQ(driver->FrameCount, c.countAfter) << c.msAgo;
    }
}

TEST_F(CameraDriverTest, DecodesOncePerFrameAndServesTheBytesAsReceived)
{
    const auto driver = load(record(1));
    EXPECT_TRUE(driver->GetImage(0).isNull());
    EXPECT_TRUE(driver->GetImageData(driver->UniqueID).isEmpty());
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 2);
    deliver(*driver, jpeg);
    const QImage first = driver->GetImage(0);
    ASSERT_EQ(first.size(), QSize(320, 240));
    EXPECT_EQ(driver->GetImage(0).constBits(), first.constBits()); // the same picture, not a second decode
    EXPECT_EQ(driver->GetImageData(driver->UniqueID), jpeg + "\r\n");

    // A part whose picture starts later, without a blank line: the bytes from FF D8 on.
    driver->ProcessImageData("-myboundary\r\nX: y\r\ngarbage" + jpeg);
    WaitForRoad(*driver);
    EXPECT_EQ(driver->LastData, jpeg);
    // Bytes that start like a JPEG and are none: no picture, and the frame before stays.
    const QImage shown = driver->GetImage(0);
    deliver(*driver, "\xFF\xD8 not a jpeg");
    EXPECT_EQ(driver->GetImage(0).constBits(), shown.constBits());
    EXPECT_EQ(driver->LastData, jpeg);
}

TEST_F(CameraDriverTest, FrameBytesReuseTheirBlockButNeverAHoldersCopy)
{
    const auto driver = load(record(1));
    const QByteArray large = FakeMJPEGCamera::MakeJPEG(640, 480, 1), small = FakeMJPEGCamera::MakeJPEG(320, 240, 2);
    deliver(*driver, large);
    const char* first = driver->LastData.constData();
    deliver(*driver, small);
    const char* second = driver->LastData.constData();
    // Later frames are written again into these blocks (the last good frame's copy may hold one of them):
    // no fresh block per frame.
    for (int i = 0; i < 4; ++i) {
        const QByteArray& jpeg = i % 2 ? small : large;
        deliver(*driver, jpeg);
        EXPECT_EQ(driver->LastData, jpeg + "\r\n");
        EXPECT_TRUE(driver->LastData.constData() == first || driver->LastData.constData() == second) << i;
    }
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));

    // Somebody still holds the frame (a window, a reply waiting to go out): the next frame leaves it alone.
    const QByteArray held = driver->LastData;
    deliver(*driver, large);
    EXPECT_EQ(held, small + "\r\n");
    EXPECT_EQ(driver->LastData, large + "\r\n");
    EXPECT_EQ(driver->GetImage(0).size(), QSize(640, 480));
}

TEST_F(CameraDriverTest, WhatCannotBeAPictureNeverReachesTheRoadAndABadFrameSpoilsNoLaterOne)
{
    const auto driver = load(record(1));
    FrameCounter frames(driver.get());
    const QByteArray good = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    deliver(*driver, good);
    ASSERT_EQ(frames.count(), 1);
    const QByteArray shown = driver->LastData;

    Fixtures::LogCapture log;
    // Parts with no JPEG start (an empty one, a flood of boundaries), a picture beyond 8K, one in CMYK, one
    // below 2 x 2: no frame work; the current frame stays.
    const QByteArray refused[] = {"", "-", "--myboundary", HostileJPEG::WithClaimedSize(good, 10000, 10000),
                                  HostileJPEG::WithClaimedSize(good, 7681, 100), HostileJPEG::CMYK(),
                                  HostileJPEG::WithClaimedSize(good, 10000, 10000), HostileJPEG::WithClaimedSize(good, 1, 1),
                                  HostileJPEG::WithClaimedSize(good, 64, 1)};
    for (const QByteArray& part : refused) {
        driver->ProcessImageData("-myboundary\r\n\r\n" + part);
        EXPECT_EQ(frames.count(), 1);
        EXPECT_EQ(driver->LastData, shown);
    }
    // One outage: its first refusal told, the others counted for the minute's line.
    EXPECT_EQ(log.Lines(), (QStringList{"tlRd: Porch: frame of 10000x10000 beyond 7680x4320 dropped",
                                        QStringLiteral("tlBl: Porch no picture (JPEG, %1 bytes): a picture of 10000x10000, "
                                                       "beyond 7680x4320")
                                            .arg(refused[3].size())}));
    EXPECT_EQ(driver->GetImage(0).size(), QSize(64, 48));

    // A frame libjpeg-turbo fails on between good ones: no frame, the one before stays, the next good one
    // decodes.
    for (const QByteArray& bad : {QByteArray("\xFF\xD8\xFF", 3), good.left(good.size() / 3)}) {
        const int before = frames.count();
        const QSize size = driver->GetImage(0).size();
        deliver(*driver, bad);
        EXPECT_EQ(frames.count(), before);
        EXPECT_EQ(driver->GetImage(0).size(), size);
        deliver(*driver, FakeMJPEGCamera::MakeJPEG(80, 60, 2));
        EXPECT_EQ(driver->GetImage(0).size(), QSize(80, 60));
    }
}

TEST_F(CameraDriverTest, AFramesArrivalCostsNoTimeZoneConversion)
{
    const auto driver = load(record(1));
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(32, 24, 1);
    deliver(*driver, jpeg);
    const int64_t lookups = Fixtures::LocalTimeLookups();
    for (int i = 0; i < 50; ++i)
        deliver(*driver, jpeg);
    EXPECT_LE(Fixtures::LocalTimeLookups() - lookups, 1) << "at most one, when a minute of UTC begins";
    // The seam sees the clock's look-ups: a thread's first arrival makes one.
    int64_t firstOnThread = 0;
    std::thread([&] {
        (void)FrameClock::Now();
        firstOnThread = Fixtures::LocalTimeLookups();
    }).join();
    EXPECT_EQ(firstOnThread, 1);
    // The arrival still counts in local time, as the export's header gives it.
    const QDateTime arrival = driver->StreamTimestamp;
    const QDateTime local = arrival.toLocalTime();
    EXPECT_EQ(FrameClock::TotalSeconds(arrival),
              double(local.toMSecsSinceEpoch()) / 1000.0 + 2082844800.0 + local.offsetFromUtc());
}

TEST_F(CameraDriverTest, PrerollRingKeepsTheNewestPicturesAndReusesThem)
{
    const CXMLRef r = record(1);
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    const auto driver = load(r);
    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 12; ++i)
        jpegs.push_back(FakeMJPEGCamera::MakeJPEG(64, 48, i));

    for (int i = 0; i < 11; ++i)
        deliver(*driver, jpegs[size_t(i)]);
    auto ring = driver->getPreRollImages(0);
    ASSERT_EQ(ring.size(), 11u);
    for (const QImage& slot : ring)
        ASSERT_FALSE(slot.isNull());
    // Newest first: blue channel carries the seed.
    const auto blue = [](const QImage& p) { return int(p.pixelColor(0, 0).blue()); };
    EXPECT_NEAR(blue(ring[0]), (10 * 37) & 0xFF, 6);
    EXPECT_NEAR(blue(ring[10]), 0, 6);
    EXPECT_NE(ring[0].constBits(), driver->GetImage(0).constBits()); // the ring's own copy
    const uchar* oldest = ring[10].constBits();
    ring.clear();

    // The twelfth frame goes into the picture that held the oldest one.
    deliver(*driver, jpegs[11]);
    ring = driver->getPreRollImages(0);
    EXPECT_EQ(ring[0].constBits(), oldest);
    EXPECT_NEAR(blue(ring[0]), (11 * 37) & 0xFF, 6);
    const uchar* third = ring[3].constBits();
    ring.clear();

    // Shrinking to 3: the first four slots stay, the one at index 3 turns round to 0 and takes the frame.
    r->SetIntegervalue(QStringLiteral("prerollFrameCount0"), 3);
    deliver(*driver, jpegs[0]);
    ring = driver->getPreRollImages(0);
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0].constBits(), third);
    ring.clear();

    // A frame of another size gets a fresh picture in slot 0; older slots keep their size.
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(32, 24, 1));
    ring = driver->getPreRollImages(0);
    EXPECT_EQ(ring[0].size(), QSize(32, 24));
    EXPECT_EQ(ring[1].size(), QSize(64, 48));

    // Undecodable bytes leave the ring alone; switching pre-roll off keeps it; disabling empties it.
    deliver(*driver, "junk");
    EXPECT_EQ(driver->getPreRollImages(0)[0].size(), QSize(32, 24));
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), false);
    deliver(*driver, jpegs[2]);
    EXPECT_EQ(driver->getPreRollImages(0)[0].size(), QSize(32, 24));
    driver->SetEnabled(false);
    EXPECT_TRUE(driver->getPreRollImages(0).empty());

    // "0": a single slot, always the newest; absurd counts are bounded.
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    r->SetIntegervalue(QStringLiteral("prerollFrameCount0"), 0);
    deliver(*driver, jpegs[3]);
    deliver(*driver, jpegs[4]);
    ASSERT_EQ(driver->getPreRollImages(0).size(), 1u);
    r->SetIntegervalue(QStringLiteral("prerollFrameCount0"), 2'000'000'000);
    deliver(*driver, jpegs[5]);
    EXPECT_EQ(driver->getPreRollImages(0).size(), size_t(cCameraDriver::kMaxPrerollFrames) + 1);

    // Large frames: the ring holds no more pixels than its byte budget.
    driver->SetEnabled(false);
    const QByteArray big = FakeMJPEGCamera::MakeJPEG(1920, 1080, 7);
    for (int i = 0; i < 3; ++i)
        deliver(*driver, big);
    const auto bigRing = driver->getPreRollImages(0);
    ASSERT_FALSE(bigRing.empty());
    EXPECT_LE(qint64(bigRing.size()) * bigRing[0].sizeInBytes(), cCameraDriver::kMaxPrerollBytes);
    EXPECT_EQ(bigRing.size(), size_t(cCameraDriver::kMaxPrerollBytes / bigRing[0].sizeInBytes()));
}

TEST_F(CameraDriverTest, FrameNoticeOnlyWhenTheExportWroteTheFrame)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const auto driver = load(record(1));
    const ExportUnlinker cleanup{driver->UniqueID};
    const int before = server().CountOf("SFrm");

    // Not subscribed: neither export nor notice.
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    // Subscribed, but the frame does not decode: nothing written, nothing announced.
    deliver(*driver, "not a picture");
    RunEventsFor(200);
    EXPECT_FALSE(exportExists(driver->UniqueID));
    EXPECT_EQ(server().CountOf("SFrm"), before);

    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 2));
    EXPECT_TRUE(exportExists(driver->UniqueID));
    ASSERT_TRUE(server().WaitForCommand("SFrm", before + 1));
    RunEventsFor(100);
    EXPECT_EQ(server().CountOf("SFrm"), before + 1);
}

TEST_F(CameraDriverTest, APictureAskedForAfterTheExportIsTheFramesOwn)
{
    const auto driver = load(record(1));
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 6);
    deliver(*driver, jpeg);
    ASSERT_TRUE(exportExists(driver->UniqueID));
    // Nobody asked during the frame; asked afterwards, the picture is the frame's decode, made once.
    cJPEGCodec codec;
    const QImage expected = codec.Decode(jpeg);
    const QImage picture = driver->GetImage(0);
    ASSERT_EQ(picture.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
        ASSERT_EQ(std::memcmp(picture.constScanLine(y), expected.constScanLine(y), size_t(expected.width()) * 3), 0) << y;
    EXPECT_EQ(driver->GetImage(0).constBits(), picture.constBits());
    // Writing the export again for the same frame (a new subscription) keeps the same picture.
    EXPECT_TRUE(driver->updateSharedMemory());
    EXPECT_EQ(driver->GetImage(0).constBits(), picture.constBits());
}

TEST_F(CameraDriverTest, AFrameOnItsWayIntoTheExportIsNeitherOverwrittenNorShownEarly)
{
    const auto driver = load(record(1));
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const QByteArray first = FakeMJPEGCamera::MakeJPEG(320, 240, 1), second = FakeMJPEGCamera::MakeJPEG(320, 240, 9);
    cJPEGCodec codec;
    const QImage firstPicture = codec.Decode(first), secondPicture = codec.Decode(second);
    const auto exportHolds = [&](const QImage& picture) {
        const ServerView view(cSharedFrameExport::NameFor(driver->UniqueID));
        return view.data && view.u32(3) == 320u && view.u32(7) == 240u
               && std::memcmp(view.data + cSharedFrameExport::kHeaderSize, picture.constBits(), 320 * 240 * 3) == 0;
    };
    deliver(*driver, first);
    ASSERT_TRUE(exportHolds(firstPicture));

    // The second frame goes straight into the export; until its road the first stays current, and a
    // rewrite of the export (a new subscription) must not put the first frame back over it.
    driver->ProcessImageData("-myboundary\r\n\r\n" + second);
    ASSERT_TRUE(driver->FrameInFlight());
    EXPECT_EQ(driver->LastData, first + "\r\n");
    EXPECT_FALSE(driver->updateSharedMemory());
    EXPECT_EQ(driver->GetImage(0), firstPicture);
    ASSERT_TRUE(WaitForRoad(*driver));
    EXPECT_EQ(driver->LastData, second);
    EXPECT_TRUE(exportHolds(secondPicture));
    EXPECT_EQ(driver->GetImage(0), secondPicture);
}

TEST_F(CameraDriverTest, ACameraLetGoByItsOwnFramesRoadEndsCleanly)
{
    // Its own allocation (not make_shared), so memory touched after the camera is gone is caught.
    std::shared_ptr<MJPEGSocket> driver(new MJPEGSocket());
    driver->LoadFromXML(record(1));
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID); // the frame decodes on a worker
    const std::weak_ptr<MJPEGSocket> weak = driver;
    QObject context;
    QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &context, [&] {
        driver->Delete();
        driver.reset(); // the road's own hold is the last
    });
    driver->ProcessImageData("-myboundary\r\n\r\n" + FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST_F(CameraDriverTest, SubscribingRewritesTheExportOnce)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const auto driver = load(record(1));
    const ExportUnlinker cleanup{driver->UniqueID};
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    EXPECT_FALSE(exportExists(driver->UniqueID));
    cTargetCommand subscribe;
    subscribe.TargetClassType = "Vide";
    subscribe.Command = "SVid";
    subscribe.TargetClassID = driver->UniqueID;
    server().Send(subscribe);
    ASSERT_TRUE(WaitUntil([&] { return exportExists(driver->UniqueID); }));
}

TEST_F(CameraDriverTest, ContinuousRecordingSwitch)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const auto driver = load(record(1, QStringLiteral("Porch")));
    const ExportUnlinker cleanup{driver->UniqueID};
    const size_t from = server().Packets.size();

    driver->manageAutoRecord(true, 0, QStringLiteral("manual"));
    EXPECT_EQ(driver->GetXML()->GetStringValue(QStringLiteral("RecordAll0")), QStringLiteral("True"));
    auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie->ConstantRecording);
    ASSERT_EQ(movie->events.size(), 1u);
    EXPECT_EQ(movie->events[0].second, QStringLiteral("manual"));
    EXPECT_TRUE(MovieCapture::AmIRecording(QStringLiteral("PORCH")));
    ASSERT_TRUE(server().WaitForCommand("UCon"));

    // Frames reach the movie; the export says the stream is being recorded.
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    EXPECT_EQ(movie->FrameCount, 1);
    {
        const int fd = shm_open(("/" + cSharedFrameExport::NameFor(driver->UniqueID).toUtf8()).constData(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        auto* p = static_cast<const unsigned char*>(mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0));
        EXPECT_EQ(p[19], 1);
        munmap(const_cast<unsigned char*>(p), 64);
        close(fd);
    }

    // A second entry of the stream (a clip) stays when the switch goes off: only the first is closed.
    auto clip = std::make_shared<cCaptureQueueIndex>();
    clip->MovieName = QStringLiteral("auto_Porch");
    clip->StreamName = QStringLiteral("porch");
    clip->StreamID = driver->UniqueID;
    clip->EndDate = QDateTime::currentDateTime().addSecs(60);
    MovieCapture::ActiveCaptures.push_back(clip);
    driver->manageAutoRecord(false, 0, QString());
    EXPECT_EQ(driver->GetXML()->GetStringValue(QStringLiteral("RecordAll0")), QStringLiteral("False"));
    EXPECT_TRUE(movie->IsClosed());
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")));
    ASSERT_EQ(MovieCapture::ActiveCaptures.size(), 1u);
    EXPECT_EQ(MovieCapture::ActiveCaptures[0], clip);
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    for (const cTargetCommand& command : server().Commands(from)) {
        if (command.Command == "UCon" || command.Command == "UCof") {
            EXPECT_EQ(command.TargetClassType, QByteArray("Unit"));
            EXPECT_EQ(command.TargetClassID, driver->getRecordUnitID(0));
        }
    }
}

TEST_F(CameraDriverTest, ContinuousRecordingThatCannotStartIsRefused)
{
    ASSERT_TRUE(link().ConnectWithSession());
    // The recordings folder cannot be made: a file holds its place.
    QFile blocker(QString::fromStdString(Globals::AutoCaptureRootFolder.string()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto driver = load(record(1, QStringLiteral("Porch")));
    const ExportUnlinker cleanup{driver->UniqueID};
    const size_t from = server().Packets.size();

    cAppleEvent event(QStringLiteral("MovS"), QStringLiteral("StrR"),
                      {{QStringLiteral("----"), QStringLiteral("Porch")}, {QStringLiteral("Info"), QStringLiteral("manual")}});
    EXPECT_FALSE(AppleEvents::HandleAppleEvent(event, event.EventClass, event.EventID));
    EXPECT_FALSE(driver->manageAutoRecord(true, 0, QStringLiteral("manual")));
    EXPECT_FALSE(driver->GetXML()->ObjectExists(QStringLiteral("RecordAll0")));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")));
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Porch")));
    RunEventsFor(300);
    for (const cTargetCommand& command : server().Commands(from))
        EXPECT_NE(command.Command, QByteArray("UCon"));
    QFile::remove(blocker.fileName());
}

TEST_F(CameraDriverTest, RecordingWithoutANameUsesTheDefaultStreamName)
{
    const auto driver = load(record(1, QString()));
    driver->manageAutoRecord(true, 0, QString());
    const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Unnamed MJPEG Stream"));
    ASSERT_TRUE(movie);
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    EXPECT_EQ(movie->FrameCount, 1);
    driver->manageAutoRecord(false, 0, QString());
    EXPECT_TRUE(movie->IsClosed());
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
}

TEST_F(CameraDriverTest, MonitorWindowOpensOnceAndReportsItsClosing)
{
    const auto driver = load(record(1, QString()));
    driver->ShowMonitorWindow(2, true); // refresh with no window: nothing
    EXPECT_FALSE(driver->MyMonitorWindow);
    EXPECT_FALSE(driver->GetXML()->ObjectExists(QStringLiteral("ViewWindow1Visible")));

    driver->ShowMonitorWindow(0, false);
    QPointer<MonitorWindow> window = driver->MyMonitorWindow;
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Monitor: Unnamed"));
    EXPECT_TRUE(driver->GetXML()->GetBooleanValue(QStringLiteral("ViewWindow1Visible")));
    driver->ShowMonitorWindow(0, false);
    EXPECT_EQ(driver->MyMonitorWindow, window);

    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(640, 480, 1);
    deliver(*driver, jpeg);
    EXPECT_EQ(window->unprocessedData, jpeg + "\r\n");
    EXPECT_EQ(window->CurrentImage.size(), QSize(640, 480));
    EXPECT_EQ(window->size(), QSize(650, 510 + Menus::MenuBarHeight(window))); // the bar sits above the 650 x 510 contents

    window->close();
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    EXPECT_FALSE(driver->MyMonitorWindow);
    EXPECT_FALSE(driver->GetXML()->GetBooleanValue(QStringLiteral("ViewWindow1Visible")));
}

TEST_F(CameraDriverTest, SnapshotTimerFollowsTheSettings)
{
    const CXMLRef r = record(1);
    const auto driver = load(r);
    EXPECT_FALSE(driver->RegularSaveTimer);
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    r->InsertContainer(settings);
    settings->SetBooleanValue(QStringLiteral("Enabled"), false);
    const QString file = QDir(temp_.path()).filePath(QStringLiteral("snap.jpg"));
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(file));
    driver->SetupSaveTimer();
    EXPECT_FALSE(driver->RegularSaveTimer);
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    settings->SetDoubleValue(QStringLiteral("minutes"), 7.5);
    driver->SetupSaveTimer();
    ASSERT_TRUE(driver->RegularSaveTimer);
    EXPECT_EQ(driver->RegularSaveTimer->File(), file);
    EXPECT_EQ(driver->RegularSaveTimer->Period(), 450000);
    EXPECT_TRUE(driver->RegularSaveTimer->IsRunning());

    // Each tick writes the camera's current JPEG bytes into the file anew.
    settings->SetDoubleValue(QStringLiteral("minutes"), 0.001);
    driver->SetupSaveTimer();
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 3);
    deliver(*driver, jpeg);
    QFile snapshot(file);
    ASSERT_TRUE(WaitUntil([&] { return snapshot.exists() && snapshot.size() == jpeg.size() + 2; }));
    ASSERT_TRUE(snapshot.open(QIODevice::ReadOnly));
    EXPECT_EQ(snapshot.readAll(), jpeg + "\r\n");
    snapshot.close();

    // A stream adjustment on, server on another machine, nobody asked for the picture, and no helper
    // running: the request fails (logged) and the snapshot gets the bytes as received.
    r->SetBooleanValue(QStringLiteral("VFlip0"), true);
    ASSERT_TRUE(PictureManipulation::ManipulationRequired(r, 0));
    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    ASSERT_TRUE(QFile::remove(file));
    const QByteArray second = FakeMJPEGCamera::MakeJPEG(64, 48, 5);
    deliver(*driver, second);
    // The frame is judged off the event loop before its road: a tick meanwhile writes the frame before, and the
    // file comes to hold this one's bytes as received at the next.
    const auto holds = [&](const QByteArray& bytes) {
        QFile written(file);
        return written.open(QIODevice::ReadOnly) && written.readAll() == bytes;
    };
    EXPECT_TRUE(WaitUntil([&] { return holds(second + "\r\n"); }));
    EXPECT_TRUE(driver->CurrentImage.isNull());
}

// The periodic snapshot of a camera nobody watches, caption on, server on another machine: the picture is
// adjusted on the helper's queue and the file written once it is back, band included. With a hung helper the
// tick holds the event loop no longer; the file gets what a request that timed out gives, the time-out
// picture. A timer gone before the answer writes nothing.
TEST_F(CameraDriverTest, SnapshotsOfAnUnwatchedAdjustedCameraAreAdjustedOffTheEventLoop)
{
    const Fixtures::HelperSession helper;
    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    const CXMLRef r = record(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const QString file = QDir(temp_.path()).filePath(QStringLiteral("snap.jpg"));
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(file));
    r->InsertContainer(settings);
    const auto driver = load(r);
    ASSERT_TRUE(driver->RegularSaveTimer);
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 4));
    const auto saved = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? cJPEGCodec().Decode(f.readAll()) : QImage();
    };

    driver->RegularSaveTimer->Event_Action();
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(file); }));
    EXPECT_EQ(saved().size(), QSize(64, 48 + 18)) << "the caption band";

    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    ASSERT_TRUE(QFile::remove(file));
    // A new frame, and the snapshot's adjusted picture too old by now to stand in for it: the frame goes to
    // the helper.
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 5));
    driver->LastAdjusted.arrival = driver->LastAdjusted.arrival.addMSecs(-cCameraDriver::kAdjustedFreshMs - 1);
    QElapsedTimer held;
    held.start();
    driver->RegularSaveTimer->Event_Action();
    EXPECT_LT(held.elapsed(), Fixtures::HelperReplyTimeoutMs()) << "nothing waits for the helper";
    EXPECT_FALSE(QFile::exists(file)) << "written when the answer is back";
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(file); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    const QImage timedOut = saved();
    ASSERT_EQ(timedOut.size(), QSize(240, 240));
    EXPECT_NEAR(qGray(timedOut.pixel(120, 200)), 68, 8);

    ASSERT_TRUE(QFile::remove(file));
    driver->RegularSaveTimer->Event_Action();
    driver->SetupSaveTimer(); // a new timer; the old one's answer has nobody to go to
    settings->SetBooleanValue(QStringLiteral("Enabled"), false);
    driver->SetupSaveTimer();
    RunEventsFor(500);
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(CameraDriverTest, DeletingLeavesNothingThatActsForTheCamera)
{
    FakeMJPEGCamera camera;
    FakeMJPEGCamera::Script closing;
    closing.mode = FakeMJPEGCamera::Mode::CloseOnAccept;
    camera.SetScript(closing);
    const CXMLRef r = record(camera.Port());
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(QDir(temp_.path()).filePath("s.jpg")));
    r->InsertContainer(settings);
    auto driver = load(r, MJPEGSocket::kNoPictureMs, {.retry = 300});
    QPointer<cDeviceWindow> deviceWindow = driver->MySetupWindow.data();
    QPointer<MonitorWindow> monitorWindow = driver->MyMonitorWindow.data();
    ASSERT_TRUE(deviceWindow && monitorWindow);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return driver->MyRetryTimer; })); // a reconnection is pending
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const double id = driver->UniqueID, unit = driver->getRecordUnitID(0);

    driver->Delete();
    DrainDeferredDeletes();
    EXPECT_FALSE(deviceWindow);
    EXPECT_FALSE(monitorWindow);
    EXPECT_FALSE(Globals::CamIndexByID.count(id));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Porch")));
    EXPECT_FALSE(MovieCapture::recordingUnitIndex.count(unit));
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);
    EXPECT_FALSE(driver->RegularSaveTimer);
    // The preferences file was written without the camera.
    const CXMLRef saved = XMLModule::XMLLoad(Globals::gPreferencesFolderitem);
    const CXMLRef cameras = saved->GetContainer(QStringLiteral("Cameras"), 1);
    ASSERT_TRUE(cameras);
    EXPECT_EQ(cameras->GetContainerCount(QStringLiteral("Camera")), 0);

    // Nothing reconnects, whatever calls into the deleted driver.
    const int connections = camera.Connections;
    RunEventsFor(800);
    driver->RetryTimerCallback();
    driver->SetEnabled(true);
    RunEventsFor(300);
    EXPECT_EQ(camera.Connections, connections);
    // Only this test holds it now.
    const std::weak_ptr<MJPEGSocket> weak = driver;
    driver.reset();
    DrainDeferredDeletes();
    EXPECT_TRUE(weak.expired());
}

TEST_F(CameraDriverTest, ASettingChangedBetweenFramesHoldsFromTheNextFrame)
{
    // The road keeps the settings it reads for every frame; a change of the record must reach the very
    // next frame, whichever setting it is.
    const Fixtures::HelperSession helper;
    const CXMLRef r = record(1);
    const auto driver = load(r);
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID); // frames decode straight into the export
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 4, 95);
    const QImage plain = cJPEGCodec().Decode(jpeg);
    const auto prerollFilled = [&] {
        const auto ring = driver->getPreRollImages(0);
        return !ring.empty() && !ring.front().isNull();
    };
    deliver(*driver, jpeg);
    deliver(*driver, jpeg);
    EXPECT_FALSE(prerollFilled());
    EXPECT_EQ(driver->GetImage(0), plain);

    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    deliver(*driver, jpeg);
    EXPECT_TRUE(prerollFilled());

    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small")); // an adjustment
    deliver(*driver, jpeg);
    const QImage stamped = driver->GetImage(0);
    ASSERT_FALSE(stamped.isNull());
    EXPECT_NE(stamped, plain);
    EXPECT_EQ(stamped.height(), 240 + 18);

    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("Large")); // another adjustment, still adjusting
    deliver(*driver, jpeg);
    EXPECT_EQ(driver->GetImage(0).height(), 240 + 36);

    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("None"));
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), false);
    driver->SetEnabled(false); // empties the ring
    deliver(*driver, jpeg);
    EXPECT_EQ(driver->GetImage(0), plain);
    EXPECT_FALSE(prerollFilled());
}

TEST_F(CameraDriverTest, AdjustedFramesAreReencodedOnlyForARemoteServer)
{
    const Fixtures::HelperSession helper;
    const CXMLRef r = record(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetIntegervalue(QStringLiteral("ReEncodeQuality0"), 30);
    EXPECT_TRUE(PictureManipulation::ManipulationRequired(r, 0));
    const auto driver = load(r);
    driver->ShowMonitorWindow(0, false);
    const ExportUnlinker unlink{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 4, 95);

    TessavaneTargetModule::TessavaneIsLocalConnection = true;
    deliver(*driver, jpeg);
    EXPECT_EQ(driver->GetImageData(driver->UniqueID), jpeg + "\r\n");
    // The server reads the adjusted picture, caption band included.
    {
        const QImage picture = driver->GetImage(0).convertToFormat(QImage::Format_RGB888);
        ASSERT_EQ(picture.size(), QSize(320, 258));
        const ServerView server(cSharedFrameExport::NameFor(driver->UniqueID));
        ASSERT_TRUE(server.data);
        EXPECT_EQ(server.u32(3), 320u);
        EXPECT_EQ(server.u32(7), 258u);
        EXPECT_EQ(server.u32(31), 320u * 258u * 3u);
        for (int y = 0; y < picture.height(); ++y)
            ASSERT_EQ(std::memcmp(server.data + 35 + y * 320 * 3, picture.constScanLine(y), 320 * 3), 0) << y;
    }
    ASSERT_TRUE(driver->LastProfileDictionary);
    EXPECT_TRUE(driver->LastProfileDictionary->contains(QStringLiteral("origsize")));
    EXPECT_FALSE(driver->LastProfileDictionary->contains(QStringLiteral("finalsize")));

    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    deliver(*driver, jpeg);
    const QByteArray sent = driver->GetImageData(driver->UniqueID);
    EXPECT_NE(sent, jpeg + "\r\n");
    EXPECT_LT(sent.size(), jpeg.size());
    EXPECT_EQ(driver->LastProfileDictionary->value(QStringLiteral("finalsize")).toInt(), int(sent.size()));
    EXPECT_TRUE(driver->LastProfileDictionary->contains(QStringLiteral("total")));

    // Adjustments off: the bytes as received, whatever the link.
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("None"));
    EXPECT_FALSE(PictureManipulation::ManipulationRequired(r, 0));
    deliver(*driver, jpeg);
    EXPECT_EQ(driver->GetImageData(driver->UniqueID), jpeg + "\r\n");
}

namespace {

// A 64 x 48 black frame with a white block at its top left: which way up a picture of it is shows.
QByteArray markedJPEG()
{
    QImage frame(64, 48, QImage::Format_RGB888);
    frame.fill(Qt::black);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            frame.setPixelColor(x, y, Qt::white);
    return Fixtures::EncodeJPEG(frame);
}

bool whiteAt(const QImage& picture, int x, int y)
{
    return qGray(picture.pixel(x, y)) > 180;
}

} // namespace

// The window's refresh follows the camera's rule for what stands for a frame: where the helper cannot serve
// the request its plain picture, never none; a refresh caught by the helper's replacement is asked again and
// shows the settings as they are now, never the picture from before the change; one the helper's time ran out
// on (a hung helper) is skipped as such a frame is: the window keeps its picture, never the time-out picture.
TEST_F(CameraDriverTest, AMonitorWindowsRefreshShowsWhatTheRuleGivesWhereTheHelperMakesNothing)
{
    const QByteArray jpeg = markedJPEG();
    // A turned camera in its window, with its frame delivered and through its road.
    const auto turnedInItsWindow = [&](const CXMLRef& r) {
        r->SetBooleanValue(QStringLiteral("VFlip0"), true);
        auto driver = load(r);
        driver->ShowMonitorWindow(0, false);
        if (driver->MyMonitorWindow)
            deliver(*driver, jpeg);
        return driver;
    };
    {
        SCOPED_TRACE("no helper: the request fails");
        const auto driver = turnedInItsWindow(record(1));
        MonitorWindow* window = driver->MyMonitorWindow;
        ASSERT_TRUE(window);
        ASSERT_TRUE(WaitUntil([&] { return !window->CurrentImage.isNull(); }));
        window->processingImmediateRefresh();
        ASSERT_TRUE(WaitUntil([&] { return !window->RefreshPending(); }));
        ASSERT_EQ(window->CurrentImage.size(), QSize(64, 48)) << "the plain picture";
        EXPECT_TRUE(whiteAt(window->CurrentImage, 4, 4));
        driver->Delete();
    }
    {
        SCOPED_TRACE("the helper killed");
        const Fixtures::HelperSession helper;
        const CXMLRef r = record(1, QStringLiteral("Gate"));
        const auto driver = turnedInItsWindow(r);
        MonitorWindow* window = driver->MyMonitorWindow;
        ASSERT_TRUE(window);
        ASSERT_TRUE(WaitUntil([&] { return !window->CurrentImage.isNull() && !driver->FrameInFlight(); }));
        ASSERT_EQ(window->CurrentImage.size(), QSize(64, 48));
        ASSERT_TRUE(whiteAt(window->CurrentImage, 60, 44)) << "turned";
        // Turned back upright; the helper gone before the refresh's request reaches it.
        r->SetBooleanValue(QStringLiteral("VFlip0"), false);
        r->SetBooleanValue(QStringLiteral("DoScale0"), true);
        r->SetIntegervalue(QStringLiteral("scaleValue0"), 50);
        ASSERT_TRUE(Globals::PrismelShell);
        const qint64 pid = Globals::PrismelShell->ProcessID();
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), SIGKILL);
        QElapsedTimer asked;
        asked.start();
        window->processingImmediateRefresh();
        ASSERT_TRUE(WaitUntil([&] { return !window->RefreshPending(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
        const QImage shown = window->CurrentImage;
        // The new settings' picture; the picture as it was only where the replacement did not come before the
        // helper's time was up.
        if (shown.size() == QSize(32, 24)) {
            EXPECT_TRUE(whiteAt(shown, 2, 2)) << "upright";
        } else {
            EXPECT_EQ(shown.size(), QSize(64, 48)) << shown.width() << "x" << shown.height();
            EXPECT_GE(asked.elapsed(), Fixtures::HelperReplyTimeoutMs()) << "the refresh was not asked again";
        }
    }
    {
        SCOPED_TRACE("the helper hung");
        const Fixtures::HelperSession helper;
        const CXMLRef r = record(1, QStringLiteral("Yard"));
        const auto driver = turnedInItsWindow(r);
        MonitorWindow* window = driver->MyMonitorWindow;
        ASSERT_TRUE(window);
        ASSERT_TRUE(WaitUntil([&] { return !window->CurrentImage.isNull() && !driver->FrameInFlight(); }));
        const QImage before = window->CurrentImage;
        ASSERT_EQ(before.size(), QSize(64, 48));
        const QTemporaryDir scripts;
        ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
        r->SetBooleanValue(QStringLiteral("VFlip0"), false);
        window->processingImmediateRefresh();
        ASSERT_TRUE(WaitUntil([&] { return !window->RefreshPending(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
        EXPECT_EQ(window->CurrentImage.size(), QSize(64, 48))
            << window->CurrentImage.width() << "x" << window->CurrentImage.height();
        EXPECT_EQ(window->CurrentImage.cacheKey(), before.cacheKey()) << "the picture as it was";
    }
}

// A snapshot's time-out answers with the stream's fresh kept picture; one kept without bytes (made for a server
// on this machine) is encoded beside the helper's finishing work and handed over on the event loop later, never
// encoded on it.
TEST_F(CameraDriverTest, ASnapshotsTimeOutEncodesAKeptPictureWithoutBytesOffTheEventLoop)
{
    const Fixtures::HelperSession helper;
    const CXMLRef r = record(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const auto driver = load(r);
    const QSize large(3840, 2160);
    driver->LastAdjusted = {Fixtures::TestPicture(large.width(), large.height()), {}, FrameClock::Now()};
    std::optional<QByteArray> bytes;
    driver->AskFreshAdjustedData(driver->UniqueID, [&](QByteArray made) { bytes = std::move(made); });
    EXPECT_FALSE(bytes) << "encoded on the event loop";
    ASSERT_TRUE(WaitUntil([&] { return bytes.has_value(); }));
    EXPECT_EQ(cJPEGCodec().Decode(*bytes).size(), large);

    // Bytes kept with it are given at once; a stale picture gives none.
    driver->LastAdjusted.data = *bytes;
    driver->LastAdjusted.arrival = FrameClock::Now(); // fresh, however long a loaded machine took to encode it
    bytes.reset();
    driver->AskFreshAdjustedData(driver->UniqueID, [&](QByteArray made) { bytes = std::move(made); });
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), driver->LastAdjusted.data.size());
    driver->LastAdjusted.arrival = driver->LastAdjusted.arrival.addMSecs(-cCameraDriver::kAdjustedFreshMs - 1);
    bytes.reset();
    driver->AskFreshAdjustedData(driver->UniqueID, [&](QByteArray made) { bytes = std::move(made); });
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->isEmpty());
}

// A large camera frame with the caption on reaches the monitor, the recording and the server's export.
TEST_F(CameraDriverTest, ALargeCaptionedFrameReachesMonitorRecordingAndExport)
{
    const Fixtures::HelperSession helper;
    const CXMLRef r = record(1, QStringLiteral("Porch"));
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const auto driver = load(r);
    const ExportUnlinker unlink{driver->UniqueID};
    driver->ShowMonitorWindow(0, false);
    ASSERT_TRUE(driver->MyMonitorWindow);
    driver->manageAutoRecord(true, 0, QStringLiteral("manual"));
    const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    ASSERT_TRUE(movie);
    Globals::gStreamSubscribers.insert(driver->UniqueID);

    Fixtures::LogCapture log;
    // A first frame this large is given the helper's first-large-frame allowance: its road may take that long.
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(2560, 1440, 3, 90);
    ASSERT_TRUE(deliver(*driver, jpeg, AfterTimer(int(Fixtures::FirstFrameReplyTimeoutMs(jpeg, QSize(2560, 1440))))));
    const QSize captioned(2560, 1440 + 18);
    EXPECT_EQ(driver->GetImage(0).size(), captioned);
    EXPECT_EQ(driver->MyMonitorWindow->CurrentImage.size(), captioned);
    EXPECT_EQ(movie->FrameCount, 1);
    {
        const ServerView server(cSharedFrameExport::NameFor(driver->UniqueID));
        ASSERT_TRUE(server.data);
        EXPECT_EQ(server.u32(3), 2560u);
        EXPECT_EQ(server.u32(7), 1458u);
    }
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("unable to remap")).isEmpty()) << log.Lines().join('\n').toStdString();
    driver->manageAutoRecord(false, 0, QString());
}

// Frames waiting on a helper that never answers keep the event loop and the decode workers free: with
// more adjusted cameras waiting than there are workers, another camera's frames still go through their
// road meanwhile. The frame caught by the hang, with no adjusted picture to stand in, is skipped: the time-out
// picture goes neither to the window nor to the export, and the log names the camera. The hung helper is
// ended and replaced, and later frames are adjusted by the new one.
TEST_F(CameraDriverTest, FramesWaitingOnAHungHelperHoldUpNoOtherCamera)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    const qint64 hung = Fixtures::HangTheHelper(scripts);
    ASSERT_NE(hung, 0);

    std::vector<std::shared_ptr<MJPEGSocket>> adjusted;
    for (int i = 0; i < cDecodeLane::WorkerCount() + 1; ++i) {
        const CXMLRef r = record(1, QStringLiteral("Gate %1").arg(i));
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        adjusted.push_back(load(r));
        adjusted.back()->ShowMonitorWindow(0, false);
    }
    std::vector<std::unique_ptr<ExportUnlinker>> unlink;
    for (const auto& camera : adjusted) {
        unlink.emplace_back(new ExportUnlinker{camera->UniqueID});
        Globals::gStreamSubscribers.insert(camera->UniqueID);
    }
    const auto plain = load(record(2));
    plain->ShowMonitorWindow(0, false);
    FrameCounter plainFrames(plain.get());
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 4);
    const QByteArray part = "-myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n";

    Fixtures::LogCapture log;
    for (const auto& camera : adjusted) {
        camera->ProcessImageData(part);
        EXPECT_TRUE(camera->FrameInFlight()) << "the request is not made on the event loop";
    }
    for (int i = 0; i < 3; ++i) {
        plain->ProcessImageData(part);
        // Sooner than the helper's time-out: nothing queues behind the hung helper.
        ASSERT_TRUE(WaitUntil([&] { return !plain->FrameInFlight(); }, Fixtures::HelperReplyTimeoutMs()));
    }
    EXPECT_EQ(plainFrames.count(), 3);
    EXPECT_EQ(std::count_if(adjusted.begin(), adjusted.end(), [](const auto& camera) { return camera->FrameInFlight(); }),
              ptrdiff_t(adjusted.size()))
        << "still waiting on the helper";

    // The request the hang caught (each frame is judged on the workers before its request, so whichever camera's
    // came first) waited for the helper and was skipped; those behind it were served by its replacement, or,
    // caught by the hang too, skipped: never their plain picture nor the time-out picture.
    for (const auto& camera : adjusted)
        ASSERT_TRUE(WaitForRoad(*camera));
    const QStringList timeouts = log.Lines().filter(QStringLiteral("tlBl: core image timeout: \"Gate "));
    ASSERT_FALSE(timeouts.isEmpty()) << log.Lines().join('\n').toStdString();
    std::shared_ptr<MJPEGSocket> caught;
    for (size_t i = 0; i < adjusted.size(); ++i) {
        const auto& camera = adjusted[i];
        const QImage picture = camera->GetImage(0);
        const bool timedOut = timeouts.contains(QStringLiteral("tlBl: core image timeout: \"Gate %1\"").arg(i));
        if (timedOut && !caught)
            caught = camera;
        if (timedOut)
            EXPECT_TRUE(picture.isNull()) << picture.width() << "x" << picture.height();
        else if (!picture.isNull())
            EXPECT_EQ(picture.size(), QSize(64, 66));
        EXPECT_TRUE(camera->MyMonitorWindow->CurrentImage.isNull() || camera->MyMonitorWindow->CurrentImage.size() == QSize(64, 66));
        if (const ServerView server(cSharedFrameExport::NameFor(camera->UniqueID)); server.data) {
            EXPECT_NE(server.u32(3), 240u) << "the time-out picture was exported";
        }
    }
    ASSERT_TRUE(caught);
    ASSERT_TRUE(WaitUntil([&] { return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != hung; }));
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid_t(hung), 0) != 0; })) << "the hung helper is gone";

    deliver(*caught, jpeg);
    EXPECT_EQ(caught->GetImage(0).size(), QSize(64, 66));
    const ServerView server(cSharedFrameExport::NameFor(caught->UniqueID));
    ASSERT_TRUE(server.data);
    EXPECT_EQ(server.u32(3), 64u);
    EXPECT_EQ(server.u32(7), 66u);
}

// Asks between frames (the monitor window's opening, the subscription's first export) of a frame nobody
// wanted adjusted on its way never wait on the helper, a hung one here, on the event loop: the frame is
// adjusted on the helper's queue and they get its answer, never the frame as received.
TEST_F(CameraDriverTest, AsksBetweenFramesNeverWaitOnTheHelper)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    const CXMLRef r = record(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const auto driver = load(r);
    const ExportUnlinker unlink{driver->UniqueID};
    deliver(*driver, FakeMJPEGCamera::MakeJPEG(64, 48, 4));

    QElapsedTimer held;
    held.start();
    driver->ShowMonitorWindow(0, false);
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    EXPECT_FALSE(driver->updateSharedMemory()) << "written once the helper's queue has answered";
    EXPECT_LT(held.elapsed(), Fixtures::HelperReplyTimeoutMs()) << "nothing waits for the helper";
    // Meanwhile neither the window nor the export takes the plain picture; both get what the helper's queue
    // gives for the frame once it answers.
    EXPECT_TRUE(driver->MyMonitorWindow->CurrentImage.isNull());
    EXPECT_FALSE(exportExists(driver->UniqueID));
    ASSERT_TRUE(WaitUntil([&] { return exportExists(driver->UniqueID); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    {
        const ServerView server(cSharedFrameExport::NameFor(driver->UniqueID));
        ASSERT_TRUE(server.data);
        // The window's ask met the hung helper first and got the time-out picture; the export's, queued
        // behind it, waited its turn: adjusted by the helper's replacement, or the time-out picture once the
        // reply time-out had passed. Never the frame as received.
        const QSize size(int(server.u32(3)), int(server.u32(7)));
        EXPECT_TRUE(size == QSize(64, 48 + 18) || size == QSize(240, 240)) << size.width() << "x" << size.height();
    }
    ASSERT_TRUE(WaitUntil([&] { return !driver->MyMonitorWindow->CurrentImage.isNull(); },
                          AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    EXPECT_EQ(driver->MyMonitorWindow->CurrentImage.size(), QSize(240, 240));
    Globals::gStreamSubscribers.erase(driver->UniqueID);
}

// Deleting a camera whose frame waits on the helper waits for nothing: the request ends on the helper's
// queue by itself and nothing of the camera is used afterwards. Shut-down's release of the helper
// channel waits for it instead, so the lock and the view are never freed under it.
TEST_F(CameraDriverTest, DeletingACameraWhoseFrameWaitsOnTheHelperWaitsForNothing)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    const CXMLRef r = record(1, QStringLiteral("Gate"));
    r->SetBooleanValue(QStringLiteral("VFlip0"), true);
    auto camera = load(r);
    camera->ShowMonitorWindow(0, false);
    const ExportUnlinker unlink{camera->UniqueID};
    Globals::gStreamSubscribers.insert(camera->UniqueID);
    camera->ProcessImageData("-myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + FakeMJPEGCamera::MakeJPEG(64, 48, 4)
                             + "\r\n");
    ASSERT_TRUE(camera->FrameInFlight());
    const auto requestRuns = [] {
        if (!PictureManipulation::CICriticalSection->tryLock())
            return true;
        PictureManipulation::CICriticalSection->unlock();
        return false;
    };
    ASSERT_TRUE(WaitUntil(requestRuns)) << "the request holds the helper's section";

    // The request ends only with the helper's time-out: while it still runs, nothing waited for it.
    Fixtures::LogCapture log;
    const auto timedOut = [&] { return log.Lines().contains(QStringLiteral("tlBl: core image timeout: \"Gate\"")); };
    camera->Delete();
    const std::weak_ptr<MJPEGSocket> gone = camera;
    camera.reset();
    EXPECT_TRUE(requestRuns()) << "the request is not waited for";
    EXPECT_FALSE(timedOut());
    EXPECT_TRUE(gone.expired());

    PictureManipulation::Release();
    EXPECT_TRUE(timedOut()) << "the request in progress ended first";
    EXPECT_FALSE(PictureManipulation::CICriticalSection);
    RunEventsFor(100);
}
