/*
 * Runs one camera's settings window: a live preview, an enabled box, status lines and the menu
 * actions that edit, save or delete the camera. It stands between the camera's XML record (MyXML)
 * and its driver (MyDevice), which may be absent. Setup copies the record into the controls with
 * SettingUP raised, so the signals and moves this causes are not taken for the user's.
 * DisplayImage keeps the newest picture in CurrentPicture, which the canvas callback paints.
 * SetupForNew runs the sheet on a fresh record first and makes a driver only once that is
 * accepted. Closing unlinks the driver, then releases the window.
 */
#include "drivers/common/DeviceWindow.h"

#include "drivers/common/PreviewCanvas.h"

#include "app/App.h"
#include "app/Globals.h"
#include "app/Menus.h"
#include "app/GlobalsUtilities.h"
#include "app/Preferences.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/SettingsSheet.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "liveview/FrameOverlays.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureFolderPathControl.h"
#include "recording/SaveToFileSheet.h"
#include "recording/cCaptureMovie.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTime>

#include <functional>

cDeviceWindow::cDeviceWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint
                   | Qt::CustomizeWindowHint);
    setFixedSize(307, 326);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(20, 14, 267, 63);
    GroupBox2 = new QGroupBox(this);
    GroupBox2->setGeometry(20, 89, 267, 217);
    EnabledCheckbox = new QCheckBox(QStringLiteral("Enabled"), this);
    EnabledCheckbox->setGeometry(37, 20, 156, 20);
    StaticText1 = new QLabel(QStringLiteral("Status:"), this);
    StaticText1->setGeometry(57, 49, 46, 20);
    StatusText = new QLabel(QStringLiteral("Idle..."), this);
    StatusText->setGeometry(107, 49, 154, 20);
    StreamCanvas = new cPreviewCanvas(
        this, [this](QPainter& g) { StreamCanvas_Paint(g); }, [this] { StreamCanvas_MouseUp(); });
    StreamCanvas->setGeometry(30, 101, 247, 180);
    UpdateText = new QLabel(QStringLiteral("Idle..."), this);
    UpdateText->setGeometry(37, 286, 240, 20);

    connect(EnabledCheckbox, &QCheckBox::toggled, this, [this] { EnabledCheckbox_Action(); });
    AddMenuHandlers();
}

// For a window that builds its own controls. The nulls let ShowStatus, fitStatus and DisplayImage
// skip what is not there, but Setup uses EnabledCheckbox unchecked, so it must exist by then. The
// checkbox signal is not connected here either.
cDeviceWindow::cDeviceWindow(QWidget* parent, OwnLayout) : QWidget(parent, Qt::Window)
{
    GroupBox1 = GroupBox2 = nullptr;
    EnabledCheckbox = nullptr;
    StaticText1 = StatusText = UpdateText = nullptr;
    StreamCanvas = nullptr;
    AddMenuHandlers();
}

void cDeviceWindow::AddMenuHandlers()
{
    // One table of item names, HandleMenuItem's, serves the menu bar and direct calls alike.
    for (const char* item : {"FileGetInfo", "FileSaveToFile", "ShowRecordingsFolderMenu", "FileClose", "EditClear"}) {
        // Captured by value, since the handler runs long after this loop's variable is gone.
        const QString name = QString::fromLatin1(item);
        Menus::AddMenuHandler(this, name, [this, name] { return HandleMenuItem(name); });
    }
}

cDeviceWindow::~cDeviceWindow() = default;

void cDeviceWindow::DetachDevice()
{
    MyDevice.reset();
}

// A null argument keeps the record or driver already held, so Setup(nullptr, nullptr) refreshes
// the window after its record was edited. A record must have been set by one call or the other.
void cDeviceWindow::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver)
{
    if (record)
        MyXML = record;
    if (driver)
        MyDevice = driver;
    // Stays up until the bounds are restored: setChecked would otherwise reach the driver through
    // EnabledCheckbox_Action, and the restoring move would be written back by moveEvent.
    SettingUP = true;
    setWindowTitle(TitlePrefix() + MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("Unnamed")));
    const auto device = Device();
    ShowStatus(device && device->IsConnected() ? QStringLiteral("status: connected")
                                               : QStringLiteral("status: disconnected"));
    MyXML->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    EnabledCheckbox->setChecked(MyXML->GetBooleanValue(QStringLiteral("Enabled")));
    setupDriverControls();
    MyXML->GetWindowBounds(QStringLiteral("SetupWindowBounds"), this);
    SettingUP = false;
}

void cDeviceWindow::ShowStatus(const QString& text)
{
    if (!StatusText)
        return;
    // Statuses such as the retry countdown are longer than one line: shown whole, on as many lines as
    // they need.
    StatusText->setText(text);
    // The tooltip still gives the whole text when it does not fit even at the smallest size.
    StatusText->setToolTip(text);
    fitStatus();
}

