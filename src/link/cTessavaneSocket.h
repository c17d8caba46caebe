// The link's TCP client: greeting, cutting received bytes into packets, keep-alive and loss detection.
#pragma once

#include "link/LaterDeleter.h"
#include "link/cTessavanePingTimer.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTcpSocket>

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

    cTessavaneSocket();
    ~cTessavaneSocket() override;

    int32_t ConnectionState = Closed;
    QByteArray buffer;
    QDateTime LastReceived;
    int32_t InCount = 0;
    LaterPtr<cTessavanePingTimer> MyPingTimer;
    int32_t outCOunt = 0;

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

private:
    bool isCurrent() const;
    // A peer that sends what cannot be a packet: close, and reconnect as after a loss.
    void dropBadPeer(qint64 length);

    QTcpSocket socket_;
    bool lost_ = false;
};
