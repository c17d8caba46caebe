// The HTTP client of one JPEG-refresh camera. It lives on the polled cameras' client thread, so that
// making each request and taking in its reply (Qt's reply objects and the signals between its network
// thread and ours, at up to thousands of pages a second) costs the event loop one queued call each way.
// The driver talks to it only through Get and Cancel, which queue onto that thread, and hears back
// through its queued signals, each tagged with the ticket of the request it answers.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

class JPEGRefreshFetcher : public QObject
{
    Q_OBJECT
public:
    // Bodies beyond this are no picture of a still camera: the request is dropped as an error.
    static constexpr qint64 kMaxBodyBytes = qint64(16) << 20;
    // What the reply may hold that has not been taken into the page yet.
    static constexpr qint64 kReadBufferBytes = qint64(1) << 20;

    // The name and password a challenge is answered with; none leaves it unanswered.
    using Credentials = std::optional<std::pair<QString, QString>>;

    // Made on the calling thread and moved to the client thread; the driver gives it up with Release.
    static JPEGRefreshFetcher* Make();
    // Queued: ends the fetcher on its own thread (with its manager, whose end can take seconds).
    static void Release(JPEGRefreshFetcher* fetcher);

    // Queued onto the client thread: one request at a time, a new one replacing the one in flight.
    void Get(quint64 ticket, const QNetworkRequest& request, const Credentials& credentials);
    // Queued: the request in flight ends without an answer.
    void Cancel();

signals:
    void Sent(quint64 ticket);
    // A challenge came (and was answered with the credentials, if Get was given any).
    void Challenged(quint64 ticket);
    // The request ended: statusValid and status are the HTTP status; error is the reply's error, or
    // OperationCanceledError for a body beyond the cap.
    void Finished(quint64 ticket, bool statusValid, int status, int error, const QByteArray& body);

private:
    JPEGRefreshFetcher();
    ~JPEGRefreshFetcher() override;

    void start(quint64 ticket, const QNetworkRequest& request, const Credentials& credentials);
    void drop();
    void finished(QNetworkReply* reply);
    bool takeBody(QNetworkReply* reply);
    void refuseBody(QNetworkReply* reply);

    QNetworkAccessManager* manager_ = nullptr; // a child, made on the client thread
    QPointer<QNetworkReply> reply_;
    quint64 ticket_ = 0;
    Credentials credentials_;
    QByteArray body_; // the page of reply_ as far as it came
    bool bodyTooLarge_ = false;
};
