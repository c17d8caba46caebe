#include "drivers/rtsp/RTSPSocket.h"

#include "base/URLSecrets.h"
#include "base/Exceptions.h"
#include "app/Menus.h"
#include "app/cRetryTimer.h"
#include "drivers/common/ConnectionNotice.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPWindow.h"
#include "link/TessavaneSupport.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulationClient.h"

#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <utility>

void cRTSPFPSTimer::Event_Action()
{
    if (const auto camera = parent.lock())
        camera->GotImage();
}

RTSPSocket::RTSPSocket(std::chrono::milliseconds retryPeriod, int dropReportPeriod)
    : cCameraDriver(dropReportPeriod), RetryPeriod(retryPeriod)
{
}

RTSPSocket::~RTSPSocket()
{
    FPSTimer.reset();
    dropRetryTimer();
    if (OpenErrorBox)
        OpenErrorBox->close();
    MyMovie.reset(); // stops its session; the worker ends by itself
}

QString RTSPSocket::DefaultStreamName() const
{
    return QStringLiteral("Unnamed RTSP Stream");
}

cDeviceWindow* RTSPSocket::createDeviceWindow()
{
    return new RTSPWindow();
}

int RTSPSocket::PeriodFor(double fps)
{
    if (!(fps > 0)) // -1 (no rate), 0, below 0, not a number
        fps = 1;
    const double period = std::floor(1000.0 / fps);
    // A rate from outside stays within what a timer can do: 100 frames a second at most, one a day at least.
    return int(std::clamp(period, 10.0, 86'400'000.0));
}

QString RTSPSocket::LoadStateText(int state)
{
    switch (state) {
    case cRTSPMovie::kLoadStateError:
        return QStringLiteral("quicktime reports load error.");
    case cRTSPMovie::kLoadStateLoading:
        return QStringLiteral("quicktime loading...");
    case cRTSPMovie::kLoadStateLoaded:
        return QStringLiteral("loaded, continuing.");
    case cRTSPMovie::kLoadStatePlayable:
        return QStringLiteral("playable, continuing");
    case cRTSPMovie::kLoadStatePlaythroughOK:
        return QStringLiteral("playthrough OK");
    case cRTSPMovie::kLoadStateComplete:
        return QStringLiteral("Streaming");
    default:
        return QStringLiteral("loadState=") + QString::number(state);
    }
}

// --- starting and stopping ---

void RTSPSocket::BeginStream()
{
    if (deleted_)
        return;
    showStatus(QStringLiteral("Connecting"));
    dropRetryTimer();
    // A failed movie is never tried again: the next one reads "Path" anew, which may have been corrected.
    if (MyMovie && MyMovie->LoadState() == cRTSPMovie::kLoadStateError)
        dropMovie();
    if (!MyMovie) {
        const QString path = record()->GetStringValue(QStringLiteral("Path"));
        MyMovie = MovieFactory ? MovieFactory(path) : std::make_shared<cGstMovie>(path);
        ++MoviesMade;
        MyMovie->SetLogErrors(!failing_);
        // Reports from a movie dropped meanwhile are stale.
        const std::weak_ptr<cRTSPMovie> movie = MyMovie;
        const auto current = [this, movie] {
            const auto held = movie.lock();
            return held && held == MyMovie && !deleted_;
        };
        connect(MyMovie.get(), &cRTSPMovie::Failed, this, [this, current](bool opening) {
            if (current())
                movieFailed(opening);
        });
        connect(MyMovie.get(), &cRTSPMovie::Refused, this, [this, current] {
            if (current())
                tellRefusals();
        });
        // Opening takes its time on the movie's thread: "no error" once it has succeeded.
        connect(MyMovie.get(), &cRTSPMovie::Opened, this, [this, current] {
            if (current())
                showStatus(QStringLiteral("no error"));
        });
    }
    MyMovie->SetCamera(cameraName(), LogSource()); // as they are now: the camera may have been renamed
    MyMovie->autoplay();
    startedAt_ = std::chrono::steady_clock::now();
    FPSTimer = std::make_unique<cRTSPFPSTimer>();
    FPSTimer->SetPeriod(1000);
    FPSTimer->parent = std::static_pointer_cast<RTSPSocket>(shared_from_this());
    FPSTimer->SetMode(cTimer::ModeMultiple);
    SetupNextFrameTimer();
}

