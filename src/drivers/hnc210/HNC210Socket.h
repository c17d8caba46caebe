// The HNC210 camera driver: one TCP connection per enabled camera, stop and wait: the request "0110",
// one reply (length, user count, JPEG picture), then the next request, paced by the camera's "FPS".
// Each picture that passes the sanity check runs down the shared frame road.
#pragma once

#include "drivers/common/JPEGCodec.h"
#include "drivers/common/TcpCameraDriver.h"
#include "drivers/hnc210/HNC210ReplyFramer.h"

#include <QPointer>

#include <optional>

class cHNCNextFrameTimer;

class HNC210Socket : public cTcpCameraDriver
{
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 4321;
    // Waits shorter than this are not worth a timer: the request goes out at once.
    static constexpr int kMinimumWaitMs = 40;
    static const QByteArray kRequest;

    explicit HNC210Socket(cDriverPeriods periods = {});
    ~HNC210Socket() override;

    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    void SetFPS(double fps) override;
    QString DefaultStreamName() const override;

    void BeginStream() override;
    // Asks for the next picture at once or arms the next-frame timer, as "FPS" says.
    void SetupNextFrameTimer();
    void SetupSaveTimers() { SetupSaveTimer(); }
    // Writes the request for one picture.
    void WriteRequest();

    // The wait before the next request, in whole milliseconds; none when it goes out at once. fps -1 means
    // as fast as the camera answers; lastRequestUs is when the request before went out, 0 for none yet.
    static std::optional<int> PacingDelay(double fps, double nowUs, double lastRequestUs);

    int32_t UserCount = 0;   // the user count of the last reply with a picture
    double LastFrameMS = 0;  // microsecond counter at the last accepted picture (microseconds, despite the name)

    QPointer<cHNCNextFrameTimer> MyFSPTimer; // made at the first connection, kept for the camera's life

protected:
    // A frame that is no picture is shown as such; the next picture ends that.
    void frameJudged(bool picture, uint64_t serial, QByteArrayView jpeg) override;
    cDeviceWindow* createDeviceWindow() override;
    void stopConnection() override;
    QString registryName() const override;
    bool prerollNilEndsFrame() const override { return true; }
    bool ChecksPictures() const override { return true; }

private:
    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Error(QAbstractSocket::SocketError error) override;
    // A picture from a complete reply: checked, then the current frame.
    void takePicture(QByteArray picture);
    void stopNextFrameTimer();
    // Also forgets the request that is out: its reply cannot come any more.
    void closeSocket() override;

    cHNC210ReplyFramer framer_;
    bool awaitingReply_ = false; // a request is out and its reply has not come
    double lastRequestUs_ = 0;   // microsecond counter when the last request went out; 0 until the first
    cCensusEntry census_{"HNC210Socket"};
};
