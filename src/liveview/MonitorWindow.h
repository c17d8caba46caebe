// The live view of one stream: the stream's latest (adjusted) picture and a statistics line. Opened and
// fed by the stream's driver, which it tells when the user closes it.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QVariantMap>
#include <QWidget>

#include <memory>

class QLabel;

class MonitorWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MonitorWindow(QWidget* parent = nullptr);

    // Binds the window to stream index of the camera record and restores its stored bounds.
    void Setup(int32_t index, const CXMLRef& record);
    // Shows the picture; the first picture sizes the window. A null picture is held and not drawn.
    void SetImage(const QImage& picture, bool immediate);
    // Runs the last raw frame through the adjustment again and shows the result.
    void processingImmediateRefresh();
    // Writes the statistics line; null leaves it as it is.
    void loadProfileData(const QVariantMap* stats);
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

    QWidget* imageCanvas;
    QLabel* ImageInfoLabel;

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void paintCanvas(QPainter& g);
    void storeBounds();
    QString boundsKey() const;
    bool opened_ = false;
    bool closed_ = false;
    cCensusEntry census_{"MonitorWindow"};
};
