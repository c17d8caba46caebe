/*
 * Builds the preferences window, fills it from the settings and writes changes back at two
 * different times. Link settings go into the tree given to LoadFromXML as they are edited, and the
 * checkbox also starts or stops the link; disk limit, playback rate, quality and snippet length
 * reach XMLRoot only in Event_CancelClose. A newly chosen recordings folder takes effect at once.
 * SettingUP marks the time when LoadFromXML itself changes the controls, so that nothing is stored
 * back. Two timers keep the free-space line and the clean-up controls current until closeEvent
 * stops them.
 */
#include "windows/TessavaneSetupWindow.h"

#include "app/App.h"
#include "app/DefaultButton.h"
#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "base/WindowPlacement.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/PictureManipulation.h"
#include "recording/DiskSpaceManagerThread.h"
#include "recording/cCaptureFolderPathControl.h"
#include "settings/TextForms.h"
#include "settings/XMLModule.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <filesystem>

// An empty result means the dialog was cancelled, which BrowseButton_Action takes as no change.
std::function<QString(QWidget*)> TessavaneSetupWindow::ChooseFolder = [](QWidget* parent) {
    // Opens at the recordings folder, or at the movies folder while there is none.
    std::error_code error;
    const std::filesystem::path& current = Globals::AutoCaptureRootFolder;
    // The overload with an error code is used so that a folder that cannot be examined falls back
    // to the movies folder instead of throwing.
    const QString start = !current.empty() && std::filesystem::is_directory(current, error)
                              ? QString::fromStdString(current.string())
                              : QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    return QFileDialog::getExistingDirectory(parent, QString(), start);
};

namespace {

// Places the label by fixed coordinates inside its parent, which also owns it. No layout widens
// it, so a longer text needs a larger box in the call.
QLabel* label(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, h);
    return l;
}

// The grey notes of the capture tab.
QLabel* note(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    QLabel* l = label(parent, text, x, y, w, h);
    QFont f = l->font();
    f.setPointSize(11);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: #4C4C4C;"));
    l->setWordWrap(true);
    return l;
}

QLineEdit* field(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* f = new QLineEdit(text, parent);
    f->setGeometry(x, y, w, h);
    return f;
}

// The number at the start of the text, its fraction dropped, at least `minimum`.
int32_t AtLeast(const QString& text, int32_t minimum)
{
    // With a minimum of 50, "75.9" gives 75, while "12" and a text without a digit, which reads 0,
    // both give 50.
    return std::max(TextForms::LeadingInt32(text), minimum);
}

} // namespace

