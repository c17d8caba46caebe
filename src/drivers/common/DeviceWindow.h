// The device window shared by the single-stream camera drivers: enable check box, status line, preview
// with the recording badge, update line, and the menu commands that act on the camera (settings sheet,
// snapshot sheet, recordings folder, close, delete) including the new-camera flow. A driver's window
// class fills the variation points.
#pragma once

#include "settings/CXML.h"

#include <QImage>
#include <QWidget>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class cCameraDriver;
class cSettingsSheet;

class cDeviceWindow : public QWidget
{
    Q_OBJECT
public:
    explicit cDeviceWindow(QWidget* parent = nullptr);
    ~cDeviceWindow() override;

    // Binds the window (a null argument keeps the current binding) and fills it from the record.
    virtual void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver);
    // The new-camera flow: a record of its own, the settings sheet, and on Save a camera.
    void SetupForNew();
    void DisplayImage(const QImage& picture);
    void ShowStatus(const QString& text);
    void DeleteWithDialog();
    void Delete();
    // The driver is going away without closing this window.
    void DetachDevice();

    // Menu commands while this window is in front; each reports the command handled.
    bool _EditClear_Action();
    bool _FileClose_Action();
    bool _FileGetInfo_Action();
    bool _FileSaveToFile_Action();
    bool _showRecordingsFolderMenu_Action();
    // Runs the handler registered under the item name (letter case ignored); false when none is.
    bool HandleMenuItem(const QString& itemName);
    // Registers the handlers above with the menu bar, used while this window is in front.
    void AddMenuHandlers();

    std::shared_ptr<cCameraDriver> Device() const { return MyDevice.lock(); }

    QImage CurrentPicture;
    std::weak_ptr<cCameraDriver> MyDevice;
    CXMLRef MyXML;
    bool SettingUP = false;
    bool SheetReturnValue = false;

    QGroupBox* GroupBox1;
    QCheckBox* EnabledCheckbox;
    QLabel* StaticText1;
    QLabel* StatusText;
    QGroupBox* GroupBox2;
    QLabel* UpdateText;
    QWidget* StreamCanvas;

protected:
    // A window that lays out its own controls: the single-stream controls above stay null.
    struct OwnLayout
    {
    };
    cDeviceWindow(QWidget* parent, OwnLayout);

    // Variation points.
    virtual QString TitlePrefix() const = 0;                  // "MJPEG: "
    virtual QString RecordType() const = 0;                   // "Type" of a new camera's record
    virtual cSettingsSheet* createSettingsSheet() = 0;
    virtual std::shared_ptr<cCameraDriver> createDriver() = 0;
    virtual QString UpdateLine(const QString& time, int32_t frameRate) const;
    virtual bool ReportsEnableToServer() const { return true; }
    // Setup step after the check box, while SettingUP holds: the driver's own controls from the record.
    virtual void setupDriverControls() {}
    virtual bool OffersSaveToFile() const { return true; } // the "FileSaveToFile" command

    void EnabledCheckbox_Action();
    void StreamCanvas_Paint(QPainter& g);
    void StreamCanvas_MouseUp();

    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Gives the status line the room to the right and lower edges of the box it sits in, and sets a long
    // status smaller until it fits there whole.
    void fitStatus();
    // Shows the sheet modal on this window; returns when it has closed.
    void runSheet(cSettingsSheet* sheet);
    bool opened_ = false;
    bool closed_ = false;
    cCensusEntry census_{"cDeviceWindow"};
};
