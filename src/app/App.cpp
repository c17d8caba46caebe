#include "app/App.h"

#include "app/AboutBox.h"
#include "app/AppleEvents.h"
#include "base/Exceptions.h"
#include "base/WindowPlacement.h"
#include "app/Globals.h"
#include "app/MasterListWindow.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "drivers/hnc210/HNC210Window.h"
#include "drivers/ip9100/IP9100Window.h"
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"
#include "drivers/mjpeg/MJPEGWindow.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/DecodeLane.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "drivers/rtsp/RTSPWindow.h"
#include "link/CameraAPI.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/PictureManipulation.h"
#include "motion/FakeSMTP.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/FoscamScanners.h"
#include "recording/MovieCapture.h"
#include "recording/cLeftoverMovieThread.h"
#include "recording/cStartupAutoRecordingTimer.h"
#include "recording/diskSpaceManagerTimer.h"
#include "settings/XMLModule.h"
#include "windows/DebugWindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <QMessageBox>

#include <algorithm>


namespace Globals {
QPointer<MasterListWindow> gMasterListWindow;
std::unique_ptr<diskSpaceManagerTimer> gDiskSpaceManagerTimer;
} // namespace Globals

App* TheApp()
{
    return qobject_cast<App*>(QCoreApplication::instance());
}

void ReportUnhandledException(const std::exception& error)
{
    ExceptionReport::Event_UnhandledException(error);
}

void QuitWithMessage(const QString& message, int exitCode)
{
    TessavaneSupport::writeLog(message, QStringLiteral("tlBl"));
    // A message box needs someone to read it: not on the offscreen and minimal platforms.
    const QString platform = QGuiApplication::platformName();
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QLatin1String("offscreen") &&
        platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("Orlamere"), message);
    App* app = TheApp();
    if (!app || app->StartingUp())
        throw cStartupAbort{exitCode};
    app->Quit(exitCode);
}

namespace {
bool gAppQuitting = false;
}