TessavaneSetupWindow::TessavaneSetupWindow()
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setWindowTitle(QStringLiteral("Preferences"));
    // The controls sit at fixed coordinates and would not follow a resize, so the size is fixed
    // too.
    setFixedSize(525, 451);

    TabPanel1 = new QTabWidget(this);
    TabPanel1->setGeometry(13, 10, 499, 390);
    // The pages are created without a parent; addTab hands them to the tab widget, which then owns
    // them and the controls built on them.
    auto* capture = new QWidget;
    auto* link = new QWidget;
    TabPanel1->addTab(capture, QStringLiteral("Movie Capture"));
    TabPanel1->addTab(link, QStringLiteral("Tessavane"));
    TabPanel1->setCurrentIndex(0);
    buildCaptureTab(capture);
    buildLinkTab(link);

    SaveButton = new QPushButton(QStringLiteral("Done"), this);
    SaveButton->setGeometry(425, 411, 80, 26);
    SaveButton->setAutoDefault(true);
    DefaultButton::Install(this, SaveButton);
    connect(SaveButton, &QPushButton::clicked, this, [this] { SaveButton_Action(); });

    // The control is always created, and connected below, so the Alt test decides only whether it
    // can be seen.
    RestartBackgroundButton = new QPushButton(QStringLiteral("Restart Background Heloer"), this);
    RestartBackgroundButton->setGeometry(20, 411, 200, 26);
    // Shown only when Alt is held as the window opens, for its whole life.
    RestartBackgroundButton->setVisible(Menus::OptionKeyDown());
    connect(RestartBackgroundButton, &QPushButton::clicked, this, [this] { RestartBackgroundButton_Action(); });

    // The state of the clean-up is polled, so its button and progress bar can lag behind it by
    // about half a second.
    reapFileTimer = new QTimer(this);
    reapFileTimer->setInterval(500);
    connect(reapFileTimer, &QTimer::timeout, this, [this] { reapFileTimer_Action(); });
    reapFileTimer->start();
    // Free space changes while the window is open, for instance as movies are written, so the line
    // is refreshed every five seconds as well as after a folder is chosen.
    DiskSpaceUPdateTimer = new QTimer(this);
    DiskSpaceUPdateTimer->setInterval(5000);
    connect(DiskSpaceUPdateTimer, &QTimer::timeout, this, [this] { updateDiskSpaceDisplay(); });
    DiskSpaceUPdateTimer->start();

    // Goes through close(), as Done and Escape do, so the settings are written by closeEvent
    // whichever way is used.
    Menus::AddMenuHandler(this, QStringLiteral("FileClose"), [this] {
        close();
        return true;
    });

    // Centred on the first screen, each half truncated on its own, once shown: showing adds the menu bar.
    show();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        // Measured after show() because the title bar and borders count toward the frame only once
        // the window system has added them.
        const QRect frame = frameGeometry();
        // Halving each size on its own can differ by a pixel from halving the difference: a
        // 525-wide frame on a 1920-wide screen gets 960 - 262 = 698, not 697. Adding the screen's
        // own left and top keeps the window on that screen when its origin is not 0.
        move(s.left() + s.width() / 2 - frame.width() / 2, s.top() + s.height() / 2 - frame.height() / 2);
        // Centred on the whole screen, it may lie under a panel, or be taller than the screen allows.
        Globals::KeepInsideAvailableArea(this);
    }
}

TessavaneSetupWindow::~TessavaneSetupWindow() = default;

