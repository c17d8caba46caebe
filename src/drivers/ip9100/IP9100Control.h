// The IP9100's control requests (input selection, resolution, reading the selection back): plain HTTP
// GETs to the device's web server, sent by the program's own HTTP client one after the other, each with a
// time-out. The caller never waits: results arrive through callbacks on the event loop.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

#include <QNetworkReply>

class cIP9100Control : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 10'000;
    static constexpr int kDefaultPort = 80;

    explicit cIP9100Control(QObject* parent = nullptr);
    ~cIP9100Control() override;

    // Queues a GET of pathAndQuery ("/SetChannel.cgi?Channel=271") on the host. An address that is not a
    // host name or an IP address is not sent (logged). done, when given, gets the answer's body (empty on
    // failure or time-out) once the request has ended.
    void Send(const QString& host, const QString& pathAndQuery,
              std::function<void(const QByteArray& body)> done = {});

    // The port the requests go to; the device's web server is on 80 (tests point it elsewhere).
    int Port = kDefaultPort;
    // How long a request may take in all, however its answer trickles in; it is aborted then.
    int TimeoutMs = kTimeoutMs;

    // A host name (letters, digits, "-", dot-separated labels) or an IPv4/IPv6 address; nothing else.
    static bool IsValidHost(const QString& host);
    // The selection in a GetChannel answer: the number between the first and the second "=" (to the end
    // when there is no second one), truncated to Int32; 0 without "=".
    static int32_t ParseChannelReply(const QByteArray& body);

    // Requests sent or waiting.
    int Busy() const { return int(queue_.size()) + (current_ ? 1 : 0); }

signals:
    // The queue has emptied.
    void idle();

private:
    struct Request
    {
        QString host;
        QString pathAndQuery;
        std::function<void(const QByteArray&)> done;
    };
    void next();
    void finished(QNetworkReply* reply);

    QNetworkAccessManager manager_;
    std::deque<Request> queue_;
    QPointer<QNetworkReply> current_;
    QTimer deadline_;
    std::function<void(const QByteArray&)> currentDone_;
};
