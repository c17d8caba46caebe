// Every window and sheet at the size it opens at, with the menu bar every window gets: no label's, path
// component's or list cell's text needs more room than it has, no control lies over another, and the bar
// comes on top of the contents.
#include "app/AboutBox.h"
#include "app/Menus.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/hnc210/HNC210Window.h"
#include "drivers/ip9100/IP9100Window.h"
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"
#include "drivers/mjpeg/MJPEGWindow.h"
#include "drivers/rtsp/RTSPWindow.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/Sheets.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/MonitorWindow.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/FoscamScanners.h"
#include "motion/MotionSensingSupport.h"
#include "motion/cFoscamLogScanner.h"
#include "settings/XMLModule.h"
#include "windows/DebugWindow.h"
#include "windows/TessavaneSetupWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTableView>
#include <QTableWidget>
#include <QTcpServer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

// The room a label's or a tool button's text needs at the widget's width.
QSize needed(const QWidget* w)
{
    if (const auto* label = qobject_cast<const QLabel*>(w); label && label->wordWrap())
        return {label->width(), label->heightForWidth(label->width())};
    return w->sizeHint();
}

QString textOf(const QWidget* w)
{
    if (const auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (const auto* button = qobject_cast<const QToolButton*>(w))
        return button->text();
    return {};
}

// Widgets that lie under others on purpose: frames drawn behind the controls placed on them.
bool isBackground(const QWidget* w)
{
    return qobject_cast<const QGroupBox*>(w) || qobject_cast<const QStackedWidget*>(w);
}

QString describe(const QWidget* w)
{
    const QString text = textOf(w).left(40);
    const QRect g = w->geometry();
    QString room = QStringLiteral(" at %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
    if (!text.isEmpty())
        room += QStringLiteral(" needs %1x%2").arg(needed(w).width()).arg(needed(w).height());
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName() +
           QStringLiteral(" \"") + text + QLatin1Char('"') + room;
}

// The widgets whose text must show whole: labels, and the tool buttons that make up a path's components.
QList<QWidget*> textHolders(const QWidget* parent)
{
    QList<QWidget*> holders;
    for (QWidget* w : parent->findChildren<QWidget*>())
        if ((qobject_cast<QLabel*>(w) || qobject_cast<QToolButton*>(w)) && !textOf(w).isEmpty())
            holders << w;
    return holders;
}

void expectHoldsText(const QWidget* w)
{
    const QSize need = needed(w);
    EXPECT_LE(need.width(), w->width()) << describe(w).toStdString();
    EXPECT_LE(need.height(), w->height()) << describe(w).toStdString();
}

// Checks one window, its pages included (every page of a tab panel is looked at).
void expectFits(QWidget* window, const char* what)
{
    SCOPED_TRACE(what);
    const auto* bar = window->findChild<QMenuBar*>(QStringLiteral("WindowMenuBar"), Qt::FindDirectChildrenOnly);
    const bool dialog = window->windowType() == Qt::Sheet || window->windowType() == Qt::Dialog;
    if (!dialog) {
        ASSERT_TRUE(bar) << "no menu bar";
        EXPECT_EQ(bar->geometry().top(), 0);
        EXPECT_EQ(bar->width(), window->width());
        // Nothing of the contents lies under the bar, and the smallest size still holds the bar.
        for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child != bar && !child->isWindow() && child->isVisibleTo(window))
                EXPECT_GE(child->y(), bar->height()) << describe(child).toStdString();
        if (window->minimumSize() != window->maximumSize())
            EXPECT_GE(window->minimumHeight(), bar->height() + 64);
    }
    for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            for (QWidget* w : textHolders(tabs->widget(i)))
                if (w->isVisibleTo(window))
                    expectHoldsText(w);
        }
        tabs->setCurrentIndex(0);
    }
    for (QWidget* w : textHolders(window))
        if (w->isVisible())
            expectHoldsText(w);
    // A list's cells hold their text in their column.
    for (QTableView* table : window->findChildren<QTableView*>()) {
        if (!table->isVisible())
            continue;
        const QAbstractItemModel* model = table->model();
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                const QModelIndex index = model->index(row, column);
                if (index.data().toString().isEmpty())
                    continue;
                EXPECT_LE(table->sizeHintForIndex(index).width(), table->columnWidth(column))
                    << table->objectName().toStdString() << " column " << column << " \""
                    << index.data().toString().toStdString() << '"';
            }
    }
    // Siblings placed by coordinates never overlap.
    QList<QWidget*> parents{window};
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisibleTo(window))
            parents << w;
    for (QWidget* parent : parents) {
        QList<QWidget*> kids;
        for (QWidget* k : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!k->isWindow() && k->isVisibleTo(parent) && !isBackground(k) && k->width() > 0 && k->height() > 0)
                kids << k;
        for (int i = 0; i < kids.size(); ++i)
            for (int j = i + 1; j < kids.size(); ++j)
                EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
                    << describe(kids[i]).toStdString() << " over " << describe(kids[j]).toStdString();
    }
}

class WindowLayoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetProgramState();
        Menus::TheMenuBar(); // every window gets its bar
        UseUnlinkedSettings(dir_.path());
    }
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != Menus::MenuBarWindow())
                w->close();
        DrainDeferredDeletes();
        ResetProgramState();
    }
    QTemporaryDir dir_;
    QTcpServer silent_; // a camera port that accepts and never answers
};

} // namespace

TEST_F(WindowLayoutTest, EveryWindowHoldsItsTextAtTheSizeItOpensAt)
{
    struct Case
    {
        const char* what;
        std::function<QWidget*()> open;
    };
    const Case cases[] = {
        {"About box", [] { return AboutBox::Instance(); }},
        {"SMTP receiver", [] { return FakeSMTPSetupWindow::Instance(); }},
        {"Foscam motion",
         [this] {
             // One polled camera, so the list has a row for the scanner's statuses; its port never answers.
             Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
             XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
             const CXMLRef record = TestCamera::Record(QStringLiteral("Garden Gate"));
             record->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
             const CXMLRef settings = CXML::Create(QStringLiteral("foscamMotion"));
             silent_.listen(QHostAddress(QHostAddress::LocalHost), 0);
             settings->SetIntegervalue(QStringLiteral("foscamPort"), silent_.serverPort());
             settings->SetBooleanValue(QStringLiteral("FoscamMotion"), true);
             record->InsertContainer(settings);
             Globals::CamXML->InsertContainer(record);
             TestCamera::Create(record);
             MotionSensingSupport::OtherAddressSource = [](const iCamInterface&) {
                 return MotionSensingSupport::AddressSource::AddressAndPort; // polled as an MJPEG camera is
             };
             MotionSensingSupport::loadFoscamMotionSensors();
             MotionSensingSupport::gFoscamMotionWindow = new FoscamMotionWindow;
             MotionSensingSupport::gFoscamMotionWindow->buildList(); // as its first activation does
             return MotionSensingSupport::gFoscamMotionWindow.data();
         }},
        {"Preferences",
         [this] {
             // A recordings root several folders deep, as users keep them, for the path control to show.
             const std::filesystem::path root = std::filesystem::path(dir_.path().toStdString()) /
                                                "Orlamere Recordings" / "Surveillance Archive 2026" /
                                                "Front Garden Cameras" / "Weekday Footage";
             std::filesystem::create_directories(root);
             Globals::AutoCaptureRootFolder = root;
             TessavaneTargetModule::ShowTessavaneWindow();
             return TessavaneTargetModule::TessavaneWindow.data();
         }},
        {"diagnostics", [] { return DebugWindow::Instance(); }},
        {"monitor", [] { return new MonitorWindow; }},
        {"MJPEG device window", [] { return new MJPEGWindow; }},
        {"JPEG refresh device window", [] { return new JPEGREfreshWindow; }},
        {"HNC210 device window", [] { return new HNC210Window; }},
        {"RTSP device window", [] { return new RTSPWindow; }},
        {"IP9100 device window", [] { return new IP9100Window; }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& [what, make] : Fixtures::AllSheets())
        all.push_back({what, make});
    for (const auto& c : all) {
        QPointer<QWidget> window = c.open();
        ASSERT_TRUE(window) << c.what;
        window->show();
        QApplication::processEvents();
        expectFits(window, c.what);
        if (window.data() == TessavaneTargetModule::TessavaneWindow.data()) {
            // Centred as shown, with its bar.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            EXPECT_LE(std::abs(window->frameGeometry().center().y() - screen.center().y()), 1) << c.what;
            EXPECT_LE(std::abs(window->frameGeometry().center().x() - screen.center().x()), 1) << c.what;
        }
        // A device window's status line shows the longest statuses whole, in the room it has.
        if (auto* device = qobject_cast<cDeviceWindow*>(window.data()); device && device->StatusText) {
            for (const char* status : {"failed to create quicktime frame extractor", "quicktime reports load error.",
                                       "Disconnected (-1) will retry connection in 5", "no movie to capture from yet"}) {
                device->ShowStatus(QString::fromLatin1(status));
                EXPECT_EQ(device->StatusText->text(), QString::fromLatin1(status)) << c.what;
                expectFits(window, c.what);
            }
        }
        // The Foscam list's status cell shows every status a scanner reports whole.
        if (window.data() == MotionSensingSupport::gFoscamMotionWindow.data()) {
            ASSERT_EQ(MotionSensingSupport::gFoscamMotionScanners.size(), 1u);
            const auto scanner = MotionSensingSupport::gFoscamMotionScanners.begin()->second;
            ASSERT_EQ(MotionSensingSupport::gFoscamMotionWindow->camList()->rowCount(), 1);
            for (const int code :
                 {-17, -16, -15, -14, -13, -12, -11, -10, -4, -2, -1, -404, 22, 65, 102, 103, 107, 110}) {
                scanner->lastSocketError = code;
                MotionSensingSupport::gFoscamMotionWindow->refreshState(*scanner);
                expectFits(window, c.what);
            }
        }
        window->close();
        DrainDeferredDeletes();
        delete window.data();
    }
}
