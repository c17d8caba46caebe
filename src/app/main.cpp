#include "app/AllocatorSetting.h"
#include "app/App.h"
#include "app/AppleEvents.h"
#include "app/Menus.h"
#include "base/LogSink.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT are caught from the program's first instant: one that comes while it starts waits in the
// pipe for the loop, and never ends the program by the signal.
void CatchQuitSignals()
{
    if (gSignalPipe[0] >= 0)
        return; // caught already
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Run by the loader before any library's initialiser: their static set-up (a sanitizer's, the toolkit's) takes
// seconds on a loaded machine.
void CatchQuitSignalsFirst(int, char**, char**)
{
    CatchQuitSignals();
}
__attribute__((section(".preinit_array"), used)) void (*const gCatchQuitSignalsFirst)(int, char**, char**) =
    &CatchQuitSignalsFirst;

// The signals quit through the same path as the Quit item, so every shut-down step runs.
void QuitOnSignals(App& app)
{
    if (gSignalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        app.Quit(0);
    });
}

void InstallMenuHandlers(App& app)
{
    const std::pair<const char*, bool (App::*)()> handlers[] = {
        {"WindowsShowMasterList", &App::_WindowsShowMasterList_Action},
        {"NewIP9100a", &App::_NewIP9100a_Action},
        {"FileTessavaneSetup", &App::_FileTessavaneSetup_Action},
        {"NewHNC210", &App::_NewHNC210_Action},
        {"About", &App::_About_Action},
        {"GenericMJPEG", &App::_GenericMJPEG_Action},
        {"NewJPEGRefresh", &App::_NewJPEGRefresh_Action},
        {"DebugMenu", &App::_DebugMenu_Action},
        {"GenericRTSP", &App::_GenericRTSP_Action},
        {"showFoscamMotionMenuitem", &App::_showFoscamMotionMenuitem_Action},
        {"restartBackgroundMenu", &App::_restartBackgroundMenu_Action},
        {"FakeSMTPMenuitem", &App::_FakeSMTPMenuitem_Action},
    };
    for (const auto& [name, method] : handlers)
        Menus::InstallAppHandler(QString::fromLatin1(name), [&app, method = method] { return (app.*method)(); });
}

} // namespace

int main(int argc, char** argv)
{
    CatchQuitSignals();
    FixAllocatorThreshold();
    // Qt's warnings are log lines like any other, from before the application object to after it.
    const LogSink::QtMessageRoute qtMessages;
    App app(argc, argv);
    // GStreamer is loaded by the first RTSP camera's movie: a first start's plugin scan holds up no other one.
    App::setApplicationName(QStringLiteral("Orlamere"));
    App::setApplicationVersion(QStringLiteral(ORLAMERE_VERSION));
    App::setQuitOnLastWindowClosed(false);

    // Early start-up: the menu bar and the twelve application handlers.
    Menus::MenuBarWindow()->show();
    InstallMenuHandlers(app);
    QuitOnSignals(app);

    // The Open event, as the loop starts.
    try {
        app.Event_Open();
    } catch (const cStartupAbort& abort) {
        return abort.exitCode;
    }
    Menus::RestoreMenuBarWindowPlace();
    // Apple events are served by the loop; a copy that quit at start-up never takes the bus name.
    AppleEvents::RegisterService(&app);
    const int exitCode = App::exec();
    // The Close event, once the loop has ended.
    app.Event_Close();
    return exitCode;
}
