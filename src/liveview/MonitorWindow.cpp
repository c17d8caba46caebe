/*
 * Shows the pictures of one camera stream in a window of its own, with a fold-out panel of image
 * adjustments kept in the record that Setup receives. A change made through checkboxAction or
 * sliderValueChanged is stored, renders the last unprocessed picture again at once, and starts a
 * timer after which the stream itself is updated. One refresh runs at a time, and changes made
 * meanwhile are gathered into a single further one. The settingUp flag keeps values restored by
 * Setup from being treated as the user's changes. Positions are computed by hand in
 * layoutControls, from the window's height and whether the panel is shown.
 */
#include "liveview/MonitorWindow.h"

#include "app/App.h"
#include "app/GlobalsUtilities.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "base/WindowPlacement.h"
#include "link/TessavaneSupport.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureFolderPathControl.h"
#include "recording/cCaptureMovie.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QPointer>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

// Leaves its painting to the function it is given, so that the window can draw with its own state.
// The function captures the window; as the window's child, the canvas does not outlive it.
class cCanvas : public QWidget
{
public:
    cCanvas(QWidget* parent, std::function<void(QPainter&)> paint) : QWidget(parent), paint_(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter g(this);
        paint_(g);
    }

private:
    std::function<void(QPainter&)> paint_;
};

constexpr int kMinWidth = 568;
constexpr int kMinHeight = 400;
constexpr int kBottomBar = 22;
constexpr int kPanelWidth = 568;
constexpr int kPanelHeight = 188;
// Together with kMadeHeight this fixes the panel's distance from the bottom edge: its top lies 402
// - 194 = 208 above it, which leaves 20 pixels free under the 188 of the panel.
constexpr int kPanelTop = 194;   // in the window as made
constexpr int kMadeHeight = 402; // the window's height as made
// 188 + 22 = 210 pixels, by which the window and its minimum height grow when the panel opens and
// shrink when it closes.
constexpr int kPanelGrowth = kPanelHeight + 22;
constexpr int kLabelHeight = 20; // TriangleLabel's height
constexpr int kLargestSide = 1024; // of the window the first picture sizes

// Sizes in pixels rather than points keep the text in proportion to the panel's fixed pixel boxes,
// whatever the screen's resolution.
QFont PixelFont(const QFont& base, int size)
{
    QFont font = base;
    font.setPixelSize(size);
    return font;
}

} // namespace

MonitorWindow::MonitorWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    // CustomizeWindowHint turns off the default decorations, so the title and the close button
    // have to be asked for by name.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setWindowTitle(QStringLiteral("Monitor:"));
    setMinimumSize(kMinWidth, kMinHeight);
    setMaximumSize(32000, 32000);
    // The window is still hidden, so Qt holds the resize event back until it is shown. That
    // matters because resizeEvent calls layoutControls, which uses the children made further down.
    resize(kMinWidth, kMadeHeight);

    imageCanvas = new cCanvas(this, [this](QPainter& g) { paintCanvas(g); });
    imageCanvas->setAttribute(Qt::WA_OpaquePaintEvent, false);

    ManipulationGroupbox = new QGroupBox(this);
    ManipulationGroupbox->setGeometry(0, kPanelTop, kPanelWidth, kPanelHeight);
    ManipulationGroupbox->hide();

    ShowControlsTriangle = new QToolButton(this);
    ShowControlsTriangle->setArrowType(Qt::RightArrow);
    ShowControlsTriangle->setAutoRaise(true);
    ShowControlsTriangle->setCheckable(true);
    ShowControlsTriangle->setFocusPolicy(Qt::NoFocus);
    // Connected to clicked, which setChecked does not emit: code that sets the triangle itself, as
    // Setup does, must call the action afterwards.
    connect(ShowControlsTriangle, &QToolButton::clicked, this, [this] { ShowControlsTriangle_Action(); });

    TriangleLabel = new QLabel(QStringLiteral("Show Image Controls"), this);
    TriangleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    ImageInfoLabel = new QLabel(this);
    ImageInfoLabel->setAlignment(Qt::AlignCenter);
    ImageInfoLabel->setFont(PixelFont(ImageInfoLabel->font(), 10));
    ImageInfoLabel->setStyleSheet(QStringLiteral("color: rgb(51, 51, 51);"));

    sendUpdateTimer = new QTimer(this);
    sendUpdateTimer->setInterval(500);
    sendUpdateTimer->setSingleShot(true);
    connect(sendUpdateTimer, &QTimer::timeout, this, [this] { sendUpdateTimer_Action(); });

    // Needs ManipulationGroupbox, the parent of every control it makes.
    buildPanel();

    for (const char* item : {"FileClose", "ShowRecordingsFolderMenu"}) {
        const QString name = QString::fromLatin1(item);
        // The handler outlives this loop, so it holds its own copy of the name, by which
        // HandleMenuItem tells the items apart.
        Menus::AddMenuHandler(this, name, [this, name] { return HandleMenuItem(name); });
    }
    layoutControls();
    // No record has been given yet, so the move and resize events this brings store nothing:
    // storeBounds finds MyXML empty.
    show();
}

