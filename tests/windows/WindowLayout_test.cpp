// Every window and sheet at its design size, with the menu bar every window gets: no label's text needs
// more room than the label has, no control lies over another, and the bar comes on top of the contents.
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
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/MonitorWindow.h"
#include "motion/FakeSMTPSetupWindow.h"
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

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

// The room a label's text needs at the label's width.
QSize needed(const QLabel* label)
{
    if (label->wordWrap())
        return {label->width(), label->heightForWidth(label->width())};
    return label->sizeHint();
}

// Widgets that lie under others by design: frames drawn behind the controls placed on them.
bool isBackground(const QWidget* w)
{
    return qobject_cast<const QGroupBox*>(w) || qobject_cast<const QStackedWidget*>(w);
}

QString describe(const QWidget* w)
{
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w))
        text = label->text().left(40);
    const QRect g = w->geometry();
    QString room = QStringLiteral(" at %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
    if (const auto* label = qobject_cast<const QLabel*>(w))
        room += QStringLiteral(" needs %1x%2").arg(needed(label).width()).arg(needed(label).height());
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName() +
           QStringLiteral(" \"") + text + QLatin1Char('"') + room;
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
            for (QLabel* label : tabs->widget(i)->findChildren<QLabel*>()) {
                if (label->text().isEmpty() || !label->isVisibleTo(window))
                    continue;
                const QSize need = needed(label);
                EXPECT_LE(need.width(), label->width()) << describe(label).toStdString();
                EXPECT_LE(need.height(), label->height()) << describe(label).toStdString();
            }
        }
        tabs->setCurrentIndex(0);
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisible())
            continue;
        const QSize need = needed(label);
        EXPECT_LE(need.width(), label->width()) << describe(label).toStdString();
        EXPECT_LE(need.height(), label->height()) << describe(label).toStdString();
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
};

} // namespace

TEST_F(WindowLayoutTest, EveryWindowHoldsItsTextAtItsDesignSize)
{
    struct Case
    {
        const char* what;
        std::function<QWidget*()> open;
    };
    const Case cases[] = {
        {"About box", [] { return AboutBox::Instance(); }},
        {"SMTP receiver", [] { return FakeSMTPSetupWindow::Instance(); }},
        {"Preferences",
         [] {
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
        window->close();
        DrainDeferredDeletes();
        delete window.data();
    }
}
