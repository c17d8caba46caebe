#include "MotionTest.h"

#include "base/Exceptions.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/cFoscamLogScanner.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>

namespace {

// Cameras of a class without an HTTP address are the video servers, which the list leaves out.
class VideoServer : public TestCamera
{
public:
    VideoServer() : TestCamera(1) {}
};

class FoscamWindow : public MotionTest
{
protected:
    void SetUp() override
    {
        MotionTest::SetUp();
        MotionSensingSupport::OtherAddressSource = [](const iCamInterface& camera) {
            return dynamic_cast<const VideoServer*>(&camera) ? MotionSensingSupport::AddressSource::None
                                                              : MotionSensingSupport::AddressSource::AddressAndPort;
        };
        window = new FoscamMotionWindow;
        MotionSensingSupport::gFoscamMotionWindow = window;
    }
    QString cell(int row, int column) const { return window->camList()->item(row, column)->text(); }
    bool ticked(int row) const { return window->camList()->item(row, 0)->checkState() == Qt::Checked; }
    // The user's own edits: they raise the list's cell events.
    void tick(int row, bool on)
    {
        window->camList()->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
    void editPort(int row, const QString& text)
    {
        window->camList()->item(row, 2)->setText(text);
        window->camList_CellLostFocus(row, 2);
    }

    QPointer<FoscamMotionWindow> window;
};

} // namespace

TEST_F(FoscamWindow, ListsThePollableCamerasWithTheirSettingsAndScannerState)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Foscam Motion Sensing"));
    QStringList headings;
    for (int c = 0; c < 5; ++c)
        headings << window->camList()->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headings, QStringList({"Enable:", "Name:", "Port:", "Motion:", "Sound:"}));
    EXPECT_TRUE(window->Label1()->text().startsWith(QStringLiteral("Recent Foscam firmware in some models")));

    auto plain = Camera(QStringLiteral("Plain"));
    auto server = std::make_shared<VideoServer>();
    CXMLRef serverRecord = TestCamera::Record(QStringLiteral("Server"));
    Globals::CamXML->InsertContainer(serverRecord);
    server->LoadFromXML(serverRecord);
    auto noPort = Camera(QStringLiteral("NoPort"));
    noPort->GetXML()->InsertContainer(CXML::Create(QStringLiteral("foscamMotion")));
    auto watched = Camera(QStringLiteral("Watched"));
    CXMLRef settings = CXML::Create(QStringLiteral("foscamMotion"));
    settings->SetIntegervalue(QStringLiteral("foscamPort"), FreePort());
    settings->SetBooleanValue(QStringLiteral("FoscamMotion"), true);
    watched->GetXML()->InsertContainer(settings);
    MotionSensingSupport::loadFoscamMotionSensors();
    auto scanner = MotionSensingSupport::gFoscamMotionScanners.at(watched->uniqueID());
    scanner->MotionDetected = true;

    window->buildList();
    ASSERT_EQ(window->camList()->rowCount(), 3);
    EXPECT_EQ(window->RowCamera(0), plain);
    EXPECT_EQ(cell(0, 1), QStringLiteral("Plain"));
    EXPECT_FALSE(ticked(0));
    EXPECT_EQ(cell(0, 0), QString());
    EXPECT_EQ(cell(0, 2), QStringLiteral("88"));
    EXPECT_EQ(cell(0, 3), QString());
    EXPECT_EQ(cell(1, 2), QStringLiteral("0"));
    EXPECT_FALSE(ticked(1));
    EXPECT_TRUE(ticked(2));
    EXPECT_EQ(cell(2, 0), QStringLiteral("OK"));
    EXPECT_EQ(cell(2, 3), QStringLiteral("MOTION"));
    EXPECT_EQ(cell(2, 4), QStringLiteral("safe"));
    // Building writes nothing.
    EXPECT_EQ(plain->GetXML()->GetContainerCount(QStringLiteral("foscamMotion")), 0);

    // Scanner reports reach their own row only.
    window->showSound(*scanner, true);
    EXPECT_EQ(cell(2, 4), QStringLiteral("SOUND"));
    window->showMotion(*scanner, false);
    EXPECT_EQ(cell(2, 3), QStringLiteral("safe"));
    server.reset();
}

