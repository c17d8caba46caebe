// The monitor window and its adjustment panel: sizing to the first picture with the panel shown or hidden,
// the disclosure triangle, loading the panel, panel changes (stored, re-processed through the helper and
// reported to the server once per 500 ms), the reset menus and the statistics line.
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/ScreenRun.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "app/GlobalsUtilities.h"
#include "app/Menus.h"
#include "base/WindowPlacement.h"
#include "link/cTargetCommand.h"
#include "liveview/MonitorWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace {

class MonitorWindowTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        delete window_.data();
        DrainDeferredDeletes();
    }
    MonitorWindow* Open(const CXMLRef& record, int32_t index = 0)
    {
        window_ = new MonitorWindow();
        window_->Setup(index, record);
        return window_;
    }
    // Answers the next pop-up menu: its first item, or dismissed.
    static void AnswerMenu(bool choose)
    {
        auto* timer = new QTimer(qApp);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, choose] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            timer->deleteLater();
            timer->stop();
            if (!choose) {
                menu->close();
                return;
            }
            EXPECT_EQ(menu->actions().size(), 1);
            EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("reset defaults"));
            menu->setActiveAction(menu->actions().first());
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(menu, &enter);
        });
        timer->start();
    }

    QPointer<MonitorWindow> window_;
};

} // namespace

TEST_F(MonitorWindowTest, TrianglesPanelAndSizingToTheFirstPicture)
{
    // A screen that holds every size here.
    if (!Fixtures::RunsOnScreenOfSize(QSize(2560, 1440)))
        return;
    MonitorWindow* w = Open(CXML::Create(QStringLiteral("Camera")));
    EXPECT_EQ(w->size(), QSize(568, 402));
    EXPECT_EQ(w->imageCanvas->geometry(), QRect(0, 0, 568, 380));
    EXPECT_FALSE(w->ManipulationGroupbox->isVisible());
    EXPECT_EQ(w->TriangleLabel->text(), QStringLiteral("Show Image Controls"));

    w->ShowControlsTriangle->click();
    EXPECT_EQ(w->minimumHeight(), 610);
    EXPECT_EQ(w->height(), 612);
    EXPECT_TRUE(w->ManipulationGroupbox->isVisible());
    EXPECT_EQ(w->TriangleLabel->text(), QStringLiteral("hide image controls"));
    EXPECT_EQ(w->imageCanvas->height(), 380) << "the picture area keeps its size";
    EXPECT_EQ(w->ManipulationGroupbox->geometry(), QRect(0, 404, 568, 188)) << "2 below the old bottom";

    // A first picture with the panel shown: 480 + 10, raised to the minimum 610, + 20 + 210.
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    w->SetImage(QImage(), false);
    EXPECT_TRUE(w->firstUpdate);
    w->SetImage(picture, false);
    EXPECT_EQ(w->size(), QSize(650, 840));
    EXPECT_EQ(w->imageCanvas->height(), 840 - 232);
    EXPECT_EQ(w->ManipulationGroupbox->x(), 650 / 2 - 284);

    w->ShowControlsTriangle->click();
    EXPECT_EQ(w->minimumHeight(), 400);
    EXPECT_EQ(w->height(), 630);
    EXPECT_FALSE(w->ManipulationGroupbox->isVisible());
    EXPECT_EQ(w->TriangleLabel->text(), QStringLiteral("show image controls"));
    EXPECT_EQ(w->imageCanvas->height(), 630 - 22);
    EXPECT_EQ(w->ImageInfoLabel->geometry(), QRect(180, 630 - 21, 650 - 200, 20));
}

class MonitorWindowOnScreen : public ::testing::TestWithParam<QSize>
{
};

