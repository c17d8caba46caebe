/*
 * Builds the RTSP camera's window and supplies the settings sheet and driver that cDeviceWindow
 * asks for through its virtual methods. The frame rate goes both ways through the popup:
 * setupDriverControls turns the stored "FPS" into a row text with RowTextFor, and FPSPopup_Change
 * turns the chosen row back into a number for the device. The row texts in the constructor and
 * those RowTextFor makes must therefore agree, down to ".5" without its zero.
 */
#include "drivers/rtsp/RTSPWindow.h"

#include "app/GlobalsUtilities.h"
#include "drivers/rtsp/RTSPSetupWindow.h"
#include "drivers/rtsp/RTSPSocket.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

RTSPWindow::RTSPWindow(QWidget* parent) : cDeviceWindow(parent)
{
    setWindowTitle(QStringLiteral("RTSP: Untitled"));
    EnabledCheckbox->setGeometry(37, 20, 100, 20);
    StaticText11 = new QLabel(QStringLiteral("fps:"), this);
    StaticText11->setGeometry(150, 20, 30, 20);
    StaticText11->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FPSPopup = new QComboBox(this);
    FPSPopup->setGeometry(185, 19, 90, 22);
    for (const char* row : {"5", "4", "3", "2", "1", ".5", ".25"})
        FPSPopup->addItem(QString::fromLatin1(row));
    FPSPopup->setCurrentIndex(0);
    // Connected after the rows are added and the first one is selected, so filling the popup does
    // not call FPSPopup_Change.
    connect(FPSPopup, &QComboBox::currentIndexChanged, this, [this] { FPSPopup_Change(); });
    show(); // shown as soon as it is made
}

QString RTSPWindow::TitlePrefix() const
{
    return QStringLiteral("RTSP: ");
}

QString RTSPWindow::RecordType() const
{
    return QStringLiteral("RTSP");
}

cSettingsSheet* RTSPWindow::createSettingsSheet()
{
    return new RTSPSetupWindow(this);
}

std::shared_ptr<cCameraDriver> RTSPWindow::createDriver()
{
    return std::make_shared<RTSPSocket>();
}

QString RTSPWindow::RowTextFor(double fps)
{
    // Whatever the frame timer takes as one frame a second shows as "1".
    if (!(fps > 0))
        return QStringLiteral("1");
    if (fps < 1) {
        // 0.5 gives "0.50", then "0.5", then ".5"; 0.999 rounds to "1.00" and ends as "1", which
        // is why the dot is chopped too.
        QString text = QString::number(fps, 'f', 2); // ".##"
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        return text.startsWith(QLatin1String("0.")) ? text.mid(1) : text;
    }
    return QString::number(fps, 'g', 15);
}

void RTSPWindow::setupDriverControls()
{
    Globals::SetupPopup(RowTextFor(MyXML->GetDoubleValue(QStringLiteral("FPS"), -1)), FPSPopup);
}

void RTSPWindow::FPSPopup_Change()
{
    const auto device = Device();
    // Selections made while the window sets itself up, or before there is a device, must not reach
    // the driver.
    if (SettingUP || !device || FPSPopup->currentIndex() < 0)
        return;
    device->SetFPS(FPSPopup->currentText().toDouble());
}