namespace AppLifecycle {

void CreateRegistries()
{
    Globals::CamIndexByName.Clear();
    Globals::CamIndexByID.clear();
    Globals::gStreamSubscribers.clear();
}

StepList StartupSteps(App* app)
{
    auto rootFlag = [](const char* key) {
        return XMLModule::XMLRoot && XMLModule::XMLRoot->GetBooleanValue(QString::fromLatin1(key));
    };
    return {
        {QStringLiteral("InitCapture"), [] { MovieCapture::InitCapture(); }},
        {QStringLiteral("LoadPreferences"), [] { Globals::LoadPreferences(); }},
        // Movies a crash left under their temporary names take their final names, before anything records.
        {QStringLiteral("NameLeftoverMovies"), [] { cLeftoverMovieThread::Start(Globals::AutoCaptureRootFolder); }},
        {QStringLiteral("MasterListWindow"),
         [rootFlag] {
             if (rootFlag("MasterListWindowVisible"))
                 Globals::gMasterListWindow = new MasterListWindow;
         }},
        {QStringLiteral("LoadCameras"), [] { Globals::LoadCameras(); }},
        {QStringLiteral("TessavaneLoadTargetInfo"), [] { TessavaneTargetModule::TessavaneLoadTargetInfo(); }},
        {QStringLiteral("StartupAutoRecordingTimer"),
         [app] {
             auto timer = std::make_unique<cStartupAutoRecordingTimer>();
             timer->SetPeriod(cStartupAutoRecordingTimer::kPeriodMs);
             timer->SetMode(cTimer::ModeSingle);
             if (app)
                 app->StartupAutoRecordingTimer = std::move(timer);
             else
                 timer.release()->setParent(QCoreApplication::instance());
         }},
        {QStringLiteral("DiskSpaceManagerTimer"),
         [] { Globals::gDiskSpaceManagerTimer = std::make_unique<diskSpaceManagerTimer>(); }},
        {QStringLiteral("loadFoscamMotionSensors"), [] { MotionSensingSupport::loadFoscamMotionSensors(); }},
        {QStringLiteral("startupSMTP"),
         [rootFlag] {
             if (rootFlag("FakeSMTPEnabled"))
                 FakeSMTP::startupSMTP();
         }},
        {QStringLiteral("ResavePreferences"),
         [] {
             if (Globals::resavePreferencesAfterLoad)
                 Globals::SavePreferences();
         }},
    };
}

StepList ShutdownSteps()
{
    return {
        {QStringLiteral("CloseWindows"), [] { CloseWindows(); }},
        {QStringLiteral("SavePreferences"), [] { Globals::SavePreferences(); }},
        {QStringLiteral("CompleteAllMovies"), [] { MovieCapture::CompleteAllMovies(); }},
        {QStringLiteral("StopRTSPCameras"),
         [] {
             const auto registry = Globals::CamIndexByID;
             for (const auto& [id, cam] : registry) {
                 auto* rtsp = dynamic_cast<RTSPSocket*>(cam.get());
                 if (!rtsp)
                     continue;
                 if (rtsp->FPSTimer)
                     rtsp->FPSTimer->SetMode(cTimer::ModeOff);
                 if (rtsp->MyMovie) {
                     rtsp->MyMovie->stop();
                     rtsp->MyMovie.reset();
                 }
             }
             // A worker inside a name lookup cannot be interrupted: the quit waits a moment for it, no more.
             cGstMovie::WaitForWorkers(std::chrono::seconds(1));
         }},
        // A frame on its way is adjusted by the helper it was sent to: roads end before the helper does.
        {QStringLiteral("StopFrameRoads"),
         [] {
             // An answer the helper owes comes within its reply time-out; one more for a frame that queued
             // behind it.
             StopFrameRoads(std::chrono::duration_cast<std::chrono::milliseconds>(PictureManipulation::ReplyWait()) * 2
                            + std::chrono::seconds(1));
         }},
        {QStringLiteral("shutdownHelper"), [] { PictureManipulation::shutdownHelper(); }},
        // No frame is adjusted any more: what was lost since the last minute's lines is told now, before
        // the link is flushed, so that the server gets it too.
        {QStringLiteral("WritePendingDrops"), [] { cDecodeLane::WritePendingDrops(); }},
        {QStringLiteral("unloadFoscamScanners"), [] { MotionSensingSupport::unloadFoscamScanners(); }},
    };
}

void StopFrameRoads(std::chrono::milliseconds wait)
{
    std::vector<std::shared_ptr<cCameraDriver>> drivers;
    for (const auto& [id, cam] : Globals::CamIndexByID) {
        auto driver = std::dynamic_pointer_cast<cCameraDriver>(cam);
        if (driver && std::find(drivers.begin(), drivers.end(), driver) == drivers.end())
            drivers.push_back(std::move(driver));
    }
    for (const auto& driver : drivers)
        driver->StopTakingFrames();
    auto onTheirWay = [&] {
        return std::any_of(drivers.begin(), drivers.end(), [](const auto& d) { return d->FramesOnTheirWay(); });
    };
    if (onTheirWay()) {
        // Their roads run on this loop, which has ended: it turns here until they are through.
        QEventLoop loop;
        QTimer check;
        const QDeadlineTimer deadline(wait);
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (!onTheirWay() || deadline.hasExpired())
                loop.quit();
        });
        check.start(5);
        loop.exec();
    }
    for (const auto& driver : drivers)
        driver->EndFrameRoads();
}

void CloseWindows()
{
    // Windows closed by the quit see it (they keep their "visible" flags); those that store their values
    // as they close do so before the save that follows.
    const bool quitting = gAppQuitting;
    gAppQuitting = true;
    for (const QPointer<QWidget> window : QApplication::topLevelWidgets()) {
        if (!window || !window->isVisible() || Menus::IsMenuBarWindow(window))
            continue;
        const Qt::WindowType type = window->windowType();
        if (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet || type == Qt::Tool)
            window->close();
    }
    gAppQuitting = quitting;
}

void RunGuarded(const StepList& steps)
{
    for (const auto& [name, run] : steps) {
        try {
            run();
        } catch (const cStartupAbort&) {
            throw;
        } catch (const std::exception& e) {
            ReportUnhandledException(e);
        } catch (...) {
            ReportUnhandledException(RuntimeException(QStringLiteral("unknown exception in ") + name));
        }
    }
}

} // namespace AppLifecycle

bool AppQuitting()
{
    // Hooked lazily so that windows made under a plain QApplication (the tests) see the quit as well.
    static const bool hooked = [] {
        if (QCoreApplication::instance())
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                             [] { gAppQuitting = true; });
        return true;
    }();
    (void)hooked;
    return gAppQuitting || QCoreApplication::closingDown();
}

