// The application object: start-up and shut-down in their fixed order, the menu actions, the Apple-event
// entry and the quit path shared by the Quit item, closing the menu bar window and SIGTERM/SIGINT.
#pragma once

#include "app/ExceptionReport.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class cAppleEvent;
class cStartupAutoRecordingTimer;
class diskSpaceManagerTimer;
class MasterListWindow;

// True once the application is on its way out (the loop is ending or the close handler runs): windows
// closed then keep their "visible" flags, so they open again at the next start.
bool AppQuitting();

// Exceptions leaving an event handler are reported and the event loop goes on.
using AppBase = cReportingApplication;

class App : public AppBase
{
    Q_OBJECT
public:
    App(int& argc, char** argv);
    ~App() override;

    void Event_Close();
    void Event_Open();
    void Event_EnableMenuItems();
    bool Event_HandleAppleEvent(cAppleEvent& event, const QString& eventClass, const QString& eventID);

    bool _WindowsShowMasterList_Action();
    bool _NewIP9100a_Action();
    bool _FileTessavaneSetup_Action();
    bool _NewHNC210_Action();
    bool _About_Action();
    bool _GenericMJPEG_Action();
    bool _NewJPEGRefresh_Action();
    bool _DebugMenu_Action();
    bool _GenericRTSP_Action();
    bool _showFoscamMotionMenuitem_Action();
    bool _restartBackgroundMenu_Action();
    bool _FakeSMTPMenuitem_Action();

    // Ends the event loop with the exit code; shut-down then runs (the Quit item's path).
    void Quit(int exitCode = 0);
    // True while Event_Open runs.
    bool StartingUp() const { return startingUp_; }

    // The one-shot start-up recording timer, held until it fires.
    std::unique_ptr<cStartupAutoRecordingTimer> StartupAutoRecordingTimer;
    // Process activities (keeping the program from being throttled) have no counterpart on Linux: no
    // activity is begun at start-up and none is ended at shut-down.

private:
    bool startingUp_ = false;
};

// The one application object, or null in a process that has none (tests).
App* TheApp();

// Thrown to leave start-up at once (second instance, helper missing); main returns the code.
struct cStartupAbort
{
    int exitCode;
};

// Logs the message and shows it in a message box where a display exists, then quits with the exit code:
// during start-up (or without an application object) by throwing cStartupAbort, later through App::Quit.
void QuitWithMessage(const QString& message, int exitCode);

// Reports an exception the way the application-wide handler does, and lets the program go on.
void ReportUnhandledException(const std::exception& error);

// The start-up and shut-down steps that run each under its own guard: an exception is reported and the
// next step still runs. `app` may be null (tests): the start-up timer is then parented to the application.
namespace AppLifecycle {
using StepList = std::vector<std::pair<QString, std::function<void()>>>;
StepList StartupSteps(App* app);
StepList ShutdownSteps();
void RunGuarded(const StepList& steps);
// Creates the three registries, before any other start-up work needs them.
void CreateRegistries();
// The quit's first step: closes every open window but the menu bar's, as the quit closes it.
void CloseWindows();
// Before the helper goes: every camera stops taking frames, the frames on their way go through their roads
// (the helper still adjusting them), within `wait`, and then every road ends, its export writes done. No
// frame finds the helper gone, and each export keeps the last picture noticed.
void StopFrameRoads(std::chrono::milliseconds wait);
} // namespace AppLifecycle

namespace Globals {
// The open camera list window, or none.
extern QPointer<MasterListWindow> gMasterListWindow;
// The disk-space timer, created once at start-up.
extern std::unique_ptr<diskSpaceManagerTimer> gDiskSpaceManagerTimer;
} // namespace Globals
