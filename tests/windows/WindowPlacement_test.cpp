// Every window the program opens, sizes or restores lies inside its screen's available area, title bar
// included: new windows, and windows whose stored bounds were left on a larger screen, on screens from
// 1280 x 600 to 2560 x 1440.
#include "app/AboutBox.h"
#include "app/MasterListWindow.h"
#include "app/Menus.h"
#include "base/WindowPlacement.h"
#include "drivers/hnc210/HNC210Window.h"
#include "fixtures/ScreenRun.h"
#include "fixtures/TestWait.h"
#include "liveview/MonitorWindow.h"
#include "settings/XMLModule.h"
#include "windows/DebugWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>

namespace {

// One window to try. The label goes into failure messages, and the window is built only when open
// is called, so it meets the settings as they stand at that moment.
struct WindowCase
{
    const char* what;
    std::function<QWidget*()> open;
};

// Opens the cases one after another and compares each frame, title bar included, with the primary
// screen's available area. It takes ownership: open must return a non-null window, which is
// deleted before the next case. A frame that exactly fills the area still passes, since
// QRect::contains counts the edges as inside.
void ExpectInside(const std::vector<WindowCase>& cases)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        QPointer<QWidget> window = c.open();
        window->show();
        // Lets pending moves and resizes take effect before the frame is read.
        QApplication::processEvents();
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(available.contains(frame)) << c.what << ": " << frame.x() << "," << frame.y() << " "
                                               << frame.width() << "x" << frame.height() << " on "
                                               << available.width() << "x" << available.height();
        // Works for the shared Instance() windows too, as each is opened once per run of the list.
        delete window.data();
        DrainDeferredDeletes();
    }
}

// The parameter is the screen size a test asks for. Each test starts with an empty settings root,
// so no bounds carry over from the one before.
class WindowPlacementOnScreen : public ::testing::TestWithParam<QSize>
{
protected:
    void SetUp() override
    {
        // Must come before the first window is opened, as must the menu bar.
        Globals::KeepNewWindowsInsideAvailableArea(); // as the program does when it starts
        Menus::TheMenuBar();                          // every window gets its bar
        XMLModule::XMLRoot = CXML::Create();
    }
    void TearDown() override { XMLModule::XMLRoot.reset(); }
};

// Screens at least as high as the monitor window with its panel at its smallest.
class RestoredWindowsOnScreen : public WindowPlacementOnScreen
{
};

} // namespace

TEST_P(WindowPlacementOnScreen, NewWindowsOpenInsideTheAvailableArea)
{
    // On false the body ends before it opens a window.
    if (!Fixtures::RunsOnScreenOfSize(GetParam()))
        return;
    ExpectInside({
        {"diagnostics", [] { return DebugWindow::Instance(); }},
        {"About box", [] { return AboutBox::Instance(); }},
        {"camera list", [] { return new MasterListWindow; }},
        {"monitor", [] { return new MonitorWindow; }},
        {"HNC210 device window", [] { return new HNC210Window; }},
    });
}

