#include "motion/cFakeSMTPServer.h"

#include "app/ExceptionReport.h"
#include "link/TessavaneSupport.h"
#include "motion/FakeSMTP.h"
#include "motion/SocketErrorCode.h"
#include "motion/cFakeSMTPSocket.h"

#include <QCoreApplication>
#include <QTimer>

cFakeSMTPServer::cFakeSMTPServer()
{
    // Connections a flood has queued are refused one by one as they are taken; a deeper queue keeps a
    // camera's connection from being dropped before it is seen.
    server_.setListenBacklogSize(256);
    connect(&server_, &QTcpServer::newConnection, this, [this] { ExceptionReport::Guard([this] { Event_AddSocket(); }); });
}

void cFakeSMTPServer::Listen(int64_t port)
{
    int32_t failure = 0;
    if (port < 1 || port > 65535)
        failure = SocketErrorCode::InvalidPort;
    else if (!server_.listen(FakeSMTP::ListenAddress, quint16(port)))
        failure = SocketErrorCode::Of(server_.serverError());
    // The failure arrives after the start has reported its status, as an event of its own.
    if (failure != 0)
        QTimer::singleShot(0, this, [this, failure] { ExceptionReport::Guard([&] { Event_Error(failure); }); });
}

void cFakeSMTPServer::StopListening()
{
    server_.close();
}

void cFakeSMTPServer::Retire()
{
    retired_ = true;
    server_.disconnect(this);
    server_.close();
}

void cFakeSMTPServer::Event_AddSocket()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const QString remote = cFakeSMTPSocket::AddressText(socket->peerAddress());
        const bool unknown = !cFakeSMTPSocket::CameraAt(remote);
        if (cFakeSMTPSocket::OpenCount() >= MaxConnections ||
            (unknown && (cFakeSMTPSocket::UnknownOpenCount() >= MaxUnknown ||
                         cFakeSMTPSocket::UnknownOpenFrom(remote) >= MaxUnknownPerAddress))) {
            socket->abort();
            delete socket;
            continue;
        }
        // Accepted connections outlive a stop of the listener; each ends itself.
        auto* connection = new cFakeSMTPSocket(socket, unknown);
        connection->setParent(QCoreApplication::instance());
        // One camera's failure is reported on its own; the connections behind it are still taken.
        ExceptionReport::Guard([connection] { connection->Event_Connected(); });
    }
}

void cFakeSMTPServer::Event_Error(int32_t code)
{
    if (retired_)
        return;
    TessavaneSupport::writeLog(QStringLiteral("error from FakeSMTP server: ") + QString::number(code), QStringLiteral("tlBl"),
                               QStringLiteral("FakeSMTP"));
    FakeSMTP::setStatus(QStringLiteral("error from listener: ") + QString::number(code) + QStringLiteral(" check port number"));
}
