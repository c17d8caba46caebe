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

#include "link/HttpChallenge.h"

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
    // Of a page that is no picture (any status but 200) only this much is taken; the rest is never read.
    static constexpr qint64 kErrorBodyBytes = 4096;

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
    // A challenge came. Only a request's first is answered, once, with the credentials (if Get was given
    // any): a second one means they failed, whatever realm it names, and its answer is the request's page.
    // One that cannot be answered (no scheme answered here, or control bytes in it) comes as a second one.
    void Challenged(quint64 ticket, bool first);
    // The request ended: statusValid and status are the HTTP status; error is the reply's error, or
    // OperationCanceledError for a body beyond the cap. length is the page's whole length as announced,
    // or as received when none was; a page that is no picture comes cut to kErrorBodyBytes. type is the
    // page's Content-Type as sent.
    void Finished(quint64 ticket, bool statusValid, int status, int error, const QByteArray& body, qint64 length,
                  const QByteArray& type);

private:
    JPEGRefreshFetcher();
    ~JPEGRefreshFetcher() override;

    void start(quint64 ticket, const QNetworkRequest& request, const Credentials& credentials);
    void drop();
    // Ends a reply that is no longer wanted, quietly.
    void letGo(QNetworkReply* reply);
    void finished(QNetworkReply* reply);
    bool takeBody(QNetworkReply* reply);
    void refuseBody(QNetworkReply* reply);
    // The reply has ended (or has said all that is wanted of it): answered once when it is a challenge,
    // otherwise reported.
    void conclude(QNetworkReply* reply, int error);
    void report(QNetworkReply* reply, int error);
    void send(const QNetworkRequest& request);
    // After a 401: true when the request went out again with the answer to the challenge.
    bool answerChallenge(QNetworkReply* reply);

    QNetworkAccessManager* manager_ = nullptr; // a child, made on the client thread
    QPointer<QNetworkReply> reply_;
    quint64 ticket_ = 0;
    Credentials credentials_;
    QByteArray body_; // the page of reply_ as far as it came
    bool bodyTooLarge_ = false;
    bool errorPage_ = false;   // reply_ is no picture: only its start is taken
    qint64 announced_ = -1;    // the Content-Length of reply_, -1 when none
    qint64 received_ = 0;      // body bytes of reply_ read so far
    QNetworkRequest request_;  // the request in flight as asked for
    bool answered_ = false;    // the request in flight has answered its challenge
    // The camera's last challenge: a Digest camera gets its answer with every request, in place of
    // a preset header.
    cHttpChallenge challenge_;
};