void cDeviceWindow::fitStatus()
{
    StatusText->setWordWrap(true);
    StatusText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (const QGroupBox* box : {GroupBox1, GroupBox2}) {
        // The label grows only within the first box that holds its top left corner; in neither
        // box, it keeps its geometry. In the standard layout the label at (107, 49) lies in
        // GroupBox1, whose room ends at (280, 73), so it becomes 174 wide and 25 high.
        if (!box || !box->geometry().contains(StatusText->pos()))
            continue;
        // Inside the box's frame, clear of its right and lower edges.
        const QRect room = box->geometry().adjusted(0, 0, -6, -3);
        StatusText->setGeometry(QRect(StatusText->pos(), room.bottomRight()));
        break;
    }
    // Starts from the window's font, not the label's, so a short status after a long one returns
    // to full size.
    QFont f = font();
    const qreal full = f.pointSizeF();
    // One point smaller at a time until the wrapped text fits: from 9 points it tries 9, 8 and 7.
    // If none fits, the last size tried stays.
    for (qreal size = full; size >= 7; size -= 1) {
        f.setPointSizeF(size);
        StatusText->setFont(f);
        if (StatusText->heightForWidth(StatusText->width()) <= StatusText->height())
            break;
    }
}

QString cDeviceWindow::UpdateLine(const QString& time, int32_t frameRate) const
{
    return time + QStringLiteral("  fps( ") + QString::number(frameRate) + QStringLiteral(")");
}

// A null picture leaves the previous one standing. CurrentPicture is set before repaint, which
// paints at once from it.
void cDeviceWindow::DisplayImage(const QImage& picture)
{
    if (picture.isNull() || !StreamCanvas)
        return;
    CurrentPicture = picture;
    StreamCanvas->repaint();
    const auto device = Device();
    UpdateText->setText(UpdateLine(QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat),
                                   device ? device->FrameRate : 0));
}

void cDeviceWindow::StreamCanvas_Paint(QPainter& g)
{
    const QSize area = StreamCanvas->size();
    if (!CurrentPicture.isNull()) {
        Globals::DrawScaled(g, area, CurrentPicture);
    } else {
        const QPixmap caution = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
        g.drawPixmap(area.width() / 2 - 16, area.height() / 2 - 16, 32, 32, caution);
    }
    if (const auto device = Device()) {
        // The record indicator goes on last, over the picture or the warning icon, and only while
        // stream 0 has a movie.
        if (const auto movie = MovieCapture::MovieOfStream(*device, 0))
            PictureManipulation::AddRecordIndicator(g, area, movie->endDate);
    }
}

void cDeviceWindow::StreamCanvas_MouseUp()
{
    if (const auto device = Device())
        device->ShowMonitorWindow(0, false);
}

void cDeviceWindow::EnabledCheckbox_Action()
{
    const auto device = Device();
    // The toggled signal also comes when Setup ticks the box, which is no order from the user.
    if (SettingUP || !device)
        return;
    const bool on = EnabledCheckbox->isChecked();
    device->SetEnabled(on);
    if (!ReportsEnableToServer())
        return;
    cTargetCommand command;
    command.TargetClassType = "Unit";
    command.TargetClassID = device->UniqueID;
    command.Command = on ? "UCon" : "UCof";
    TessavaneSupport::TessavaneSendCommand(command);
}

// Blocks in a nested event loop in which the sheet may be destroyed, so callers hold it in a
// QPointer and test that afterwards.
void cDeviceWindow::runSheet(cSettingsSheet* sheet)
{
    // A sheet belongs to its device window: named after the camera, modal over it and placed on it.
    const QString name = MyXML ? MyXML->GetStringValue(QStringLiteral("Name")) : QString();
    sheet->setWindowTitle(name.isEmpty() ? windowTitle() : name);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->adjustSize();
    const QRect frame = geometry();
    // Centred across and level with the window's top, which needs the width adjustSize has
    // settled. A 307 wide window at x 100 has its centre at 253, so a 400 wide sheet goes to x 53.
    sheet->move(frame.center().x() - sheet->width() / 2, frame.top());
    sheet->exec();
}

bool cDeviceWindow::_FileGetInfo_Action()
{
    QPointer<cSettingsSheet> sheet = createSettingsSheet();
    sheet->Setup(MyXML, Device(), this);
    runSheet(sheet);
    if (sheet)
        sheet->deleteLater();
    // The result is kept in the window, so it can be read even when the sheet is gone.
    if (SheetReturnValue)
        Setup(nullptr, nullptr);
    return true;
}

