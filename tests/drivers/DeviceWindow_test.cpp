// What every camera kind's device window shares: it comes back where the user left it, start after start.
#include "DriverHarness.h"
#include "app/Menus.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/hnc210/HNC210Globals.h"
#include "drivers/ip9100/IP9100Globals.h"
#include "drivers/jpegrefresh/JPEGRefreshSocketGlobals.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "fixtures/ScreenRun.h"

#include <QApplication>
#include <QPointer>

class DeviceWindowTest : public DriverTest
{
};

TEST_F(DeviceWindowTest, ComesBackWhereLeftOverSeveralStarts)
{
    // A screen that holds every window left here (the IP9100's is wider than the test platform's own
    // screen): one running off it would come back inside.
    if (!Fixtures::RunsOnScreenOfSize(QSize(1920, 1080)))
        return;
    Menus::TheMenuBar(); // every window gets its bar, as in the program
    const struct
    {
        const char* type;
        CamRef (*load)(const CXMLRef&);
    } kinds[] = {
        {"MJPEG", MJPEGGlobals::CreateMJPEGFromXML},
        {"JPEGRefresh", JPEGRefreshSocketGlobals::CreateJPEGRefreshFromXML},
        {"HNC210", HNC210Globals::CreateHNC210FromXML},
        {"RTSP", RTSPGlobals::CreateRTSPFromXML},
        {"IP9100", IP9100Globals::CreateIP9100FromXML},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.type);
        const CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(kind.type));
        r->SetStringValue(QStringLiteral("Name"), QStringLiteral("Shed"));
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
        QRect left;
        QString stored;
        for (int start = 0; start < 4; ++start) {
            Globals::CamXML->InsertContainer(r);
            const auto driver = std::dynamic_pointer_cast<cCameraDriver>(kind.load(r));
            ASSERT_TRUE(driver);
            QPointer<cDeviceWindow> window = driver->MySetupWindow.data();
            ASSERT_TRUE(window) << "start " << start;
            if (start == 0) {
                window->move(150, 160);
                left = window->geometry();
                stored = r->GetStringValue(QStringLiteral("SetupWindowBounds"));
                EXPECT_FALSE(stored.isEmpty());
            }
            EXPECT_EQ(window->geometry(), left) << "start " << start;
            EXPECT_EQ(r->GetStringValue(QStringLiteral("SetupWindowBounds")), stored) << "start " << start;
            // Quit: the window goes with the program, still marked open; the camera goes too.
            delete window.data();
            driver->Delete();
            DrainDeferredDeletes();
        }
    }
}
