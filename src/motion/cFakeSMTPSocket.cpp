/*
 * Runs one accepted connection from arrival to deletion. The constructor counts it and wires the
 * socket's signals, Event_Connected starts the close timer and the mail session, and
 * Event_DataAvailable passes bytes to the session and writes its replies. ended_ marks that
 * closing has begun; after that, incoming bytes are read and dropped and errors are ignored. The
 * object deletes itself once the socket is disconnected, and its destructor gives back its place
 * in the counters.
 */
#include "motion/cFakeSMTPSocket.h"

#include "app/ExceptionReport.h"
#include "app/Globals.h"
#include "drivers/common/FrameClock.h"
#include "link/TessavaneSupport.h"
#include "motion/FakeSMTP.h"
#include "motion/MotionUnits.h"
#include "motion/SocketErrorCode.h"
#include "motion/cFakeSMTPServer.h"

#include <QHostAddress>

#include <map>

namespace {
int openConnections = 0;
std::map<QString, int> unknownByAddress;
int unknownConnections = 0;
// What one read takes from the system at most; the session cuts it into lines.
constexpr qint64 ReadChunk = 64 * 1024;

// An address as text, IPv4-mapped IPv6 written as IPv4; other text unchanged.
QString comparable(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text))
        return text;
    return cFakeSMTPSocket::AddressText(address);
}
} // namespace

// The peer's address is kept as text because the socket forgets it on disconnecting, and the
// destructor needs the same key to count down. An empty unknownFrom_ means the connection was not
// counted as unknown.
cFakeSMTPSocket::cFakeSMTPSocket(QTcpSocket* socket, bool unknown) : socket_(socket)
{
    ++openConnections;
    if (unknown) {
        unknownFrom_ = AddressText(socket_->peerAddress());
        ++unknownByAddress[unknownFrom_];
        ++unknownConnections;
    }
    socket_->setParent(this);
    socket_->setReadBufferSize(ReadChunk);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { ExceptionReport::Guard([this] { Event_DataAvailable(); }); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        ExceptionReport::Guard([&] { Event_Error(SocketErrorCode::Of(error)); });
    });
    connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

cFakeSMTPSocket::~cFakeSMTPSocket()
{
    --openConnections;
    if (!unknownFrom_.isEmpty()) {
        --unknownConnections;
        const auto it = unknownByAddress.find(unknownFrom_);
        if (it != unknownByAddress.end() && --it->second <= 0)
            unknownByAddress.erase(it);
    }
    // The socket is a child and outlives this body; its signals must not reach an object being
    // destroyed.
    socket_->disconnect(this);
}

int cFakeSMTPSocket::OpenCount()
{
    return openConnections;
}

int cFakeSMTPSocket::UnknownOpenCount()
{
    return unknownConnections;
}

int cFakeSMTPSocket::UnknownOpenFrom(const QString& address)
{
    const auto it = unknownByAddress.find(address);
    return it == unknownByAddress.end() ? 0 : it->second;
}

// The argument has to be in AddressText's form already, as the camera's side is brought to it
// here. The first match is returned, null when there is none.
CamRef cFakeSMTPSocket::CameraAt(const QString& address)
{
    for (const auto& [id, camera] : Globals::CamIndexByID)
        if (camera && comparable(FakeSMTP::getIPFromCam(*camera)).compare(address, Qt::CaseInsensitive) == 0)
            return camera;
    return nullptr;
}

QString cFakeSMTPSocket::AddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

QString cFakeSMTPSocket::LocalAddress() const
{
    return AddressText(socket_->localAddress());
}

QString cFakeSMTPSocket::RemoteAddress() const
{
    return AddressText(socket_->peerAddress());
}

