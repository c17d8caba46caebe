/*
 * Fetches one page at a time with an HTTP GET and reports the end of the request through a
 * callback. Get replaces whatever request was running, and the socket's signals then feed reader_
 * until it has a full answer, fails or grows too large. Each ending drops the socket before its
 * callback runs, and an empty socket_ marks the request as finished for signals that come later.
 * Disconnect ends a request without a callback.
 */
#include "motion/HTTPGetSocket.h"

#include "app/ExceptionReport.h"
#include "motion/SocketErrorCode.h"

#include <QTimer>

namespace {

void deleteSocketLater(QTcpSocket* socket)
{
    // Signals are cut first so that abort() cannot call back into the handlers. Deletion is
    // deferred because a drop often happens inside one of this socket's own signals.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

// A host name or address fit for the request's Host line.
bool plainHost(const QString& host)
{
    // A space or line break in the host would end the Host line early and spoil the request.
    for (const QChar c : host)
        if (c.unicode() <= 0x20 || c == QLatin1Char('/') || c.unicode() == 0x7f)
            return false;
    return !host.isEmpty();
}

} // namespace

HTTPGetSocket::HTTPGetSocket() = default;

HTTPGetSocket::~HTTPGetSocket()
{
    drop();
}

void HTTPGetSocket::drop()
{
    socket_.reset();
}

void HTTPGetSocket::Disconnect()
{
    drop();
}

void HTTPGetSocket::Get(const QString& host, int32_t port, const QByteArray& target)
{
    drop();
    reader_.Reset();

    socket_ = std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)>(new QTcpSocket, &deleteSocketLater);
    QTcpSocket* socket = socket_.get();
    if (port < 1 || port > 65535 || !plainHost(host)) {
        const int32_t code = (port < 1 || port > 65535) ? SocketErrorCode::InvalidPort : SocketErrorCode::NameNotResolved;
        // Reported as an event of its own, as a socket reports its failures.
        QTimer::singleShot(0, socket, [this, socket, code] {
            // A socket dropped meanwhile may still await its deferred deletion, so the timer can
            // fire for it; the comparison ignores a request already replaced.
            if (socket_.get() == socket)
                ExceptionReport::Guard([&] { failed(code); });
        });
        return;
    }
    // A colon marks an IPv6 address, which needs brackets before the port: ::1 with port 88
    // becomes [::1]:88.
    const QByteArray hostLine = host.contains(QLatin1Char(':')) ? '[' + host.toUtf8() + ']' : host.toUtf8();
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + hostLine + ':' + QByteArray::number(port) +
               "\r\nConnection: close\r\n\r\n";
    // Limits what Qt buffers, so an endless answer waits in the network until readAvailable takes
    // it.
    socket->setReadBufferSize(64 * 1024);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        ExceptionReport::Guard([&] {
            socket->write(request_);
            if (Connected)
                Connected();
        });
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { ExceptionReport::Guard([this] { readAvailable(); }); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        ExceptionReport::Guard([&] {
            // Qt reports a remote close here and again through disconnected; whichever comes
            // second finds socket_ empty and does nothing.
            if (error == QAbstractSocket::RemoteHostClosedError)
                closed();
            else
                failed(SocketErrorCode::Of(error));
        });
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] { ExceptionReport::Guard([this] { closed(); }); });
    socket->connectToHost(host, quint16(port));
}

void HTTPGetSocket::readAvailable()
{
    if (!socket_)
        return;
    QTcpSocket* socket = socket_.get();
    while (socket_ && socket->bytesAvailable() > 0) {
        switch (reader_.Feed(socket->read(64 * 1024))) {
        case HTTPResponseReader::State::Reading:
            continue;
        case HTTPResponseReader::State::Complete:
            complete();
            return;
        case HTTPResponseReader::State::Failed:
            failed(SocketErrorCode::ConnectionClosed);
            return;
        case HTTPResponseReader::State::Oversized:
            oversized();
            return;
        }
    }
}

void HTTPGetSocket::closed()
{
    if (!socket_)
        return;
    // An answer without a length ends with the connection: take what is still unread first.
    readAvailable();
    // Reading the rest may already have finished the request and run its callback.
    if (!socket_)
        return;
    if (reader_.Closed() == HTTPResponseReader::State::Complete)
        complete();
    else
        failed(SocketErrorCode::ConnectionClosed);
}

void HTTPGetSocket::complete()
{
    drop();
    lastError_ = 0;
    // The body is taken before the callback, which may call Get and thereby reset the reader.
    const QByteArray body = reader_.TakeBody();
    if (PageReceived)
        PageReceived(reader_.Status(), body);
}

void HTTPGetSocket::failed(int32_t code)
{
    drop();
    lastError_ = code;
    if (Error)
        Error(code);
}

void HTTPGetSocket::oversized()
{
    drop();
    lastError_ = 0;
    if (Oversized)
        Oversized();
}
