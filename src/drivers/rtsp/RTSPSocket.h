// The RTSP camera driver: no socket of its own; a movie source receives and decodes the stream on threads of
// its own, and a repeating frame timer samples its newest picture at the camera's "FPS". Every tick is one
// frame for the rest of the program and runs down the driver core's frame road.
#pragma once

#include "app/cTimer.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/rtsp/RTSPFrameExtractor.h"
#include "drivers/rtsp/RTSPMovie.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class RTSPSocket;
class cRetryTimer;

// The frame timer: each firing runs its camera's GotImage.
class cRTSPFPSTimer : public cTimer
{
    Q_OBJECT
public:
    using cTimer::cTimer;
    std::weak_ptr<RTSPSocket> parent;
    void Event_Action() override;
};

class RTSPSocket : public cCameraDriver
{
    Q_OBJECT
public:
    // The wait before a lost stream is opened again.
    static constexpr std::chrono::milliseconds kRetryPeriod{5000};
    // dropReportPeriod: the window of the stream's lost-frames line (cDecodeLane).
    explicit RTSPSocket(std::chrono::milliseconds retryPeriod = kRetryPeriod,
                        int dropReportPeriod = cDecodeLane::kDropReportMs);
    ~RTSPSocket() override;

    void SetEnabled(bool on) override;
    QImage GetImage(double stream) override;
    QByteArray GetImageData(double stream) override;
    void AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done) override;
    void RetryTimerCallback() override;
    void SetFPS(double fps) override;
    // A bound device window reads "status: connected": there is no socket to ask.
    bool IsConnected() const override { return true; }
    QString DefaultStreamName() const override;

    // Opens the record's "Path" unless a movie is held, plays it and starts a new frame timer.
    void BeginStream();
    // A new "Path" was saved: the movie of the old one goes, and a camera switched on opens the new one now.
    void PathChanged();
    // Applies the stored "FPS" to the frame timer and keeps it ticking.
    void SetupNextFrameTimer();
    // One tick of the frame timer.
    void GotImage();
    // The frame timer's period for a stored rate: 1000 / fps whole milliseconds; one frame a second for
    // -1 (no rate stored), 0 or below, or no number.
    static int PeriodFor(double fps);
    // The status text of a load state.
    static QString LoadStateText(int state);
    // A stream that has brought no new picture for NoPictureAfter sends none: its ticks stop counting as
    // frames until the next one, its status says so until then, through any reopening meanwhile, and the
    // log says so once. That is kNoPicturePeriods of the stream's own pace (the latest gap between two of its
    // pictures, the gap that ends an outage included: a stream that slows down is told once; kNoPictureAfter
    // before it has one), never under kNoPictureAfter: a healthy slow stream, a late picture's jitter on both
    // sides, is never taken for one that sends none. A movie that has made no picture is waited for as long
    // from its start; a movie that gives up on a stream that has sent no picture for kNoPictureAfter is the
    // same outage, and one that gives up before its first picture is waited for as if it played on. An outage
    // that lasts has the stream opened again (see noPicture).
    static constexpr std::chrono::milliseconds kNoPictureAfter{5000};
    static constexpr int kNoPicturePeriods = 3;
    std::chrono::milliseconds NoPictureAfter() const;

    std::unique_ptr<cRTSPFPSTimer> FPSTimer;
    std::shared_ptr<cRTSPMovie> MyMovie;
    std::unique_ptr<cRTSPFrameExtractor> MyQTExporter;
    QImage currentUnprocessedImage; // the picture before adjustment, taken while a monitor window is open
    QPointer<cRetryTimer> MyRetryTimer; // the pending reopening of a lost stream
    QPointer<QMessageBox> OpenErrorBox;   // the open error on show, one at a time
    int MoviesMade = 0;                   // movies made so far: each open of "Path" makes one

    // The wait before a lost stream is opened again.
    const std::chrono::milliseconds RetryPeriod;
    // Makes the movie for a URL: GStreamer's RTSP client unless replaced (tests).
    std::function<std::shared_ptr<cRTSPMovie>(const QString& url)> MovieFactory;

protected:
    cDeviceWindow* createDeviceWindow() override;
    // Loading the record again drops the movie: the next start opens "Path" anew.
    void applyConnectionSettings() override;
    void startIfEnabled() override;
    // Loaded switched off: its status says so, where a bound window would read "status: connected".
    void stayOff() override;
    void stopConnection() override;
    int32_t FrameRateWindowSeconds() const override { return 2; }
    bool PrerollBeforeMonitor() const override { return true; }
    // Cameras take passwords in any parameter of an RTSP URL's query.
    bool queryValuesAreSecrets() const override { return true; }
    bool prepareMonitorFrame(MonitorWindow& window) override;
    std::optional<bool> writeIntoExport(cSharedFrameExport& out, bool recording, double arrivalTotalSeconds,
                                        const QString& cameraName) override;
    std::shared_ptr<cHeldFrame> heldFrame() override;

private:
    void movieFailed(bool opening);
    void showOpenError(const QString& description);
    QString cameraName();
    void dropRetryTimer();
    void dropMovie();
    // GetImage's readiness tests (each failure sets its status) and the frame extractor; true when a
    // picture can be taken.
    bool movieReady();
    QImage extract();
    // The movie plays but has brought no new picture for NoPictureAfter, or none since it started.
    bool sendsNoPicture() const;
    // A tick of a movie that sends no picture: it counts as no frame; the first of an outage is logged, and an
    // outage that lasts has the stream opened again.
    void noPicture();
    // An outage begins: status, no frame rate, and its one log line unless a failure is told already.
    void tellNoPicture(std::chrono::milliseconds without);
    // The movie is dropped, and a new one opened once the tick that found it so is over.
    void reopen();
    // The stream's status, which an outage keeps until the next picture.
    void showStatus(const QString& text);
    // Notes the movie's newest picture for the stream's pace; true when it is one not seen before.
    bool notePicture();
    // Another stream: its outage and pace are not known yet.
    void forgetPace();
    // Tells the units the movie refused as every driver tells a frame that is no picture, save that the first
    // of an outage waits for how the outage ends (tellHeldRefusal, or the stall's line); units lost because
    // this computer could not decode them in time count as the decode workers' drops.
    void tellRefusals();
    // The outage's first refusal, told on its own: a picture came after it, or the camera stops.
    void tellHeldRefusal();

    cJPEGCodec encoder_;
    bool openErrorShown_ = false; // shown for the current series of failures
    bool failing_ = false;        // a series of failures runs: logged at its start and its end
    bool noPicture_ = false;      // an outage runs: no new picture came for NoPictureAfter
    bool tellOnRetry_ = false;    // a movie failed without a picture: its outage is told when it is retried
    bool mended_ = false;         // a new "Path" ended a series of failures: its first picture is news
    // The first refused unit of an outage, not yet told.
    struct HeldRefusal
    {
        QByteArray type;
        qint64 length = 0;
        QString why;
        std::chrono::steady_clock::time_point at; // when the camera took it from the movie
    };
    std::optional<HeldRefusal> heldRefusal_;
    std::chrono::steady_clock::time_point lastPictureAt_{}; // the newest picture seen by a tick
    int pictureMovie_ = 0;                                  // the movie that made it (its MoviesMade)
    std::chrono::milliseconds pictureGap_{0};               // the latest gap between two of them
    std::chrono::steady_clock::time_point startedAt_{};     // when the movie was last started
    std::chrono::steady_clock::time_point reopenedAt_{};    // when the outage began or last opened the stream
    cCensusEntry census_{"RTSPSocket"};
};
