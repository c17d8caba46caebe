#include "drivers/jpegrefresh/JPEGRefreshFetcher.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <new>

namespace {

// The loop, then whatever was queued for it when it was told to end: a fetcher given up just before the
// application ends is still deleted.
class DrainingThread : public QThread
{
    void run() override
    {
        exec();
        QCoreApplication::sendPostedEvents();
    }
};

// One thread for every polled camera's client, started when first needed. It ends with the application
// object, while it can still deliver what is queued for it; a driver that outlives it deletes its fetcher
// itself. Used from the main thread only.
class ClientThread
{
public:
    ClientThread() { thread_.setObjectName(QStringLiteral("JPEG-refresh client")); }
    ~ClientThread() { Stop(); }
    QThread* Get()
    {
        if (!thread_.isRunning()) {
            thread_.start();
            qAddPostRoutine(&ClientThread::stopShared);
        }
        return &thread_;
    }
    bool Running() const { return thread_.isRunning(); }
    void Stop()
    {
        thread_.quit();
        thread_.wait();
    }
    static ClientThread& Shared()
    {
        static ClientThread thread;
        return thread;
    }

private:
    static void stopShared() { Shared().Stop(); }
    DrainingThread thread_;
};

} // namespace

JPEGRefreshFetcher::JPEGRefreshFetcher() = default;

JPEGRefreshFetcher::~JPEGRefreshFetcher()
{
    drop();
}

JPEGRefreshFetcher* JPEGRefreshFetcher::Make()
{
    auto* fetcher = new JPEGRefreshFetcher();
    fetcher->moveToThread(ClientThread::Shared().Get());
    return fetcher;
}

void JPEGRefreshFetcher::Release(JPEGRefreshFetcher* fetcher)
{
    if (!fetcher)
        return;
    fetcher->disconnect();
    if (!ClientThread::Shared().Running()) {
        delete fetcher;
        return;
    }
    // A queued call, not deleteLater: it runs in order with the fetcher's other calls, also in the drain.
    QMetaObject::invokeMethod(fetcher, [fetcher] { delete fetcher; }, Qt::QueuedConnection);
}

void JPEGRefreshFetcher::Get(quint64 ticket, const QNetworkRequest& request, const Credentials& credentials)
{
    QMetaObject::invokeMethod(
        this, [this, ticket, request, credentials] { start(ticket, request, credentials); }, Qt::QueuedConnection);
}

void JPEGRefreshFetcher::Cancel()
{
    QMetaObject::invokeMethod(this, [this] { drop(); }, Qt::QueuedConnection);
}

void JPEGRefreshFetcher::start(quint64 ticket, const QNetworkRequest& request, const Credentials& credentials)
{
    drop(); // one request at a time
    if (!manager_) {
        // Challenges are answered here (answerChallenge), never by Qt: left unanswered, Qt ends the
        // request with the camera's 401 and its challenge.
        manager_ = new QNetworkAccessManager(this);
    }
    ticket_ = ticket;
    credentials_ = credentials;
    request_ = request;
    answered_ = false;
    QNetworkRequest first = request;
    if (challenge_.IsDigest() && credentials_)
        first.setRawHeader("Authorization", challenge_.Answer(credentials_->first, credentials_->second, "GET",
                                                              cHttpChallenge::TargetOf(request.url())));
    send(first);
}

void JPEGRefreshFetcher::send(const QNetworkRequest& request)
{
    QNetworkReply* reply = manager_->get(request);
    // Qt's network thread stops reading the socket while the reply holds this much unread.
    reply->setReadBufferSize(kReadBufferBytes);
    reply_ = reply;
    body_.clear();
    bodyTooLarge_ = false;
    errorPage_ = false;
    announced_ = -1;
    received_ = 0;
    connect(reply, &QNetworkReply::requestSent, this, [this, reply] {
        if (reply == reply_)
            emit Sent(ticket_);
    });
    // A page announced beyond the cap is refused before its body; one that grows beyond it as it comes
    // is refused at the cap.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply != reply_)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        errorPage_ = status.isValid() && status.toInt() != 200;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        announced_ = announced.isValid() ? announced.toLongLong() : -1;
        if (errorPage_)
            return; // only its start is read, whatever its length
        if (announced_ > kMaxBodyBytes)
            refuseBody(reply);
        else if (announced_ > 0)
            body_.reserve(announced_); // the page is read straight into its place as it comes
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply != reply_)
            return;
        if (!takeBody(reply))
            refuseBody(reply);
        else if (errorPage_ && body_.size() >= kErrorBodyBytes)
            conclude(reply, QNetworkReply::NoError); // its start is in: the rest is not waited for
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