TEST_F(FoscamWindow, TickingStartsAScannerAndUntickingDeletesIt)
{
    auto porch = Camera(QStringLiteral("Porch"));
    window->buildList();
    editPort(0, QStringLiteral("81abc"));
    // A port edit on an unticked camera makes the container, disabled, and no scanner.
    CXMLRef settings = porch->GetXML()->GetContainer(QStringLiteral("foscamMotion"), 1);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->GetIntegerValue(QStringLiteral("foscamPort")), 81);
    EXPECT_FALSE(settings->GetBooleanValue(QStringLiteral("FoscamMotion")));
    EXPECT_EQ(cell(0, 2), QStringLiteral("81"));
    EXPECT_TRUE(MotionSensingSupport::gFoscamMotionScanners.empty());

    tick(0, true);
    EXPECT_TRUE(settings->GetBooleanValue(QStringLiteral("FoscamMotion")));
    ASSERT_EQ(MotionSensingSupport::gFoscamMotionScanners.count(porch->uniqueID()), 1u);
    EXPECT_EQ(cell(0, 0), QStringLiteral("trying"));
    // Saved at once, unit IDs included.
    const CXMLRef saved = SavedSettings()->GetContainer(QStringLiteral("Cameras"), 1)->GetContainer(QStringLiteral("Camera"), 1)
                              ->GetContainer(QStringLiteral("foscamMotion"), 1);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->GetBooleanValue(QStringLiteral("FoscamMotion")));
    EXPECT_NE(saved->GetDoubleValue(QStringLiteral("FosMotionUnit")), 0);

    // A committed port edit on the ticked camera: no second scanner, and the row tries again.
    auto scanner = MotionSensingSupport::gFoscamMotionScanners.at(porch->uniqueID());
    scanner->firstScan = false;
    editPort(0, QStringLiteral("letters"));
    EXPECT_EQ(MotionSensingSupport::gFoscamMotionScanners.at(porch->uniqueID()), scanner);
    EXPECT_EQ(settings->GetIntegerValue(QStringLiteral("foscamPort")), 0);
    EXPECT_EQ(cell(0, 2), QStringLiteral("0"));
    EXPECT_TRUE(scanner->firstScan);
    EXPECT_EQ(cell(0, 0), QStringLiteral("trying"));

    tick(0, false);
    EXPECT_TRUE(MotionSensingSupport::gFoscamMotionScanners.empty());
    EXPECT_FALSE(settings->GetBooleanValue(QStringLiteral("FoscamMotion")));
    EXPECT_TRUE(settings->ObjectExists(QStringLiteral("foscamPort")));
    EXPECT_EQ(cell(0, 0), QString());
    EXPECT_EQ(cell(0, 3), QString());

    // Closing saves and lets go of the window.
    std::filesystem::remove(Globals::gPreferencesFolderitem);
    window->close();
    DrainDeferredDeletes();
    EXPECT_FALSE(MotionSensingSupport::gFoscamMotionWindow);
    EXPECT_TRUE(std::filesystem::exists(Globals::gPreferencesFolderitem));
}

// Each activation of the window rebuilds the list from the registry as it is then.
TEST_F(FoscamWindow, EveryActivationRebuildsTheListFromTheRegistry)
{
    Camera(QStringLiteral("Porch"));
    window->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return window->camList()->rowCount() == 1; }));
    EXPECT_EQ(cell(0, 1), QStringLiteral("Porch"));

    // Brought to the front again after the registry changed (another window held the focus meanwhile).
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &other; }));
    Camera(QStringLiteral("Yard"));
    EXPECT_EQ(window->camList()->rowCount(), 1) << "no rebuild without an activation";
    window->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return window->camList()->rowCount() == 2; }));
    EXPECT_EQ(cell(1, 1), QStringLiteral("Yard"));
}

TEST_F(FoscamWindow, AFailedRebuildStillLeavesTheListWorking)
{
    // A camera that has lost its record stops the rebuild.
    class Recordless : public TestCamera
    {
    public:
        Recordless() : TestCamera(1) {}
        CXMLRef GetXML() override { return nullptr; }
    };
    auto porch = Camera(QStringLiteral("Porch"));
    auto lost = std::make_shared<Recordless>();
    Globals::CamIndexByID[porch->uniqueID() + 100] = lost;
    EXPECT_THROW(window->buildList(), NilObjectException);
    EXPECT_FALSE(window->settingUP);
    ASSERT_EQ(window->camList()->rowCount(), 1);
    tick(0, true);
    EXPECT_EQ(MotionSensingSupport::gFoscamMotionScanners.count(porch->uniqueID()), 1u);
    Globals::CamIndexByID.erase(porch->uniqueID() + 100);
}

TEST_F(FoscamWindow, OddRowsAreShadedAndAlarmCellsDrawnAsBadges)
{
    for (const char* name : {"A", "B", "C"})
        Camera(QString::fromLatin1(name));
    window->resize(600, 355);
    window->buildList();
    auto scanner = cFoscamLogScanner::Create();
    scanner->parentStream = cameras[1];
    window->showMotion(*scanner, true);
    window->camList()->clearSelection();
    const QImage image = window->camList()->viewport()->grab().toImage();
    // Points clear of the cell texts: the far end of the name cell, the badge's left margin.
    auto pixelOf = [&](int row, int column, bool nearRight) {
        const QRect r = window->camList()->visualRect(window->camList()->model()->index(row, column));
        return image.pixelColor(nearRight ? r.right() - 4 : r.left() + 5, r.center().y());
    };
    EXPECT_EQ(pixelOf(1, 1, true), QColor(0xDD, 0xDD, 0xDF));
    EXPECT_NE(pixelOf(0, 1, true), QColor(0xDD, 0xDD, 0xDF));
    EXPECT_EQ(pixelOf(1, 3, false), QColor(0xFF, 0x77, 0x77));

    // Grid: a solid vertical line between columns, no line between rows.
    QTableWidget* list = window->camList();
    const int y0 = list->rowViewportPosition(0) + list->rowHeight(0) / 2;
    const QColor background = image.pixelColor(list->columnViewportPosition(2) - 6, y0);
    for (int column = 1; column < 5; ++column) {
        const int x = list->columnViewportPosition(column) - 1;
        for (int y = list->rowViewportPosition(0); y < list->rowViewportPosition(2); ++y)
            EXPECT_NE(image.pixelColor(x, y), image.pixelColor(x - 3, y)) << "no vertical line left of column " << column
                                                                         << " at y " << y;
    }
    const int rowEnd = list->rowViewportPosition(1) - 1;
    for (int x = list->columnViewportPosition(2) - 40; x < list->columnViewportPosition(2) - 3; ++x)
        EXPECT_EQ(image.pixelColor(x, rowEnd), background) << "a line between rows at x " << x;
}