// Makes the controls first and connects them last, so the start values set here reach no handler.
// The sliders start disabled to match their unticked boxes; checkboxAction enables them when a box
// is ticked.
void MonitorWindow::buildPanel()
{
    QWidget* box = ManipulationGroupbox;
    const QFont small = PixelFont(font(), 10);
    // Frames are given in the window as made; the panel starts at kPanelTop.
    auto at = [](QWidget* w, int x, int y, int width, int height) { w->setGeometry(x, y - kPanelTop, width, height); };
    auto check = [&](const char* caption, int x, int y, int w, int h) {
        auto* c = new QCheckBox(QString::fromLatin1(caption), box);
        c->setFont(small);
        at(c, x, y, w, h);
        return c;
    };
    auto slider = [&](int x, int y, int w, int h, int minimum, int maximum, int value) {
        auto* s = new QSlider(Qt::Horizontal, box);
        // The range must precede the value: a new slider runs from 0 to 99 and would cut a start
        // value of 100 down to 99.
        s->setRange(minimum, maximum);
        s->setValue(value);
        s->setSingleStep(1);
        s->setPageStep(20);
        // With tracking on, a drag reports each step instead of only its end. The picture follows
        // the drag, and processingImmediateRefresh keeps those steps from piling up.
        s->setTracking(true);
        s->setEnabled(false);
        at(s, x, y, w, h);
        return s;
    };
    auto value = [&](int x, int y, int w, int h, int shown) {
        auto* l = new QLabel(QString::number(shown), box);
        l->setFont(small);
        l->setStyleSheet(QStringLiteral("color: rgb(76, 76, 76);"));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        l->setEnabled(false);
        at(l, x, y, w, h);
        return l;
    };
    auto caption = [&](const char* text, int x, int y, int w, int h, Qt::Alignment align) {
        auto* l = new QLabel(QString::fromLatin1(text), box);
        l->setFont(small);
        l->setAlignment(align | Qt::AlignVCenter);
        at(l, x, y, w, h);
        return l;
    };
    auto arrow = [&](int x, int y) {
        auto* a = new QToolButton(box);
        a->setArrowType(Qt::DownArrow);
        a->setAutoRaise(true);
        a->setFocusPolicy(Qt::NoFocus);
        at(a, x, y, 15, 15);
        return a;
    };

    // A y of 203 here becomes 203 - 194 = 9 inside the panel. The start values of the sliders that
    // Setup restores equal its fallbacks, and those in the reset menus equal the values there, so
    // a new default has to be changed in each of these places.
    FileVertCheckbox = check("Flip Vertically", 13, 203, 108, 20);
    ScaleDownCheckbox = check("Scale:", 13, 231, 63, 20);
    ScaleSlider = slider(107, 234, 143, 23, 10, 100, 100);
    scaleFactorLabel = value(256, 236, 20, 15, 100);
    DoDeNoiseCheckbox = check("Denoise level:", 14, 259, 91, 20);
    noiseLevelSlider = slider(107, 260, 143, 23, 0, 100, 20);
    denoiseLevelLabel = value(256, 260, 20, 15, 20);
    ImageInfoLabel2 = caption("Sharpness:", 47, 280, 58, 20, Qt::AlignLeft);
    noiseSharpnessSlider = slider(107, 283, 143, 23, 0, 200, 40);
    denoiseSharpnessLabel = value(256, 283, 19, 15, 40);
    denoisePopup = arrow(26, 283);
    adjustLevelsCheckbox = check("Levels: Bright:", 13, 316, 122, 20);
    BrightnessSlider = slider(105, 320, 146, 20, 75, 175, 100);
    brightnessLabel = value(256, 319, 20, 15, 100);
    ImageInfoLabel3 = caption("Contrast:", 45, 337, 58, 20, Qt::AlignRight);
    contrastSlider = slider(105, 341, 146, 20, 25, 300, 100);
    ContrastLabel = value(256, 340, 20, 15, 100);
    LevelsPopup = arrow(19, 343);
    ImageInfoLabel4 = caption("Saturation:", 23, 356, 81, 20, Qt::AlignRight);
    saturationSlider = slider(106, 359, 146, 20, 0, 200, 100);
    SaturationLabel = value(256, 359, 20, 15, 100);
    DoBlurCheckbox = check("Blur:", 299, 202, 52, 20);
    BlurSlider = slider(376, 203, 160, 23, 0, 100, 50);
    blurLabel = value(540, 205, 20, 15, 50);
    AdjustShadowsCheckbox = check("Adj Shadows:", 299, 235, 88, 20);
    ShadowSlider = slider(391, 239, 146, 20, 0, 200, 100);
    ShadowsLabel = value(540, 235, 20, 15, 100);
    ImageInfoLabel31 = caption("Highlights:", 327, 255, 58, 20, Qt::AlignRight);
    highlightsSlider = slider(391, 259, 146, 20, 20, 100, 100);
    HighlightsLabel = value(540, 258, 20, 15, 100);
    ShadowsPopup = arrow(305, 260);
    ImageInfoLabel41 = caption("Radius:", 327, 275, 59, 20, Qt::AlignRight);
    HighlightRadiusSlider = slider(392, 278, 146, 20, 0, 100, 0);
    RadiusLabel = value(540, 278, 20, 15, 0);
    DoExposureCheckbox = check("Exposure:", 299, 312, 70, 20);
    ExposureSlider = slider(392, 309, 149, 23, 50, 150, 100);
    exposureLabel = value(540, 312, 20, 15, 100);
    ImageInfoLabel1 = caption("re-encode quality:", 299, 351, 94, 20, Qt::AlignLeft);
    ImageInfoLabel1->setEnabled(false);
    reencodeSlider = slider(392, 351, 149, 23, 0, 100, 50);

    // Change notifications come synchronously also for values set from code (Setup and the reset menus
    // rely on it).
    auto onCheck = [this](QCheckBox* c, void (MonitorWindow::*handler)()) {
        connect(c, &QCheckBox::toggled, this, [this, handler] { (this->*handler)(); });
    };
    auto onSlide = [this](QSlider* s, void (MonitorWindow::*handler)()) {
        // valueChanged comes only when the value differs from the present one. A stored value
        // equal to the start value thus runs no handler, and its label is right only because
        // value() was given the same number.
        connect(s, &QSlider::valueChanged, this, [this, handler] { (this->*handler)(); });
    };
    onCheck(FileVertCheckbox, &MonitorWindow::FileVertCheckbox_Action);
    onCheck(ScaleDownCheckbox, &MonitorWindow::ScaleDownCheckbox_Action);
    onSlide(ScaleSlider, &MonitorWindow::ScaleSlider_ValueChanged);
    onCheck(DoDeNoiseCheckbox, &MonitorWindow::DoDeNoiseCheckbox_Action);
    onSlide(noiseLevelSlider, &MonitorWindow::noiseLevelSlider_ValueChanged);
    onSlide(noiseSharpnessSlider, &MonitorWindow::noiseSharpnessSlider_ValueChanged);
    onCheck(adjustLevelsCheckbox, &MonitorWindow::adjustLevelsCheckbox_Action);
    onSlide(BrightnessSlider, &MonitorWindow::BrightnessSlider_ValueChanged);
    onSlide(contrastSlider, &MonitorWindow::contrastSlider_ValueChanged);
    onSlide(saturationSlider, &MonitorWindow::saturationSlider_ValueChanged);
    onCheck(DoBlurCheckbox, &MonitorWindow::DoBlurCheckbox_Action);
    onSlide(BlurSlider, &MonitorWindow::BlurSlider_ValueChanged);
    onCheck(AdjustShadowsCheckbox, &MonitorWindow::AdjustShadowsCheckbox_Action);
    onSlide(ShadowSlider, &MonitorWindow::ShadowSlider_ValueChanged);
    onSlide(highlightsSlider, &MonitorWindow::highlightsSlider_ValueChanged);
    onSlide(HighlightRadiusSlider, &MonitorWindow::HighlightRadiusSlider_ValueChanged);
    onCheck(DoExposureCheckbox, &MonitorWindow::DoExposureCheckbox_Action);
    onSlide(ExposureSlider, &MonitorWindow::ExposureSlider_ValueChanged);
    onSlide(reencodeSlider, &MonitorWindow::reencodeSlider_ValueChanged);
    // Pressed rather than clicked, so the menu opens as the button goes down. QCursor::pos() is in
    // screen coordinates, which QMenu::exec expects.
    connect(denoisePopup, &QToolButton::pressed, this, [this] { denoisePopup_MouseDown(QCursor::pos()); });
    connect(LevelsPopup, &QToolButton::pressed, this, [this] { LevelsPopup_MouseDown(QCursor::pos()); });
    connect(ShadowsPopup, &QToolButton::pressed, this, [this] { ShadowsPopup_MouseDown(QCursor::pos()); });
}