bool JPEGRefreshFetcher::takeBody(QNetworkReply* reply)
{
    if (bodyTooLarge_)
        return false;
    // What came, in the size it came, read straight onto the end of the page.
    qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return body_.size() <= kMaxBodyBytes;
    if (errorPage_) {
        available = std::min(available, kErrorBodyBytes - body_.size());
        if (available <= 0)
            return true;
    }
    if (body_.size() + available > kMaxBodyBytes)
        return false;
    try {
        const qsizetype at = body_.size();
        body_.resize(at + available);
        const qint64 got = std::max<qint64>(reply->read(body_.data() + at, available), 0);
        body_.resize(at + got);
        received_ += got;
    } catch (const std::bad_alloc&) {
        return false; // no room for the page: dropped like one beyond the cap
    }
    return true;
}

void JPEGRefreshFetcher::refuseBody(QNetworkReply* reply)
{
    bodyTooLarge_ = true;
    body_.clear();
    body_.squeeze();
    // Ends as a cancelled request.
    report(reply, QNetworkReply::OperationCanceledError);
}

void JPEGRefreshFetcher::drop()
{
    body_.clear();
    if (QNetworkReply* reply = reply_) {
        reply_ = nullptr;
        // Closed on purpose: the request ends without an answer.
        letGo(reply);
    }
}

void JPEGRefreshFetcher::letGo(QNetworkReply* reply)
{
    // Deleted, not aborted: an abort is an error of the reply's own, and the camera's answer may already be
    // on its way to it from Qt's network thread (an error status, a dropped connection), which then comes
    // as a second error and a warning from Qt. Deleting the reply ends its request and closes its
    // connection all the same, and drops whatever is still on its way to it.
    reply->disconnect(this);
    reply->deleteLater();
}

void JPEGRefreshFetcher::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != reply_)
        return;
    int error = int(reply->error());
    if (!takeBody(reply))
        error = int(QNetworkReply::OperationCanceledError);
    conclude(reply, error);
}

void JPEGRefreshFetcher::conclude(QNetworkReply* reply, int error)
{
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 401 || !answerChallenge(reply)) {
        report(reply, error);
        return;
    }
    if (reply->isRunning())
        letGo(reply);
}

bool JPEGRefreshFetcher::answerChallenge(QNetworkReply* reply)
{
    const bool first = !answered_;
    const QByteArray sent = reply->request().rawHeader("Authorization");
    if (!challenge_.Take(reply->rawHeaderPairs())) {
        // Nothing that can be answered (or that may be written back): the login failed.
        emit Challenged(ticket_, false);
        return false;
    }
    emit Challenged(ticket_, first);
    if (!first || !credentials_)
        return false;
    answered_ = true;
    const QByteArray answer = challenge_.Answer(credentials_->first, credentials_->second, "GET",
                                                cHttpChallenge::TargetOf(request_.url()));
    if (answer == sent) {
        // Just what was refused (a preset Basic header): the login failed.
        emit Challenged(ticket_, false);
        return false;
    }
    QNetworkRequest again = request_;
    again.setRawHeader("Authorization", answer);
    send(again);
    return true;
}

void JPEGRefreshFetcher::report(QNetworkReply* reply, int error)
{
    reply_ = nullptr;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray body = std::exchange(body_, QByteArray());
    const qint64 length = announced_ >= 0 ? announced_ : received_ + std::max<qint64>(reply->bytesAvailable(), 0);
    if (reply->isRunning())
        letGo(reply); // ended here before its end came: closed on purpose, without a second report
    emit Finished(ticket_, status.isValid(), status.toInt(), error, body, length, reply->rawHeader("Content-Type"));
}
