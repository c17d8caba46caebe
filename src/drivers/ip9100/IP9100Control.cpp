/*
 * Works through a queue of GET requests with at most one on the network at a time. Send queues a
 * request and calls next() when none is running; next() sends the front one and starts its
 * deadline; finished() hands the body to that request's callback and calls next() again, which
 * signals idle when nothing is left. An expired deadline aborts the reply, so a time-out leaves
 * through finished() like an ordinary failure.
 */
#include "drivers/ip9100/IP9100Control.h"

#include "link/TessavaneSupport.h"
#include "settings/TextForms.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

cIP9100Control::cIP9100Control(QObject* parent) : QObject(parent)
{
    manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // finished() disposes of the reply itself, after reading its body.
    manager_.setAutoDeleteReplies(false);
    connect(&manager_, &QNetworkAccessManager::finished, this, &cIP9100Control::finished);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        if (current_)
            current_->abort(); // finishes the request as failed
    });
}

cIP9100Control::~cIP9100Control()
{
    // Nothing is reported once the owner is going: no callback runs from here on.
    disconnect(&manager_, nullptr, this, nullptr);
    queue_.clear();
    if (current_) {
        current_->abort();
        delete current_.data();
    }
}

bool cIP9100Control::IsValidHost(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(host))
        return true;
    // A label has 1 to 63 characters and neither starts nor ends with a hyphen; one closing dot is
    // allowed.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return name.match(host).hasMatch();
}

int32_t cIP9100Control::ParseChannelReply(const QByteArray& body)
{
    const qsizetype first = body.indexOf('=');
    if (first < 0)
        return 0;
    const qsizetype second = body.indexOf('=', first + 1);
    // "Channel=271" has no second "=" and gives 271; "a=5=b" gives the 5 between the two.
    const QByteArray value = second < 0 ? body.mid(first + 1) : body.mid(first + 1, second - first - 1);
    return TextForms::TruncateToInt32(TextForms::LeadingNumber(value.trimmed()));
}

void cIP9100Control::Send(const QString& host, const QString& pathAndQuery, std::function<void(const QByteArray&)> done)
{
    if (!IsValidHost(host)) {
        TessavaneSupport::writeLog(QStringLiteral("IP9100 control request ") + pathAndQuery
                                       + QStringLiteral(" not sent: the address is not a valid host"),
                                   QStringLiteral("tlBl"));
        // A refused address is answered before Send returns.
        if (done)
            done(QByteArray());
        return;
    }
    queue_.push_back({host, pathAndQuery, std::move(done)});
    if (!current_)
        next();
}

void cIP9100Control::next()
{
    while (!current_ && !queue_.empty()) {
        Request request = std::move(queue_.front());
        queue_.pop_front();
        const qsizetype query = request.pathAndQuery.indexOf(QLatin1Char('?'));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(request.host);
        url.setPort(Port);
        url.setPath(query < 0 ? request.pathAndQuery : request.pathAndQuery.left(query));
        if (query >= 0)
            url.setQuery(request.pathAndQuery.mid(query + 1));
        QNetworkRequest http(url);
        // No credentials of any kind go with these requests.
        http.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        currentDone_ = std::move(request.done);
        current_ = manager_.get(http);
        deadline_.start(TimeoutMs);
    }
    if (!current_)
        emit idle();
}

void cIP9100Control::finished(QNetworkReply* reply)
{
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    if (reply == current_.data()) {
        current_ = nullptr;
        deadline_.stop();
    }
    // The callback is moved out first because it may call Send, which can start the next request
    // and fill currentDone_ again.
    auto done = std::move(currentDone_);
    currentDone_ = nullptr;
    if (done)
        done(body);
    next();
}