// For stream 3 this is "ViewWindow3Bounds"; each stream keeps its window's place apart from the
// others.
QString MonitorWindow::boundsKey() const
{
    return QStringLiteral("ViewWindow") + QString::number(StreamIndex) + QStringLiteral("Bounds");
}

QString MonitorWindow::panelKey() const
{
    return QStringLiteral("ViewWindow") + QString::number(StreamIndex) + QStringLiteral("PanelShown");
}

// Stream 3 keeps its scale under "scaleValue3". Reading in Setup and writing in the handlers both
// go through here, so the two cannot drift apart in form.
QString MonitorWindow::key(const char* name) const
{
    return QString::fromLatin1(name) + QString::number(StreamIndex);
}

// Takes over the record and the stream number, then brings the window and the panel to the stored
// state. The record must not be null, as it is used below without a check, and both members must
// be set first because the keys are built from StreamIndex.
void MonitorWindow::Setup(int32_t index, const CXMLRef& record)
{
    MyXML = record;
    StreamIndex = index;
    // While this is set the handlers still enable sliders and write labels, but they store nothing
    // and start no refresh or update.
    settingUp = true;
    // The panel first: the stored bounds hold it as the user left it.
    if (const bool shown = MyXML->GetBooleanValue(panelKey()); shown != panelShown_) {
        // setChecked emits no clicked signal, so the action is called by hand. It reads the new
        // check state and resizes the window for the panel.
        ShowControlsTriangle->setChecked(shown);
        ShowControlsTriangle_Action();
    }
    // A size the user left is kept: the first picture no longer sizes the window.
    if (MyXML->GetWindowBounds(boundsKey(), this))
        firstUpdate = false;
    auto flag = [&](QCheckBox* box, const char* name) { box->setChecked(MyXML->GetBooleanValue(key(name))); };
    // The slider holds a stored number to its own range: a brightness of 10 shows as 75. The
    // record keeps the 10 until the user moves the slider, since nothing is written during setup.
    auto number = [&](QSlider* slider, const char* name, int32_t def) {
        slider->setValue(MyXML->GetIntegerValue(key(name), def));
    };
    flag(ScaleDownCheckbox, "DoScale");
    number(ScaleSlider, "scaleValue", 100);
    flag(FileVertCheckbox, "VFlip");
    flag(DoBlurCheckbox, "blur");
    number(BlurSlider, "blurRadius", 50);
    flag(DoDeNoiseCheckbox, "DoDenoise");
    number(noiseLevelSlider, "NoiseLevel", 20);
    number(noiseSharpnessSlider, "noiseSharpness", 40);
    flag(adjustLevelsCheckbox, "DoLevels");
    number(BrightnessSlider, "brightness", 100);
    number(contrastSlider, "contrast", 100);
    number(saturationSlider, "saturation", 100);
    flag(AdjustShadowsCheckbox, "DoShadows");
    number(highlightsSlider, "highlightAmount", 100);
    number(HighlightRadiusSlider, "shadowRadiusAmount", 0);
    number(ShadowSlider, "shadowAmount", 100);
    flag(DoExposureCheckbox, "doExposure");
    number(ExposureSlider, "exposure", 100);
    // From here on a change counts as the user's and is stored.
    settingUp = false;
}

