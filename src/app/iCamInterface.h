// The camera-driver interface that all five drivers implement; the rest of the program talks to a camera
// through it (or, in a few places, through the driver class after testing which class it is).
#pragma once

#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QObject;

class iCamInterface
{
public:
    virtual ~iCamInterface() = default;

    virtual void SetEnabled(bool on) = 0;
    // The stream's current frame, decoded once per received frame; a null image while there is none.
    virtual QImage GetImage(double stream) = 0;
    virtual void LoadFromXML(const CXMLRef& record) = 0;
    virtual void ShowSetupWindow() = 0;
    virtual int32_t GetStreamCount() = 0;
    virtual void ShowMonitorWindow(int32_t index, bool refreshOnly) = 0;
    virtual QString GetStatus() = 0;
    virtual void MonitorWindowClosed(int32_t index) = 0;
    virtual CXMLRef GetXML() = 0;
    virtual QString GetStreamName(double stream, int32_t& index) = 0;
    // The current frame as JPEG bytes; empty before the first frame.
    virtual QByteArray GetImageData(double stream) = 0;
    virtual void RetryTimerCallback() = 0;
    virtual bool GetStreamEnabled(double stream) = 0;
    virtual void SetFPS(double fps) = 0;
    // Switches continuous recording of a stream on or off; false when switching on started nothing (and
    // then nothing was stored or sent).
    virtual bool manageAutoRecord(bool start, double unitID, const QString& reason) = 0;
    virtual double getRecordUnitID(int32_t index) = 0;
    // Newest first.
    virtual std::vector<QImage> getPreRollImages(int32_t index) = 0;

    // The camera's own source in the log, for the lines about it that its driver writes and those that
    // recording, the frame export and the link write: "Name (camera UniqueID)".
    virtual QString LogSource()
    {
        const CXMLRef record = GetXML();
        return LogSourceOf(record ? record->GetStringValue(QStringLiteral("Name")) : QString(),
                           record ? record->GetDoubleValue(QStringLiteral("UniqueID")) : 0);
    }
    // A monitor window's held frame (JPEG bytes, else a picture) adjusted again with the stream's settings
    // as they are now, handed to `done` with its statistics, what stands in where the helper makes nothing
    // following the camera's rule; never once `receiver` is gone. False when the camera has no such way.
    virtual bool RefreshPicture(int32_t index, QByteArray jpeg, QImage picture, QObject* receiver,
                                std::function<void(QImage, QVariantMap)> done)
    {
        (void)index, (void)jpeg, (void)picture, (void)receiver, (void)done;
        return false;
    }
    static QString LogSourceOf(const QString& name, double uniqueID)
    {
        return name + QStringLiteral(" (camera ") + QString::number(uniqueID, 'f', 0) + QLatin1Char(')');
    }
};

using CamRef = std::shared_ptr<iCamInterface>;

// Declares no operation; the parameter type of the drivers' RegisterForPush and UnregisterForPush.
class iPushCallback
{
public:
    virtual ~iPushCallback() = default;
};