// The texts given to the fields here stand only until LoadFromXML replaces them with stored values
// or its own defaults.
void TessavaneSetupWindow::buildLinkTab(QWidget* tab)
{
    EnabledCheckbox = new QCheckBox(QStringLiteral("Send Video Streams to Tessavane"), tab);
    EnabledCheckbox->setGeometry(20, 16, 400, 20);
    label(tab, QStringLiteral("Orlamere Name:"), 20, 52, 150, 22)->setObjectName(QStringLiteral("StaticText6"));
    OrlamereNameField = field(tab, QStringLiteral("local"), 180, 52, 280, 22);
    label(tab, QStringLiteral("IP Address:"), 20, 84, 150, 22)->setObjectName(QStringLiteral("StaticText1"));
    IPAddressField = field(tab, QStringLiteral("Localhost"), 180, 84, 280, 22);
    label(tab, QStringLiteral("Port:"), 20, 116, 150, 22)->setObjectName(QStringLiteral("StaticText2"));
    PortField = field(tab, QStringLiteral("52301"), 180, 116, 100, 22);
    StaticText7 = label(tab, QStringLiteral("(signon info only needed if connected to non-localhost address)"), 20, 156,
                        450, 22);
    StaticText7->setWordWrap(true);
    StaticText7->setEnabled(false);
    StaticText3 = label(tab, QStringLiteral("User ID:"), 20, 188, 150, 22);
    StaticText3->setEnabled(false);
    UserIDField = field(tab, QString(), 180, 188, 280, 22);
    // A disabled field takes no typing, but LoadFromXML can still set its text, so a stored user
    // ID is shown.
    UserIDField->setEnabled(false);
    label(tab, QStringLiteral("Password:"), 20, 220, 150, 22);
    PasswordField = field(tab, QString(), 180, 220, 280, 22);
    // Changes only what is displayed; text() still returns the characters typed, and that is what
    // storeText puts in the tree.
    PasswordField->setEchoMode(QLineEdit::Password);
    label(tab, QStringLiteral("Connection Status:"), 20, 268, 150, 22);
    statusText_ = label(tab, QStringLiteral("Idle..."), 180, 268, 290, 44);
    statusText_->setObjectName(QStringLiteral("StatusText"));
    statusText_->setWordWrap(true);
    statusText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // Tab order differs from the layout: the name field stands above the address but is reached
    // after the port. Each call links onto the one before, so their sequence matters.
    QWidget::setTabOrder(EnabledCheckbox, IPAddressField);
    QWidget::setTabOrder(IPAddressField, PortField);
    QWidget::setTabOrder(PortField, OrlamereNameField);
    QWidget::setTabOrder(OrlamereNameField, UserIDField);
    QWidget::setTabOrder(UserIDField, PasswordField);

    // Connected after the initial texts are in place, so building the tab triggers no handler. The
    // changes made by LoadFromXML do trigger them and are held back by SettingUP.
    connect(EnabledCheckbox, &QCheckBox::toggled, this, [this] { EnabledCheckbox_Action(); });
    connect(OrlamereNameField, &QLineEdit::textChanged, this, [this] { OrlamereNameField_TextChange(); });
    connect(IPAddressField, &QLineEdit::textChanged, this, [this] { IPAddressField_TextChange(); });
    connect(PortField, &QLineEdit::textChanged, this, [this] { PortField_TextChange(); });
    connect(UserIDField, &QLineEdit::textChanged, this, [this] { UserIDField_TextChange(); });
    connect(PasswordField, &QLineEdit::textChanged, this, [this] { PasswordField_TextChange(); });
}

