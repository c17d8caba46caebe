/*
 * Builds the device window and links its controls to the driver. Pictures come in through
 * DisplayImage, which stores them in ScaledPicts, and the paint callback of that input's canvas
 * draws them from there. User choices go the other way, from the checkboxes and the popup to the
 * server or the device. SettingUP is raised while code ticks boxes, so that the handlers can tell
 * this from a click. The input number 0..3 indexes each per-input array, and Setup has to supply
 * the record before the settings can be shown.
 */
#include "drivers/ip9100/IP9100Window.h"

#include "drivers/common/PreviewCanvas.h"

#include "app/GlobalsUtilities.h"
#include "drivers/ip9100/IP9100ConfigWindow.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "liveview/FrameOverlays.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <functional>

namespace {

// The rows of the resolution popup; each row's tag is the code the device takes.
const std::pair<const char*, int32_t> kResolutions[] = {
    {"176*144", 0},
    {"352*288", 1},
    {"320*240", 2},
    {"640*480", 3},
};

// Changes a copy of the widget's own font, so family and weight stay as they were.
void setPointSize(QWidget* widget, int points)
{
    QFont font = widget->font();
    font.setPointSize(points);
    widget->setFont(font);
}

} // namespace

IP9100Window::IP9100Window(QWidget* parent) : cDeviceWindow(parent, OwnLayout{})
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setFixedSize(828, 290);
    setWindowTitle(QStringLiteral("IP9100: (unnamed)"));

    ControlGroupbox = new QGroupBox(this);
    ControlGroupbox->setGeometry(20, 14, 788, 46);
    QFont bold = ControlGroupbox->font();
    bold.setBold(true);
    bold.setPointSize(12);
    ControlGroupbox->setFont(bold);
    EnabledCheckbox = new QCheckBox(QStringLiteral("Enable Device"), ControlGroupbox);
    EnabledCheckbox->setGeometry(14, 12, 150, 22);
    StaticText1 = new QLabel(QStringLiteral("Resolution:"), ControlGroupbox);
    StaticText1->setGeometry(166, 12, 96, 22);
    StaticText1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ResolutionPopup = new QComboBox(ControlGroupbox);
    ResolutionPopup->setGeometry(266, 12, 120, 22);
    InfoText = new QLabel(QStringLiteral("Status: Idle..."), ControlGroupbox);
    InfoText->setGeometry(414, 4, 360, 38);
    InfoText->setWordWrap(true);
    // Child widgets inherit the group box's bold font, so each is set back to plain here; only the
    // box itself stays bold.
    for (QWidget* w : std::initializer_list<QWidget*>{EnabledCheckbox, StaticText1, ResolutionPopup, InfoText}) {
        QFont plain = w->font();
        plain.setBold(false);
        plain.setPointSize(12);
        w->setFont(plain);
    }

    // The popup's rows; no row is chosen until the user picks one.
    for (const auto& [row, tag] : kResolutions)
        ResolutionPopup->addItem(QString::fromLatin1(row), tag);
    // Adding the first row to an empty combo box selects it, so the selection is cleared after
    // filling. ResolutionPopup_Change takes a negative index as no choice.
    ResolutionPopup->setCurrentIndex(-1);

    std::array<QGroupBox*, kInputs> boxes{};
    for (int32_t i = 0; i < kInputs; ++i) {
        auto* box = new QGroupBox(this);
        // The boxes are 188 wide at a step of 200, leaving gaps of 12. The last starts at 620 and
        // ends at 808, which keeps a margin of 20 in the 828 wide window.
        box->setGeometry(20 + i * 200, 72, 188, 198);
        boxes[size_t(i)] = box;
        auto* check = new QCheckBox(QStringLiteral("Untitled"), box);
        check->setGeometry(14, 8, 160, 22);
        setPointSize(check, 12);
        streamEnabled_[size_t(i)] = check;
        // The callbacks capture i by value, so each canvas keeps its own input number after the
        // loop has ended.
        auto* canvas = new cPreviewCanvas(
            box, [this, i](QPainter& g) { StreamCanvas_Paint(i, g); }, [this, i] { StreamCanvas_MouseUp(i); });
        canvas->setGeometry(14, 36, 160, 120);
        canvases_[size_t(i)] = canvas;
        auto* date = new QLabel(QStringLiteral("none"), box);
        date->setGeometry(14, 164, 160, 20);
        setPointSize(date, 10);
        captureDates_[size_t(i)] = date;
        connect(check, &QCheckBox::toggled, this, [this, i] { StreamEnabledCheckbox_Action(i); });
    }
    // The member names are not consecutive: inputs 0..3 are GroupBox1, 4, 5 and 6.
    GroupBox1 = boxes[0];
    GroupBox4 = boxes[1];
    GroupBox5 = boxes[2];
    GroupBox6 = boxes[3];

    connect(EnabledCheckbox, &QCheckBox::toggled, this, [this] { EnabledCheckbox_Action(); });
    // Only a choice of the user's reaches the device.
    connect(ResolutionPopup, &QComboBox::activated, this, [this] { ResolutionPopup_Change(); });
    show(); // shown as soon as it is made
}

// Null when there is no driver or it is of another class, so callers test the result before using
// it.
std::shared_ptr<IP9100Socket> IP9100Window::Device9100() const
{
    return std::dynamic_pointer_cast<IP9100Socket>(Device());
}

QString IP9100Window::TitlePrefix() const
{
    return QStringLiteral("IP9100: ");
}

