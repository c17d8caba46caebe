// An asynchronous HTTP GET over its own TCP connection, one request at a time: a connected event, an error
// event with the socket's status code, and the page (status and body) once the answer is complete. Starting
// a request drops the one before it. Answers are bounded in size.
#pragma once

#include "motion/HTTPResponseReader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <cstdint>
#include <functional>
#include <memory>

class HTTPGetSocket : public QObject
{
    Q_OBJECT
public:
    // Body bytes taken at most; a longer answer is dropped and reported by Oversized.
    static constexpr qint64 MaxBodyBytes = HTTPResponseReader::MaxBodyBytes;
    // Status line and headers at most.
    static constexpr qint64 MaxHeadBytes = HTTPResponseReader::MaxHeadBytes;

    HTTPGetSocket();
    ~HTTPGetSocket() override;

    std::function<void()> Connected;
    std::function<void(int32_t code)> Error;
    std::function<void(int32_t httpStatus, const QByteArray& body)> PageReceived;
    std::function<void()> Oversized;

    // target is the path and query; neither it nor anything holding it is ever logged.
    void Get(const QString& host, int32_t port, const QByteArray& target);
    // Closes the connection; the request in flight is never answered.
    void Disconnect();
    bool InFlight() const { return socket_ != nullptr; }
    // The code of the last failure; 0 once an answer was complete.
    int32_t LastErrorCode() const { return lastError_; }

private:
    void readAvailable();
    void closed();
    void failed(int32_t code);
    void oversized();
    void complete();
    void drop();

    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> socket_{nullptr, nullptr};
    QByteArray request_;
    HTTPResponseReader reader_;
    int32_t lastError_ = 0;
};
