// The HNC210 camera object: made at start-up from its record, its registrations (also without a name),
// and deletion, after which nothing acts for it.
#include "HNC210Harness.h"

#include "app/AppleEvents.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/hnc210/HNC210ConfigWindow.h"
#include "drivers/hnc210/HNC210Globals.h"
#include "liveview/MonitorWindow.h"
#include "motion/MotionSensingSupport.h"
#include "recording/cSaveTimer.h"

#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

// The harness's TearDown deletes only the drivers listed in hnc_. loadHNC adds its own, but a test
// that gets a driver another way, as the LoadCameras test does, has to add it itself.
class HNC210CameraTest : public HNC210Test
{
protected:
    // A camera that streams its own picture at 25 frames a second and records continuously.
    std::shared_ptr<HNC210Socket> recordingCamera(FakeHNC210Camera& camera, const QString& name, int seed)
    {
        // The rate goes into the record before streaming() loads the driver from it.
        const CXMLRef r = hncRecord(camera.Port(), name);
        r->SetDoubleValue(QStringLiteral("FPS"), 25);
        // The last reply of the list repeats, so with one picture in it every frame of this camera
        // has the same blue. The call returns right after switching the driver on, without waiting
        // for a frame; callers attach a FrameCounter and wait on that.
        return streaming(camera, {FakeMJPEGCamera::MakeJPEG(160, 120, seed)}, r);
    }
    // Saves the camera's settings sheet with the name typed as given.
    static void rename(const std::shared_ptr<HNC210Socket>& driver, const QString& typed)
    {
        // The sheet is filled from the driver's record and saved without being shown, so a rename
        // takes the same path as one made in the settings window.
        HNC210ConfigWindow sheet;
        sheet.Setup(driver->GetXML(), driver, nullptr);
        sheet.NameField->setText(typed);
        sheet.SaveValues();
    }
};

namespace {

// The blue level of every frame of a movie, decoded by ffmpeg: MakeJPEG's seed sets a picture's blue.
std::vector<int> BlueLevels(const QString& file, int width, int height)
{
    // Raw rgb24 output has no headers, so the stream can be cut into frames by size alone: width
    // and height must be the movie's own. A failed run gives an empty vector, which the caller has
    // to check for.
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return {};
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    // For 160 x 120 this is 57,600 bytes. A trailing part of a frame is not counted, because the
    // loop needs a whole one left.
    const qsizetype frameBytes = qsizetype(width) * height * 3;
    std::vector<int> levels;
    for (qsizetype at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        qint64 sum = 0;
        // Blue is the third byte of each pixel, hence the start at 2 and the step of 3. Without
        // uchar a level of 222 would be read as -34 where char is signed.
        for (qsizetype i = at + 2; i < at + frameBytes; i += 3)
            sum += uchar(raw[i]);
        levels.push_back(int(sum / (qint64(width) * height)));
    }
    return levels;
}

} // namespace