void TessavaneSetupWindow::buildCaptureTab(QWidget* tab)
{
    auto* intro = label(tab, QStringLiteral("Select the root directory for saving recorded video:"), 16, 8, 460, 20);
    intro->setObjectName(QStringLiteral("StaticText8"));
    intro->setWordWrap(true);
    BrowseButton = new QPushButton(QStringLiteral("Browse"), tab);
    BrowseButton->setGeometry(16, 32, 80, 26);
    connect(BrowseButton, &QPushButton::clicked, this, [this] { BrowseButton_Action(); });
    // The path control fills its host's height and its width less 20.
    PathControl = new QWidget(tab);
    PathControl->setGeometry(106, 32, 370, 26);
    myPathControl = new cCaptureFolderPathControl(0, 0, PathControl->width() - 20, PathControl->height(), PathControl);
    // Sample text, replaced when updateDiskSpaceDisplay first runs, from LoadFromXML or the
    // five-second timer.
    diskSpaceLabel = note(tab, QStringLiteral("Current disk has: 1.5g free"), 106, 60, 370, 20);

    label(tab, QStringLiteral("Playback FPS:"), 16, 86, 150, 22);
    playbackFPSField = field(tab, QStringLiteral("8"), 170, 86, 50, 22);
    note(tab, QStringLiteral("(playback only, not recording framerate)"), 228, 84, 256, 38);
    label(tab, QStringLiteral("Length of video snippets:"), 16, 126, 154, 22);
    snippetLengthField = field(tab, QStringLiteral("5"), 172, 126, 50, 22);
    label(tab, QStringLiteral("minutes"), 228, 126, 80, 22);
    note(tab,
         QStringLiteral("(when continual recording is turned on in Tessavane the video will be broken up into individual movies of this length in real time)"),
         16, 152, 460, 56);

    label(tab, QStringLiteral("Default recording quality:"), 16, 212, 160, 22);
    qualitySlider = new QSlider(Qt::Horizontal, tab);
    qualitySlider->setGeometry(180, 212, 290, 22);
    // A slider keeps its value within its range, so a stored quality outside 25 to 580 moves to
    // the nearer end, and closing the window writes that value back.
    qualitySlider->setRange(25, 580);
    qualitySlider->setValue(300);
    qualitySlider->setSingleStep(1);
    qualitySlider->setPageStep(256);
    qualitySlider->setTracking(true);
    // Left to right under the slider.
    const char* marks[] = {"min", "low", "normal", "high", "max"};
    for (int i = 0; i < 5; ++i) {
        // Five boxes of 58 make 290, the slider's width, so the marks run from 180 to 470 directly
        // beneath it.
        QLabel* mark = label(tab, QString::fromLatin1(marks[i]), 180 + i * 58, 234, 58, 18);
        mark->setAlignment(Qt::AlignHCenter);
    }

    label(tab, QStringLiteral("Delete oldest capture when disk space falls below:"), 16, 260, 310, 22);
    megLimitField = field(tab, QStringLiteral("100"), 330, 260, 70, 22);
    label(tab, QStringLiteral("megs."), 406, 260, 60, 22);
    note(tab, QStringLiteral("(50 megs is the minimum)"), 264, 284, 220, 20)->setAlignment(Qt::AlignRight | Qt::AlignTop);

    ReapNowButton = new QPushButton(QStringLiteral("Reap Files Now"), tab);
    ReapNowButton->setGeometry(16, 312, 130, 26);
    connect(ReapNowButton, &QPushButton::clicked, this, [this] { ReapNowButton_Action(); });
    ReapFilesProgressWheel = new QProgressBar(tab);
    ReapFilesProgressWheel->setGeometry(156, 316, 80, 18);
    ReapFilesProgressWheel->setRange(0, 0); // busy, no figure
    ReapFilesProgressWheel->setTextVisible(false);
    ReapFilesProgressWheel->hide();

    QWidget::setTabOrder(BrowseButton, megLimitField);
    QWidget::setTabOrder(megLimitField, qualitySlider);
    QWidget::setTabOrder(qualitySlider, playbackFPSField);
    QWidget::setTabOrder(playbackFPSField, ReapNowButton);
    QWidget::setTabOrder(ReapNowButton, snippetLengthField);
}

// The link settings come from the container and the recording settings from XMLRoot, so a null
// container still lets the capture tab load.
void TessavaneSetupWindow::LoadFromXML(const CXMLRef& container)
{
    // Kept beyond this call: later edits on the link tab are written into this same tree.
    MyXML = container;
    // setChecked and setText send the same signals as the user's own edits. Without the flag,
    // loading an enabled link would start the target, and the loaded texts would be stored
    // straight back.
    SettingUP = true;
    if (MyXML) {
        EnabledCheckbox->setChecked(MyXML->GetBooleanValue(QStringLiteral("TessavaneTargetEnabled")));
        OrlamereNameField->setText(MyXML->GetStringValue(QStringLiteral("Name")));
        // The default fills only the field. As SettingUP blocks storing, it is not written to the
        // tree unless the user edits the text.
        IPAddressField->setText(MyXML->GetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("localhost")));
        PortField->setText(MyXML->GetStringValue(QStringLiteral("TessavaneTargetPort"), QStringLiteral("52301")));
        UserIDField->setText(MyXML->GetStringValue(QStringLiteral("TessavaneUserID")));
        PasswordField->setText(MyXML->GetStringValue(QStringLiteral("TessavanePassword")));
    }
    myPathControl->SetFile(QString::fromStdString(Globals::AutoCaptureRootFolder.string()));
    updateDiskSpaceDisplay();
    // Without a root tree these controls keep the values they already show.
    if (const CXMLRef root = XMLModule::XMLRoot) {
        megLimitField->setText(root->GetStringValue(QStringLiteral("DiskSpaceLimit"), QStringLiteral("100")));
        qualitySlider->setValue(root->GetIntegerValue(QStringLiteral("defaultquality"), 300));
        playbackFPSField->setText(root->GetStringValue(QStringLiteral("playbackfps"), QStringLiteral("8")));
        snippetLengthField->setText(root->GetStringValue(QStringLiteral("snippetlength"), QStringLiteral("5")));
    }
    SettingUP = false;
}

