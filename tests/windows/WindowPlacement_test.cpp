// Windows the program does not place itself open inside the screen's available area: on the test
// platform's own screen and, in a child run of this program, on a screen lower than the diagnostics window.
#include "app/AboutBox.h"
#include "app/MasterListWindow.h"
#include "app/Menus.h"
#include "base/WindowPlacement.h"
#include "drivers/hnc210/HNC210Window.h"
#include "fixtures/TestWait.h"
#include "liveview/MonitorWindow.h"
#include "settings/XMLModule.h"
#include "windows/DebugWindow.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr const char* kChildRun = "ORLAMERE_TEST_SCREEN_1280x600";

void expectEveryWindowOpensInsideTheAvailableArea()
{
    Globals::KeepNewWindowsInsideAvailableArea(); // as the program does when it starts
    Menus::TheMenuBar();                          // every window gets its bar
    XMLModule::XMLRoot = CXML::Create();
    const struct
    {
        const char* what;
        std::function<QWidget*()> open;
    } cases[] = {
        {"diagnostics", [] { return DebugWindow::Instance(); }},
        {"About box", [] { return AboutBox::Instance(); }},
        {"camera list", [] { return new MasterListWindow; }},
        {"monitor", [] { return new MonitorWindow; }},
        {"HNC210 device window", [] { return new HNC210Window; }},
    };
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        QPointer<QWidget> window = c.open();
        window->show();
        QApplication::processEvents();
        EXPECT_TRUE(available.contains(window->frameGeometry()))
            << c.what << ": " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on "
            << available.width() << "x" << available.height();
        delete window.data();
        DrainDeferredDeletes();
    }
    XMLModule::XMLRoot.reset();
}

} // namespace

TEST(WindowPlacement, NewWindowsOpenInsideTheAvailableArea)
{
    if (!qEnvironmentVariableIsEmpty(kChildRun)) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 600));
        expectEveryWindowOpensInsideTheAvailableArea();
        return;
    }
    expectEveryWindowOpensInsideTheAvailableArea();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile config(dir.filePath(QStringLiteral("screens.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1280, "height": 600, "logicalDpi": 96}]})");
    config.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config.fileName());
    env.insert(QString::fromLatin1(kChildRun), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=WindowPlacement.NewWindowsOpenInsideTheAvailableArea")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
