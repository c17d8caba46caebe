// The motion listener's listening socket: hands each accepted connection to a new cFakeSMTPSocket and
// reports a failure to listen.
#pragma once

#include <QObject>
#include <QTcpServer>

#include <cstdint>

class cFakeSMTPServer : public QObject
{
    Q_OBJECT
public:
    // Connections open at once; one more is closed as it arrives.
    static constexpr int MaxConnections = 32;
    // Connections from addresses that match no camera: a few per address and half the slots in all, so
    // that a camera's connection always finds room.
    static constexpr int MaxUnknownPerAddress = 4;
    static constexpr int MaxUnknown = MaxConnections / 2;

    cFakeSMTPServer();

    // Listens on the port; a port outside 1-65535 or a failure to listen arrives as Event_Error.
    void Listen(int64_t port);
    bool IsListening() const { return server_.isListening(); }
    quint16 Port() const { return server_.serverPort(); }
    void StopListening();
    void Retire();

    void Event_AddSocket();
    void Event_Error(int32_t code);

private:
    QTcpServer server_;
    bool retired_ = false;
};
