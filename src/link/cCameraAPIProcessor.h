// One camera-control request in flight: an HTTP GET that answers the camera's Basic or Digest challenge
// with the camera's own credentials and logs every outcome other than success.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "link/HttpChallenge.h"

class QAuthenticator;
class QNetworkReply;

class cCameraAPIProcessor : public QObject
{
    Q_OBJECT
public:
    // Registers the new object in CameraAPI::APIProcessorDIctionary, which keeps it until it ends.
    static cCameraAPIProcessor* Create();
    ~cCameraAPIProcessor() override;

    QString myUser;
    QString myPassword;
    // The camera the request is for (its "UniqueID"), its name and its source in the log: its failures are
    // that camera's lines.
    double CameraID = 0;
    QString CameraName;
    QString LogSource;

    // The one network manager every request goes through (made on first use, owned by the application).
    static QNetworkAccessManager* SharedManager();

    void Get(const QUrl& url);
    void Retire();

    // Events.
    bool Event_AuthenticationRequired(const QString& realm, QString& name, QString& password);
    void Event_PageReceived(const QUrl& url, int httpStatus, const QByteArray& content);
    void Event_Error(int code);

private:
    cCameraAPIProcessor();
    void finished(QNetworkReply* reply);

    void send(const QNetworkRequest& request);
    bool answerChallenge(QNetworkReply* reply);

    QPointer<QNetworkReply> reply_;
    bool answered_ = false; // the request has answered its challenge
    cHttpChallenge challenge_;
};
