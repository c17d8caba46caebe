// The JPEG-refresh camera driver: a camera that serves one still JPEG per request. The driver asks for the
// record's "URL" again and again over HTTP, paced to the record's "FPS", and runs every sane picture down
// the shared frame road.
#pragma once

#include "drivers/common/CameraDriver.h"
#include "drivers/common/ConnectionNotice.h"
#include "drivers/jpegrefresh/JPEGRefreshFetcher.h"

#include <QDateTime>
#include <QNetworkRequest>
#include <QPointer>

class cJPEGRefreshNextFrameTimer;
class cRetryTimer;

class JPEGRefreshSocket : public cCameraDriver
{
    Q_OBJECT
public:
    // The stall watchdog's period after the last request.
    static constexpr int kStallPeriodMs = 20'000;
    // A request gives up on its own only well after the watchdog has had its turn.
    static constexpr int kRequestTimeoutMs = 30'000;
    // A request that failed (no page) is tried again after this long, whatever the rate.
    static constexpr int kRetryPeriodMs = 5'000;
    // After an answer that is no picture (an HTTP error, a refused login, a page that holds no picture)
    // the camera is asked again no sooner than this, whatever the rate.
    static constexpr int kErrorAnswerPauseMs = 1'000;
    // Bodies beyond this are no picture of a still camera: the request is dropped as an error.
    static constexpr qint64 kMaxBodyBytes = JPEGRefreshFetcher::kMaxBodyBytes;
    // What the reply may hold that has not been taken into the page yet.
    static constexpr qint64 kReadBufferBytes = JPEGRefreshFetcher::kReadBufferBytes;
    // The error code of a URL that cannot be asked for (no http or https URL, a port outside 1-65535).
    static constexpr int kUnusableURLError = 301; // QNetworkReply::ProtocolUnknownError

    // dropReportPeriod: the window of the stream's lost-frames line.
    explicit JPEGRefreshSocket(int dropReportPeriod = cDecodeLane::kDropReportMs);
    ~JPEGRefreshSocket() override;

    // --- iCamInterface ---
    void SetEnabled(bool on) override;
    void RetryTimerCallback() override;
    void SetFPS(double fps) override;
    bool IsConnected() const override;
    QString DefaultStreamName() const override;
    void Delete() override;

    // --- the request cycle ---
    void BeginStream();
    void RequestNextFrame();
    // atLeastMs: the next request waits at least this long from now, whatever the rate.
    void SetupNextFrameTimer(double atLeastMs = 0);
    // One picture received: the check, then the frame steps; a body that fails never becomes the current
    // frame. The steps run under their own handler, which reports a failure and ends only that frame.
    // False when the body failed the check: no picture.
    bool GotImage(const QByteArray& body);

    // Milliseconds until the next request at the rate fps when the previous request went out
    // sinceRequestMicroseconds ago (no value: none yet, which sends at once). Whatever the answer, a
    // request never follows the one before sooner than one period of the rate.
    static double PacedPeriod(double fps, std::optional<qint64> sinceRequestMicroseconds);
    // True when the URL text names a port outside 1-65535 (an absent port is the scheme's own).
    static bool HasUnusablePort(const QString& url);

    bool RequestOutstanding() const { return requestOutstanding; }

    // Microsecond counter at the last accepted frame; 0 until the first.
    double LAstFrameMS = 0;
    // Microsecond counter when the last request went out; 0 until the first.
    double lastRequestMS = 0;
    bool AuthSet = false;
    int32_t lastReportedErrorCode = 0;
    QPointer<cJPEGRefreshNextFrameTimer> MyFPSTimer; // made when first needed, kept for the driver's life
    QPointer<cRetryTimer> StallTimer;
    const int StallPeriod = kStallPeriodMs;

protected:
    // The camera counts as answering with a picture only once its frame is judged one.
    void frameJudged(bool picture, uint64_t serial, QByteArrayView jpeg) override;
    cDeviceWindow* createDeviceWindow() override;
    void startIfEnabled() override;
    void stopConnection() override;
    QString registryName() const override;
    QString ExportOpenFailureSubject() override;
    bool frameRoadFailed(const std::exception& error) override;
    bool ChecksPictures() const override { return true; }

    bool requestOutstanding = false;

private:
    // The HTTP client's operations and events.
    void Get(const QString& url);
    void Close();
    void Disconnect();
    void finished(quint64 ticket, bool statusValid, int status, int error, const QByteArray& body, qint64 length,
                  const QByteArray& type);
    void challenged(bool first);
    void Event_Connected();
    bool Event_AuthenticationRequired(const QString& realm, QString& name, QString& password);
    void Event_PageReceived(const QUrl& url, int status, const QByteArray& body, qint64 length, const QByteArray& type);
    void Event_Error(int code);

    void credentialsStep();
    // What a challenge is answered with: the record's "UserID" and "Password", when it names a user.
    JPEGRefreshFetcher::Credentials challengeCredentials() const;
    // The next request goes out after this many milliseconds, counted from now.
    void armFrameTimer(double milliseconds);
    QString streamName();
    // The camera stopped answering (shown once with this status), answered with an HTTP error, or
    // answered with a picture again.
    void cameraLost(const QString& status);
    void cameraRefused(int status, const QByteArray& body, qint64 length);
    // A page with status 200 that holds no picture: logged like an HTTP error, and shown until a picture
    // comes.
    void cameraSentNoPicture(const QByteArray& body, qint64 length, const QByteArray& type);
    // A JPEG that is no picture (told with its frame): shown until a picture comes, but no loss to log.
    void pictureRefused();
    void showNoPicture();
    void cameraAnswered();
    QString connectionSubject();

    // The client, on its own thread; its answers count only while they carry the ticket of the request
    // in flight.
    JPEGRefreshFetcher* fetcher_ = nullptr;
    quint64 ticket_ = 0;
    bool inFlight_ = false;
    bool answersRequestInFlight(quint64 ticket) const { return inFlight_ && ticket == ticket_; }
    // challengeCredentials() as of the record's revision credentialsRevision_.
    JPEGRefreshFetcher::Credentials credentials_;
    uint64_t credentialsRevision_ = 0;
    QByteArray authorization_; // the "Authorization" header of every request; empty for none
    // The request made from requestURL_ and requestAuthorization_, and whether that URL can be asked for.
    QString requestURL_;
    QByteArray requestAuthorization_;
    QNetworkRequest request_;
    bool requestUsable_ = false;
    bool connected_ = false;
    cConnectionNotice notice_;
    bool lostShown_ = false; // the status shows the camera lost or refusing; only a picture ends that
    cCensusEntry census_{"JPEGRefreshSocket"};
};
