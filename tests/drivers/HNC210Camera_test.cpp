// The HNC210 camera object: made at start-up from its record, its registrations (also without a name),
// and deletion, after which nothing acts for it.
#include "HNC210Harness.h"

#include "drivers/common/DeviceWindow.h"
#include "drivers/hnc210/HNC210Globals.h"
#include "liveview/MonitorWindow.h"
#include "motion/MotionSensingSupport.h"
#include "recording/cSaveTimer.h"

#include <QDir>

class HNC210CameraTest : public HNC210Test
{
};

TEST_F(HNC210CameraTest, LoadedAtStartUnderItsStreamName)
{
    FakeHNC210Camera camera;
    camera.SetReplies({FakeHNC210Camera::Reply(FakeMJPEGCamera::MakeJPEG(64, 48, 1))});
    const CXMLRef unnamed = hncRecord(camera.Port(), QString());
    unnamed->SetStringValue(QStringLiteral("Type"), QStringLiteral("hnc210"));
    unnamed->SetBooleanValue(QStringLiteral("Enabled"), true);
    const CXMLRef named = hncRecord(0, QStringLiteral("Garage"));
    Globals::resavePreferencesAfterLoad = false;
    Globals::LoadCameras();

    int32_t index = -1;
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
    EXPECT_NE(named->GetDoubleValue(QStringLiteral("UniqueID")), 0);
    EXPECT_NE(named->GetDoubleValue(QStringLiteral("recUnitID0")), 0);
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
    for (double fps : {-1.0, 0.25, 4.0}) {
        driver->SetFPS(fps);
        EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), fps);
    }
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
        r->SetDoubleValue(QStringLiteral("FPS"), 2);
        r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
        r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
        CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
        settings->SetBooleanValue(QStringLiteral("Enabled"), true);
        settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(QDir(temp_.path()).filePath("s.jpg")));
        r->InsertContainer(settings);
        auto driver = loadHNC(r);
        QPointer<cDeviceWindow> deviceWindow = driver->MySetupWindow.data();
        QPointer<MonitorWindow> monitorWindow = driver->MyMonitorWindow.data();
        ASSERT_TRUE(deviceWindow && monitorWindow) << c.what;
        driver->SetEnabled(true);
        if (c.closeOnAccept) {
            ASSERT_TRUE(WaitUntil([&] { return driver->MyRetryTimer; })) << c.what;
        } else {
            ASSERT_TRUE(WaitUntil([&] {
                return camera.RequestCount() == 2 && driver->MyFSPTimer && driver->MyFSPTimer->Mode() == cTimer::ModeSingle;
            })) << c.what;
            ASSERT_TRUE(driver->StallTimer) << c.what;
        }
        const double id = driver->UniqueID, unit = driver->getRecordUnitID(0);
        QPointer<cHNCNextFrameTimer> paced = driver->MyFSPTimer.data();

        driver->Delete();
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
        if (paced) {
            EXPECT_EQ(paced->Mode(), cTimer::ModeOff) << c.what;
        }

        // Nothing connects or asks again, whatever calls into the deleted driver.
        const int connections = camera.Connections, requests = camera.RequestCount();
        RunEventsFor(700);
        driver->RetryTimerCallback();
        driver->SetEnabled(true);
        RunEventsFor(300);
        EXPECT_EQ(camera.Connections, connections) << c.what;
        EXPECT_EQ(camera.RequestCount(), requests) << c.what;
        const std::weak_ptr<HNC210Socket> weak = driver;
        driver.reset();
        hnc_.clear();
        DrainDeferredDeletes();
        EXPECT_TRUE(weak.expired()) << c.what;
    }
}
