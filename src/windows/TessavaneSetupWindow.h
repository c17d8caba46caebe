// The Preferences window: the "Movie Capture" tab (recordings folder with its free space, playback rate, segment
// length, quality, disk-space limit, reap now) and the "Tessavane" tab (the link settings, edited in place in
// the link's container, and the link's live status). One instance at most, registered in
// TessavaneTargetModule::TessavaneWindow while open.
#pragma once

#include "settings/CXML.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabWidget;
class QTimer;
class cCaptureFolderPathControl;

class TessavaneSetupWindow : public QWidget
{
    Q_OBJECT
public:
    TessavaneSetupWindow();
    ~TessavaneSetupWindow() override;

    // Fills both tabs; loading never writes a value back and never starts or stops the link.
    void LoadFromXML(const CXMLRef& container);
    // Rewrites the free-space line of the recordings folder's volume.
    void updateDiskSpaceDisplay();

    QLabel* StatusText() const { return statusText_; }

    CXMLRef MyXML;
    bool SettingUP = false;

    // Controls, by their names.
    QTabWidget* TabPanel1 = nullptr;
    QPushButton* SaveButton = nullptr;
    QPushButton* RestartBackgroundButton = nullptr;
    QTimer* reapFileTimer = nullptr;
    QTimer* DiskSpaceUPdateTimer = nullptr;
    // "Tessavane" tab
    QCheckBox* EnabledCheckbox = nullptr;
    QLineEdit* OrlamereNameField = nullptr;
    QLineEdit* IPAddressField = nullptr;
    QLineEdit* PortField = nullptr;
    QLineEdit* UserIDField = nullptr;
    QLineEdit* PasswordField = nullptr;
    QLabel* StaticText7 = nullptr;
    QLabel* StaticText3 = nullptr;
    // "Movie Capture" tab
    QPushButton* BrowseButton = nullptr;
    QWidget* PathControl = nullptr; // hosts myPathControl
    cCaptureFolderPathControl* myPathControl = nullptr;
    QLabel* diskSpaceLabel = nullptr;
    QLineEdit* megLimitField = nullptr;
    QLineEdit* playbackFPSField = nullptr;
    QLineEdit* snippetLengthField = nullptr;
    QSlider* qualitySlider = nullptr;
    QPushButton* ReapNowButton = nullptr;
    QProgressBar* ReapFilesProgressWheel = nullptr;

    // Handlers.
    void EnabledCheckbox_Action();
    void OrlamereNameField_TextChange();
    void IPAddressField_TextChange();
    void PortField_TextChange();
    void UserIDField_TextChange();
    void PasswordField_TextChange();
    void SaveButton_Action();
    void BrowseButton_Action();
    void ReapNowButton_Action();
    void reapFileTimer_Action();
    void RestartBackgroundButton_Action();
    // Returns whether the close is refused (never).
    bool Event_CancelClose(bool appQuitting);

    // The folder chooser; replaceable where nobody can answer a dialog. An empty result is a cancel.
    static std::function<QString(QWidget*)> ChooseFolder;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape closes the window as its close box does, keeping what was typed.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildLinkTab(QWidget* tab);
    void buildCaptureTab(QWidget* tab);
    void storeText(const char* key, const QLineEdit* field);

    QLabel* statusText_ = nullptr;
    cCensusEntry census_{"TessavaneSetupWindow"};
};