TEST_F(HNC210CameraTest, CamerasLeftAtTheDefaultNameRecordEachIntoMoviesOfTheirOwn)
{
    // Without ffmpeg BlueLevels returns nothing, which would look like unreadable movies.
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    // Two new cameras keep the name the new-camera sheet offers; their pictures differ in blue (37 and 222).
    const QString name = QStringLiteral("Hawking Netcam");
    FakeHNC210Camera first, second;
    const auto a = recordingCamera(first, name, 1);
    const auto b = recordingCamera(second, name, 6);
    // The counters are attached and both recordings started before the first WaitUntil runs
    // events: a frame counted before its movie exists would spoil the comparison of totals at the
    // end.
    FrameCounter framesA(a.get()), framesB(b.get());
    ASSERT_TRUE(a->manageAutoRecord(true, 0, QStringLiteral("manual")));
    ASSERT_TRUE(b->manageAutoRecord(true, 0, QStringLiteral("manual")));

    // At 25 frames a second each, 25 frames take a second; the margin is for a loaded machine.
    ASSERT_TRUE(WaitUntil([&] { return framesA.count() >= 25 && framesB.count() >= 25; }, 30000));
    a->manageAutoRecord(false, 0, QString());
    b->manageAutoRecord(false, 0, QString());
    // Read right after both recordings stop and before events run again, since the cameras go on
    // streaming and later frames belong to no movie.
    const qint64 recorded = framesA.count() + framesB.count();
    // The movies have to be finished before they are searched for and decoded: ffmpeg cannot read
    // an mp4 whose index is not written yet.
    cCaptureMovie::CompleteFinishing();

    // Two movies in the name's one folder, each under a name of its own (a suffix when they began in the
    // same second), each holding only its camera's pictures; together every frame recorded.
    QStringList movies;
    for (QDirIterator it(QString::fromStdString(Globals::AutoCaptureRootFolder.string()) + QLatin1Char('/') + name,
                         {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
        movies << it.next();
    // QDirIterator promises no order; sorting keeps the failure messages the same from run to run.
    movies.sort();
    ASSERT_EQ(movies.size(), 2) << movies.join(',').toStdString();
    std::vector<int> cameraOf;
    qint64 frames = 0;
    for (const QString& movie : movies) {
        const std::vector<int> levels = BlueLevels(movie, 160, 120);
        ASSERT_FALSE(levels.empty()) << movie.toStdString();
        frames += qint64(levels.size());
        // The first frame decides whose movie this is: 130 lies halfway between 37 and 222. The
        // other frames may then be up to 20 off, as lossy encoding shifts the levels; 210 still
        // counts as 222, but 37 does not.
        const int blue = levels.front() < 130 ? 37 : 222;
        cameraOf.push_back(blue);
        const auto others =
            std::count_if(levels.begin(), levels.end(), [&](int level) { return std::abs(level - blue) > 20; });
        EXPECT_EQ(others, 0) << movie.toStdString() << ": " << others << " of " << levels.size()
                             << " frames are the other camera's";
    }
    // Two movies of the same camera would each pass the check for foreign frames, so the owners
    // are compared too.
    EXPECT_NE(cameraOf[0], cameraOf[1]) << "one movie for each camera";
    EXPECT_EQ(frames, recorded);
}

TEST_F(HNC210CameraTest, RenamedOntoANameInUseAndBackEachCameraStaysItsOwn)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera first, second;
    const auto porch = recordingCamera(first, QStringLiteral("Porch"), 1);
    const auto garden = recordingCamera(second, QStringLiteral("Garden"), 6);
    FrameCounter framesPorch(porch.get()), framesGarden(garden.get());
    ASSERT_TRUE(porch->manageAutoRecord(true, 0, QStringLiteral("manual")));
    // Only Porch records. The movie is held here so that its frame count can be compared after the
    // rename; any frame beyond Porch's own would have come from Garden.
    const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    ASSERT_TRUE(movie);

    // Renamed onto the name in use: its frames stay out of the other camera's movie.
    rename(garden, QStringLiteral("Porch"));
    // Garden's count starts again here, so that the 20 frames waited for all arrive under the new
    // name.
    const int gardenFrom = framesGarden.count();
    ASSERT_TRUE(WaitUntil([&] { return framesGarden.count() >= gardenFrom + 20 && framesPorch.count() >= 20; }, 30000));
    // A frame still on its way could be in the movie but not yet in the counter, so the two are
    // compared only once Porch's frames have finished their road.
    ASSERT_TRUE(WaitForRoad(*porch));
    EXPECT_EQ(movie->FrameCount, framesPorch.count()) << "frames of the camera renamed onto its name";

    // And back: both cameras are found by their names, and a request by name logs no missing entry.
    rename(garden, QStringLiteral("Garden"));
    // Captures from here on, so only the lookups and the request below are judged, not the renames
    // before them.
    Fixtures::LogCapture log;
    int32_t index = -1;
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("Porch"), index).get(), porch.get());
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("Garden"), index).get(), garden.get());
    cAppleEvent clip(QStringLiteral("MovS"), QStringLiteral("SavF"),
                     {{QStringLiteral("----"), QStringLiteral("Porch")}, {QStringLiteral("Lngt"), 30}});
    EXPECT_TRUE(AppleEvents::HandleAppleEvent(clip, clip.EventClass, clip.EventID));
    EXPECT_EQ(MovieCapture::ActiveCaptures.size(), 1u) << "the clip goes into the camera's running segment";
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("has no entry"))) << line.toStdString();
    // TearDown closes only the movie of the default name, so this one is stopped here.
    porch->manageAutoRecord(false, 0, QString());
}