App::App(int& argc, char** argv) : AppBase(argc, argv)
{
    AppQuitting(); // installs the hook on this application object
    // Installed before any other filter, so it runs last: a window is placed with its menu bar in.
    Globals::KeepNewWindowsInsideAvailableArea();
}

App::~App()
{
    // Module globals that hold windows, processes or timers go before the application object.
    StartupAutoRecordingTimer.reset();
    Globals::gDiskSpaceManagerTimer.reset();
    // Cameras own sockets, timers and windows; camera-control requests own their network managers.
    CameraAPI::APIProcessorDIctionary.clear();
    MovieCapture::ActiveCaptures.clear();
    MovieCapture::recordingUnitIndex.clear();
    Globals::CamIndexByName.Clear();
    Globals::CamIndexByID.clear();
    TessavaneTargetModule::TessavaneSocket.reset();
    PictureManipulation::Release();
    Menus::Release();
}

void App::Event_Open()
{
    startingUp_ = true;
    // The registries come first; each later start-up step runs under its own guard, so one failure does
    // not keep the rest of start-up from running.
    AppLifecycle::CreateRegistries();
    try {
        AppLifecycle::RunGuarded(AppLifecycle::StartupSteps(this));
    } catch (...) {
        startingUp_ = false;
        throw;
    }
    startingUp_ = false;
}

void App::Event_Close()
{
    gAppQuitting = true;
    // Each step under its own guard: a failed save never leaves movies unfinished or the helper running.
    AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());
}

void App::Event_EnableMenuItems()
{
    Menus::EnableMenuItems(Menus::OptionKeyDown());
}

bool App::Event_HandleAppleEvent(cAppleEvent& event, const QString& eventClass, const QString& eventID)
{
    return AppleEvents::HandleAppleEvent(event, eventClass, eventID);
}

void App::Quit(int exitCode)
{
    exit(exitCode);
}

bool App::_WindowsShowMasterList_Action()
{
    if (Globals::gMasterListWindow) {
        Globals::gMasterListWindow->show();
        Globals::gMasterListWindow->raise();
    } else {
        Globals::gMasterListWindow = new MasterListWindow;
    }
    return true;
}

bool App::_NewIP9100a_Action()
{
    auto* window = new IP9100Window;
    window->show();
    window->SetupForNew();
    return true;
}

bool App::_FileTessavaneSetup_Action()
{
    TessavaneTargetModule::ShowTessavaneWindow();
    return true;
}

bool App::_NewHNC210_Action()
{
    auto* window = new HNC210Window;
    window->show();
    window->SetupForNew();
    return true;
}

bool App::_About_Action()
{
    AboutBox* box = AboutBox::Instance();
    box->show();
    box->raise();
    return true;
}

bool App::_GenericMJPEG_Action()
{
    auto* window = new MJPEGWindow;
    window->show();
    window->SetupForNew();
    return true;
}

bool App::_NewJPEGRefresh_Action()
{
    auto* window = new JPEGREfreshWindow;
    window->show();
    window->SetupForNew();
    return true;
}

bool App::_DebugMenu_Action()
{
    DebugWindow::Instance()->show();
    DebugWindow::Instance()->raise();
    return true;
}

bool App::_GenericRTSP_Action()
{
    auto* window = new RTSPWindow;
    window->show();
    window->SetupForNew();
    return true;
}

bool App::_showFoscamMotionMenuitem_Action()
{
    if (MotionSensingSupport::gFoscamMotionWindow) {
        MotionSensingSupport::gFoscamMotionWindow->show();
        MotionSensingSupport::gFoscamMotionWindow->raise();
    } else {
        MotionSensingSupport::gFoscamMotionWindow = new FoscamMotionWindow;
    }
    return true;
}

bool App::_restartBackgroundMenu_Action()
{
    PictureManipulation::restartHelper();
    return true;
}

bool App::_FakeSMTPMenuitem_Action()
{
    QWidget* window = FakeSMTP::SMTPSetupWindow ? static_cast<QWidget*>(FakeSMTP::SMTPSetupWindow.data())
                                                : FakeSMTPSetupWindow::Instance();
    window->show();
    window->raise();
    return true;
}