// The window a first picture sizes, with its panel opened before the picture, after it or not at all, lies
// inside the screen with the picture scaled down to fit; where the window that the picture asks for fits,
// it has that size exactly.
TEST_P(MonitorWindowOnScreen, FirstPictureSizesTheWindowWithinTheScreen)
{
    if (!Fixtures::RunsOnScreenOfSize(GetParam()))
        return;
    Globals::KeepNewWindowsInsideAvailableArea(); // as the program does when it starts
    Menus::TheMenuBar();                          // every window gets its bar
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    enum Panel { Closed, OpenBefore, OpenedAfter };
    const struct
    {
        QSize camera;
        Panel panel;
        QSize asked; // what the picture asks for, without the menu bar
    } cases[] = {
        {{640, 480}, Closed, {650, 510}},      {{640, 480}, OpenBefore, {650, 840}},
        {{640, 480}, OpenedAfter, {650, 720}}, {{2560, 1440}, Closed, {1024, 1024}},
        {{2560, 1440}, OpenBefore, {1024, 1024}}, {{2560, 1440}, OpenedAfter, {1024, 1234}},
        {{3840, 2160}, Closed, {1024, 1024}},  {{3840, 2160}, OpenBefore, {1024, 1024}},
        {{3840, 2160}, OpenedAfter, {1024, 1234}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.camera.width()) + "x" + std::to_string(c.camera.height()) + " panel " +
                     std::to_string(c.panel));
        const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
        record->SetBooleanValue(QStringLiteral("ViewWindow0PanelShown"), c.panel == OpenBefore);
        auto w = std::make_unique<MonitorWindow>();
        w->Setup(0, record);
        QImage picture(c.camera, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        w->SetImage(picture, false);
        if (c.panel == OpenedAfter)
            w->ShowControlsTriangle->click();
        QApplication::processEvents();

        const QRect frame = w->frameGeometry();
        EXPECT_TRUE(available.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                               << frame.height() << " on " << available.width() << "x"
                                               << available.height();
        EXPECT_EQ(w->ManipulationGroupbox->isVisible(), c.panel != Closed);
        if (c.panel != Closed)
            EXPECT_TRUE(w->rect().contains(w->ManipulationGroupbox->geometry()));
        const QSize asked = c.asked + QSize(0, Menus::MenuBarHeight(w.get()));
        const QSize framing = frame.size() - w->size();
        if (available.width() >= asked.width() + framing.width() &&
            available.height() >= asked.height() + framing.height())
            EXPECT_EQ(w->size(), asked);
        else
            EXPECT_TRUE(frame.width() == available.width() || frame.height() == available.height() ||
                        w->width() == 1024)
                << "shrunk no more than the screen asks: " << w->width() << "x" << w->height();
        // The picture, kept in shape, fills its area across or down but for the margin around it.
        const QSize area = w->imageCanvas->size();
        const QRect drawn = Globals::ScaledRect(area, c.camera);
        EXPECT_TRUE(drawn.width() >= area.width() - 12 || drawn.height() >= area.height() - 12)
            << drawn.width() << "x" << drawn.height() << " in " << area.width() << "x" << area.height();
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, MonitorWindowOnScreen,
                         ::testing::Values(QSize(1280, 720), QSize(960, 720), QSize(1600, 1000), QSize(2560, 1440)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

// Left with its panel open on a 1024 x 768 screen and restored on a 1280 x 720 one, under a window manager
// that frames a window (a 20-point title bar) only once it is shown: fitted again then, its title bar lies
// inside the screen.
TEST(MonitorWindowPlacement, RestoredTitleBarLiesInsideOnceTheWindowIsFramed)
{
    if (!Fixtures::RunsOnScreenOfSize(QSize(1280, 720)))
        return;
    Globals::KeepNewWindowsInsideAvailableArea(); // as the program does when it starts
    Menus::TheMenuBar();
    const QMargins frame(1, 20, 1, 1);
    const auto before = Globals::SetFrameMarginsFunction([frame](const QWidget* w) {
        return w->windowHandle() && w->windowHandle()->isExposed() ? frame : QMargins();
    });
    const auto restore = qScopeGuard([&] { Globals::SetFrameMarginsFunction(before); });
    const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    record->SetBooleanValue(QStringLiteral("ViewWindow0PanelShown"), true);
    record->SetStringValue(QStringLiteral("ViewWindow0Bounds"), QStringLiteral("180, 24, 660, 730"));
    auto w = std::make_unique<MonitorWindow>();
    w->Setup(0, record);

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(WaitUntil([&] { return available.contains(w->geometry().marginsAdded(frame)); }))
        << "frame from " << w->geometry().marginsAdded(frame).y() << ", " << w->width() << "x" << w->height();
    EXPECT_EQ(w->geometry().top(), available.top() + frame.top());
    EXPECT_TRUE(w->ManipulationGroupbox->isVisible());
    EXPECT_TRUE(w->rect().contains(w->ManipulationGroupbox->geometry()));
}

TEST_F(MonitorWindowTest, ComesBackAsLeftWithOrWithoutItsPanelOverSeveralStarts)
{
    // A screen that holds every window left here: one running off it would come back inside.
    if (!Fixtures::RunsOnScreenOfSize(QSize(2560, 1440)))
        return;
    const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    // What the user does before each quit; the next start shows exactly that, pictures arriving or not.
    const std::function<void(MonitorWindow*)> beforeQuit[] = {
        [](MonitorWindow* w) {
            w->ShowControlsTriangle->click(); // 650 x 720 with the panel
            w->move(30, 40);
        },
        [](MonitorWindow*) {},
        [](MonitorWindow* w) { w->resize(700, 760); },
        [](MonitorWindow* w) { w->ShowControlsTriangle->click(); }, // closed: 700 x 550
        [](MonitorWindow*) {},
    };
    QRect left;
    bool panel = false;
    for (size_t start = 0; start < std::size(beforeQuit); ++start) {
        MonitorWindow* w = Open(record, 1);
        w->SetImage(picture, false);
        if (start > 0) {
            EXPECT_EQ(w->geometry(), left) << "start " << start;
            EXPECT_EQ(w->ManipulationGroupbox->isVisible(), panel) << "start " << start;
            EXPECT_EQ(w->minimumHeight(), panel ? 610 : 400) << "start " << start;
            EXPECT_EQ(w->imageCanvas->height(), left.height() - 22 - (panel ? 210 : 0)) << "start " << start;
        }
        beforeQuit[start](w);
        left = w->geometry();
        panel = w->ManipulationGroupbox->isVisible();
        delete window_.data();
    }
    EXPECT_EQ(left.size(), QSize(700, 550));
}

TEST_F(MonitorWindowTest, SetupLoadsThePanelWithoutStoringOrNotifying)
{
    const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    record->SetBooleanValue(QStringLiteral("DoLevels2"), true);
    record->SetIntegervalue(QStringLiteral("brightness2"), 150);
    record->SetBooleanValue(QStringLiteral("VFlip2"), true);
    record->SetBooleanValue(QStringLiteral("DoLevels0"), false);
    record->SetIntegervalue(QStringLiteral("ReEncodeQuality2"), 80);
    const int keys = record->GetKeyCount();
    MonitorWindow* w = Open(record, 2);

    EXPECT_TRUE(w->adjustLevelsCheckbox->isChecked());
    for (QSlider* s : {w->BrightnessSlider, w->contrastSlider, w->saturationSlider})
        EXPECT_TRUE(s->isEnabled());
    EXPECT_EQ(w->BrightnessSlider->value(), 150);
    EXPECT_EQ(w->brightnessLabel->text(), QStringLiteral("150"));
    EXPECT_TRUE(w->FileVertCheckbox->isChecked());
    EXPECT_EQ(w->BlurSlider->value(), 50);
    EXPECT_FALSE(w->BlurSlider->isEnabled());
    EXPECT_EQ(w->reencodeSlider->value(), 50);
    EXPECT_FALSE(w->reencodeSlider->isEnabled());
    EXPECT_EQ(record->GetKeyCount(), keys) << "loading writes nothing";
    EXPECT_FALSE(w->sendUpdateTimer->isActive());
}

TEST_F(MonitorWindowTest, PanelChangesAreStoredShownAndReportedOncePerShot)
{
    const Fixtures::HelperSession helper;
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    const CXMLRef record = TestCamera::Record(QStringLiteral("Porch"), 9500);
    const auto camera = TestCamera::Create(record);
    MonitorWindow* w = Open(record);
    w->ParentDevice = camera;
    w->unprocessedData = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    const int before = link.server.CountOf("SVls");

    w->ScaleDownCheckbox->setChecked(true);
    EXPECT_EQ(record->GetStringValue(QStringLiteral("DoScale0")), QStringLiteral("True"));
    EXPECT_TRUE(w->ScaleSlider->isEnabled());
    EXPECT_TRUE(w->RefreshPending()) << "the round trip is not made on the event loop";
    // A drag while the refresh is on its way: one more refresh follows, with the last value.
    for (int v : {90, 75, 60})
        w->ScaleSlider->setValue(v);
    EXPECT_EQ(record->GetStringValue(QStringLiteral("scaleValue0")), QStringLiteral("60"));
    EXPECT_EQ(w->scaleFactorLabel->text(), QStringLiteral("60"));
    EXPECT_TRUE(w->sendUpdateTimer->isActive());
    ASSERT_TRUE(WaitUntil([&] { return !w->RefreshPending(); }));
    EXPECT_EQ(w->CurrentImage.size(), QSize(38, 28)) << "the last raw frame is re-processed";
    EXPECT_TRUE(w->ImageInfoLabel->text().startsWith(QStringLiteral("original size: ")));
    EXPECT_TRUE(w->ImageInfoLabel->text().contains(QStringLiteral(" render time: ")));

    ASSERT_TRUE(link.server.WaitForCommand("SVls", before + 1, AfterTimer(w->sendUpdateTimer->interval())));
    RunEventsFor(700);
    EXPECT_EQ(link.server.CountOf("SVls"), before + 1) << "one message for the whole drag";

    // Unchecking disables the sliders and keeps their values and keys.
    w->AdjustShadowsCheckbox->setChecked(true);
    w->ShadowSlider->setValue(130);
    w->AdjustShadowsCheckbox->setChecked(false);
    for (QSlider* s : {w->ShadowSlider, w->highlightsSlider, w->HighlightRadiusSlider})
        EXPECT_FALSE(s->isEnabled());
    EXPECT_EQ(record->GetStringValue(QStringLiteral("DoShadows0")), QStringLiteral("False"));
    EXPECT_EQ(w->ShadowSlider->value(), 130);
    EXPECT_EQ(record->GetStringValue(QStringLiteral("shadowAmount0")), QStringLiteral("130"));
    camera->Delete();
}

TEST_F(MonitorWindowTest, ResetMenuPutsTheSlidersBackAndDismissingChangesNothing)
{
    const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    record->SetIntegervalue(QStringLiteral("brightness0"), 150);
    record->SetIntegervalue(QStringLiteral("contrast0"), 200);
    record->SetIntegervalue(QStringLiteral("saturation0"), 50);
    MonitorWindow* w = Open(record);

    AnswerMenu(false);
    EXPECT_FALSE(w->LevelsPopup_MouseDown(QPoint(10, 10)));
    EXPECT_EQ(w->BrightnessSlider->value(), 150);
    EXPECT_FALSE(w->sendUpdateTimer->isActive());

    AnswerMenu(true);
    EXPECT_FALSE(w->LevelsPopup_MouseDown(QPoint(10, 10)));
    for (const char* key : {"brightness0", "contrast0", "saturation0"})
        EXPECT_EQ(record->GetStringValue(QString::fromLatin1(key)), QStringLiteral("100")) << key;
    for (QLabel* l : {w->brightnessLabel, w->ContrastLabel, w->SaturationLabel})
        EXPECT_EQ(l->text(), QStringLiteral("100"));
    EXPECT_FALSE(w->adjustLevelsCheckbox->isChecked());
    EXPECT_FALSE(w->BrightnessSlider->isEnabled());
    EXPECT_TRUE(w->sendUpdateTimer->isActive());

    w->noiseLevelSlider->setValue(70);
    w->HighlightRadiusSlider->setValue(30);
    AnswerMenu(true);
    w->denoisePopup_MouseDown(QPoint(10, 10));
    AnswerMenu(true);
    w->ShadowsPopup_MouseDown(QPoint(10, 10));
    EXPECT_EQ(w->noiseLevelSlider->value(), 20);
    EXPECT_EQ(w->noiseSharpnessSlider->value(), 40);
    EXPECT_EQ(w->HighlightRadiusSlider->value(), 0);
    EXPECT_EQ(record->GetStringValue(QStringLiteral("shadowRadiusAmount0")), QStringLiteral("0"));
}

TEST_F(MonitorWindowTest, StatisticsLine)
{
    MonitorWindow* w = Open(CXML::Create(QStringLiteral("Camera")));
    const struct
    {
        QVariantMap stats;
        const char* line;
    } cases[] = {
        {{{QStringLiteral("origsize"), 45000}, {QStringLiteral("finalsize"), 30000}, {QStringLiteral("total"), 12400.0}},
         "original size: 45k processed: 30k render time: 12ms"},
        {{{QStringLiteral("total"), 12400.0}}, " render time: 12ms"},
        {{{QStringLiteral("total"), 12600.0}}, " render time: 13ms"}, // rounded, as the pattern rounds
        {{{QStringLiteral("total"), 300.0}}, " render time: ms"},     // a zero under the pattern shows no digits
        {{{QStringLiteral("origsize"), 2500000}}, "original size: 2.5mb"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        w->loadProfileData(&c.stats);
        EXPECT_EQ(w->ImageInfoLabel->text(), QString::fromLatin1(c.line));
    }
    w->ImageInfoLabel->setText(QStringLiteral("kept"));
    w->loadProfileData(nullptr);
    EXPECT_EQ(w->ImageInfoLabel->text(), QStringLiteral("kept"));
}

// A refresh whose camera is gone has nothing to read the settings from and fails (logged) as it always
// has, but on the helper's queue, behind a request that waits on a hung helper, never on the event loop;
// a window closed before its result comes back gets nothing.
TEST_F(MonitorWindowTest, ARefreshWithoutACameraWaitsOnTheHelpersQueueNotOnTheEventLoop)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    const CXMLRef record = TestCamera::Record(QStringLiteral("Porch"), 9501);
    const auto camera = TestCamera::Create(record);
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    // The request waited on is a first 4K frame: the hung helper holds the channel for its allowance (about
    // 10 s), far longer than the steps below take however busy the machine is.
    const Fixtures::FirstLargeFrame large;
    const qint64 allowanceMs = large.allowanceMs;
    ASSERT_GT(allowanceMs, 2 * kLoadedMachineMarginMs);
    MonitorWindow* watched = Open(record);
    watched->ParentDevice = camera;
    watched->unprocessedData = large.jpeg;
    // Started before the request posts: an event loop that waited for the channel shows the allowance on it.
    QElapsedTimer held;
    held.start();
    watched->processingImmediateRefresh();
    RunEventsFor(200); // its request now holds the channel, waiting on the helper

    auto* orphan = new MonitorWindow();
    auto* closing = new MonitorWindow();
    for (MonitorWindow* w : {orphan, closing}) {
        w->Setup(0, record);
        w->unprocessedData = jpeg;
        w->SetImage(Fixtures::TestPicture(64, 48), false);
    }
    Fixtures::LogCapture log;
    orphan->processingImmediateRefresh();
    closing->processingImmediateRefresh();
    EXPECT_LT(held.elapsed(), allowanceMs) << "the event loop waited on the helper";
    EXPECT_TRUE(orphan->RefreshPending());
    delete closing;

    ASSERT_TRUE(WaitUntil([&] { return !orphan->RefreshPending(); }, AfterTimer(int(allowanceMs))));
    EXPECT_TRUE(orphan->CurrentImage.isNull()) << "no settings, no picture";
    EXPECT_TRUE(orphan->ImageInfoLabel->text().startsWith(QStringLiteral("original size: ")));
    EXPECT_FALSE(log.Lines().filter(QStringLiteral("in DoPictureManipulation")).isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return !watched->RefreshPending(); }, AfterTimer(int(allowanceMs))));
    EXPECT_TRUE(watched->CurrentImage.isNull()) << "caught by the hang, it leaves the picture shown";
    delete orphan;
    camera->Delete();
}
