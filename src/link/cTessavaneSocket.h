// The link's TCP client: greeting, cutting received bytes into packets, keep-alive and loss detection.
#pragma once

#include "link/LaterDeleter.h"
#include "link/LinkPeriods.h"
#include "link/cTessavanePingTimer.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <cstdint>

class cTessavaneSocket : public QObject
{
    Q_OBJECT
public:
    enum State : int32_t {
        Closed = 0,        // closed by Disconnect at our own request; also a new socket's state
        Greeted = 1,       // connected, greeting written
        PasswordSent = 2,
        SessionSent = 3,   // system information, streams, units and folder sent
        Connecting = 4,
    };

    explicit cTessavaneSocket(const LinkPeriods& periods = {});
    ~cTessavaneSocket() override;

    // Unsent bytes above which no further packet of the server is read or handled until they drain, and
    // the amount past which the server is taken as gone: the link is dropped and reconnected.
    static constexpr qint64 kBacklogLimit = qint64(4) << 20;
    static constexpr qint64 kMaxBacklog = qint64(32) << 20;

    // Its pings, the reconnection after a failure, and how long a packet's bytes may take.
    const LinkPeriods Periods;

    int32_t ConnectionState = Closed;
    QByteArray buffer;
    QDateTime LastReceived;
    int64_t InCount = 0;
    LaterPtr<cTessavanePingTimer> MyPingTimer;
    int64_t outCOunt = 0;

    QString Address;
    int32_t Port = 0;

    void Connect();
    // Closes the link at our own request.
    void Disconnect();
    bool IsConnected() const;
    void Write(const QByteArray& bytes);
    QString RemoteAddress() const;
    qint64 BytesLeftToSend() const;
    qint64 BytesAvailable() const;
    // Lets the socket hand its pending bytes to the system at once.
    void Poll();
    // Stops reporting and closes; the socket is being dropped.
    void Retire();

    // Event handlers.
    void Connected();
    void DataAvailable();
    void Error();

    // The framing: the packet starting at `from` in bytes. Packet gives its whole length; NeedMore when
    // its bytes have not all arrived; Bad when its length field describes no packet (length holds it).
    enum class Cut { Packet, NeedMore, Bad };
    static Cut CutPacket(const QByteArray& bytes, qsizetype from, qint64& length);
    // Reading is held back because the server does not take what we send.
    bool ReadingPaused() const { return paused_; }

private:
    void handlePackets();
    void bytesWritten();
    bool isCurrent() const;
    // A peer that sends what cannot be a packet: close, and reconnect as after a loss.
    void dropBadPeer(const QString& why);
    // Times the packet that has begun to arrive; stopped while none has or while reading is held back.
    void timePartialPacket(bool newPacket);

    QTimer packetTimer_;
    QTcpSocket socket_;
    bool lost_ = false;
    bool paused_ = false;
    bool handling_ = false; // a packet's handler runs: a nested arrival only adds to the buffer
};
