#include "drivers/jpegrefresh/JPEGRefreshSocket.h"

#include "app/ExceptionReport.h"
#include "base/Exceptions.h"
#include "app/cRetryTimer.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameClock.h"
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"
#include "drivers/jpegrefresh/cJPEGRefreshNextFrameTimer.h"
#include "link/HttpChallenge.h"
#include "link/TessavaneSupport.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace {

// The device window's Setup puts its own "status: ..." text in place of the camera's: a status the camera
// is still in is shown again then.
bool AlreadyShown(const cCameraDriver& camera, const QString& status)
{
    const cDeviceWindow* window = camera.MySetupWindow;
    return camera.LastStatus == status && (!window || !window->StatusText || window->StatusText->text() == status);
}

} // namespace

JPEGRefreshSocket::JPEGRefreshSocket(int dropReportPeriod)
    : cCameraDriver(dropReportPeriod), fetcher_(JPEGRefreshFetcher::Make())
{
    connect(fetcher_, &JPEGRefreshFetcher::Sent, this, [this](quint64 ticket) {
        if (!answersRequestInFlight(ticket))
            return;
        connected_ = true;
        ExceptionReport::Guard([&] { Event_Connected(); });
    }, Qt::QueuedConnection);
    // The fetcher answers a request's first challenge with what it was given; here it is shown.
    connect(fetcher_, &JPEGRefreshFetcher::Challenged, this, [this](quint64 ticket, bool first) {
        if (!answersRequestInFlight(ticket))
            return;
        ExceptionReport::Guard([&] { challenged(first); });
    }, Qt::QueuedConnection);
    connect(fetcher_, &JPEGRefreshFetcher::Finished, this,
            [this](quint64 ticket, bool statusValid, int status, int error, const QByteArray& body, qint64 length,
                   const QByteArray& type) {
                ExceptionReport::Guard([&] { finished(ticket, statusValid, status, error, body, length, type); });
            }, Qt::QueuedConnection);
}

JPEGRefreshSocket::~JPEGRefreshSocket()
{
    JPEGRefreshFetcher::Release(std::exchange(fetcher_, nullptr));
}

QString JPEGRefreshSocket::DefaultStreamName() const
{
    return QStringLiteral("Unnamed JPEGRefresh");
}

QString JPEGRefreshSocket::streamName()
{
    int32_t index = 0;
    return GetStreamName(0, index);
}

QString JPEGRefreshSocket::registryName() const
{
    // The name the camera records under and looks itself up with, also when the record has none.
    return record()->GetStringValue(QStringLiteral("Name"), DefaultStreamName());
}

QString JPEGRefreshSocket::ExportOpenFailureSubject()
{
    return QStringLiteral("\"") + record()->GetStringValue(QStringLiteral("Name")) + QStringLiteral("\" (")
           + cSharedFrameExport::NameFor(UniqueID) + QStringLiteral(")");
}

bool JPEGRefreshSocket::IsConnected() const
{
    // A camera that answers an HTTP error has a connection but no pictures.
    return inFlight_ && connected_ && !notice_.HttpErrorRun();
}

cDeviceWindow* JPEGRefreshSocket::createDeviceWindow()
{
    return new JPEGREfreshWindow();
}

// --- the HTTP client ---

bool JPEGRefreshSocket::HasUnusablePort(const QString& url)
{
    QString authority = url;
    if (const int start = authority.indexOf(QLatin1String("//")); start >= 0)
        authority.remove(0, start + 2);
    else
        return false;
    for (qsizetype i = 0; i < authority.size(); ++i) {
        const QChar c = authority.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            authority.truncate(i);
            break;
        }
    }
    if (const int at = authority.lastIndexOf(QLatin1Char('@')); at >= 0)
        authority.remove(0, at + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        authority.remove(0, close + 1);
        if (!authority.startsWith(QLatin1Char(':')))
            return false;
    }
    const int colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString digits = authority.mid(colon + 1);
    if (digits.isEmpty())
        return false; // "host:" is the scheme's own port
    qint64 port = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return true;
        port = port * 10 + (c.unicode() - '0');
        if (port > 65535)
            return true;
    }
    return port < 1;
}