QString IP9100Window::RecordType() const
{
    return QStringLiteral("IP9100");
}

cSettingsSheet* IP9100Window::createSettingsSheet()
{
    return new IP9100ConfigWindow(this);
}

std::shared_ptr<cCameraDriver> IP9100Window::createDriver()
{
    return std::make_shared<IP9100Socket>();
}

// A null argument keeps the record or driver already held. The first call needs a record, because
// MyXML is read below without a test.
void IP9100Window::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver)
{
    if (record)
        MyXML = record;
    if (driver)
        MyDevice = driver;
    // setChecked emits toggled when the state changes; the flag marks that as loading, not as a
    // user's choice.
    SettingUP = true;
    for (int32_t i = 0; i < kInputs; ++i) {
        const QString n = QString::number(i + 1);
        // The record's keys count from 1: input 0 reads "Input1Name" and falls back to "input 1".
        streamEnabled_[size_t(i)]->setText(
            MyXML->GetStringValue(QStringLiteral("Input") + n + QStringLiteral("Name"), QStringLiteral("input ") + n));
    }
    setWindowTitle(TitlePrefix() + MyXML->GetStringValue(QStringLiteral("Name")));
    // From here on the device tells this window of each change.
    const auto device = Device9100();
    ShowConnection(device && device->IsConnected());
    MyXML->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    EnabledCheckbox->setChecked(MyXML->GetBooleanValue(QStringLiteral("Enabled")));
    MyXML->GetWindowBounds(QStringLiteral("SetupWindowBounds"), this);
    SettingUP = false;
}

void IP9100Window::ShowConnection(bool connected)
{
    if (!MyXML)
        return;
    InfoText->setText((connected ? QStringLiteral("CONNECTED TO: ") : QStringLiteral("not connected: "))
                      + QStringLiteral("(IP:") + MyXML->GetStringValue(QStringLiteral("IPAddress"))
                      + QStringLiteral(")"));
}

// A null picture leaves the previous one on the canvas, but the time label and the checkbox are
// still brought up to date.
void IP9100Window::DisplayImage(int32_t input, const QImage& picture)
{
    if (input < 0 || input >= kInputs) {
        TessavaneSupport::writeLog(QStringLiteral("IP9100 DisplayImage: no input ") + QString::number(input)
                                       + QStringLiteral(" on this device, ignored"),
                                   QStringLiteral("tlBl"));
        return;
    }
    const auto i = size_t(input);
    if (!picture.isNull()) {
        ScaledPicts[i] = picture;
        // repaint() draws before it returns, so the picture has to be stored first.
        canvases_[i]->repaint();
    }
    const auto device = Device9100();
    const QDateTime arrival = device ? device->StreamTimestamp[i] : QDateTime();
    captureDates_[i]->setText(arrival.isValid() ? QLocale::system().toString(arrival.time(), QLocale::LongFormat)
                                                : QString());
    // An input that delivers is shown as switched on. Without SettingUP, this tick would send the
    // switch command and the channel selection again.
    if (!streamEnabled_[i]->isChecked()) {
        SettingUP = true;
        streamEnabled_[i]->setChecked(true);
        SettingUP = false;
    }
}

void IP9100Window::StreamEnabledCheckbox_Action(int32_t input)
{
    const auto device = Device9100();
    if (SettingUP || !device)
        return;
    // The server gets a command for the one unit, for example 102 for input 2 when UniqueID is
    // 100. The device takes its selection as a whole, so the states of all four boxes go to it.
    const bool on = streamEnabled_[size_t(input)]->isChecked();
    cTargetCommand command;
    command.TargetClassType = "Unit";
    command.TargetClassID = device->UniqueID + input;
    command.Command = on ? "UCon" : "UCof";
    TessavaneSupport::TessavaneSendCommand(command);
    device->SetActiveChannels(streamEnabled_[0]->isChecked(), streamEnabled_[1]->isChecked(),
                              streamEnabled_[2]->isChecked(), streamEnabled_[3]->isChecked());
}

void IP9100Window::ResolutionPopup_Change()
{
    const auto device = Device9100();
    // With no row chosen, currentData().toInt() would give 0, which is the code for 176*144; the
    // index test prevents that request.
    if (SettingUP || !device || ResolutionPopup->currentIndex() < 0)
        return;
    device->SetResolution(ResolutionPopup->currentData().toInt());
}

void IP9100Window::StreamCanvas_Paint(int32_t input, QPainter& g)
{
    const auto i = size_t(input);
    const QSize area = canvases_[i]->size();
    if (!ScaledPicts[i].isNull()) {
        Globals::DrawScaled(g, area, ScaledPicts[i]);
    } else {
        // Until a first picture arrives, a 32 pixel warning icon is centred: on the 160 by 120
        // canvas its corner lies at 64, 44.
        const QPixmap caution = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
        g.drawPixmap(area.width() / 2 - 16, area.height() / 2 - 16, 32, 32, caution);
    }
    // Drawn last so that the indicator lies on top of the picture; it appears only while a movie
    // is found for this input.
    if (const auto device = Device()) {
        if (const auto movie = MovieCapture::MovieOfStream(*device, input))
            PictureManipulation::AddRecordIndicator(g, area, movie->endDate);
    }
}

void IP9100Window::StreamCanvas_MouseUp(int32_t input)
{
    if (const auto device = Device())
        device->ShowMonitorWindow(input, false);
}
