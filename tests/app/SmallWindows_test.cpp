// The About box, the camera list window, the retry timer and the protocol popup.
#include "app/AboutBox.h"
#include "app/App.h"
#include "app/MasterListWindow.h"
#include "app/Menus.h"
#include "app/cProtocolPopupMenu.h"
#include "app/cRetryTimer.h"
#include "fixtures/DesktopOpener.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RetryCamera : public iCamInterface
{
public:
    int retries = 0;
    void SetEnabled(bool) override {}
    QImage GetImage(double) override { return {}; }
    void LoadFromXML(const CXMLRef&) override {}
    void ShowSetupWindow() override {}
    int32_t GetStreamCount() override { return 1; }
    void ShowMonitorWindow(int32_t, bool) override {}
    QString GetStatus() override { return {}; }
    void MonitorWindowClosed(int32_t) override {}
    CXMLRef GetXML() override { return nullptr; }
    QString GetStreamName(double, int32_t& index) override { return index = 0, QString(); }
    QByteArray GetImageData(double) override { return {}; }
    void RetryTimerCallback() override { ++retries; }
    bool GetStreamEnabled(double) override { return false; }
    void SetFPS(double) override {}
    bool manageAutoRecord(bool, double, const QString&) override { return true; }
    double getRecordUnitID(int32_t) override { return 0; }
    std::vector<QImage> getPreRollImages(int32_t) override { return {}; }
};

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(AboutBox, TextsAndOneInstance)
{
    Menus::TheMenuBar(); // every window gets its bar, whatever ran before
    QPointer<AboutBox> box = AboutBox::Instance();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About: Orlamere"));
    EXPECT_GT(Menus::MenuBarHeight(box), 0);
    EXPECT_EQ(box->size(), QSize(311, 155 + Menus::MenuBarHeight(box)));
    EXPECT_EQ(box->StaticText1->text(), QStringLiteral("Orlamere For Tessavane"));
    // Built from a git history: the build number is its commit count, never the placeholder 0.
    EXPECT_GT(AboutBox::BuildNumber(), 0);
    EXPECT_EQ(box->VersionText->text(), QStringLiteral("version: 1.0.0 (build %1)").arg(AboutBox::BuildNumber()));
    EXPECT_EQ(box->StaticText4->text(), QString::fromLatin1(AboutBox::kWebAddress));
    EXPECT_TRUE(box->StaticText1->font().bold() && box->StaticText1->font().italic());
    EXPECT_TRUE(box->StaticText4->font().underline());
    EXPECT_EQ(AboutBox::Instance(), box.data()); // asked again while open: the same box
    // Every text fits its label at the box's fonts, whatever the screen's dots per inch.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        const QFontMetrics metrics(label->font());
        const QRect need = metrics.boundingRect(QRect(0, 0, label->width(), 10000),
                                                label->wordWrap() ? int(Qt::TextWordWrap) : 0, label->text());
        EXPECT_LE(need.width(), label->width()) << label->text().toStdString();
        EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
        EXPECT_GT(label->font().pixelSize(), 0) << label->text().toStdString();
    }

    // The File menu's Close closes it while it is in front, and the handler reports False.
    box->activateWindow();
    QApplication::setActiveWindow(box);
    EXPECT_FALSE(Menus::Dispatch(QStringLiteral("FileClose")));
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(WaitUntil([&] { return box.isNull(); }));
    EXPECT_NE(AboutBox::Instance(), nullptr); // a fresh box next time
    AboutBox::Instance()->close();
}

// A click on the web address opens it as the recordings folder is opened; where no browser can open it (the
// opener ends with status 3), the log says so, and the box stays open.
TEST(AboutBox, AnAddressNoBrowserCanOpenIsToldInTheLog)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString args = temp.path() + QStringLiteral("/args");
    ASSERT_TRUE(Fixtures::WriteFileOpener(temp.path(), args, 3));
    const Fixtures::SearchPathOf openerInstalled(temp.path());
    Menus::TheMenuBar();
    QPointer<AboutBox> box = AboutBox::Instance();
    Fixtures::LogCapture log;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), box->StaticText4->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(box->StaticText4, &press);
    const QString address = QString::fromLatin1(AboutBox::kWebAddress);
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: could not open the web address \"") + address
                            + QStringLiteral("\": xdg-open found no program to open web addresses with, such as a web "
                                             "browser (exit status 3)")))
        << log.Lines().join(QLatin1Char('\n')).toStdString();
    QFile passed(args);
    EXPECT_TRUE(passed.open(QIODevice::ReadOnly) && passed.readAll() == AboutBox::kWebAddress + QByteArray("\n"));
    ASSERT_TRUE(box && box->isVisible());
    box->close();
}

// Escape closes the box as its close button does: it goes, and the next request makes a fresh one.
TEST(AboutBox, EscapeClosesIt)
{
    Menus::TheMenuBar();
    QPointer<AboutBox> box = AboutBox::Instance();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(box, &escape);
    EXPECT_FALSE(box && box->isVisible());
    EXPECT_TRUE(WaitUntil([&] { return box.isNull(); }));
    AboutBox::Instance()->close();
}