void JPEGRefreshSocket::Get(const QString& text)
{
    Close(); // one request at a time: a new one replaces the one in flight
    // The URL is read for every request but seldom changes: it is parsed and checked once per change.
    if (text != requestURL_ || authorization_ != requestAuthorization_) {
        requestURL_ = text;
        requestAuthorization_ = authorization_;
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        requestUsable_ = url.isValid() && !url.host().isEmpty()
                         && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
                         && !HasUnusablePort(text);
        // Credentials written into the URL are answered here like the record's, one challenge a request:
        // left in the URL, Qt's client would answer every new realm itself. Without the record's, they
        // go ahead as Basic as the record's do, so a Basic camera is never challenged for them.
        QUrl asked = url;
        asked.setUserInfo(QString());
        request_ = QNetworkRequest(asked);
        // A redirect is a page like any other: it is never followed, so the credentials never reach another host.
        request_.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request_.setTransferTimeout(kRequestTimeoutMs);
        if (!authorization_.isEmpty())
            request_.setRawHeader("Authorization", authorization_);
        else if (!url.userName().isEmpty())
            request_.setRawHeader("Authorization", cHttpChallenge::Basic(url.userName(), url.password()));
    }
    if (!requestUsable_) {
        // Never reaches the network; fails as a request the client could not make.
        Event_Error(kUnusableURLError);
        return;
    }
    lastRequestMS = FrameClock::Microseconds();
    if (credentialsRevision_ != record()->Revision()) {
        credentials_ = challengeCredentials();
        credentialsRevision_ = record()->Revision();
    }
    inFlight_ = true;
    fetcher_->Get(++ticket_, request_, credentials_);
}

void JPEGRefreshSocket::Close()
{
    connected_ = false;
    if (inFlight_) {
        // Closed on purpose: the request ends without an event, whatever of it is already on its way.
        inFlight_ = false;
        ++ticket_;
        fetcher_->Cancel();
    }
}

void JPEGRefreshSocket::Disconnect()
{
    // Aborting a request closes its connection. The idle connections the manager keeps are left alone:
    // clearing them stops the manager's network thread, which can hold the client thread for seconds.
    connected_ = false;
}

void JPEGRefreshSocket::finished(quint64 ticket, bool statusValid, int status, int error, const QByteArray& body,
                                 qint64 length, const QByteArray& type)
{
    if (!answersRequestInFlight(ticket))
        return;
    inFlight_ = false;
    connected_ = false;
    if (deleted_)
        return;
    // Errors below the proxy range are failures of the connection itself, whatever part of a page came.
    if (!statusValid || (error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError))
        Event_Error(error);
    else
        Event_PageReceived(request_.url(), status, body, length, type);
}

void JPEGRefreshSocket::challenged(bool first)
{
    if (!first) {
        // The answer to the first challenge was not taken: the login failed, whatever realm is asked now.
        SetStatus(QStringLiteral("User/Password required by server."));
        return;
    }
    QString name, password;
    Event_AuthenticationRequired(QString(), name, password);
}

// --- credentials and the request cycle ---

void JPEGRefreshSocket::credentialsStep()
{
    if (AuthSet)
        return;
    const CXMLRef& rec = record();
    if (rec->ObjectExists(QStringLiteral("UserID"))) {
        authorization_ = cHttpChallenge::Basic(rec->GetStringValue(QStringLiteral("UserID")),
                                               rec->GetStringValue(QStringLiteral("Password")));
    }
    AuthSet = true;
}

void JPEGRefreshSocket::BeginStream()
{
    if (deleted_)
        return;
    credentialsStep();
    Get(record()->GetStringValue(QStringLiteral("URL")));
    SetStatus(QStringLiteral("Connecting..."));
    dropTimer(StallTimer);
    StallTimer = newTimer(StallPeriod);
}

