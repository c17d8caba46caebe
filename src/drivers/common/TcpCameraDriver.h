// A camera driver that speaks to its camera over one TCP connection: the socket and its three events, the
// address and port from the record, the reconnection and stall timers. A driver class adds its protocol:
// what it sends once connected, what it makes of the bytes, and how it takes a failure.
#pragma once

#include "drivers/common/CameraDriver.h"
#include "drivers/common/ConnectionNotice.h"

#include <QPointer>
#include <QTcpSocket>

class cRetryTimer;

// The periods of a camera's timers, given when it is made: the protocol's own unless a test shortens them.
struct cDriverPeriods
{
    int retry = 5000;  // a reconnection after an error
    int stall = 15000; // the watchdog, after the last data
    int dropReport = cDecodeLane::kDropReportMs; // a window of the lost-frames line
};

class cTcpCameraDriver : public cCameraDriver
{
    Q_OBJECT
public:
    ~cTcpCameraDriver() override;

    bool IsConnected() const override;
    void Delete() override;

    // Starts a connection with the address and port the record holds now.
    virtual void BeginStream() = 0;

    // The address and port of the current (or last) connection; read by the address lookup.
    QString Address() const { return address_; }
    int Port() const { return port_; }
    QTcpSocket& Socket() { return socket_; }

    // The timers' periods, as given when the camera was made.
    const int RetryPeriod;
    const int StallPeriod;
    QPointer<cRetryTimer> MyRetryTimer; // the pending reconnection
    QPointer<cRetryTimer> StallTimer;   // the watchdog of the current connection

signals:
    // The connection came up, or one that was up has gone (lost, or closed on purpose).
    void ConnectionChanged(bool connected);

protected:
    // defaultPort: the port of a record without "Port".
    cTcpCameraDriver(int defaultPort, cDriverPeriods periods);

    void applyConnectionSettings() override;
    void startIfEnabled() override;
    void stopConnection() override;

    // Reads what has come into the room `space(size)` hands out and returns the bytes read: the bytes Qt
    // took and, when Qt's buffer is full (the kernel most likely holds more), up to kDirectRead more read
    // straight from the descriptor. A frame of a few hundred KB then costs one wake-up and two reads rather
    // than one wake-up, size query and read per 16 KiB. The end of the stream is left in the socket for
    // Qt to find on its next read, so the socket's own signals report it as before.
    template <class Space>
    qint64 readReceived(Space&& space)
    {
        const qint64 buffered = socket_.bytesAvailable();
        if (buffered <= 0)
            return 0;
        const qint64 room = buffered + (buffered >= socket_.readBufferSize() ? kDirectRead : 0);
        return readInto(space(room), buffered, room);
    }
    static constexpr qint64 kDirectRead = 256 * 1024;

    // The socket's events.
    virtual void Event_Connected() = 0;
    virtual void Event_DataAvailable() = 0;
    virtual void Event_Error(QAbstractSocket::SocketError error) = 0;

    // A socket closed on purpose reports no error: nothing schedules a reconnection. Closing a connection
    // that was up while the camera stays enabled counts as losing it (a stall, a stream given up).
    virtual void closeSocket();
    // BeginStream's last step: closes a busy socket and connects to address_ and port_.
    void connectSocket();
    // A new watchdog for the connection just made, in place of the last one.
    void armStallTimer();
    // Bytes came: the watchdog counts anew.
    void rewindStallTimer();
    // The watchdog stops and lets the camera go; it is dropped when the next connection arms its own.
    void disarmStallTimer();
    // A reconnection in RetryPeriod, in place of a pending one.
    void armRetryTimer();

    // A camera that speaks HTTP may connect and then answer an error: it counts as back only with its
    // first picture, not with its connection.
    virtual bool BackWithPicture() const { return false; }
    // A picture came. True when it ends a run of HTTP errors (the status shows the error until then).
    bool pictureCame();
    // The camera is up: for a driver BackWithPicture, a picture has come since it was last lost.
    bool backWithPictureSeen() const { return notice_.IsUp(); }
    // The camera answered the request with HTTP status `status` and reason `reason` in place of a
    // stream: logged once per run of the same status. The driver shows it while the run lasts.
    void httpErrorAnswered(int status, const QByteArray& reason);
    // The camera's answer, of type `type`, brought no picture (its first bytes `body`, `length` bytes
    // announced or received) in place of a stream: logged once per outage (silent: it went silent).
    // said: what came in words, shown in place of body when given.
    void noPictureAnswered(const QByteArray& type, QByteArrayView body, qint64 length, bool silent = false,
                           const QString& said = QString());
    // The same when what came were JPEGs that are no picture, told already (tellRefusedPicture): the outage
    // without a line of its own.
    void noPictureTold() { notice_.NoPictureTold(); }
    // The run of HTTP errors or answers without a picture that lasts; 0 when none.
    int httpErrorRun() const { return notice_.HttpErrorRun(); }

    QTcpSocket socket_;
    QString address_;
    int port_;

private:
    qint64 readInto(char* room, qint64 buffered, qint64 size);
    void connectionUp();
    // A connection that was up has gone; lost unless it was closed on purpose.
    void connectionEnded(bool lost);
    QString connectionSubject() const;

    const int defaultPort_;
    cConnectionNotice notice_; // one line when lost, one when back
    bool linkUp_ = false;      // the socket's connection came up and has not gone
    bool stopping_ = false;   // the camera is being deleted: its connection ends on purpose
};
