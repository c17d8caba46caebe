// The MJPEG camera driver: one HTTP connection per enabled camera, a GET for the stream path and a
// multipart answer cut into JPEG frames, each run down the shared frame road.
#pragma once

#include "drivers/common/TcpCameraDriver.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <memory>

class MJPEGSocket : public cTcpCameraDriver
{
    Q_OBJECT
public:
    MJPEGSocket();
    ~MJPEGSocket() override;

    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    QString DefaultStreamName() const override;

    void BeginStream() override;
    // Takes the JPEG bytes of one part into LastData and runs the frame road.
    void ProcessImageData(QByteArrayView part);

    const cMJPEGStreamParser& Parser() const { return parser_; }

    // One turn of the event loop works through at most this many parts, or this long, before the rest
    // waits for the next turn: a flood of parts cannot starve other cameras, the link or the windows.
    static constexpr int kPartsPerSlice = 32;
    static constexpr int kSliceMilliseconds = 5;

protected:
    cDeviceWindow* createDeviceWindow() override;

private:
    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Error(QAbstractSocket::SocketError error) override;
    // Works through received parts for one slice; schedules the next slice while parts may remain.
    void workParts();
    // The connection is given up: status, and a reconnection in RetryPeriod while enabled.
    void connectionFailed(int code);
    // The camera answered with an HTTP error: shown, logged once per run, asked again in RetryPeriod.
    void answeredWithError();
    // The camera answered with a page that holds no picture (most often its web page): the same.
    void answeredWithPage();
    // The answer is no stream: `shown` while that lasts, and the camera asked again in RetryPeriod.
    void answeredWithoutStream(const QString& shown);
    bool BackWithPicture() const override { return true; }

    cMJPEGStreamParser parser_;
    bool slicePending_ = false;
    cCensusEntry census_{"MJPEGSocket"};
};