bool cDeviceWindow::_FileSaveToFile_Action()
{
    QPointer<SaveToFileSheet> sheet = new SaveToFileSheet(this);
    CXMLRef settings = MyXML->GetContainer(QStringLiteral("RegularSave"), 1);
    // A new container joins the record before the sheet opens, so the sheet edits settings that
    // belong to the camera.
    if (!settings) {
        settings = CXML::Create(QStringLiteral("RegularSave"));
        MyXML->InsertContainer(settings);
    }
    sheet->Setup(settings);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->exec();
    if (sheet && sheet->ReturnValue)
        Globals::SavePreferences();
    if (sheet)
        sheet->close();
    // Runs whatever the sheet's outcome, while preferences are written only when it was accepted.
    if (const auto device = Device())
        device->SetupSaveTimer();
    return true;
}

bool cDeviceWindow::_showRecordingsFolderMenu_Action()
{
    if (const auto device = Device()) {
        int32_t index = 0;
        cCaptureFolderPathControl::RevealStreamFolder(device->GetStreamName(0, index));
    }
    return true;
}

bool cDeviceWindow::_FileClose_Action()
{
    close();
    return true;
}

bool cDeviceWindow::_EditClear_Action()
{
    DeleteWithDialog();
    return true;
}

// Matches names without regard to case. False means the item was not handled, which includes
// saving to file where the window does not offer it.
bool cDeviceWindow::HandleMenuItem(const QString& itemName)
{
    const QString name = itemName.toLower();
    if (name == QLatin1String("editclear"))
        return _EditClear_Action();
    if (name == QLatin1String("fileclose"))
        return _FileClose_Action();
    if (name == QLatin1String("filegetinfo"))
        return _FileGetInfo_Action();
    if (name == QLatin1String("filesavetofile") && OffersSaveToFile())
        return _FileSaveToFile_Action();
    if (name == QLatin1String("showrecordingsfoldermenu"))
        return _showRecordingsFolderMenu_Action();
    return false;
}

void cDeviceWindow::DeleteWithDialog()
{
    QPointer<QMessageBox> dialog = new QMessageBox(QMessageBox::Warning, QString(),
                                                   QStringLiteral("Are you sure you want to permanently delete this camera?"),
                                                   QMessageBox::NoButton, this);
    QPushButton* deleteButton = dialog->addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
    dialog->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->exec();
    // A dialog destroyed during exec, as happens when its parent window goes, counts as not
    // confirmed, and nothing of this window is touched after that.
    const bool confirmed = dialog && dialog->clickedButton() == deleteButton;
    if (dialog)
        dialog->deleteLater();
    if (confirmed)
        Delete();
}

void cDeviceWindow::Delete()
{
    if (const auto device = Device())
        device->Delete();
    else
        close();
}

void cDeviceWindow::SetupForNew()
{
    MyXML = CXML::Create(QStringLiteral("Camera"));
    MyXML->SetStringValue(QStringLiteral("Type"), RecordType());
    MyXML->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);

    QPointer<cSettingsSheet> sheet = createSettingsSheet();
    sheet->SetupForNew(MyXML, this);
    // Cleared before the sheet runs, so one dismissed without an answer counts as cancelled.
    SheetReturnValue = false;
    runSheet(sheet);
    if (sheet)
        sheet->deleteLater();
    // The record is not yet in CamXML and no driver exists, so a cancelled camera leaves nothing
    // to undo there.
    if (!SheetReturnValue) {
        close();
        return;
    }
    Setup(nullptr, nullptr);
    Globals::CamXML->InsertContainer(MyXML);
    const std::shared_ptr<cCameraDriver> driver = createDriver();
    MyDevice = driver;
    // Window and driver are linked before LoadFromXML, so the driver already has its window while
    // it loads. Preferences are saved after the record has joined CamXML, or the new camera would
    // be missing from them.
    driver->MySetupWindow = this;
    driver->LoadFromXML(MyXML);
    Globals::SavePreferences();
    TessavaneSupport::TessavaneSendUnits();
}

void cDeviceWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Checked at the first showing only; showing the window again leaves it where it is.
    if (!opened_) {
        opened_ = true;
        Globals::VerifyWindowPosition(this);
    }
}

void cDeviceWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Moves made before the window is visible, or by Setup, are not the user's and must not
    // overwrite the stored bounds.
    if (!SettingUP && MyXML && isVisible())
        MyXML->SetWindowBounds(QStringLiteral("SetupWindowBounds"), this);
}

void cDeviceWindow::closeEvent(QCloseEvent* event)
{
    // Never refused. At quit the visible flag stays, so the window opens again at the next start.
    event->accept();
    // A repeated close is accepted but does nothing more, so the window is released just once.
    if (closed_)
        return;
    closed_ = true;
    if (!AppQuitting() && MyXML)
        MyXML->SetBooleanValue(QStringLiteral("SetupWindowVisible"), false);
    // The driver's pointer is cleared before the release, so it is not left pointing at a released
    // window.
    if (const auto device = Device())
        device->MySetupWindow = nullptr;
    Globals::forceRelease(this);
}