// Puts oversized bounds into the settings first, then opens windows that read them. On a 1280 x
// 720 screen, "1100, 500, 1024, 900" starts on the screen but would reach 2124 across and 1400
// down.
TEST_P(RestoredWindowsOnScreen, BoundsLeftOnALargerScreenComeBackInside)
{
    if (!Fixtures::RunsOnScreenOfSize(GetParam()))
        return;
    // Stored on a 2560 x 1440 screen: places off this one, or on it with the size running off it.
    const char* const stored[] = {"1500, 900, 1000, 1300", "1100, 500, 1024, 900", "20, 30, 1400, 1380"};
    for (const char* bounds : stored) {
        SCOPED_TRACE(bounds);
        const QString text = QString::fromLatin1(bounds);
        // The list window is built without a record, so its bounds go in the root; the other two
        // get theirs from the camera passed to Setup.
        XMLModule::XMLRoot->SetStringValue(QStringLiteral("MasterListWindowBounds"), text);
        const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
        // Keeps the first two fields only: "1500, 900, 1000, 1300" becomes "1500, 900", a place
        // without a size.
        camera->SetStringValue(QStringLiteral("SetupWindowBounds"), text.section(QStringLiteral(", "), 0, 1));
        camera->SetStringValue(QStringLiteral("ViewWindow0Bounds"), text);
        camera->SetBooleanValue(QStringLiteral("ViewWindow0PanelShown"), true);
        // The lambdas hold camera by reference, which works because every case has run before this
        // call returns.
        ExpectInside({
            {"camera list", [] { return new MasterListWindow; }},
            {"HNC210 device window",
             [&] {
                 auto* w = new HNC210Window;
                 w->Setup(camera, nullptr);
                 return w;
             }},
            {"monitor with its panel",
             [&] {
                 auto* w = new MonitorWindow;
                 w->Setup(0, camera);
                 // As large as the largest screen tested, so a window that simply grew to its
                 // picture would run off.
                 QImage picture(2560, 1440, QImage::Format_RGB32);
                 picture.fill(Qt::gray);
                 w->SetImage(picture, false);
                 return w;
             }},
        });
    }
}

// A window left maximised comes back maximised at the next start, and un-maximised it returns to the
// place and size it had before.
TEST(WindowPlacement, AMaximisedWindowComesBackMaximisedWithItsOwnSizeToReturnTo)
{
    if (!Fixtures::RunsOnScreenOfSize(QSize(1600, 1000)))
        return;
    Globals::KeepNewWindowsInsideAvailableArea();
    Menus::TheMenuBar();
    XMLModule::XMLRoot = CXML::Create();
    // Also runs when the ASSERT below leaves the test early.
    const auto clear = qScopeGuard([] { XMLModule::XMLRoot.reset(); });
    const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
    // Each open is called twice, and the second window knows the first only through the settings
    // root or the shared camera record.
    const WindowCase cases[] = {
        {"camera list", [] { return new MasterListWindow; }},
        {"monitor",
         [&] {
             auto* w = new MonitorWindow;
             w->Setup(0, camera);
             return w;
         }},
    };
    const QRect own(120, 90, 700, 500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QPointer<QWidget> left = c.open();
        left->show();
        // The events are processed before maximising, so that this rectangle is the normal
        // geometry to return to.
        left->setGeometry(own);
        QApplication::processEvents();
        left->showMaximized();
        QApplication::processEvents();
        ASSERT_TRUE(left->isMaximized());
        // Deleted without close(), so the state must be stored by the time the destructor ends.
        delete left.data(); // quit with the window maximised

        QPointer<QWidget> back = c.open();
        back->show();
        QApplication::processEvents();
        EXPECT_TRUE(back->isMaximized());
        back->showNormal();
        QApplication::processEvents();
        // geometry() leaves out the frame, as setGeometry does, so the two compare directly.
        EXPECT_EQ(back->geometry(), own) << back->x() << "," << back->y() << " " << back->width() << "x"
                                         << back->height();
        delete back.data();
        DrainDeferredDeletes();
    }
}

// Gives names such as 1280x600; GoogleTest accepts only letters, digits and underscores here.
const auto kScreenName = [](const ::testing::TestParamInfo<QSize>& info) {
    return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
};

INSTANTIATE_TEST_SUITE_P(Screens, WindowPlacementOnScreen,
                         ::testing::Values(QSize(1280, 600), QSize(1280, 720), QSize(960, 720), QSize(1600, 1000),
                                           QSize(2560, 1440)),
                         kScreenName);
// Leaves out 1280 x 600, too low for the monitor with its panel. At 960 x 720 every stored width,
// 1000, 1024 and 1400, is wider than the screen.
INSTANTIATE_TEST_SUITE_P(Screens, RestoredWindowsOnScreen,
                         ::testing::Values(QSize(1280, 720), QSize(960, 720), QSize(1600, 1000), QSize(2560, 1440)),
                         kScreenName);