void MonitorWindow::SetImage(const QImage& picture, bool)
{
    // Even a null picture is taken over; paintCanvas draws a warning icon in its place when it
    // next paints.
    CurrentImage = picture;
    if (picture.isNull())
        return;
    // Null pictures have returned above without using this up, so the window is sized by the first
    // real picture, and only if Setup found no stored bounds.
    if (firstUpdate) {
        firstUpdate = false;
        const QSize wanted = sizeFor(picture.size());
        if (wanted != size())
            resize(wanted);
        Globals::KeepInsideAvailableArea(this);
    }
    imageCanvas->update();
}

// Gives the window size for a picture: 10 pixels of margin each way, the label strip, the menu bar
// and the panel if shown, within the minimum and kLargestSide. With a 24 pixel menu bar and the
// panel hidden, 640 x 480 gives a width of 650 and a height of 490 + 20 + 24 = 534.
QSize MonitorWindow::sizeFor(const QSize& picture) const
{
    const int bar = Menus::MenuBarHeight(this);
    const int panel = panelShown_ ? kPanelGrowth : 0;
    auto around = [&](const QSize& pic) {
        const int w = std::min(std::max(pic.width() + 10, minimumWidth()), kLargestSide);
        // The smallest height holds the menu bar, which is added once below.
        const int h = std::max(pic.height() + 10, minimumHeight() - bar) + kLabelHeight + panel;
        return QSize(w, std::min(h, kLargestSide) + bar);
    };
    // The size without regard to the screen; it stands if it fits, or if no room is known.
    const QSize natural = around(picture);
    const QSize room = Globals::LargestClientSize(this);
    if (room.isEmpty() || (natural.width() <= room.width() && natural.height() <= room.height()))
        return natural;
    // Too large for the screen: the picture shrinks, keeping its shape, until it and everything around it
    // (the bars, the panel when shown) fit.
    const int roomWidth = std::min(room.width(), kLargestSide) - 10;
    // Takes off what around() will add again, so that the shrunken picture and its surroundings
    // together come to no more than the room.
    const int roomHeight = std::min(room.height() - bar, kLargestSide) - 10 - kLabelHeight - panel;
    // The upper limit keeps small pictures from being enlarged, the lower one catches a room that
    // the bars and the panel already use up. With room for 1200 x 900, a 24 pixel menu bar and no
    // panel, a picture of 2028 x 1000 gets min(1014 / 2028, 846 / 1000) = 0.5, and the window
    // becomes 1024 x 554.
    const double s = std::clamp(std::min(double(roomWidth) / picture.width(), double(roomHeight) / picture.height()),
                                0.0, 1.0);
    // around() raises a small picture to the window's minimum, which may exceed the room again,
    // hence the final bound.
    return around(QSize(int(std::lround(picture.width() * s)), int(std::lround(picture.height() * s)))).boundedTo(room);
}

