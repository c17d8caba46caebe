#include "drivers/hnc210/HNC210Socket.h"

#include "app/cRetryTimer.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameClock.h"
#include "drivers/hnc210/HNC210Window.h"
#include "drivers/hnc210/cHNCNextFrameTimer.h"
#include "link/TessavaneSupport.h"

#include <QCheckBox>

#include <cmath>
#include <limits>

const QByteArray HNC210Socket::kRequest = QByteArrayLiteral("0110");

HNC210Socket::HNC210Socket(cDriverPeriods periods)
    : cTcpCameraDriver(kDefaultPort, periods)
{
}

HNC210Socket::~HNC210Socket() = default;

QString HNC210Socket::DefaultStreamName() const
{
    return QStringLiteral("Unnamed HNC210");
}

QString HNC210Socket::registryName() const
{
    // The name the camera records under and is looked up by, also when the record has no "Name".
    return record()->GetStringValue(QStringLiteral("Name"), DefaultStreamName());
}

cDeviceWindow* HNC210Socket::createDeviceWindow()
{
    return new HNC210Window();
}

void HNC210Socket::SetFPS(double fps)
{
    record()->SetDoubleValue(QStringLiteral("FPS"), fps);
}

// --- connection ---

void HNC210Socket::SetEnabled(bool on)
{
    // Stored first: closing the connection of a camera switched off is no loss.
    record()->SetBooleanValue(QStringLiteral("Enabled"), on);
    if (on) {
        // A camera already connected or connecting keeps its connection and the reply it is receiving.
        if (socket_.state() == QAbstractSocket::UnconnectedState)
            BeginStream();
    } else {
        SetStatus(QStringLiteral("Disconnected"));
        stopNextFrameTimer();
        dropTimer(StallTimer);
        dropTimer(MyRetryTimer);
        closeSocket();
        preRollBuffer.clear();
    }
    if (MySetupWindow) {
        MySetupWindow->SettingUP = true;
        MySetupWindow->EnabledCheckbox->setChecked(on);
        MySetupWindow->SettingUP = false;
    }
}

void HNC210Socket::closeSocket()
{
    cTcpCameraDriver::closeSocket();
    awaitingReply_ = false;
}

void HNC210Socket::BeginStream()
{
    if (deleted_)
        return;
    SetStatus(QStringLiteral("Connecting..."));
    framer_.Reset();
    stopNextFrameTimer();
    dropTimer(MyRetryTimer); // this attempt replaces a pending one
    applyConnectionSettings();
    connectSocket();
}

void HNC210Socket::stopNextFrameTimer()
{
    if (MyFSPTimer)
        MyFSPTimer->SetMode(cTimer::ModeOff);
}

void HNC210Socket::WriteRequest()
{
    socket_.write(kRequest);
    awaitingReply_ = true;
    lastRequestUs_ = FrameClock::Microseconds();
}

void HNC210Socket::Event_Connected()
{
    framer_.Reset();
    // A request paced for the previous connection would be a second one outstanding on this one.
    stopNextFrameTimer();
    WriteRequest();
    SetStatus(QStringLiteral("Connected."));
    armStallTimer();
    if (!MyFSPTimer)
        MyFSPTimer = new cHNCNextFrameTimer(this);
}

void HNC210Socket::Event_DataAvailable()
{
    const auto keepAlive = weak_from_this().lock();
    rewindStallTimer();
    framer_.Feed(socket_.readAll());
    cHNC210ReplyFramer::Reply reply;
    // Only the answer to our request paces the next one; a reply nobody asked for asks for nothing. A
    // request written while this batch is handled is answered by later bytes, never by these.
    bool awaiting = awaitingReply_;
    // A picture's handling may switch the camera off or delete it: no reply is taken after that.
    while (!deleted_ && IsConnected() && framer_.Next(reply)) {
        const bool answered = awaiting;
        if (answered) {
            awaiting = false;
            awaitingReply_ = false;
        }
        if (reply.picture.isEmpty()) {
            if (answered)
                SetupNextFrameTimer();
            continue;
        }
        UserCount = reply.userCount;
        if (answered)
            SetupNextFrameTimer();
        takePicture(std::move(reply.picture));
    }
}

std::optional<int> HNC210Socket::PacingDelay(double fps, double nowUs, double lastRequestUs)
{
    if (fps == -1 || lastRequestUs == 0)
        return std::nullopt;
    const double period = 1000.0 / fps;
    const double elapsedMs = double(static_cast<int64_t>(nowUs - lastRequestUs) / 1000);
    const double delay = period - elapsedMs;
    if (!(delay >= kMinimumWaitMs)) // also a rate that gives no number
        return std::nullopt;
    if (delay >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(delay);
}

void HNC210Socket::SetupNextFrameTimer()
{
    const double fps = record()->GetDoubleValue(QStringLiteral("FPS"), -1);
    // Counted from the request that was just answered: one request a period. Counted from the picture
    // before, every second request went out as soon as its picture came, at twice the rate.
    const std::optional<int> delay = PacingDelay(fps, FrameClock::Microseconds(), lastRequestUs_);
    if (!delay) {
        WriteRequest();
        return;
    }
    if (!MyFSPTimer)
        MyFSPTimer = new cHNCNextFrameTimer(this);
    MyFSPTimer->SetPeriod(*delay);
    MyFSPTimer->SetMode(cTimer::ModeSingle);
}

void HNC210Socket::takePicture(QByteArray picture)
{
    // Only an accepted picture becomes the current frame: snapshots and the export keep the last good one.
    const QByteArray came = picture;
    if (TakePicture(std::move(picture)))
        LastFrameMS = FrameClock::Microseconds();
    else if (!PictureCheck.lastImageSanityCheck.isValid()) {
        // The full check found no picture (one refused for its size alone has its own line).
        tellRefusedPicture(frameLane(), 0, came);
        frameJudged(false, 0, came);
    }
}

void HNC210Socket::Event_Error(QAbstractSocket::SocketError error)
{
    if (deleted_)
        return;
    stopNextFrameTimer();
    awaitingReply_ = false;
    if (GetEnabled()) {
        SetStatus(QStringLiteral("Disconnected (") + QString::number(int(error))
                  + QStringLiteral(") will retry connection in 5"));
        armRetryTimer();
    } else {
        SetStatus(QStringLiteral("Disabled."));
    }
    disarmStallTimer();
}

void HNC210Socket::RetryTimerCallback()
{
    if (!deleted_ && GetEnabled()) {
        closeSocket();
        BeginStream();
    } else {
        dropTimer(MyRetryTimer);
    }
}

void HNC210Socket::stopConnection()
{
    cTcpCameraDriver::stopConnection();
    stopNextFrameTimer();
}

void HNC210Socket::frameJudged(bool picture, uint64_t, QByteArrayView)
{
    if (deleted_ || !IsConnected())
        return;
    const QString shown = picture ? QStringLiteral("Connected.") : cConnectionNotice::NoPictureStatus();
    if (LastStatus != shown && (!picture || LastStatus == cConnectionNotice::NoPictureStatus()))
        SetStatus(shown);
}