void RTSPSocket::PathChanged()
{
    if (deleted_)
        return;
    if (FPSTimer)
        FPSTimer->SetMode(cTimer::ModeOff);
    dropRetryTimer();
    dropMovie();
    tellHeldRefusal();
    // Failures of the old path are no longer news; those of the new one are, and so is its first picture
    // after them (a password mended).
    mended_ = mended_ || failing_;
    failing_ = false;
    forgetPace();
    openErrorShown_ = false;
    if (OpenErrorBox)
        OpenErrorBox->close();
    if (GetEnabled())
        BeginStream();
}

void RTSPSocket::SetupNextFrameTimer()
{
    if (!FPSTimer)
        return;
    const int period = PeriodFor(record()->GetDoubleValue(QStringLiteral("FPS"), -1));
    if (period != FPSTimer->Period())
        FPSTimer->SetPeriod(period);
    if (FPSTimer->Mode() != cTimer::ModeMultiple)
        FPSTimer->SetMode(cTimer::ModeMultiple);
}

void RTSPSocket::SetFPS(double fps)
{
    if (!std::isfinite(fps))
        return;
    record()->SetDoubleValue(QStringLiteral("FPS"), fps);
    // A stopped camera keeps its timer off; its next start applies the rate.
    if (FPSTimer && FPSTimer->Mode() != cTimer::ModeOff)
        SetupNextFrameTimer();
}

void RTSPSocket::SetEnabled(bool on)
{
    if (on) {
        BeginStream();
    } else {
        noPicture_ = false; // switched off: nobody waits for the next picture
        tellOnRetry_ = false;
        tellHeldRefusal();
        SetStatus(QStringLiteral("Disconnected"));
        if (FPSTimer)
            FPSTimer->SetMode(cTimer::ModeOff);
        dropRetryTimer();
        if (MyMovie)
            MyMovie->stop();
        preRollBuffer.clear();
    }
    record()->SetBooleanValue(QStringLiteral("Enabled"), on);
}

void RTSPSocket::RetryTimerCallback()
{
    dropRetryTimer();
    if (deleted_ || !GetEnabled())
        return;
    // The first-picture wait of a stream whose packets made no picture is over.
    if (std::exchange(tellOnRetry_, false) && !noPicture_)
        tellNoPicture(NoPictureAfter());
    // A lost stream is dropped and opened again from "Path".
    if (MyMovie && MyMovie->LoadState() == cRTSPMovie::kLoadStateError)
        dropMovie();
    BeginStream();
}

void RTSPSocket::movieFailed(bool opening)
{
    if (deleted_)
        return;
    const QString description = MyMovie->ErrorDescription();
    const auto now = std::chrono::steady_clock::now();
    // Opened, and given up before it made a picture: what came makes none (random bytes, units nothing
    // decodes). As a movie that plays on without one, it is told once the first-picture wait is over, and
    // opened again then and after each further stall period.
    const bool madeNone = !opening && !MyMovie->HasFrame();
    // A stream that went quiet before it was lost sends no picture, whatever the library calls its end.
    const auto quiet = now - lastPictureAt_;
    if (!opening && !madeNone && !noPicture_ && lastPictureAt_ != std::chrono::steady_clock::time_point()
        && quiet >= kNoPictureAfter)
        tellNoPicture(std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
    if (!failing_ && !madeNone) {
        // The first failure of a series is logged; the movies that retry keep their errors to themselves
        // until the stream is back. What came meanwhile and was no picture is said in its line: one outage.
        failing_ = true;
        QString line = cameraName() + QStringLiteral(": ") + description;
        if (const std::optional<HeldRefusal> refused = std::exchange(heldRefusal_, std::nullopt))
            line += QStringLiteral(", what came was")
                    + cConnectionNotice::NoPictureLine(QString(), refused->type, {}, refused->length, refused->why);
        TessavaneSupport::writeLog(line, QStringLiteral("tlBl"), LogSource());
    }
    // Opening the stream again during an outage is no open error of the camera's.
    if (opening && !noPicture_)
        showOpenError(description);
    if (!GetEnabled())
        return;
    std::chrono::milliseconds retry = RetryPeriod;
    if (MyMovie->ReopenAtOnce()) {
        retry = std::chrono::milliseconds(0);
    } else if (madeNone && noPicture_) {
        retry = NoPictureAfter();
    } else if (madeNone) {
        retry = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(startedAt_ + NoPictureAfter() - now));
        tellOnRetry_ = true;
    }
    dropRetryTimer();
    auto* timer = new cRetryTimer(this);
    timer->Parent = weak_from_this();
    timer->SetPeriod(int(retry.count()));
    timer->SetMode(cRetryTimer::ModeSingle);
    MyRetryTimer = timer;
}