TEST_F(HNC210CameraTest, LoadedAtStartUnderItsStreamName)
{
    FakeHNC210Camera camera;
    camera.SetReplies({FakeHNC210Camera::Reply(FakeMJPEGCamera::MakeJPEG(64, 48, 1))});
    // A null QString makes hncRecord leave "Name" out altogether, which is not the same as an
    // empty name.
    const CXMLRef unnamed = hncRecord(camera.Port(), QString());
    // Lower case here must still give an HNC210Socket.
    unnamed->SetStringValue(QStringLiteral("Type"), QStringLiteral("hnc210"));
    unnamed->SetBooleanValue(QStringLiteral("Enabled"), true);
    // Port 0 leaves "Port" out, so the driver must fall back to 4321. The record has no "Enabled"
    // either, so this camera must stay unconnected.
    const CXMLRef named = hncRecord(0, QStringLiteral("Garage"));
    // Cleared first, so that finding it set afterwards shows that loading asked for the save: the
    // new IDs have to reach the preferences.
    Globals::resavePreferencesAfterLoad = false;
    Globals::LoadCameras();

    int32_t index = -1;
    // The name is in lower case here but "Unnamed HNC210" in the movie's name below, so the lookup
    // must not depend on case.
    const auto first = std::dynamic_pointer_cast<HNC210Socket>(
        Globals::getCamByStreamName(QStringLiteral("unnamed hnc210"), index));
    ASSERT_TRUE(first);
    hnc_.push_back(first);
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QString()));
    EXPECT_EQ(first->GetStreamCount(), 1);
    // Enabled in the record: it connects while loading.
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() >= 1; }));

    const auto second = std::dynamic_pointer_cast<HNC210Socket>(Globals::CamIndexByName.Value(QStringLiteral("Garage")));
    ASSERT_TRUE(second);
    hnc_.push_back(second);
    EXPECT_EQ(second->Port(), 4321);
    EXPECT_FALSE(second->IsConnected());
    EXPECT_EQ(second->GetStatus(), QString());
    // hncRecord writes no IDs, so loading has to create them and store them in the record.
    EXPECT_NE(named->GetDoubleValue(QStringLiteral("UniqueID")), 0);
    EXPECT_NE(named->GetDoubleValue(QStringLiteral("recUnitID0")), 0);
    // The driver has a single stream; an index beyond it gets the unit ID of stream 0.
    EXPECT_EQ(second->getRecordUnitID(5), named->GetDoubleValue(QStringLiteral("recUnitID0")));
    EXPECT_TRUE(Globals::resavePreferencesAfterLoad);
    // The camera has no HTTP interface of its own: the address lookup leaves what it is given.
    QString host = QStringLiteral("preset");
    int32_t port = 88;
    MotionSensingSupport::getFoscamPortAndAddressFromCam(second, host, port);
    EXPECT_EQ(host, QStringLiteral("preset"));
    EXPECT_EQ(port, 88);

    // A recording started under the default name is found and stopped under it.
    first->manageAutoRecord(true, 0, QStringLiteral("manual"));
    // Held from before the stop, so its state can still be asked once it has left the active
    // captures.
    const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Unnamed HNC210"));
    ASSERT_TRUE(movie);
    first->manageAutoRecord(false, 0, QString());
    EXPECT_TRUE(movie->IsClosed());
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
}

TEST_F(HNC210CameraTest, SetFPSOnlyStoresTheRate)
{
    const CXMLRef r = hncRecord(1);
    const auto driver = loadHNC(r);
    // One rate without pacing, one below a frame a second and one above.
    for (double fps : {-1.0, 0.25, 4.0}) {
        driver->SetFPS(fps);
        EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), fps);
    }
    // Setting the rate neither arms the request timer nor writes the preferences file.
    EXPECT_FALSE(driver->MyFSPTimer);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Globals::gPreferencesFolderitem.string())));
}