// Renders the last unprocessed picture again with the present settings. It asks the camera first,
// and turns to the helper's queue itself if there is no camera or the camera does not take the
// request. Either way the answer ends in refreshed().
void MonitorWindow::processingImmediateRefresh()
{
    // No picture has come yet, so there is nothing to adjust; the settings are already stored for
    // the first one.
    if (unprocessedData.isEmpty() && unprocessedImage.isNull())
        return;
    // The round trip runs on the helper's queue; changes that come meanwhile are taken up by one more
    // refresh once it is back, with the settings as they stand then.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    // Only refreshed() clears this. Each way out below must therefore lead there, or later changes
    // would merely set refreshAgain_ and the picture would no longer follow the controls.
    refreshing_ = true;
    const auto device = ParentDevice.lock();
    // The camera serves the refresh as it serves any ask: what stands in where the helper makes nothing is
    // its rule's. One it skips (nothing stands in) leaves the picture shown, as a skipped frame does.
    if (device
        && device->RefreshPicture(StreamIndex, unprocessedData, unprocessedImage, this,
                                  [this](QImage picture, QVariantMap stats) {
                                      refreshed(picture.isNull() ? CurrentImage : picture, stats);
                                  }))
        return;
    // Without a camera there is nothing to read the settings from: the request fails as it always has
    // (logged), on the queue all the same.
    std::optional<PictureManipulation::AdjustmentOrder> order;
    // A camera can be present here too, when RefreshPicture returned false. Without one the order
    // stays empty.
    if (device) {
        order = PictureManipulation::OrderFor(*device, StreamIndex, true);
        order->ask = true; // asked for, not a frame on its way
    }
    // The data goes before the picture: unprocessedImage is passed only when unprocessedData is
    // empty.
    PictureManipulation::AdjustOnHelperQueue(
        std::move(order), unprocessedData, unprocessedData.isEmpty() ? unprocessedImage : QImage(), StreamIndex, this,
        [this](PictureManipulation::AdjustedPicture made) {
            // A refresh caught by a helper's restart or replacement leaves the picture shown, as a skipped
            // frame does.
            const bool heldBack = made.outcome == PictureManipulation::AdjustOutcome::HeldBack;
            refreshed(heldBack ? CurrentImage : made.picture, made.profile ? *made.profile : QVariantMap());
        });
}

// The end of every refresh: shows the picture and its figures, then starts the one refresh that
// stands for all changes made meanwhile. Five slider steps during a round trip cost one more trip,
// not five.
void MonitorWindow::refreshed(const QImage& picture, const QVariantMap& stats)
{
    // Cleared before the follow-up below, which would otherwise see a refresh still running and
    // only set the flag again.
    refreshing_ = false;
    SetImage(picture, true);
    loadProfileData(&stats);
    // exchange resets the flag before the new refresh starts, so changes made during that one are
    // noticed afresh.
    if (std::exchange(refreshAgain_, false))
        processingImmediateRefresh();
}

