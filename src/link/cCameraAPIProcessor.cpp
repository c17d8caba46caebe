#include "link/cCameraAPIProcessor.h"

#include "app/ExceptionReport.h"
#include "link/CameraAPI.h"
#include "link/LaterDeleter.h"
#include "link/TessavaneSupport.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

cCameraAPIProcessor* cCameraAPIProcessor::Create()
{
    std::shared_ptr<cCameraAPIProcessor> processor(new cCameraAPIProcessor, LaterDeleter<cCameraAPIProcessor>());
    CameraAPI::APIProcessorDIctionary[processor.get()] = processor;
    return processor.get();
}

namespace {
QPointer<QNetworkAccessManager>& sharedManager()
{
    static QPointer<QNetworkAccessManager> manager;
    return manager;
}
// Ends a request. The shared manager keeps the credentials that answered a challenge; once no request is
// in flight they are dropped, so the next request answers its camera's challenge with the camera's
// credentials as they are then.
void endRequest(cCameraAPIProcessor* processor)
{
    CameraAPI::APIProcessorDIctionary.erase(processor);
    if (CameraAPI::APIProcessorDIctionary.empty() && sharedManager())
        QTimer::singleShot(0, sharedManager(), [] {
            if (CameraAPI::APIProcessorDIctionary.empty() && sharedManager())
                sharedManager()->clearAccessCache();
        });
}

} // namespace

QNetworkAccessManager* cCameraAPIProcessor::SharedManager()
{
    // One manager, one network thread, however many requests: a manager each would cost a thread and
    // descriptors per request.
    if (!sharedManager())
        sharedManager() = new QNetworkAccessManager(QCoreApplication::instance());
    return sharedManager();
}

// The challenge is answered here (finished), not by Qt: Qt answers each challenge that names a new realm
// by itself, without end. Left unanswered, Qt ends the request with the camera's 401 and its challenge.
cCameraAPIProcessor::cCameraAPIProcessor() = default;

cCameraAPIProcessor::~cCameraAPIProcessor()
{
    Retire();
}

void cCameraAPIProcessor::Retire()
{
    if (sharedManager())
        sharedManager()->disconnect(this);
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void cCameraAPIProcessor::Get(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect is a reply like any other: it is never followed, so credentials never reach another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(CameraAPI::RequestTimeoutMs);
    send(request);
}

void cCameraAPIProcessor::send(const QNetworkRequest& request)
{
    QNetworkReply* reply = SharedManager()->get(request);
    reply_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        ExceptionReport::Guard([&] { finished(reply); });
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > CameraAPI::MaxReplyBytes)
            reply->abort();
    });
}

bool cCameraAPIProcessor::Event_AuthenticationRequired(const QString& /*realm*/, QString& name, QString& password)
{
    name = myUser;
    password = myPassword;
    return true;
}

// One challenge is answered, once; the answer to a second, whatever realm it names, is the request's reply.
bool cCameraAPIProcessor::answerChallenge(QNetworkReply* reply)
{
    if (answered_)
        return false;
    answered_ = true;
    QString name, password;
    if (!challenge_.Take(reply->rawHeaderPairs()) || !Event_AuthenticationRequired(QString(), name, password))
        return false;
    QNetworkRequest again = reply->request();
    again.setRawHeader("Authorization",
                       challenge_.Answer(name, password, "GET", cHttpChallenge::TargetOf(reply->request().url())));
    send(again);
    return true;
}

void cCameraAPIProcessor::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.toInt() == 401 && answerChallenge(reply))
        return;
    QNetworkReply::NetworkError error = reply->error();
    const QByteArray content = reply->read(CameraAPI::MaxReplyBytes + 1);
    // A body beyond the limit ends the request like an abort, however much of it came in.
    if (content.size() > CameraAPI::MaxReplyBytes)
        error = QNetworkReply::OperationCanceledError;
    // Errors below the proxy range are failures of the connection itself, whatever part of a reply came.
    if (!status.isValid() || (error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError))
        Event_Error(int(error));
    else
        Event_PageReceived(reply->url(), status.toInt(), content);
}

void cCameraAPIProcessor::Event_PageReceived(const QUrl& /*url*/, int httpStatus, const QByteArray& content)
{
    if (httpStatus != 200)
        TessavaneSupport::writeLog(CameraName + QStringLiteral(": Camera API Error: ") + QString::number(httpStatus) +
                                       QStringLiteral(" content: ") + QString::fromUtf8(content),
                                   QStringLiteral("tlBl"), LogSource);
    endRequest(this);
}

void cCameraAPIProcessor::Event_Error(int code)
{
    TessavaneSupport::writeLog(CameraName + QStringLiteral(": camera API socket error: ") + QString::number(code),
                               QStringLiteral("tlBl"), LogSource);
    endRequest(this);
}