// Runs at each change of the text, so the tree also receives half-typed values. Only the tree in
// memory is changed here; saving the preferences is left to Event_CancelClose.
void TessavaneSetupWindow::storeText(const char* key, const QLineEdit* field)
{
    if (SettingUP || !MyXML)
        return;
    MyXML->SetStringValue(QString::fromLatin1(key), field->text());
}

void TessavaneSetupWindow::EnabledCheckbox_Action()
{
    if (SettingUP || !MyXML)
        return;
    const bool on = EnabledCheckbox->isChecked();
    // Stored before the link is started or stopped, so the tree already holds the new state during
    // those calls.
    MyXML->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), on);
    if (on)
        TessavaneTargetModule::TessavaneStartTarget();
    else
        TessavaneTargetModule::TessavaneStopTarget();
}

void TessavaneSetupWindow::OrlamereNameField_TextChange()
{
    storeText("Name", OrlamereNameField);
}

void TessavaneSetupWindow::IPAddressField_TextChange()
{
    storeText("TessavaneTargetAddress", IPAddressField);
}

void TessavaneSetupWindow::PortField_TextChange()
{
    storeText("TessavaneTargetPort", PortField);
}

void TessavaneSetupWindow::UserIDField_TextChange()
{
    storeText("TessavaneUserID", UserIDField);
}

void TessavaneSetupWindow::PasswordField_TextChange()
{
    storeText("TessavanePassword", PasswordField);
}

// Saves nothing itself: closing writes the values. There is no way out that discards edits, since
// the title bar button and Escape lead through the same closeEvent.
void TessavaneSetupWindow::SaveButton_Action()
{
    close();
}

void TessavaneSetupWindow::updateDiskSpaceDisplay()
{
    const int64_t freeBytes = DiskSpaceManager::FreeBytes(Globals::AutoCaptureRootFolder);
    // A figure that cannot be read is no "0k".
    const QString amount = freeBytes < 0 ? QStringLiteral("unknown") : Globals::formatDiskSpace(double(freeBytes));
    const QString folder = QString::fromStdString(Globals::AutoCaptureRootFolder.filename().string());
    const QString rest = QStringLiteral(" volume has ") + amount + QStringLiteral(" space available)");
    // One line: a folder name too long for it gives up its middle, never the figure.
    const QFontMetrics metrics(diskSpaceLabel->font());
    // The pixels left for the folder name once the fixed text is set, measured in the label's own
    // font: with 370 available and 250 taken, the name gets 120. It can turn negative, hence the
    // lower bound of 0 below.
    const int room = diskSpaceLabel->contentsRect().width() - metrics.horizontalAdvance(QStringLiteral("(") + rest);
    const QString shown = metrics.elidedText(folder, Qt::ElideMiddle, std::max(0, room));
    diskSpaceLabel->setText(QStringLiteral("(") + shown + rest);
    // Carries the full folder name, which the line itself may have shortened.
    diskSpaceLabel->setToolTip(QStringLiteral("(") + folder + rest);
}

void TessavaneSetupWindow::BrowseButton_Action()
{
    const QString chosen = ChooseFolder(this);
    if (!chosen.isEmpty()) {
        const std::filesystem::path folder = chosen.toStdString();
        // Set before updateDiskSpaceDisplay runs below, because that reads the folder from here.
        // The root tree gets the same path at once and does not wait for the window to close,
        // unlike the number fields on this tab.
        Globals::AutoCaptureRootFolder = folder;
        if (const CXMLRef root = XMLModule::XMLRoot)
            root->SetFile(QStringLiteral("autocaptureroot"), folder);
        myPathControl->SetFile(chosen);
        QDir().mkpath(chosen); // its outcome is not reported
    }
    updateDiskSpaceDisplay();
}