// Builds the information line from whichever figures are present. An empty map clears the line, a
// null pointer leaves it as it was. A "total" of 12400 is divided by 1000 and shown as 12ms.
void MonitorWindow::loadProfileData(const QVariantMap* stats)
{
    if (!stats)
        return;
    QString text;
    if (stats->contains(QStringLiteral("origsize")))
        text += QStringLiteral("original size: ")
                + Globals::formatDiskSpace(stats->value(QStringLiteral("origsize")).toDouble());
    if (stats->contains(QStringLiteral("finalsize")))
        text += QStringLiteral(" processed: ")
                + Globals::formatDiskSpace(stats->value(QStringLiteral("finalsize")).toDouble());
    // Whole milliseconds by the pattern "#,###,###,###": under half a millisecond shows no digits.
    if (stats->contains(QStringLiteral("total")))
        text += QStringLiteral(" render time: ")
                + Globals::FormatGrouped(stats->value(QStringLiteral("total")).toDouble() / 1000)
                + QStringLiteral("ms");
    ImageInfoLabel->setText(text);
}

void MonitorWindow::centerControls()
{
    // Moves sideways only; layoutControls sets the height. A window 800 wide puts the panel at 400
    // - 284 = 116, one of the least width, 568, at 0.
    ManipulationGroupbox->move(width() / 2 - kPanelWidth / 2, ManipulationGroupbox->y());
}

void MonitorWindow::layoutControls()
{
    // The bottom bar lies under the picture area; the panel, anchored to the bottom, lies under the bar
    // while shown and behind the picture area while hidden.
    const int panel = panelShown_ ? kPanelGrowth : 0;
    const int w = width(), h = height();
    const int bar = Menus::MenuBarHeight(this); // the window's own menu bar sits above the picture
    // Opening the panel keeps the picture area as it was if the window can grow: with a 24 pixel
    // menu bar, 402 - 24 - 22 = 356 hidden and 612 - 24 - 22 - 210 = 356 shown. A window too low
    // for its bars gives zero instead of a negative height.
    imageCanvas->setGeometry(0, bar, w, std::max(0, h - bar - kBottomBar - panel));
    ShowControlsTriangle->setGeometry(15, h - panel - 20, 18, 18);
    TriangleLabel->setGeometry(39, h - panel - 21, 132, 20);
    ImageInfoLabel->setGeometry(180, h - panel - 21, std::max(0, w - 200), 20);
    // Measured from the bottom edge, 208 pixels up, so the panel follows the window's height in
    // both states.
    ManipulationGroupbox->move(ManipulationGroupbox->x(), h - (kMadeHeight - kPanelTop));
    centerControls();
}

// Brings the window into line with the triangle's check state, for the user's click and for Setup
// alike. It does nothing when the panel already stands that way, so the window cannot grow twice.
void MonitorWindow::ShowControlsTriangle_Action()
{
    const bool open = ShowControlsTriangle->isChecked();
    if (open == panelShown_)
        return;
    // Set before the resize, whose event runs layoutControls, which reads it.
    panelShown_ = open;
    const int change = open ? kPanelGrowth : -kPanelGrowth;
    ShowControlsTriangle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    // Taken before the minimum changes, as raising the minimum can enlarge the window by itself.
    // From 402 the target is 612; read after the minimum had gone from 400 to 610, height() would
    // already be 610 and the target 820.
    const int target = height() + change;
    // Must precede the resize when closing: with the minimum still at 610 the window could not go
    // back from 612 to 402.
    setMinimumHeight(minimumHeight() + change);
    resize(width(), target);
    // The panel opens below the picture: on a low screen the picture area gives up the room instead.
    if (isVisible())
        Globals::KeepInsideAvailableArea(this);
    // Called outright because a resize event is held back while the window is hidden and does not
    // come when the size ends up unchanged, yet the parts must still move.
    layoutControls();
    ManipulationGroupbox->setVisible(open);
    TriangleLabel->setText(open ? QStringLiteral("hide image controls") : QStringLiteral("show image controls"));
    imageCanvas->update();
    // Only the user's own opening or closing is stored, not the one Setup repeats from the record.
    if (MyXML && !settingUp)
        MyXML->SetBooleanValue(panelKey(), open);
}

// Draws from back to front: the dark ground and its border, the picture, then the badges, which
// would be hidden if drawn any earlier.
void MonitorWindow::paintCanvas(QPainter& g)
{
    const QSize area = imageCanvas->size();
    if (CurrentImage.isNull()) {
        const QPixmap caution = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
        // Half of 32 is taken off each centre coordinate, which puts the icon in the middle.
        g.drawPixmap(area.width() / 2 - 16, area.height() / 2 - 16, 32, 32, caution);
        return;
    }
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(68, 68, 68));
    g.drawRoundedRect(QRect(QPoint(0, 0), area), 2.5, 2.5);
    g.setPen(QPen(QColor(170, 170, 170), 3));
    g.setBrush(Qt::NoBrush);
    // Inset by 1.5, half the pen's width of 3, so the whole stroke falls inside the canvas and is
    // not clipped at its edges.
    g.drawRoundedRect(QRectF(1.5, 1.5, area.width() - 3, area.height() - 3), 2.5, 2.5);
    Globals::DrawScaled(g, area, CurrentImage);
    if (const auto device = ParentDevice.lock()) {
        // Looked up anew at each paint, so the badge comes and goes with the stream's movie,
        // though only when something has the canvas repainted.
        if (const auto movie = MovieCapture::MovieOfStream(*device, StreamIndex))
            PictureManipulation::AddRecordIndicator(g, area, movie->endDate);
    }
    if (panelShown_)
        PictureManipulation::AddSizeIndicator(g, area, CurrentImage);
}

