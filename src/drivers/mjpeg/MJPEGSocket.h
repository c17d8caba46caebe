// The MJPEG camera driver: one HTTP connection per enabled camera, a GET for the stream path and a
// multipart answer cut into JPEG frames, each run down the shared frame road.
#pragma once

#include "drivers/common/CameraDriver.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>

class cRetryTimer;

class MJPEGSocket : public cCameraDriver
{
    Q_OBJECT
public:
    MJPEGSocket();
    ~MJPEGSocket() override;

    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    bool IsConnected() const override;
    QString DefaultStreamName() const override;
    void Delete() override;

    // Starts a connection with the address and port the record holds now.
    void BeginStream();
    // Takes the JPEG bytes of one part into LastData and runs the frame road.
    void ProcessImageData(QByteArrayView part);

    // The address and port of the current (or last) connection; read by the address lookup.
    QString Address() const { return address_; }
    int Port() const { return port_; }
    const cMJPEGStreamParser& Parser() const { return parser_; }
    QTcpSocket& Socket() { return socket_; }

    // One turn of the event loop works through at most this many parts, or this long, before the rest
    // waits for the next turn: a flood of parts cannot starve other cameras, the link or the windows.
    static constexpr int kPartsPerSlice = 32;
    static constexpr int kSliceMilliseconds = 5;

    // The timers' periods; fixed by the protocol, shortened only by tests.
    int RetryPeriod = 5000;
    int StallPeriod = 15000;
    QPointer<cRetryTimer> MyRetryTimer; // the pending reconnection
    QPointer<cRetryTimer> StallTimer;   // the watchdog of the current connection

protected:
    cDeviceWindow* createDeviceWindow() override;
    void applyConnectionSettings() override;
    void startIfEnabled() override;
    void stopConnection() override;

private:
    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(QAbstractSocket::SocketError error);
    // Works through received parts for one slice; schedules the next slice while parts may remain.
    void workParts();
    // The connection is given up: status, and a reconnection in RetryPeriod while enabled.
    void connectionFailed(int code);
    void closeSocket();

    QTcpSocket socket_;
    cMJPEGStreamParser parser_;
    QString address_;
    int port_ = 80;
    bool slicePending_ = false;
    cCensusEntry census_{"MJPEGSocket"};
};