TEST_F(HNC210CameraTest, DeletingLeavesNothingThatActsForTheCamera)
{
    struct Case
    {
        const char* what;
        bool closeOnAccept; // else streaming with a paced request waiting
    } cases[] = {{"reconnection pending", true}, {"paced request and watchdog armed", false}};
    for (const Case& c : cases) {
        FakeHNC210Camera camera;
        FakeHNC210Camera::Script script;
        script.closeOnAccept = c.closeOnAccept;
        camera.SetScript(script);
        camera.SetReplies({FakeHNC210Camera::Reply(FakeMJPEGCamera::MakeJPEG(64, 48, 1))});
        const CXMLRef r = hncRecord(camera.Port());
        // Two frames a second leave about 500 ms between requests, time enough to catch one
        // waiting.
        r->SetDoubleValue(QStringLiteral("FPS"), 2);
        // These two flags make loading open both windows, which the assertion after loadHNC relies
        // on.
        r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
        r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
        // Gives the camera a periodic save, so that the RegularSaveTimer check below has something
        // to look for.
        CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
        settings->SetBooleanValue(QStringLiteral("Enabled"), true);
        settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(QDir(temp_.path()).filePath("s.jpg")));
        r->InsertContainer(settings);
        auto driver = loadHNC(r);
        // A QPointer turns null when its object is destroyed, so these show that the windows are
        // gone and not merely let go by the driver.
        QPointer<cDeviceWindow> deviceWindow = driver->MySetupWindow.data();
        QPointer<MonitorWindow> monitorWindow = driver->MyMonitorWindow.data();
        ASSERT_TRUE(deviceWindow && monitorWindow) << c.what;
        driver->SetEnabled(true);
        if (c.closeOnAccept) {
            ASSERT_TRUE(WaitUntil([&] { return driver->MyRetryTimer; })) << c.what;
        } else {
            // The timer also runs before the second request. Only with two requests seen does a
            // running timer mean that the third one is waiting.
            ASSERT_TRUE(WaitUntil([&] {
                return camera.RequestCount() == 2 && driver->MyFSPTimer && driver->MyFSPTimer->Mode() == cTimer::ModeSingle;
            })) << c.what;
            ASSERT_TRUE(driver->StallTimer) << c.what;
        }
        // Read before deletion, as these are the keys looked up in the registries afterwards.
        const double id = driver->UniqueID, unit = driver->getRecordUnitID(0);
        QPointer<cHNCNextFrameTimer> paced = driver->MyFSPTimer.data();

        driver->Delete();
        // Objects released with deleteLater go only when their events are handled.
        DrainDeferredDeletes();
        EXPECT_FALSE(deviceWindow) << c.what;
        EXPECT_FALSE(monitorWindow) << c.what;
        EXPECT_FALSE(Globals::CamIndexByID.count(id)) << c.what;
        EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Porch"))) << c.what;
        EXPECT_FALSE(MovieCapture::recordingUnitIndex.count(unit)) << c.what;
        EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0) << c.what;
        EXPECT_FALSE(driver->RegularSaveTimer) << c.what;
        EXPECT_FALSE(driver->StallTimer) << c.what;
        EXPECT_FALSE(driver->MyRetryTimer) << c.what;
        // The timer may never have been made or may be gone already; if it still exists it must be
        // off.
        if (paced) {
            EXPECT_EQ(paced->Mode(), cTimer::ModeOff) << c.what;
        }

        // Nothing connects or asks again, whatever calls into the deleted driver.
        const int connections = camera.Connections, requests = camera.RequestCount();
        // Long enough for a 500 ms paced request and for three of loadHNC's 200 ms reconnections.
        RunEventsFor(700);
        // The test still holds the driver, so a late callback or a switch-on can reach it after
        // deletion; both must do nothing.
        driver->RetryTimerCallback();
        driver->SetEnabled(true);
        RunEventsFor(300);
        EXPECT_EQ(camera.Connections, connections) << c.what;
        EXPECT_EQ(camera.RequestCount(), requests) << c.what;
        // Once the test drops its own pointer nothing else may keep the driver alive, be it a
        // registry, a timer or a waiting callback.
        const std::weak_ptr<HNC210Socket> weak = driver;
        driver.reset();
        hnc_.clear();
        DrainDeferredDeletes();
        EXPECT_TRUE(weak.expired()) << c.what;
    }
}