// --- the adjustment panel ---

void MonitorWindow::checkboxAction(QCheckBox* box, const char* name, std::initializer_list<QSlider*> sliders)
{
    // Done ahead of the check for setup, so that boxes ticked by Setup enable their sliders too.
    for (QSlider* slider : sliders)
        slider->setEnabled(box->isChecked());
    if (settingUp || !MyXML)
        return;
    // Stored before the refresh is asked for, which works with the settings as they stand when it
    // runs.
    MyXML->SetBooleanValue(key(name), box->isChecked());
    processingImmediateRefresh();
    sendDelayedUpdate();
}

// The common path of the sliders: store, refresh and restart the update timer, unless the value
// comes from Setup or there is no record yet.
void MonitorWindow::sliderValueChanged(QSlider* slider, const char* name, QLabel* label)
{
    if (!settingUp && MyXML) {
        MyXML->SetIntegervalue(key(name), slider->value());
        processingImmediateRefresh();
        sendDelayedUpdate();
    }
    // Outside the condition, so that values restored by Setup show in their labels as well.
    label->setText(QString::number(slider->value()));
}

// Flipping has no slider, hence the empty list. The names passed here and in the handlers below
// must equal those Setup reads, or a setting would be stored but not restored.
void MonitorWindow::FileVertCheckbox_Action() { checkboxAction(FileVertCheckbox, "VFlip", {}); }
void MonitorWindow::ScaleDownCheckbox_Action() { checkboxAction(ScaleDownCheckbox, "DoScale", {ScaleSlider}); }
void MonitorWindow::ScaleSlider_ValueChanged() { sliderValueChanged(ScaleSlider, "scaleValue", scaleFactorLabel); }
void MonitorWindow::DoDeNoiseCheckbox_Action()
{
    checkboxAction(DoDeNoiseCheckbox, "DoDenoise", {noiseLevelSlider, noiseSharpnessSlider});
}
void MonitorWindow::noiseLevelSlider_ValueChanged()
{
    sliderValueChanged(noiseLevelSlider, "NoiseLevel", denoiseLevelLabel);
}
void MonitorWindow::noiseSharpnessSlider_ValueChanged()
{
    sliderValueChanged(noiseSharpnessSlider, "noiseSharpness", denoiseSharpnessLabel);
}
void MonitorWindow::adjustLevelsCheckbox_Action()
{
    checkboxAction(adjustLevelsCheckbox, "DoLevels", {BrightnessSlider, contrastSlider, saturationSlider});
}
void MonitorWindow::BrightnessSlider_ValueChanged()
{
    sliderValueChanged(BrightnessSlider, "brightness", brightnessLabel);
}
void MonitorWindow::contrastSlider_ValueChanged() { sliderValueChanged(contrastSlider, "contrast", ContrastLabel); }
void MonitorWindow::saturationSlider_ValueChanged()
{
    sliderValueChanged(saturationSlider, "saturation", SaturationLabel);
}
void MonitorWindow::DoBlurCheckbox_Action() { checkboxAction(DoBlurCheckbox, "blur", {BlurSlider}); }
void MonitorWindow::BlurSlider_ValueChanged() { sliderValueChanged(BlurSlider, "blurRadius", blurLabel); }
void MonitorWindow::AdjustShadowsCheckbox_Action()
{
    checkboxAction(AdjustShadowsCheckbox, "DoShadows", {ShadowSlider, HighlightRadiusSlider, highlightsSlider});
}
void MonitorWindow::ShadowSlider_ValueChanged() { sliderValueChanged(ShadowSlider, "shadowAmount", ShadowsLabel); }
void MonitorWindow::highlightsSlider_ValueChanged()
{
    sliderValueChanged(highlightsSlider, "highlightAmount", HighlightsLabel);
}
void MonitorWindow::HighlightRadiusSlider_ValueChanged()
{
    sliderValueChanged(HighlightRadiusSlider, "shadowRadiusAmount", RadiusLabel);
}
void MonitorWindow::DoExposureCheckbox_Action() { checkboxAction(DoExposureCheckbox, "doExposure", {ExposureSlider}); }
void MonitorWindow::ExposureSlider_ValueChanged() { sliderValueChanged(ExposureSlider, "exposure", exposureLabel); }