void JPEGRefreshSocket::RequestNextFrame()
{
    if (deleted_)
        return;
    credentialsStep();
    if (requestOutstanding) {
        // Ask again shortly; the request in flight is left alone.
        if (MyFPSTimer)
            MyFPSTimer->SetPeriod(100);
        return;
    }
    requestOutstanding = true;
    Get(record()->GetStringValue(QStringLiteral("URL")));
    if (!StallTimer)
        StallTimer = newTimer(StallPeriod);
    StallTimer->SetMode(cRetryTimer::ModeSingle); // counts from this request
}

double JPEGRefreshSocket::PacedPeriod(double fps, std::optional<qint64> sinceRequestMicroseconds)
{
    double period = 1000.0 / fps;
    if (!(period >= 2))
        period = 2; // negative rates: as soon as the timer allows
    else if (period > 10'000)
        period = 1000; // very low rates and 0 (an infinite quotient): once a second
    if (!sinceRequestMicroseconds)
        return 2; // nothing asked yet: at once
    // 64-bit microseconds: no wrap however long ago.
    return std::max(2.0, period - double(*sinceRequestMicroseconds) / 1000.0);
}

void JPEGRefreshSocket::armFrameTimer(double milliseconds)
{
    if (!MyFPSTimer)
        MyFPSTimer = new cJPEGRefreshNextFrameTimer(std::static_pointer_cast<JPEGRefreshSocket>(shared_from_this()), this);
    // Rounded up, and the count restarted from now: the timer fires no sooner than asked.
    MyFPSTimer->SetPeriod(int(std::ceil(milliseconds)));
    MyFPSTimer->SetMode(cTimer::ModeMultiple);
}

void JPEGRefreshSocket::SetupNextFrameTimer(double atLeastMs)
{
    if (deleted_)
        return;
    const double fps = record()->GetDoubleValue(QStringLiteral("FPS"), -1);
    if (fps == -1) {
        if (atLeastMs > 0) {
            armFrameTimer(atLeastMs);
            return;
        }
        // As fast as the camera answers: the page handler asks at once, so no tick is wanted.
        if (MyFPSTimer)
            MyFPSTimer->SetMode(cTimer::ModeOff);
        RequestNextFrame();
        return;
    }
    std::optional<qint64> sinceRequest;
    if (lastRequestMS > 0)
        sinceRequest = qint64(FrameClock::Microseconds() - lastRequestMS);
    armFrameTimer(std::max(atLeastMs, PacedPeriod(fps, sinceRequest)));
}

// --- the client's events ---

void JPEGRefreshSocket::Event_Connected()
{
    // While the camera is lost, only an answer says it is back.
    if (GetEnabled() && !lostShown_)
        SetStatus(QStringLiteral("Connected."));
}

QString JPEGRefreshSocket::connectionSubject()
{
    // The URL's host and port only: a URL may carry credentials.
    const QUrl url(requestURL_);
    return streamName() + QStringLiteral(": connection to ") + url.host() + QLatin1Char(':')
           + QString::number(url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}

void JPEGRefreshSocket::cameraLost(const QString& status)
{
    notice_.Ended(true, connectionSubject(), LogSource());
    lostShown_ = true;
    if (!AlreadyShown(*this, status))
        SetStatus(status);
}

void JPEGRefreshSocket::cameraRefused(int status, const QByteArray& body, qint64 length)
{
    notice_.HttpError(status, streamName(), body, length, LogSource());
    lostShown_ = true;
    // A refused login keeps the text that says so.
    const QString shown = status == 401 && LastStatus == QLatin1String("User/Password required by server.")
                              ? LastStatus
                              : cConnectionNotice::HttpErrorStatus(status);
    if (!AlreadyShown(*this, shown))
        SetStatus(shown);
}

void JPEGRefreshSocket::cameraSentNoPicture(const QByteArray& body, qint64 length, const QByteArray& type)
{
    notice_.NoPicture(streamName(), type, body, length, LogSource());
    showNoPicture();
}

void JPEGRefreshSocket::pictureRefused()
{
    // Told with its frame; one between pictures is no loss of the camera.
    notice_.NoPictureTold();
    showNoPicture();
}

void JPEGRefreshSocket::showNoPicture()
{
    // Never shown as connected while nothing comes to show: most often the URL names the camera's web
    // page rather than its picture.
    lostShown_ = true;
    const QString shown = cConnectionNotice::NoPictureStatus();
    if (!AlreadyShown(*this, shown))
        SetStatus(shown);
}

void JPEGRefreshSocket::cameraAnswered()
{
    if (deleted_ || !GetEnabled())
        return; // switched off by the frame's handling
    if (!notice_.IsUp()) // the usual case: no text built per frame
        notice_.Up(connectionSubject(), LogSource());
    if (lostShown_) {
        lostShown_ = false;
        SetStatus(QStringLiteral("Connected."));
    }
}

JPEGRefreshFetcher::Credentials JPEGRefreshSocket::challengeCredentials() const
{
    const CXMLRef& rec = record();
    const QString user = rec->GetStringValue(QStringLiteral("UserID"));
    if (user.isEmpty()) {
        const QUrl url(rec->GetStringValue(QStringLiteral("URL")), QUrl::StrictMode);
        if (url.userName().isEmpty())
            return std::nullopt;
        return std::make_pair(url.userName(), url.password());
    }
    return std::make_pair(user, rec->GetStringValue(QStringLiteral("Password")));
}

bool JPEGRefreshSocket::Event_AuthenticationRequired(const QString&, QString& name, QString& password)
{
    if (const auto credentials = challengeCredentials()) {
        SetStatus(QStringLiteral("in authentication required"));
        std::tie(name, password) = *credentials;
        return true;
    }
    SetStatus(QStringLiteral("User/Password required by server."));
    return false;
}

void JPEGRefreshSocket::Event_PageReceived(const QUrl&, int status, const QByteArray& body, qint64 length,
                                           const QByteArray& type)
{
    lastReportedErrorCode = 0;
    requestOutstanding = false;
    if (!GetEnabled())
        return;
    if (status == 200) {
        // Whether the page holds a picture decides when the next request goes, so the picture is taken
        // first. A body that does not even start as a JPEG is not looked at.
        const bool jpeg = body.startsWith("\xff\xd8");
        const bool picture = jpeg && GotImage(body);
        if (deleted_ || !GetEnabled())
            return; // switched off by the frame's handling
        // A picture refused for its size alone came between two full checks, the last of which passed (a
        // failed one would have left none): the camera does send pictures, this one is only dropped, with
        // its own line. A light coming on changes the size that much, for up to one full-check interval.
        const bool refusedForSize = jpeg && !picture && PictureCheck.lastImageSanityCheck.isValid();
        if (picture || refusedForSize) {
            SetupNextFrameTimer();
            return;
        }
        if (jpeg) {
            tellRefusedPicture(frameLane(), 0, body); // the full check found no picture
            pictureRefused();
        } else {
            cameraSentNoPicture(body, length, type);
        }
    } else {
        cameraRefused(status, body, length);
    }
    // Not asked again at once: a camera that refuses (a wrong path, a wrong password) or sends a page that
    // is no picture would otherwise get hundreds of requests a second, each with the credentials.
    SetupNextFrameTimer(kErrorAnswerPauseMs);
}

void JPEGRefreshSocket::Event_Error(int code)
{
    requestOutstanding = false;
    if (code != lastReportedErrorCode) {
        lastReportedErrorCode = code;
        TessavaneSupport::writeLog(QStringLiteral("Socket error from ") + streamName() + QStringLiteral(" (")
                                       + QString::number(code) + QStringLiteral(")"),
                                   QStringLiteral("tlBl"), LogSource());
    }
    if (!deleted_ && GetEnabled())
        cameraLost(QStringLiteral("Disconnected (") + QString::number(code)
                   + QStringLiteral(") will retry connection in ") + QString::number(kRetryPeriodMs / 1000));
    Close();
    Disconnect();
    if (!deleted_)
        armFrameTimer(kRetryPeriodMs);
}

void JPEGRefreshSocket::RetryTimerCallback()
{
    if (deleted_)
        return;
    Close();
    Disconnect();
    requestOutstanding = false;
    TessavaneSupport::writeLog(QStringLiteral("Orlamere in stall timer callback for stream ")
                                   + record()->GetStringValue(QStringLiteral("Name"), QStringLiteral("na")),
                               QStringLiteral("tlBl"), LogSource());
    if (GetEnabled())
        cameraLost(QStringLiteral("Connecting...")); // no answer: asked again
    RequestNextFrame();
}

// --- switching ---

void JPEGRefreshSocket::startIfEnabled()
{
    if (inFlight_) {
        Close();
        QCoreApplication::processEvents();
    }
    BeginStream();
}

void JPEGRefreshSocket::SetEnabled(bool on)
{
    if (deleted_)
        return;
    if (on) {
        BeginStream();
    } else {
        SetStatus(QStringLiteral("Disconnected"));
        Close();
        notice_.Ended(false, QString()); // switched off: no loss
        notice_.EndRun();
    }
    record()->SetBooleanValue(QStringLiteral("Enabled"), on);
    if (MySetupWindow) {
        MySetupWindow->SettingUP = true;
        MySetupWindow->EnabledCheckbox->setChecked(on);
        MySetupWindow->SettingUP = false;
    }
    if (!on) {
        dropTimer(StallTimer);
        if (MyFPSTimer)
            MyFPSTimer->SetMode(cTimer::ModeOff);
    }
    preRollBuffer.assign(1, QImage());
    TessavaneSupport::TessavaneUpdateAStream(shared_from_this(), 0);
}

void JPEGRefreshSocket::SetFPS(double fps)
{
    record()->SetDoubleValue(QStringLiteral("FPS"), fps);
}

void JPEGRefreshSocket::stopConnection()
{
    Close();
    Disconnect();
    requestOutstanding = false;
    dropTimer(StallTimer);
    if (MyFPSTimer) {
        MyFPSTimer->SetMode(cTimer::ModeOff);
        MyFPSTimer->MyParent.reset();
    }
}

void JPEGRefreshSocket::Delete()
{
    cCameraDriver::Delete();
    QObject::disconnect(fetcher_, nullptr, this, nullptr);
}

// --- frames ---

bool JPEGRefreshSocket::GotImage(const QByteArray& body)
{
    const auto keepAlive = shared_from_this();
    try {
        // A picture that fails the check never becomes the current frame.
        if (!TakePicture(body))
            return false;
        LAstFrameMS = FrameClock::Microseconds();
    } catch (const std::exception& error) {
        frameRoadFailed(error); // a fault of ours, not the camera's
    }
    return true;
}

bool JPEGRefreshSocket::frameRoadFailed(const std::exception& error)
{
    TessavaneSupport::writeLog(QStringLiteral("caught exception ") + ExceptionReport::ClassName(error)
                                   + QStringLiteral(" in ") + streamName() + QStringLiteral(" GotImage"),
                               QStringLiteral("tlBl"), LogSource());
    TessavaneSupport::writeLog(CurrentImage.isNull() ? QStringLiteral("  current image is nil at error")
                                                     : QStringLiteral("  current image appears valid at error"),
                               QStringLiteral("tlBl"), LogSource());
    return true;
}

void JPEGRefreshSocket::frameJudged(bool picture, uint64_t, QByteArrayView)
{
    if (deleted_ || !GetEnabled())
        return;
    if (picture)
        cameraAnswered();
    else
        pictureRefused();
}
