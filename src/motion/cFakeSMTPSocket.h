// One accepted connection of the motion listener: the alarm at its opening, the mail dialogue, and its
// close 2500 ms after it opened.
#pragma once

#include "app/iCamInterface.h"
#include "motion/SMTPSession.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <cstdint>
#include <memory>

class cFakeSMTPSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr int CloseAfterMs = 2500;
    // Replies the peer leaves unread before the connection is dropped.
    static constexpr qint64 MaxUnsentBytes = 1024 * 1024;

    // Takes over an accepted socket; `unknown` when its address matched no camera as it arrived.
    cFakeSMTPSocket(QTcpSocket* socket, bool unknown);
    ~cFakeSMTPSocket() override;

    // Connections alive now; of them, those from addresses that match no camera, in all and from one.
    static int OpenCount();
    static int UnknownOpenCount();
    static int UnknownOpenFrom(const QString& address);
    // The first camera, in registry order, whose mail address is this one; none when no camera's is.
    static CamRef CameraAt(const QString& address);

    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(int32_t code);
    void timeoutCallback();

    // The address texts, an IPv4-mapped IPv6 address written as IPv4.
    QString LocalAddress() const;
    QString RemoteAddress() const;
    static QString AddressText(const class QHostAddress& address);

private:
    void poll();
    void closeNow();

    QTcpSocket* socket_;
    QString unknownFrom_; // the address counted against the budget of unknown hosts; empty for a camera's
    std::unique_ptr<QTimer> timeoutTimer;
    std::unique_ptr<SMTPSession> session_;
    bool ended_ = false;
};