void MonitorWindow::reencodeSlider_ValueChanged()
{
    // The slider is never enabled nor set from code; the quality in force is the stored one.
    if (settingUp || !MyXML)
        return;
    MyXML->SetIntegervalue(key("ReEncodeQuality"), reencodeSlider->value());
    processingImmediateRefresh();
}

// Shows a one-item menu and waits in it until the user chooses or dismisses it. The sliders are
// set outside setup, so each one that really changes runs its handler: with three changed, the
// first starts a refresh and the others share the one that follows. The result is false whatever
// was chosen.
bool MonitorWindow::resetMenu(const QPoint& at, std::initializer_list<std::pair<QSlider*, int>> values)
{
    QMenu root;
    QAction* reset = root.addAction(QStringLiteral("reset defaults"));
    // Dismissing the menu makes exec return null, which differs from `reset`, so nothing is
    // changed.
    if (root.exec(at) == reset)
        for (const auto& [slider, v] : values)
            slider->setValue(v);
    return false;
}

bool MonitorWindow::denoisePopup_MouseDown(const QPoint& at)
{
    return resetMenu(at, {{noiseLevelSlider, 20}, {noiseSharpnessSlider, 40}});
}

bool MonitorWindow::LevelsPopup_MouseDown(const QPoint& at)
{
    return resetMenu(at, {{BrightnessSlider, 100}, {contrastSlider, 100}, {saturationSlider, 100}});
}

bool MonitorWindow::ShadowsPopup_MouseDown(const QPoint& at)
{
    return resetMenu(at, {{highlightsSlider, 100}, {ShadowSlider, 100}, {HighlightRadiusSlider, 0}});
}

void MonitorWindow::sendDelayedUpdate()
{
    // Starting a running timer begins its 500 ms anew. Changes at 0, 300 and 700 ms thus lead to a
    // single update at 1200 ms, and a long drag does not send one for each step.
    sendUpdateTimer->start();
}

void MonitorWindow::sendUpdateTimer_Action()
{
    // The camera may have gone during the wait; the update is then dropped.
    if (const auto device = ParentDevice.lock())
        TessavaneSupport::TessavaneUpdateAStream(device, StreamIndex);
}

// --- window events and menus ---

void MonitorWindow::storeBounds()
{
    // Moves made before Setup, by Setup itself or while the window is hidden are not the user's,
    // and storing them would overwrite the place the user left.
    if (MyXML && !settingUp && isVisible())
        MyXML->SetWindowBounds(boundsKey(), this);
}

void MonitorWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    storeBounds();
}

void MonitorWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Qt does not lay these children out, as they are in no layout object; each new size has to
    // place them here.
    layoutControls();
    storeBounds();
}

void MonitorWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Maximised or back: the window system may tell it after the new size.
    if (event->type() == QEvent::WindowStateChange)
        storeBounds();
}

void MonitorWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Checked at the first showing only, so a window hidden and shown again stays where it was.
    if (!opened_) {
        opened_ = true;
        Globals::VerifyWindowPosition(this);
    }
}

void MonitorWindow::showRecordingsFolder()
{
    if (const auto device = ParentDevice.lock()) {
        // A copy is passed, so StreamIndex stays as it is whatever the call does with its
        // argument.
        int32_t index = StreamIndex;
        cCaptureFolderPathControl::RevealStreamFolder(device->GetStreamName(StreamIndex, index));
    }
}

// Names are compared without regard to case. True means the item was dealt with here; an unknown
// name gives false and changes nothing.
bool MonitorWindow::HandleMenuItem(const QString& itemName)
{
    if (itemName.compare(QLatin1String("FileClose"), Qt::CaseInsensitive) == 0) {
        close();
        return true;
    }
    if (itemName.compare(QLatin1String("ShowRecordingsFolderMenu"), Qt::CaseInsensitive) == 0) {
        showRecordingsFolder();
        return true;
    }
    return false;
}

void MonitorWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    // A window can be sent more than one close event; the notice to the camera and the release
    // below must happen once.
    if (closed_)
        return;
    closed_ = true;
    // While the application quits, the camera is not told. It is also skipped when the camera has
    // already gone.
    if (!AppQuitting())
        if (const auto device = ParentDevice.lock())
            device->MonitorWindowClosed(StreamIndex);
    // Stays last: nothing of the window is used after it has been given up for release.
    Globals::forceRelease(this);
}