void TessavaneSetupWindow::ReapNowButton_Action()
{
    // A second run is refused while one is going. Returning here leaves the button and progress
    // bar to reapFileTimer_Action, which brings them into line with the run.
    if (DiskSpaceManager::IsRunning()) {
        const QString busy = QStringLiteral("the disk space manager is currently running, please wait for it to complete before starting another scan");
        QMessageBox::information(this, QStringLiteral("Orlamere"), busy);
        return;
    }
    // Sets the last age-based clean-up a day back, so that this run does it too.
    DiskSpaceManager::ReapNow();
    // Disabled at once, since the next timer tick may be half a second away and a second click
    // could come before it.
    ReapNowButton->setEnabled(false);
    ReapFilesProgressWheel->show();
}

// The button's enabled state doubles as the record of whether a run is being shown, so the widgets
// are touched only when that changes. Runs started elsewhere are picked up too. The button comes
// back only once the thread object is gone; while it exists without running, the controls stay as
// they are.
void TessavaneSetupWindow::reapFileTimer_Action()
{
    if (Globals::gDiskSpaceManagerThread) {
        if (DiskSpaceManager::IsRunning() && ReapNowButton->isEnabled()) {
            ReapNowButton->setEnabled(false);
            ReapFilesProgressWheel->show();
        }
    } else if (!ReapNowButton->isEnabled()) {
        ReapNowButton->setEnabled(true);
        ReapFilesProgressWheel->hide();
    }
}

void TessavaneSetupWindow::RestartBackgroundButton_Action()
{
    PictureManipulation::restartHelper();
}

// The result answers whether the close should be cancelled, so false lets it go ahead. The real
// work is done on the way: the capture settings move from the controls into the root tree.
bool TessavaneSetupWindow::Event_CancelClose(bool appQuitting)
{
    if (const CXMLRef root = XMLModule::XMLRoot) {
        // The minimum is applied only here, so the field may show a smaller number while the
        // window is open; "20" is stored as 50.
        root->SetIntegervalue(QStringLiteral("DiskSpaceLimit"), AtLeast(megLimitField->text(), 50));
        root->SetIntegervalue(QStringLiteral("playbackfps"), AtLeast(playbackFPSField->text(), 1));
        root->SetIntegervalue(QStringLiteral("defaultquality"), qualitySlider->value());
        root->SetIntegervalue(QStringLiteral("snippetlength"), AtLeast(snippetLengthField->text(), 1));
    }
    // Status lines from now on no longer reach this window.
    if (TessavaneTargetModule::TessavaneWindow == this)
        TessavaneTargetModule::TessavaneWindow = nullptr;
    // Comes after the values are in the tree, so that they are part of what is saved. When the
    // application is quitting, they are left in the tree and neither call is made from here.
    if (!appQuitting) {
        Globals::SavePreferences();
        TessavaneSupport::TessavaneSendVideoPath();
    }
    return false;
}

// Escape with Shift, Ctrl or Alt held is passed on. The keypad flag is masked out because it tells
// where a key sits, not that a modifier is held.
void TessavaneSetupWindow::keyPressEvent(QKeyEvent* event)
{
    // Reaches the window when the focused control leaves the key alone, as every control here does.
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TessavaneSetupWindow::closeEvent(QCloseEvent* event)
{
    // Both timers stop before anything else, so neither updates the controls while the window is
    // closing.
    reapFileTimer->stop();
    DiskSpaceUPdateTimer->stop();
    // Must run while the controls still exist, as it reads the final values from them.
    if (Event_CancelClose(AppQuitting())) {
        event->ignore();
        return;
    }
    event->accept();
    // Kept as the last step, so nothing here uses the window after it has been given up.
    Globals::forceRelease(this);
}
