// What every camera's settings sheet shares: its fixed size and first title, what Escape does, that
// closing lets it go, and how a rename keeps the name index in step.
#include "DriverHarness.h"
#include "drivers/common/SettingsSheet.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "drivers/hnc210/HNC210ConfigWindow.h"
#include "drivers/ip9100/IP9100ConfigWindow.h"
#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"
#include "drivers/mjpeg/MJPEGSetupWindow.h"
#include "drivers/rtsp/RTSPSetupWindow.h"
#include "fixtures/TestWait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

#include <gtest/gtest.h>

#include <QLineEdit>

#include <functional>

TEST(SettingsSheet, EachSheetKeepsItsSizeAndEscapeCancelsIt)
{
    struct Case
    {
        const char* sheet;
        std::function<cSettingsSheet*()> make;
        QSize size;
    } cases[] = {
        {"MJPEG", [] { return new MJPEGSetupWindow; }, {474, 367}},
        {"RTSP", [] { return new RTSPSetupWindow; }, {504, 357}},
        {"HNC210", [] { return new HNC210ConfigWindow; }, {416, 298}},
        {"JPEG refresh", [] { return new JPEGRefreshSetupWindow; }, {461, 334}},
        {"IP9100", [] { return new IP9100ConfigWindow; }, {609, 511}},
    };
    for (const Case& c : cases) {
        QPointer<cSettingsSheet> sheet = c.make();
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Untitled")) << c.sheet;
        EXPECT_EQ(sheet->minimumSize(), c.size) << c.sheet;
        EXPECT_EQ(sheet->maximumSize(), c.size) << c.sheet;
        sheet->show();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(sheet, &escape);
        DrainDeferredDeletes();
        EXPECT_FALSE(sheet) << c.sheet; // cancelled and let go, as Cancel does
        delete sheet.data();
    }
}

namespace {

// One kind of sheet: the driver its camera runs, the sheet, and the field that holds the name renamed.
struct SheetKind
{
    const char* kind;
    const char* type;
    std::function<std::shared_ptr<cCameraDriver>()> driver;
    std::function<cSettingsSheet*()> sheet;
    std::function<QLineEdit*(cSettingsSheet*)> nameField;
    // The record key the renamed name is stored under.
    const char* nameKey = "Name";
};

template <typename Sheet>
std::function<QLineEdit*(cSettingsSheet*)> nameFieldOf()
{
    return [](cSettingsSheet* sheet) { return static_cast<Sheet*>(sheet)->NameField; };
}

const SheetKind kSheetKinds[] = {
    {"MJPEG", "MJPEG", [] { return std::make_shared<MJPEGSocket>(); }, [] { return new MJPEGSetupWindow; },
     nameFieldOf<MJPEGSetupWindow>()},
    {"RTSP", "RTSP", [] { return std::make_shared<RTSPSocket>(); }, [] { return new RTSPSetupWindow; },
     nameFieldOf<RTSPSetupWindow>()},
    {"HNC210", "HNC210", [] { return std::make_shared<HNC210Socket>(); }, [] { return new HNC210ConfigWindow; },
     nameFieldOf<HNC210ConfigWindow>()},
    {"JPEG refresh", "JPEGRefresh", [] { return std::make_shared<JPEGRefreshSocket>(); },
     [] { return new JPEGRefreshSetupWindow; }, nameFieldOf<JPEGRefreshSetupWindow>()},
    {"IP9100 device", "IP9100", [] { return std::make_shared<IP9100Socket>(); }, [] { return new IP9100ConfigWindow; },
     nameFieldOf<IP9100ConfigWindow>()},
    {"IP9100 input 3", "IP9100", [] { return std::make_shared<IP9100Socket>(); }, [] { return new IP9100ConfigWindow; },
     [](cSettingsSheet* sheet) { return static_cast<IP9100ConfigWindow*>(sheet)->StreamNameFields[2]; },
     "Input3Name"},
};

} // namespace

class SettingsSheetRename : public DriverTest
{
protected:
    void TearDown() override
    {
        for (const auto& driver : drivers_)
            if (!driver->IsDeleted())
                driver->Delete();
        drivers_.clear();
        DriverTest::TearDown();
    }

