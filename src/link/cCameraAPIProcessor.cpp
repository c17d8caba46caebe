#include "link/cCameraAPIProcessor.h"

#include "app/ExceptionReport.h"
#include "link/CameraAPI.h"
#include "link/LaterDeleter.h"
#include "link/TessavaneSupport.h"

#include <QAuthenticator>
#include <QNetworkReply>
#include <QNetworkRequest>

cCameraAPIProcessor* cCameraAPIProcessor::Create()
{
    std::shared_ptr<cCameraAPIProcessor> processor(new cCameraAPIProcessor, LaterDeleter<cCameraAPIProcessor>());
    CameraAPI::APIProcessorDIctionary[processor.get()] = processor;
    return processor.get();
}

cCameraAPIProcessor::cCameraAPIProcessor()
{
    connect(&manager_, &QNetworkAccessManager::authenticationRequired, this,
            [this](QNetworkReply*, QAuthenticator* authenticator) {
                ExceptionReport::Guard([&] {
                    QString name, password;
                    if (Event_AuthenticationRequired(authenticator->realm(), name, password)) {
                        authenticator->setUser(name);
                        authenticator->setPassword(password);
                    }
                });
            });
    connect(&manager_, &QNetworkAccessManager::finished, this, [this](QNetworkReply* reply) {
        ExceptionReport::Guard([&] { finished(reply); });
    });
}

void cCameraAPIProcessor::Retire()
{
    manager_.disconnect(this);
    for (QNetworkReply* reply : manager_.findChildren<QNetworkReply*>())
        reply->abort();
}

void cCameraAPIProcessor::Get(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect is a reply like any other: it is never followed, so credentials never reach another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(CameraAPI::RequestTimeoutMs);
    QNetworkReply* reply = manager_.get(request);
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

void cCameraAPIProcessor::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
        TessavaneSupport::writeLog(QStringLiteral("Camera API Error: ") + QString::number(httpStatus) +
                                   QStringLiteral(" content: ") + QString::fromUtf8(content));
    CameraAPI::APIProcessorDIctionary.erase(this);
}

void cCameraAPIProcessor::Event_Error(int code)
{
    TessavaneSupport::writeLog(QStringLiteral("camera API socket error: ") + QString::number(code));
    CameraAPI::APIProcessorDIctionary.erase(this);
}
