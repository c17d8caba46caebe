#include "motion/HTTPGetSocket.h"

#include "app/ExceptionReport.h"
#include "motion/SocketErrorCode.h"

#include <QTimer>

namespace {

void deleteSocketLater(QTcpSocket* socket)
{
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

// A host name or address fit for the request's Host line.
bool plainHost(const QString& host)
{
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
    head_.clear();
    body_.clear();
    headDone_ = false;
    status_ = 0;
    contentLength_ = -1;
    chunked_ = false;
    chunks_.Reset();

    socket_ = std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)>(new QTcpSocket, &deleteSocketLater);
    QTcpSocket* socket = socket_.get();
    if (port < 1 || port > 65535 || !plainHost(host)) {
        const int32_t code = (port < 1 || port > 65535) ? SocketErrorCode::InvalidPort : SocketErrorCode::NameNotResolved;
        // Reported as an event of its own, as a socket reports its failures.
        QTimer::singleShot(0, socket, [this, socket, code] {
            if (socket_.get() == socket)
                ExceptionReport::Guard([&] { failed(code); });
        });
        return;
    }
    const QByteArray hostLine = host.contains(QLatin1Char(':')) ? '[' + host.toUtf8() + ']' : host.toUtf8();
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + hostLine + ':' + QByteArray::number(port) +
               "\r\nConnection: close\r\n\r\n";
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
        const QByteArray bytes = socket->read(64 * 1024);
        if (!headDone_) {
            head_ += bytes;
            const qsizetype end = head_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head_.size() > MaxHeadBytes)
                    oversized();
                continue;
            }
            const QByteArray rest = head_.mid(end + 4);
            head_.truncate(end);
            headDone_ = true;
            if (!parseHead()) {
                failed(SocketErrorCode::ConnectionClosed);
                return;
            }
            if (chunked_) {
                if (!chunks_.Feed(rest.constData(), rest.size(), body_)) {
                    failed(SocketErrorCode::ConnectionClosed);
                    return;
                }
            } else {
                body_ += rest;
            }
        } else if (chunked_) {
            if (!chunks_.Feed(bytes.constData(), bytes.size(), body_)) {
                failed(SocketErrorCode::ConnectionClosed);
                return;
            }
        } else {
            body_ += bytes;
        }
        if (body_.size() > MaxBodyBytes || (contentLength_ > MaxBodyBytes)) {
            oversized();
            return;
        }
        if ((chunked_ && chunks_.Finished()) || (!chunked_ && contentLength_ >= 0 && body_.size() >= contentLength_)) {
            complete();
            return;
        }
    }
}

bool HTTPGetSocket::parseHead()
{
    const QList<QByteArray> lines = head_.split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
        return false;
    bool ok = false;
    status_ = statusLine[1].toInt(&ok);
    if (!ok || status_ < 100 || status_ > 999)
        return false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            contentLength_ = value.toLongLong(&ok);
            if (!ok || contentLength_ < 0)
                return false;
        } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
            chunked_ = true;
        }
    }
    if (chunked_)
        contentLength_ = -1;
    if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))
        contentLength_ = 0;
    return true;
}

void HTTPGetSocket::closed()
{
    if (!socket_)
        return;
    // An answer without a length ends with the connection.
    if (headDone_ && !chunked_ && contentLength_ < 0) {
        readAvailable();
        if (socket_)
            complete();
        return;
    }
    failed(SocketErrorCode::ConnectionClosed);
}

void HTTPGetSocket::complete()
{
    drop();
    lastError_ = 0;
    const QByteArray body = std::move(body_);
    body_.clear();
    if (PageReceived)
        PageReceived(status_, body);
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
    body_.clear();
    head_.clear();
    lastError_ = 0;
    if (Oversized)
        Oversized();
}