    // A camera of the kind whose renamed name is "Garage", loaded and so entered in the index.
    std::shared_ptr<cCameraDriver> camera(const SheetKind& kind)
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(kind.type));
        r->SetStringValue(QStringLiteral("Name"), QStringLiteral("Device"));
        r->SetStringValue(QString::fromLatin1(kind.nameKey), QStringLiteral("Garage"));
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetIntegervalue(QStringLiteral("Port"), 1);
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://127.0.0.1:1/x"));
        r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:1/x"));
        Globals::CamXML->InsertContainer(r);
        auto driver = kind.driver();
        driver->LoadFromXML(r);
        drivers_.push_back(driver);
        return driver;
    }

    // Saves the camera's sheet with the renamed name typed as given.
    static void rename(const SheetKind& kind, const std::shared_ptr<cCameraDriver>& driver, const QString& typed)
    {
        std::unique_ptr<cSettingsSheet> sheet(kind.sheet());
        sheet->Setup(driver->GetXML(), driver, nullptr);
        kind.nameField(sheet.get())->setText(typed);
        sheet->SaveValues();
        EXPECT_EQ(driver->GetXML()->GetStringValue(QString::fromLatin1(kind.nameKey)), typed) << kind.kind;
    }

    std::vector<std::shared_ptr<cCameraDriver>> drivers_;
};

TEST_F(SettingsSheetRename, EverySheetMovesOnlyItsOwnCamerasEntry)
{
    for (const SheetKind& kind : kSheetKinds) {
        SCOPED_TRACE(kind.kind);
        Globals::CamIndexByName.Clear();

        // A plain rename moves the entry.
        const auto own = camera(kind);
        ASSERT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), own.get());
        rename(kind, own, QStringLiteral("Yard"));
        EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Garage")));
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Yard")).get(), own.get());

        // A change of letter case only leaves the index as it was.
        const QStringList keys = Globals::CamIndexByName.Keys();
        rename(kind, own, QStringLiteral("YARD"));
        EXPECT_EQ(Globals::CamIndexByName.Keys(), keys);
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("yard")).get(), own.get());

        // Another camera holds the old name's entry: it keeps it, and the renamed camera is found by its new name.
        const auto shared = camera(kind);
        const auto holder = camera(kind); // loaded last: the entry under "Garage" is its
        ASSERT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), holder.get());
        rename(kind, shared, QStringLiteral("Shed"));
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), holder.get());
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Shed")).get(), shared.get());
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Yard")).get(), own.get());

        // A camera being added has no driver yet: the sheet enters nothing, the camera enters itself.
        const int count = Globals::CamIndexByName.Count();
        std::unique_ptr<cSettingsSheet> fresh(kind.sheet());
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        fresh->SetupForNew(r, nullptr);
        kind.nameField(fresh.get())->setText(QStringLiteral("Porch"));
        fresh->SaveValues();
        EXPECT_EQ(Globals::CamIndexByName.Count(), count);
        EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Porch")));
    }
}

TEST_F(SettingsSheetRename, RenamedOntoANameInUseAndBackBothCamerasStayFound)
{
    for (const SheetKind& kind : kSheetKinds) {
        SCOPED_TRACE(kind.kind);
        Globals::CamIndexByName.Clear();
        const auto keeper = camera(kind); // bears "Garage" throughout
        const auto other = camera(kind);
        rename(kind, other, QStringLiteral("Shed"));
        rename(kind, other, QStringLiteral("Garage"));
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), other.get()) << "the last to take it";
        rename(kind, other, QStringLiteral("Shed"));

        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), keeper.get());
        EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Shed")).get(), other.get());
        Fixtures::LogCapture log;
        int32_t index = -1;
        Globals::getCamByStreamName(QStringLiteral("Garage"), index);
        EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
    }
}

TEST_F(SettingsSheetRename, InputNamesSwappedOnAnIP9100StayWithTheDevice)
{
    const SheetKind& kind = kSheetKinds[5];
    const auto device = camera(kind); // inputs "unnamed ip9100 1", "unnamed ip9100 2", "Garage", "unnamed ip9100 4"
    // The sheet shows "Input 2" and "input 4" for the two other inputs without names, and stores them.
    std::unique_ptr<IP9100ConfigWindow> sheet(new IP9100ConfigWindow);
    sheet->Setup(device->GetXML(), device, nullptr);
    sheet->StreamNameFields[0]->setText(QStringLiteral("Garage"));
    sheet->StreamNameFields[2]->setText(QStringLiteral("unnamed ip9100 1"));
    sheet->SaveValues();
    for (const char* name : {"Garage", "Input 2", "unnamed ip9100 1", "input 4", "Device"})
        EXPECT_EQ(Globals::CamIndexByName.Value(QString::fromLatin1(name)).get(), device.get()) << name;
    EXPECT_EQ(Globals::CamIndexByName.Count(), 5);
}