void cFakeSMTPSocket::Event_Connected()
{
    // No greeting: the peer hears nothing until it speaks or the close timer fires.
    timeoutTimer = std::make_unique<QTimer>();
    timeoutTimer->setSingleShot(true);
    // Coarse timers may fire 5 % early; the close comes at its full time.
    timeoutTimer->setTimerType(Qt::PreciseTimer);
    timeoutTimer->setInterval(CloseAfterMs);
    connect(timeoutTimer.get(), &QTimer::timeout, this, [this] { ExceptionReport::Guard([this] { timeoutCallback(); }); });
    timeoutTimer->start();
    // Set up before the camera lookup, as is the timer, so an exception there leaves a connection
    // that still answers and closes in time.
    session_ = std::make_unique<SMTPSession>(LocalAddress().toUtf8(), &FrameClock::Microseconds);

    const QString remote = RemoteAddress();
    if (const CamRef camera = CameraAt(remote)) {
        FakeSMTP::setStatus(QStringLiteral("Connection from: ") + MotionUnits::StreamName0(*camera) + QStringLiteral(" (") +
                            remote + QLatin1Char(')'));
        // Connecting is what raises the alarm; the mail's content plays no part.
        FakeSMTP::RaiseAlarm(camera);
        return;
    }
    FakeSMTP::setStatus(QStringLiteral("connection from unknown IP: ") + remote);
}

void cFakeSMTPSocket::Event_DataAvailable()
{
    const QByteArray bytes = socket_->readAll();
    if (ended_ || !session_)
        return;
    const SMTPSession::Output out = session_->Feed(bytes);
    if (!out.replies.isEmpty())
        socket_->write(out.replies);
    if (socket_->bytesToWrite() > MaxUnsentBytes) {
        // Lines keep coming while the replies are not read.
        closeNow();
    } else if (out.quit) {
        // Pushes the replies out; disconnectFromHost then waits for any rest. Unlike closeNow,
        // this path leaves the timer running, so timeoutCallback can abort if the peer does not
        // take them.
        poll();
        poll();
        poll();
        ended_ = true;
        socket_->disconnectFromHost();
    } else if (out.overflow) {
        closeNow();
    }
}

void cFakeSMTPSocket::Event_Error(int32_t code)
{
    if (ended_)
        return;
    // The peer hanging up is an ordinary end: it is not logged, and the status goes back to the
    // listener's.
    if (code == SocketErrorCode::ConnectionClosed) {
        const bool listening = FakeSMTP::FakeSMTPServer && FakeSMTP::FakeSMTPServer->IsListening();
        FakeSMTP::setStatus(listening ? QStringLiteral("listening...") : QStringLiteral("disabled"));
    } else {
        TessavaneSupport::writeLog(QStringLiteral("SMTPSocket error: ") + QString::number(code), QStringLiteral("tlBl"),
                                   QStringLiteral("FakeSMTP"));
        FakeSMTP::setStatus(QStringLiteral("TCP error code ") + QString::number(code));
    }
    closeNow();
}

void cFakeSMTPSocket::timeoutCallback()
{
    if (ended_) {
        // The dialogue ended but the peer has not taken its last replies: the close comes at its time all
        // the same.
        socket_->abort();
        deleteLater();
        return;
    }
    if (!session_)
        return;
    socket_->write(session_->CloseLine());
    poll();
    poll();
    poll();
    closeNow();
}

// flush writes what the system takes at once and does not wait, so bytes may remain afterwards.
void cFakeSMTPSocket::poll()
{
    socket_->flush();
}

void cFakeSMTPSocket::closeNow()
{
    // Set first, because flushing or aborting can signal an error, which Event_Error then ignores.
    ended_ = true;
    if (timeoutTimer) {
        timeoutTimer->stop();
        timeoutTimer->disconnect(this);
    }
    poll();
    // A peer that does not read what it was sent is not waited for.
    if (socket_->bytesToWrite() > 0)
        socket_->abort();
    else
        socket_->disconnectFromHost();
    // A socket already unconnected emits no further disconnected signal, so deletion is asked for
    // here. A second deleteLater does no harm.
    if (socket_->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}