void RTSPSocket::showOpenError(const QString& description)
{
    // One box that never waits for an answer: later failures of the series only update it.
    const QString text = QStringLiteral("The RTSP camera \"%1\" could not be opened.\n\n%2")
                             .arg(cameraName(), URLSecrets::Hidden(description));
    if (OpenErrorBox) {
        OpenErrorBox->setText(text);
        return;
    }
    if (openErrorShown_)
        return;
    openErrorShown_ = true;
    // It belongs to a window, which the window manager keeps it above, where a box of its own could come up
    // behind the windows restored at start-up: to the camera's own when one is open (the one in front if
    // it is one of them), so that closing another camera's window does not take it along; else to the
    // window in front.
    QWidget* front = QApplication::activeWindow();
    if (Menus::IsMenuBarWindow(front))
        front = nullptr;
    QWidget* owner = nullptr;
    for (QWidget* own : {static_cast<QWidget*>(MySetupWindow.data()), static_cast<QWidget*>(MyMonitorWindow.data())})
        if (own && own->isVisible() && (!owner || own == front))
            owner = own;
    if (!owner)
        owner = front;
    auto* box = new QMessageBox(QMessageBox::Warning, cameraName(), text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    // Gone with its window rather than closed by the user: the next failure of the series shows it again.
    auto dismissed = std::make_shared<bool>(false);
    connect(box, &QDialog::finished, this, [dismissed] { *dismissed = true; });
    connect(box, &QObject::destroyed, this, [this, dismissed] {
        if (!*dismissed)
            openErrorShown_ = false;
    });
    box->show();
    box->raise();
    box->activateWindow();
    OpenErrorBox = box;
}

void RTSPSocket::dropRetryTimer()
{
    if (!MyRetryTimer)
        return;
    MyRetryTimer->SetMode(cTimer::ModeOff);
    MyRetryTimer->Parent.reset();
    MyRetryTimer->deleteLater(); // it may be the timer whose firing runs this very call
    MyRetryTimer = nullptr;
}

void RTSPSocket::dropMovie()
{
    if (!MyMovie)
        return;
    MyMovie->disconnect(this);
    MyMovie->stop();
    MyMovie.reset();
}

void RTSPSocket::applyConnectionSettings()
{
    if (FPSTimer)
        FPSTimer->SetMode(cTimer::ModeOff);
    dropMovie();
    tellHeldRefusal();
    failing_ = false; // new settings: their first failure is news
    forgetPace();
}

QString RTSPSocket::cameraName()
{
    int32_t index = 0;
    return GetStreamName(0, index);
}

void RTSPSocket::startIfEnabled()
{
    BeginStream();
}

void RTSPSocket::stayOff()
{
    SetStatus(QStringLiteral("Disconnected"));
}

void RTSPSocket::stopConnection()
{
    tellHeldRefusal();
    if (FPSTimer)
        FPSTimer->SetMode(cTimer::ModeOff);
    dropRetryTimer();
    if (MyMovie)
        MyMovie->stop();
    if (OpenErrorBox)
        OpenErrorBox->close();
}

// --- the ticks ---

void RTSPSocket::GotImage()
{
    if (deleted_ || !MyMovie)
        return;
    if (MyQTExporter)
        MyQTExporter->Tick(); // before the tick takes its picture, if anyone wants one
    const int state = MyMovie->LoadState();
    const bool newPicture = notePicture();
    // A picture the stream sent after its outage's first refusal: the outage was short, and told on its own.
    if (heldRefusal_ && MyMovie->HasFrame() && MyMovie->NewestFrameAt() > heldRefusal_->at)
        tellHeldRefusal();
    if (sendsNoPicture()) {
        noPicture();
        return;
    }
    // An outage lasts until a picture comes that the stream sent after it began.
    if (noPicture_ && newPicture)
        noPicture_ = false;
    showStatus(LoadStateText(state));
    if (state == cRTSPMovie::kLoadStateError || state == cRTSPMovie::kLoadStateLoading || noPicture_)
        return;
    if (MyMovie->HasFrame()) {
        // The stream works: the open error is over, and a later one is news again.
        openErrorShown_ = false;
        if (OpenErrorBox)
            OpenErrorBox->close();
        if (failing_ || mended_) {
            failing_ = false;
            mended_ = false;
            MyMovie->SetLogErrors(true);
            TessavaneSupport::writeLog(cameraName() + QStringLiteral(": streaming again"), QStringLiteral("tlBl"), LogSource());
        }
    }
    // A picture of a size taken from no camera is dropped with its tick, and told.
    if (const FFmpeg::FramePtr newest = MyMovie->NewestFrame(); newest && !sizeAcceptable(newest->width, newest->height))
        return;
    LastData.clear(); // only here: every GetImage of the tick shares the JPEG made for its picture
    cCameraDriver::GotImage();
}

std::chrono::milliseconds RTSPSocket::NoPictureAfter() const
{
    // Before its second picture the stream's pace is not known: it may be as slow as the threshold.
    const std::chrono::milliseconds pace = pictureGap_.count() > 0 ? pictureGap_ : kNoPictureAfter;
    return std::max(kNoPictureAfter, kNoPicturePeriods * pace);
}

void RTSPSocket::forgetPace()
{
    noPicture_ = false;
    tellOnRetry_ = false;
    lastPictureAt_ = {};
    pictureMovie_ = 0;
    pictureGap_ = std::chrono::milliseconds(0);
}

bool RTSPSocket::notePicture()
{
    if (!MyMovie->HasFrame())
        return false;
    const auto at = MyMovie->NewestFrameAt();
    if (at == lastPictureAt_ && MoviesMade == pictureMovie_)
        return false;
    // The gap that ends an outage is the stream's new pace when the same movie brought both pictures (it
    // slowed down); across a new movie it is the time the stream was away.
    if (lastPictureAt_ != std::chrono::steady_clock::time_point() && MoviesMade == pictureMovie_ && at > lastPictureAt_)
        pictureGap_ = std::chrono::duration_cast<std::chrono::milliseconds>(at - lastPictureAt_);
    lastPictureAt_ = at;
    pictureMovie_ = MoviesMade;
    return true;
}

bool RTSPSocket::sendsNoPicture() const
{
    const auto now = std::chrono::steady_clock::now();
    const int state = MyMovie->LoadState();
    if (MyMovie->HasFrame())
        return state == cRTSPMovie::kLoadStateComplete && now - MyMovie->NewestFrameAt() >= NoPictureAfter();
    // Opened, maybe with packets coming, but no picture made of them: waited for as long as for a picture.
    const bool opened = state == cRTSPMovie::kLoadStateLoaded || state == cRTSPMovie::kLoadStatePlayable
                        || state == cRTSPMovie::kLoadStatePlaythroughOK;
    return opened && startedAt_ != std::chrono::steady_clock::time_point() && now - startedAt_ >= NoPictureAfter();
}

void RTSPSocket::showStatus(const QString& text)
{
    SetStatus(noPicture_ ? cConnectionNotice::NoPictureStatus() : text);
}

void RTSPSocket::noPicture()
{
    const auto now = std::chrono::steady_clock::now();
    if (!noPicture_) {
        tellNoPicture(NoPictureAfter());
        return;
    }
    tellNoPicture(NoPictureAfter()); // the status and rate again: a tick may have shown another
    // A movie that has made no picture is opened again a stall period later, and again after each further
    // one. One that made pictures and goes on without its own time-out gets packets that make none any more:
    // it is given longer, so that a stream slowed down further is not cut off before its next picture.
    const std::chrono::milliseconds wait = MyMovie->HasFrame() ? kNoPicturePeriods * NoPictureAfter() : NoPictureAfter();
    if (now - reopenedAt_ >= wait) {
        reopenedAt_ = now;
        reopen();
    }
}

void RTSPSocket::tellNoPicture(std::chrono::milliseconds without)
{
    if (!noPicture_)
        reopenedAt_ = std::chrono::steady_clock::now();
    noPicture_ = true;
    SetStatus(cConnectionNotice::NoPictureStatus());
    // The rate shown is that of the pictures: none come. A new frame-rate window opens with the next one.
    FrameRate = 0;
    FrameCount = 0;
    LastFrameCountAt = QDateTime();
    // What came meanwhile and was no picture is this outage's reason: said in its line, not in one of its own.
    const std::optional<HeldRefusal> refused = std::exchange(heldRefusal_, std::nullopt);
    if (failing_)
        return; // the same outage
    failing_ = true;
    if (MyMovie)
        MyMovie->SetLogErrors(false); // its time-out and reopening are this outage too
    QString line = cameraName() + QStringLiteral(": no new picture for %1 s")
                                      .arg(std::chrono::duration_cast<std::chrono::seconds>(without).count());
    if (refused)
        line += QStringLiteral(", what came was")
                + cConnectionNotice::NoPictureLine(QString(), refused->type, {}, refused->length, refused->why);
    TessavaneSupport::writeLog(line, QStringLiteral("tlBl"), LogSource());
}

void RTSPSocket::tellRefusals()
{
    if (deleted_ || !MyMovie)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The lane picks the first of an outage and counts the rest in its lost-frames line, as for any driver.
    for (const cUnitRefusals::Refusal& refused : MyMovie->TakeRefusals())
        for (int64_t i = 0; i < refused.count; ++i) {
            if (refused.behind) {
                frameLane().CountUndecoded();
                continue;
            }
            int width = 0, height = 0;
            if (refused.type == "JPEG") {
                encoder_.Size(refused.jpeg, width, height);
                using Refusal = cJPEGCodec::Refusal;
                const Refusal header = encoder_.LastRefusal();
                if (header == Refusal::TooSmall || header == Refusal::TooLarge || header == Refusal::NoRGB) {
                    tellRefusedPicture(frameLane(), 0, refused.jpeg); // a size not taken: with its own line, at once
                    continue;
                }
            }
            const QString why = refused.type == "JPEG" ? WhyNoPicture(refused.jpeg) : DamagedWhy(refused.width, refused.height);
            if (!frameLane().Refused(why) || noPicture_ || failing_ || heldRefusal_)
                continue; // counted, or the outage is told already
            heldRefusal_ = HeldRefusal{refused.type, refused.type == "JPEG" ? qint64(refused.jpeg.size()) : refused.length,
                                       why, now};
        }
}

void RTSPSocket::tellHeldRefusal()
{
    if (const std::optional<HeldRefusal> refused = std::exchange(heldRefusal_, std::nullopt))
        TessavaneSupport::writeLog(cConnectionNotice::NoPictureLine(cameraName(), refused->type, {}, refused->length,
                                                                   refused->why),
                                   QStringLiteral("tlBl"), LogSource());
}

void RTSPSocket::reopen()
{
    dropMovie();
    // Not within the tick: a new start replaces the frame timer that runs it.
    QMetaObject::invokeMethod(this, [self = weak_from_this()] {
        const auto camera = std::static_pointer_cast<RTSPSocket>(self.lock());
        if (camera && !camera->deleted_ && camera->GetEnabled() && !camera->MyMovie)
            camera->BeginStream();
    }, Qt::QueuedConnection);
}

QImage RTSPSocket::extract()
{
    // The export step may have converted this tick's picture already: the tick keeps that one.
    if (QImage exported = exportedPicture(); !exported.isNull())
        return exported;
    return MyQTExporter->CurrentPicture(*MyMovie);
}

bool RTSPSocket::movieReady()
{
    if (!MyMovie) {
        showStatus(QStringLiteral("no movie to capture from yet"));
        return false;
    }
    if (!MyMovie->HasFrame()) {
        showStatus(QStringLiteral("negotiating..."));
        return false;
    }
    if (MyMovie->LoadState() != cRTSPMovie::kLoadStateComplete) {
        showStatus(QStringLiteral("not ready yet"));
        return false;
    }
    if (!MyQTExporter) {
        showStatus(QStringLiteral("Streaming..."));
        try {
            MyQTExporter = std::make_unique<cRTSPFrameExtractor>(*MyMovie);
        } catch (const RuntimeException&) {
            showStatus(QStringLiteral("failed to create quicktime frame extractor"));
            return false;
        }
    }
    return true;
}

std::optional<bool> RTSPSocket::writeIntoExport(cSharedFrameExport& out, bool recording, double arrivalTotalSeconds,
                                                const QString& cameraName)
{
    // GetImage would keep a copy for an open monitor window.
    if (MyMonitorWindow)
        return std::nullopt;
    if (!movieReady())
        return false;
    // The decoder's planes are converted straight into the export's rows when those take whole blocks of
    // the converter; otherwise GetImage's picture is copied in.
    const FFmpeg::FramePtr frame = cRTSPFrameExtractor::Convertible(*MyMovie);
    if (!frame)
        return false;
    const int pitch = frame->width * 3;
    if (!cRTSPFrameExtractor::RowsFit(frame->width, pitch))
        return std::nullopt;
    static_assert(cSharedFrameExport::kSpareAfterPixels >= qint64(cRTSPFrameExtractor::kSpareAfterRows));
    cSharedFrameExport::Result result = cSharedFrameExport::Result::Written;
    unsigned char* rows = out.PixelArea(frame->width, frame->height, cameraName, result);
    if (!rows)
        return false;
    cSharedFrameExport::ClearHeader(rows);
    if (!MyQTExporter->Convert(*frame, rows, pitch)) {
        out.CopyFailed();
        return false;
    }
    out.WriteHeader(frame->width, frame->height, recording, arrivalTotalSeconds);
    return true;
}

std::shared_ptr<cHeldFrame> RTSPSocket::heldFrame()
{
    // Taken before the tick's road: the export still holds the previous tick (adjusted, maybe), so the
    // frame to adjust always comes from the movie.
    return movieReady() ? MyQTExporter->Hold(*MyMovie) : nullptr;
}

QImage RTSPSocket::GetImage(double stream)
{
    if (!movieReady())
        return {};
    if (!CurrentImage.isNull())
        return CurrentImage;
    const int32_t index = streamIndexOf(stream);
    const bool adjusting = PictureManipulation::ManipulationRequired(record(), index);
    if (adjusting && adjusted_ && index == 0) {
        // Adjusted off the event loop from the frame held when the tick came.
        if (MyMonitorWindow)
            currentUnprocessedImage = adjusted_->source;
        // What stands for the tick when the helper made nothing is decided there (its plain picture: the
        // tick's picture as the movie gave it).
        CurrentImage = TakeAdjusted(*adjusted_, LastData, LastProfileDictionary, LastAdjusted, StreamTimestamp, frameLane());
        return CurrentImage;
    }
    // A tick nobody wanted adjusted when it was planned: the helper is never waited for on the event loop.
    if (adjusting && index == 0) {
        CurrentImage = FreshAdjusted(LastAdjusted, LastData);
        if (!CurrentImage.isNull())
            return CurrentImage;
    }
    CurrentImage = extract();
    if (MyMonitorWindow && !CurrentImage.isNull())
        currentUnprocessedImage = CurrentImage; // shares the pixels until one of them changes
    return CurrentImage;
}

QByteArray RTSPSocket::GetImageData(double)
{
    if (!LastData.isEmpty())
        return LastData;
    // The server's snapshot and the periodic snapshot want the current picture even when nothing made a
    // JPEG of it this tick.
    const QImage picture = GetImage(0);
    if (LastData.isEmpty() && !picture.isNull())
        LastData = encoder_.Encode(picture, record()->GetIntegerValue(QStringLiteral("ReEncodeQuality0"), 40));
    return LastData;
}

void RTSPSocket::AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done)
{
    // A stream still coming up has no picture yet and answers empty, at once: an open can take many seconds,
    // and the server's snapshot replies asked after this one would wait behind it.
    // The tick's picture is adjusted, or the newest adjusted picture stands in for it: its bytes as they are.
    if (!movieReady() || !PictureManipulation::ManipulationRequired(record(), 0) || adjustedPictureMade()) {
        done(GetImageData(stream));
        return;
    }
    // A skipped tick is adjusted from the picture it was planned with.
    const QImage picture = adjusted_ ? adjusted_->source : GetImage(0);
    if (picture.isNull() || picture.cacheKey() == LastAdjusted.picture.cacheKey()) {
        done(GetImageData(stream));
        return;
    }
    PictureManipulation::AdjustmentOrder order = PictureManipulation::OrderFor(*this, 0, false);
    order.reencode = true; // this driver's bytes are always a JPEG of its picture, whatever the link
    adjustForAsk(std::move(order), QByteArray(), picture, LastAdjusted, StreamTimestamp, receiver, std::move(done));
}

bool RTSPSocket::prepareMonitorFrame(MonitorWindow& window)
{
    // Taken first so that the window's unadjusted frame is this tick's, from the first tick on.
    const QImage picture = GetImage(0);
    // A plain tick's picture, made by the decode workers, is the one as the movie gave it.
    if (!picture.isNull() && !adjusted_ && !PictureManipulation::ManipulationRequired(record(), 0))
        currentUnprocessedImage = picture;
    if (currentUnprocessedImage.isNull())
        return false;
    window.unprocessedImage = currentUnprocessedImage;
    return true;
}