TEST(MasterListWindow, RemembersWhetherItWasOpenAndWhere)
{
    XMLModule::XMLRoot = CXML::Create();
    Menus::TheMenuBar(); // every window gets its bar, whatever ran before
    const auto saved = Menus::OptionKeyDown;

    // Opened with Alt held: the default bounds replace the stored ones.
    Menus::OptionKeyDown = [] { return true; };
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("MasterListWindowBounds"), QStringLiteral("1,2,3,4"));
    QPointer<MasterListWindow> window = new MasterListWindow;
    Globals::gMasterListWindow = window;
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velquist"));
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowVisible")), QStringLiteral("True"));
    EXPECT_NE(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowBounds")), QStringLiteral("1,2,3,4"));
    EXPECT_EQ(window->ListBox1->palette().color(QPalette::AlternateBase), QColor(0xEF, 0xEF, 0xFF));
    EXPECT_TRUE(window->ListBox1->alternatingRowColors());
    EXPECT_EQ(window->ListBox1->count(), 0);

    // Resizing rewrites the stored bounds.
    const QString before = XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowBounds"));
    window->resize(420, 380);
    EXPECT_NE(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowBounds")), before);
    // The list fills the window under its menu bar.
    const auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(bar);
    EXPECT_EQ(window->ListBox1->geometry(), QRect(0, bar->height(), window->width(), window->height() - bar->height()));

    // Closed by the user: stays closed at the next start.
    window->close();
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowVisible")), QStringLiteral("False"));
    EXPECT_TRUE(Globals::gMasterListWindow.isNull());
    Menus::OptionKeyDown = saved;
    Pump(20);
    XMLModule::XMLRoot.reset();
}

TEST(MasterListWindow, ComesBackExactlyAsLeftOverSeveralStarts)
{
    XMLModule::XMLRoot = CXML::Create();
    Menus::TheMenuBar();
    const QRect left(120, 140, 333, 301);
    for (int start = 0; start < 4; ++start) {
        QPointer<MasterListWindow> window = new MasterListWindow;
        const auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(bar);
        if (start == 0) {
            // No stored bounds: the list keeps its first size, 300 x 300, under the bar.
            EXPECT_EQ(window->ListBox1->size(), QSize(300, 300));
            window->setGeometry(left);
        }
        EXPECT_EQ(window->geometry(), left) << "start " << start;
        EXPECT_EQ(window->ListBox1->size(), QSize(333, 301 - bar->height())) << "start " << start;
        EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowBounds")),
                  QStringLiteral("120, 140, 333, 301"))
            << "start " << start;
        delete window.data(); // the program quits with the window open
    }
    XMLModule::XMLRoot.reset();
}

TEST(MasterListWindow, ClosedWhileQuittingStaysOpenForTheNextStart)
{
    // ctest runs each test in its own process, so the quitting state ends with this test.
    XMLModule::XMLRoot = CXML::Create();
    ASSERT_FALSE(AppQuitting()); // installs the hook on the application object
    QPointer<MasterListWindow> window = new MasterListWindow;
    Globals::gMasterListWindow = window;
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    ASSERT_TRUE(AppQuitting());

    window->close();
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MasterListWindowVisible")), QStringLiteral("True"));
    EXPECT_TRUE(Globals::gMasterListWindow.isNull());
    Pump(20);
    XMLModule::XMLRoot.reset();
}

TEST(cRetryTimer, CallsItsCameraOnceAndNotAfterParentCleared)
{
    auto cam = std::make_shared<RetryCamera>();
    cRetryTimer timer;
    timer.Parent = cam;
    timer.SetPeriod(30);
    timer.SetMode(cTimer::ModeSingle);
    // A single firing turns the timer off: the state after it says whether the camera was called, no clock.
    ASSERT_TRUE(WaitUntil([&] { return timer.Mode() == cTimer::ModeOff; }, AfterTimer(30)));
    EXPECT_EQ(cam->retries, 1);
    Pump(100);
    EXPECT_EQ(cam->retries, 1);

    timer.SetMode(cTimer::ModeSingle);
    timer.SetMode(cTimer::ModeOff);
    timer.Parent.reset();
    timer.SetMode(cTimer::ModeSingle);
    ASSERT_TRUE(WaitUntil([&] { return timer.Mode() == cTimer::ModeOff; }, AfterTimer(30)));
    EXPECT_EQ(cam->retries, 1);
}

TEST(cProtocolPopupMenu, RowsTagsAndSetup)
{
    cProtocolPopupMenu popup;
    ASSERT_EQ(popup.count(), 4);
    const QStringList texts{"None", "Foscam MJPEG", "Foscam H264", "X10 Airsight"};
    const QStringList tags{"None", "FoscamMJPEG", "FoscamH264", "Airsight"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(popup.itemText(i), texts[i]);
        popup.setCurrentIndex(i);
        EXPECT_EQ(popup.SelectedTag(), tags[i]);
    }
    const std::pair<const char*, int> codes[] = {{"airsight", 3}, {"FOSCAMH264", 2}, {"FoscamMJPEG", 1},
                                                 {"", 0},         {"ZoneMinder", 0}, {"None", 0}};
    for (const auto& [code, row] : codes) {
        popup.setCurrentIndex(2);
        popup.setup(QString::fromLatin1(code));
        EXPECT_EQ(popup.currentIndex(), row) << code;
    }
}
