// The live view of one stream: the stream's latest (adjusted) picture, a statistics line and, behind a
// disclosure triangle, the panel of adjustment controls. Opened and fed by the stream's driver, which it
// tells when the user closes it.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QSlider;
class QTimer;
class QToolButton;

class MonitorWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MonitorWindow(QWidget* parent = nullptr);

    // Binds the window to stream index of the camera record, restores its stored bounds and loads the
    // panel's controls from the record.
    void Setup(int32_t index, const CXMLRef& record);
    // Shows the picture; the first picture sizes the window, within its screen. A null picture is held and
    // not drawn.
    void SetImage(const QImage& picture, bool immediate);
    // Runs the last raw frame through the adjustment again, off the event loop, and shows the result once
    // it is back.
    void processingImmediateRefresh();
    // An immediate refresh is on its way.
    bool RefreshPending() const { return refreshing_; }
    // Writes the statistics line; null leaves it as it is.
    void loadProfileData(const QVariantMap* stats);
    // Keeps the panel centred.
    void centerControls();
    // Arms the server update of the stream's settings, 500 ms from now.
    void sendDelayedUpdate();
    bool HandleMenuItem(const QString& itemName);

    std::weak_ptr<iCamInterface> ParentDevice;
    int32_t StreamIndex = 0;
    CXMLRef MyXML;
    QImage CurrentImage;
    bool firstUpdate = true;
    bool settingUp = false;
    QByteArray unprocessedData;
    QImage unprocessedImage;
    QImage localWorkBuffer;

    // Window-level controls.
    QWidget* imageCanvas;
    QGroupBox* ManipulationGroupbox;
    QToolButton* ShowControlsTriangle;
    QLabel* TriangleLabel;
    QLabel* ImageInfoLabel;
    QTimer* sendUpdateTimer;

    // The adjustment panel.
    QCheckBox* FileVertCheckbox;
    QCheckBox* ScaleDownCheckbox;
    QSlider* ScaleSlider;
    QLabel* scaleFactorLabel;
    QCheckBox* DoDeNoiseCheckbox;
    QSlider* noiseLevelSlider;
    QLabel* denoiseLevelLabel;
    QLabel* ImageInfoLabel2;
    QSlider* noiseSharpnessSlider;
    QLabel* denoiseSharpnessLabel;
    QToolButton* denoisePopup;
    QCheckBox* adjustLevelsCheckbox;
    QSlider* BrightnessSlider;
    QLabel* brightnessLabel;
    QLabel* ImageInfoLabel3;
    QSlider* contrastSlider;
    QLabel* ContrastLabel;
    QToolButton* LevelsPopup;
    QLabel* ImageInfoLabel4;
    QSlider* saturationSlider;
    QLabel* SaturationLabel;
    QCheckBox* DoBlurCheckbox;
    QSlider* BlurSlider;
    QLabel* blurLabel;
    QCheckBox* AdjustShadowsCheckbox;
    QSlider* ShadowSlider;
    QLabel* ShadowsLabel;
    QLabel* ImageInfoLabel31;
    QSlider* highlightsSlider;
    QLabel* HighlightsLabel;
    QToolButton* ShadowsPopup;
    QLabel* ImageInfoLabel41;
    QSlider* HighlightRadiusSlider;
    QLabel* RadiusLabel;
    QCheckBox* DoExposureCheckbox;
    QSlider* ExposureSlider;
    QLabel* exposureLabel;
    QLabel* ImageInfoLabel1;
    QSlider* reencodeSlider;

    // Event handlers.
    void ShowControlsTriangle_Action();
    void sendUpdateTimer_Action();
    void FileVertCheckbox_Action();
    void ScaleDownCheckbox_Action();
    void ScaleSlider_ValueChanged();
    void DoDeNoiseCheckbox_Action();
    void noiseLevelSlider_ValueChanged();
    void noiseSharpnessSlider_ValueChanged();
    void adjustLevelsCheckbox_Action();
    void BrightnessSlider_ValueChanged();
    void contrastSlider_ValueChanged();
    void saturationSlider_ValueChanged();
    void DoBlurCheckbox_Action();
    void BlurSlider_ValueChanged();
    void AdjustShadowsCheckbox_Action();
    void ShadowSlider_ValueChanged();
    void highlightsSlider_ValueChanged();
    void HighlightRadiusSlider_ValueChanged();
    void DoExposureCheckbox_Action();
    void ExposureSlider_ValueChanged();
    void reencodeSlider_ValueChanged();
    // The reset arrows: a menu with "reset defaults" at the mouse; always false.
    bool denoisePopup_MouseDown(const QPoint& at);
    bool LevelsPopup_MouseDown(const QPoint& at);
    bool ShadowsPopup_MouseDown(const QPoint& at);

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The window's size for a first picture: around it, within 1024 a side, and, picture shrunk, within
    // the screen.
    QSize sizeFor(const QSize& picture) const;
    void buildPanel();
    void layoutControls();
    void paintCanvas(QPainter& g);
    void storeBounds();
    QString boundsKey() const;
    // Whether the adjustment panel was open: it comes back so, with the bounds that include it.
    QString panelKey() const;
    QString key(const char* name) const;
    void checkboxAction(QCheckBox* box, const char* name, std::initializer_list<QSlider*> sliders);
    void sliderValueChanged(QSlider* slider, const char* name, QLabel* label);
    bool resetMenu(const QPoint& at, std::initializer_list<std::pair<QSlider*, int>> values);
    void showRecordingsFolder();

    void refreshed(const QImage& picture, const QVariantMap& stats);

    bool refreshing_ = false;
    bool refreshAgain_ = false;
    bool panelShown_ = false;
    bool opened_ = false;
    bool closed_ = false;
    cCensusEntry census_{"MonitorWindow"};
};
