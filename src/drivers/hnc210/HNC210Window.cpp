/*
 * Adapts the shared device window to this camera by placing its controls, adding a frame rate
 * popup and supplying the matching driver and settings sheet. A rate picked in the popup goes
 * through the driver's SetFPS into the record, where the driver reads it when it paces its next
 * request. In the other direction, the driver's user count is appended to the update line.
 */
#include "drivers/hnc210/HNC210Window.h"

#include "app/GlobalsUtilities.h"
#include "drivers/common/FrameRatePopup.h"
#include "drivers/hnc210/HNC210ConfigWindow.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "settings/TextForms.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

#include <utility>

HNC210Window::HNC210Window(QWidget* parent) : cDeviceWindow(parent)
{
    setWindowTitle(QStringLiteral("HNC210: (Unnamed)"));
    // Here the upper box is GroupBox2 and the lower one GroupBox1.
    std::swap(GroupBox1, GroupBox2);
    EnabledCheckbox->setGeometry(37, 20, 100, 20);
    StaticText2 = new QLabel(QStringLiteral("fps:"), this);
    StaticText2->setGeometry(160, 20, 30, 20);
    StaticText2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FPSPopup = new cFrameRatePopup(this);
    FPSPopup->setGeometry(195, 18, 80, 24);
    StatusText->setText(QStringLiteral("Disconnected"));
    StreamCanvas->setGeometry(33, 108, 241, 153);
    UpdateText->setGeometry(33, 270, 241, 20);
    UpdateText->setText(QStringLiteral("none"));
    connect(FPSPopup, &QComboBox::currentIndexChanged, this, [this] { FPSPopup_Change(); });
    show(); // shown as soon as it is made
}

QString HNC210Window::TitlePrefix() const
{
    return QStringLiteral("HNC210: ");
}

QString HNC210Window::RecordType() const
{
    return QStringLiteral("HNC210");
}

cSettingsSheet* HNC210Window::createSettingsSheet()
{
    return new HNC210ConfigWindow(this);
}

// No record is loaded here, unlike in CreateHNC210FromXML.
std::shared_ptr<cCameraDriver> HNC210Window::createDriver()
{
    return std::make_shared<HNC210Socket>();
}

// With three users the line ends in "users( 3)"; without an HNC210Socket as device it shows 0. The
// count is that of the last reply with a picture, since empty replies leave UserCount alone.
QString HNC210Window::UpdateLine(const QString& time, int32_t frameRate) const
{
    const auto camera = std::dynamic_pointer_cast<HNC210Socket>(Device());
    return cDeviceWindow::UpdateLine(time, frameRate) + QStringLiteral("  users( ")
           + QString::number(camera ? camera->UserCount : 0) + QStringLiteral(")");
}

void HNC210Window::setupDriverControls()
{
    // A stored rate that no row shows leaves the popup as it was; the camera keeps pacing by it.
    FPSPopup->Select(MyXML->GetDoubleValue(QStringLiteral("FPS"), -1));
}

void HNC210Window::FPSPopup_Change()
{
    const auto device = Device();
    // While SettingUP is set the popup is being changed by code, and that must not be written back
    // as the user's choice.
    if (SettingUP || !device)
        return;
    // Takes effect without reconnecting: SetupNextFrameTimer reads "FPS" afresh after each
    // answered request.
    device->SetFPS(FPSPopup->Rate());
}
