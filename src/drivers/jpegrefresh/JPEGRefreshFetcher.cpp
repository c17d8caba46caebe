#include "drivers/jpegrefresh/JPEGRefreshFetcher.h"

#include <QAuthenticator>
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
        manager_ = new QNetworkAccessManager(this);
        connect(manager_, &QNetworkAccessManager::authenticationRequired, this,
                [this](QNetworkReply* reply, QAuthenticator* authenticator) {
                    if (reply != reply_)
                        return;
                    if (credentials_) {
                        authenticator->setUser(credentials_->first);
                        authenticator->setPassword(credentials_->second);
                    }
                    emit Challenged(ticket_);
                });
    }
    ticket_ = ticket;
    credentials_ = credentials;
    QNetworkReply* reply = manager_->get(request);
    // Qt's network thread stops reading the socket while the reply holds this much unread.
    reply->setReadBufferSize(kReadBufferBytes);
    reply_ = reply;
    body_.clear();
    bodyTooLarge_ = false;
    connect(reply, &QNetworkReply::requestSent, this, [this, reply] {
        if (reply == reply_)
            emit Sent(ticket_);
    });
    // A page announced beyond the cap is refused before its body; one that grows beyond it as it comes
    // is refused at the cap.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply != reply_)
            return;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (length > kMaxBodyBytes)
            refuseBody(reply);
        else if (length > 0)
            body_.reserve(length); // the page is read straight into its place as it comes
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == reply_ && !takeBody(reply))
            refuseBody(reply);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

bool JPEGRefreshFetcher::takeBody(QNetworkReply* reply)
{
    if (bodyTooLarge_)
        return false;
    // What came, in the size it came, read straight onto the end of the page.
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return body_.size() <= kMaxBodyBytes;
    if (body_.size() + available > kMaxBodyBytes)
        return false;
    try {
        const qsizetype at = body_.size();
        body_.resize(at + available);
        const qint64 got = reply->read(body_.data() + at, available);
        body_.resize(at + std::max<qint64>(got, 0));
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
    // Ends as a cancelled request; the finished handler reports it.
    reply->abort();
}

void JPEGRefreshFetcher::drop()
{
    body_.clear();
    if (QNetworkReply* reply = reply_) {
        reply_ = nullptr;
        // Closed on purpose: the request ends without an answer.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void JPEGRefreshFetcher::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != reply_)
        return;
    reply_ = nullptr;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    int error = int(reply->error());
    if (!takeBody(reply))
        error = int(QNetworkReply::OperationCanceledError);
    const QByteArray body = std::exchange(body_, QByteArray());
    emit Finished(ticket_, status.isValid(), status.toInt(), error, body);
}
