/*
 * Lays out the device window of a JPEG-refresh camera by moving the controls inherited from
 * cDeviceWindow and adding a frame-rate popup. The overrides give the shared window its title
 * prefix, record type, settings sheet and driver. The rate travels both ways through the record:
 * setupDriverControls selects the stored one, and FPSPopup_Change hands a new choice to the
 * driver.
 */
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"

#include "app/GlobalsUtilities.h"
#include "drivers/common/FrameRatePopup.h"
#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "settings/TextForms.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

JPEGREfreshWindow::JPEGREfreshWindow(QWidget* parent) : cDeviceWindow(parent)
{
    setFixedSize(307, 324);
    setWindowTitle(QStringLiteral("JPEG Refresh: (Unnamed)"));

    GroupBox1->setGeometry(20, 14, 267, 84);
    EnabledCheckbox->setGeometry(33, 28, 100, 20);
    FPSPopup = new cFrameRatePopup(this);
    FPSPopup->setGeometry(202, 28, 72, 20);
    // The shared window's status caption keeps its place as StaticText2; StaticText1 is the rate's.
    StaticText2 = StaticText1;
    StaticText2->setGeometry(33, 61, 44, 20);
    // The inherited label must already be held in StaticText2 here, since this line takes over the
    // pointer that led to it.
    StaticText1 = new QLabel(QStringLiteral("fps:"), this);
    StaticText1->setGeometry(158, 29, 38, 20);
    StatusText->setText(QStringLiteral("Disconnected"));
    StatusText->setGeometry(78, 61, 196, 20);
    GroupBox2->setGeometry(20, 110, 267, 202);
    QFont groupFont = GroupBox2->font();
    groupFont.setPointSize(12);
    GroupBox2->setFont(groupFont);
    StreamCanvas->setGeometry(33, 124, 241, 153);
    UpdateText->setText(QStringLiteral("none"));
    UpdateText->setGeometry(33, 283, 241, 20);
    QFont small = UpdateText->font();
    small.setPointSize(10);
    UpdateText->setFont(small);
    setTabOrder(EnabledCheckbox, FPSPopup);

    connect(FPSPopup, &QComboBox::currentIndexChanged, this, [this] { FPSPopup_Change(); });
    show(); // shown as soon as it is made
}

QString JPEGREfreshWindow::TitlePrefix() const
{
    return QStringLiteral("JPEG: ");
}

QString JPEGREfreshWindow::RecordType() const
{
    return QStringLiteral("JPEGRefresh");
}

cSettingsSheet* JPEGREfreshWindow::createSettingsSheet()
{
    return new JPEGRefreshSetupWindow(this);
}

std::shared_ptr<cCameraDriver> JPEGREfreshWindow::createDriver()
{
    return std::make_shared<JPEGRefreshSocket>();
}

// A record without FPS counts as -1, which JPEGRefreshSocket treats as no pacing: it asks again as
// soon as a picture has come.
void JPEGREfreshWindow::setupDriverControls()
{
    // A rate no row carries leaves the selection as it is.
    FPSPopup->Select(MyXML->GetDoubleValue(QStringLiteral("FPS"), -1));
}

void JPEGREfreshWindow::FPSPopup_Change()
{
    const auto device = Device();
    if (SettingUP || !device || FPSPopup->currentIndex() < 0)
        return;
    // JPEGRefreshSocket only writes the rate to its record, so a wait already running is not
    // shortened. The next timer setup reads it: 5 fps gives 1000 / 5 = 200 ms, less the time since
    // the last request.
    device->SetFPS(FPSPopup->Rate());
}
