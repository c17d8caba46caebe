// The HNC210 camera driver: one TCP connection per enabled camera, stop and wait: the request "0110",
// one reply (length, user count, JPEG picture), then the next request, paced by the camera's "FPS".
// Each picture that passes the sanity check runs down the shared frame road.
#pragma once

#include "drivers/common/CameraDriver.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/hnc210/HNC210ReplyFramer.h"
#include "drivers/hnc210/ImageSanityCheck.h"

#include <QPointer>
#include <QTcpSocket>

#include <optional>

class cHNCNextFrameTimer;
class cRetryTimer;

class HNC210Socket : public cCameraDriver
{
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 4321;
    // Waits shorter than this are not worth a timer: the request goes out at once.
    static constexpr int kMinimumWaitMs = 40;
    static const QByteArray kRequest;

    HNC210Socket();
    ~HNC210Socket() override;

    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    void SetFPS(double fps) override;
    bool IsConnected() const override;
    QString DefaultStreamName() const override;
    void Delete() override;

    // Starts a connection with the address and port the record holds now.
    void BeginStream();
    // Asks for the next picture at once or arms the next-frame timer, as "FPS" says.
    void SetupNextFrameTimer();
    void SetupSaveTimers() { SetupSaveTimer(); }
    // Writes the request for one picture.
    void WriteRequest();

    // The wait before the next request, in whole milliseconds; none when it goes out at once. fps -1 means
    // as fast as the camera answers; lastFrameUs 0 means no picture has been accepted yet.
    static std::optional<int> PacingDelay(double fps, double nowUs, double lastFrameUs);

    QString Address() const { return address_; }
    int Port() const { return port_; }
    QTcpSocket& Socket() { return socket_; }
    const cImageSanityCheck& SanityCheck() const { return sanity_; }

    int32_t UserCount = 0;   // the user count of the last reply with a picture
    double LastFrameMS = 0;  // microsecond counter at the last accepted picture (microseconds, despite the name)

    // The timers' periods; fixed by the protocol, shortened only by tests.
    int RetryPeriod = 5000;
    int StallPeriod = 15000;
    QPointer<cRetryTimer> MyRetryTimer;      // the pending reconnection
    QPointer<cRetryTimer> StallTimer;        // the watchdog of the current connection
    QPointer<cHNCNextFrameTimer> MyFSPTimer; // made at the first connection, kept for the camera's life

protected:
    cDeviceWindow* createDeviceWindow() override;
    void applyConnectionSettings() override;
    void startIfEnabled() override;
    void stopConnection() override;
    QString registryName() const override;
    bool prerollNilEndsFrame() const override { return true; }

private:
    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(QAbstractSocket::SocketError error);
    // A picture from a complete reply: checked, then the current frame.
    void takePicture(QByteArray picture);
    void stopNextFrameTimer();
    void closeSocket();

    QTcpSocket socket_;
    cHNC210ReplyFramer framer_;
    cImageSanityCheck sanity_;
    cJPEGCodec checkCodec_;
    bool awaitingReply_ = false; // a request is out and its reply has not come
    QString address_;
    int port_ = kDefaultPort;
    cCensusEntry census_{"HNC210Socket"};
};
