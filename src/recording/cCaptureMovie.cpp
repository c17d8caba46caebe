#include "recording/cCaptureMovie.h"

#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "recording/MovieCapture.h"
#include "recording/RecordingsLayout.h"
#include "recording/cMovieWriter.h"
#include "recording/RecordingFiles.h"
#include "settings/XMLModule.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

namespace {

quint64 microsecondCounter()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return quint64(now.tv_sec) * 1000000u + quint64(now.tv_nsec) / 1000u;
}

int32_t rootInteger(const char* key, int32_t fallback)
{
    return XMLModule::XMLRoot ? XMLModule::XMLRoot->GetIntegerValue(QString::fromLatin1(key), fallback) : fallback;
}

} // namespace

cCaptureMovie::cCaptureMovie() : startTime(QDateTime::currentDateTime()) {}

cCaptureMovie::~cCaptureMovie() = default;

void cCaptureMovie::SetupMovie()
{
    MovieCapture::RegisterMovie(shared_from_this());
    if (MyFolderitem.empty())
        return; // nowhere to write: the movie only counts its frames
    // Two movies set up within one microsecond (two cameras of one name) must not share a temporary file.
    static quint64 lastTemporary = 0;
    lastTemporary = std::max(microsecondCounter(), lastTemporary + 1);
    MyTempFolderitem = MyFolderitem.parent_path() / RecordingsLayout::TemporaryMovieName(lastTemporary).toStdString();
    auto writer = std::make_unique<cMovieWriter>(streamName(), MyTempFolderitem, cMovieWriter::kRestAfterMs, MakeFolders);
    QString error;
    if (!writer->Prepare(&error)) {
        TessavaneSupport::writeLog(QStringLiteral("failed to create AVAssetWriter in ") + name);
        if (!error.isEmpty())
            TessavaneSupport::writeLog(QStringLiteral("NSError: ") + error);
        return;
    }
    writer_ = std::move(writer);
    // Below 1 frame a second there would be no frame times at all.
    AVFrameDuration = std::max(1, rootInteger("playbackfps", 8));
}

QString cCaptureMovie::streamName() const
{
    const QStringList parts = name.split(QStringLiteral("auto_"));
    return parts.size() > 1 ? parts[1] : QString();
}

void cCaptureMovie::AppendFrame(const QImage& frame)
{
    if (frame.isNull() || closed_)
        return;
    if (writer_ && writer_->Broken()) {
        // The file could not be written: it keeps what it holds, and the stream tries a new movie later.
        Close(true);
        MovieCapture::RestartLater(*this);
        return;
    }
    HasFrames = true;
    ++FrameCount;
    if (!writer_)
        return;
    const int fps = int(AVFrameDuration);
    if (quality == 0) {
        const int32_t pixels = int32_t(frame.width()) * int32_t(frame.height());
        const int64_t rate = int64_t(pixels) * AVFrameDuration;
        const double q = rootInteger("defaultquality", 300);
        quality = int32_t(std::clamp(std::round(double(rate) * (q / 1000.0)), 1.0, 2147483647.0));
    }
    const int64_t pts = cMovieEncoder::FrameTime(FrameCount, fps);
    const int64_t duration = cMovieEncoder::FrameTime(FrameCount + 1, fps) - pts;
    writer_->Append(frame, pts, duration, fps, quality);
    if (!recording_ && writer_->Fragments() >= kFragmentsRecording) {
        recording_ = true;
        MovieCapture::RecordingWorks(streamName());
    }
    logLongWaits();
}

// The frames that waited long in this movie's queue for its encoder. They held nobody else: the queue is
// the movie's own, and the line names its stream.
void cCaptureMovie::logLongWaits()
{
    if (writer_)
        logLongWaits(writer_->TakeLongWaits());
}

void cCaptureMovie::logLongWaits(const std::vector<int>& waits)
{
    for (const int ms : waits)
        TessavaneSupport::writeLog(QStringLiteral("waited ") + QString::number((ms + 9) / 10 * 10) +
                                   QStringLiteral("ms for stream to write out preroll: \"") + streamName() +
                                   QLatin1Char('"'),
                                   QStringLiteral("tlBl"), Globals::StreamLogSource(streamName(), StreamID));
}

QString cCaptureMovie::EventLines(const std::vector<std::pair<QDateTime, QString>>& list)
{
    QString text;
    for (const auto& [when, what] : list)
        text += QLocale::system().toString(when.time(), QLocale::LongFormat) + QLatin1Char(' ') + what +
                QLatin1Char('\n');
    return text;
}

QString cCaptureMovie::FormatSeconds(double seconds)
{
    QString text = QString::number(seconds, 'f', 3);
    while (text.endsWith(QLatin1Char('0')) && text.indexOf(QLatin1Char('.')) < text.size() - 2)
        text.chop(1);
    return text;
}

QString cCaptureMovie::FormatKilobits(double kilobits)
{
    const auto whole = qint64(std::llround(kilobits));
    QString digits = QString::number(std::llabs(whole));
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return whole < 0 ? QLatin1Char('-') + digits : digits;
}

namespace {

// Closed movies not yet complete, in the order they closed. Holds each movie, and so its writer, until
// its completion has run.
std::vector<std::shared_ptr<cCaptureMovie>>& finishing()
{
    static std::vector<std::shared_ptr<cCaptureMovie>> movies;
    return movies;
}

} // namespace

void cCaptureMovie::Close(bool noRestart)
{
    if (closed_)
        return;
    closed_ = true;
    const auto keepAlive = shared_from_this();
    closedAt_ = microsecondCounter();
    finishing().push_back(keepAlive);

    if (HasFrames && writer_ && QCoreApplication::instance()) {
        // Draining the queue, the encoder's flush and the file's end take a while: the writer's thread does
        // them, and the completion comes back through the event loop. The movie outlives that thread (it
        // stays in finishing() until completed, and completing collects the thread first).
        writer_->FinishLater([this, weak = weak_from_this()] {
            finishedAt_ = microsecondCounter();
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app,
                    [weak] {
                        if (const auto movie = weak.lock())
                            movie->finished();
                    },
                    Qt::QueuedConnection);
        });
    } else {
        if (HasFrames && writer_)
            writer_->Finish(); // no event loop to come back to
        finishedAt_ = microsecondCounter();
        finished();
    }

    if (!MovieCapture::UnregisterMovie(this))
        TessavaneSupport::TessavaneWriteRemoteLog(QStringLiteral("movie name ") + name +
                                                  QStringLiteral(" was not found in index and was not removed"));

    if (noRestart || !ConstantRecording || !ConstantRecordingParentXML)
        return;
    if (ConstantRecordingParentXML->GetBooleanValue(QStringLiteral("RecordALL")
                                                    + QString::number(ConstantRecordingParentStreamIndex)))
        MovieCapture::AutoConstantCapture(ConstantRecordingParentStreamName, ConstantRecordingParentStreamIndex,
                                          ConstantRecordingParentXML, QString(), true);
}

void cCaptureMovie::finished()
{
    finishDone_ = true;
    completeReady();
}

void cCaptureMovie::completeReady()
{
    auto& movies = finishing();
    for (;;) {
        auto ready = movies.end();
        for (auto it = movies.begin(); it != movies.end() && ready == movies.end(); ++it) {
            const auto folder = (*it)->MyFolderitem.parent_path();
            const bool earlierInFolder = std::any_of(movies.begin(), it, [&](const auto& earlier) {
                return earlier->MyFolderitem.parent_path() == folder;
            });
            if ((*it)->finishDone_ && !earlierInFolder)
                ready = it;
        }
        if (ready == movies.end())
            return;
        const auto movie = *ready;
        movies.erase(ready);
        movie->complete();
    }
}

void cCaptureMovie::CompleteFinishing()
{
    auto& movies = finishing();
    while (!movies.empty()) {
        const auto first = movies.front();
        if (!first->finishDone_) {
            if (first->writer_)
                first->writer_->Finish(); // waits for its thread
            first->finishDone_ = true;
        }
        completeReady(); // the first at least
    }
    RecordingFiles::Drain();
}

struct cCaptureMovie::Completion
{
    // What the writer left, read on the file thread where it ends.
    bool whole = false;
    bool broken = false;
    bool placeRefused = false;
    QString brokenReason;
    int64_t fragments = 0;
    int64_t dropped = 0;
    std::vector<int> longWaits;
    std::optional<std::filesystem::path> taken; // the movie's final name
};

void cCaptureMovie::complete()
{
    // Collecting the writer, the rename and the event file may wait for the disk, and freeing the writer for
    // its allocator's locks: the file thread does it all, in the order movies complete, and the reports
    // follow on the event loop in that order.
    const bool wrote = HasFrames && writer_;
    QByteArray lines;
    if (!MyUserDataFolderitem.empty() && !events.empty())
        lines = EventLines(events).toUtf8();
    auto done = std::make_shared<Completion>();
    RecordingFiles::Post(
        [done, wrote, lines, writer = std::shared_ptr<cMovieWriter>(std::move(writer_)), temp = MyTempFolderitem,
         file = MyFolderitem, eventFile = MyUserDataFolderitem, makeFolders = MakeFolders]() mutable {
            if (wrote) {
                done->whole = writer->Finish(); // its thread is done: this only collects the outcome
                done->broken = writer->Broken();
                done->placeRefused = writer->PlaceRefused();
                done->brokenReason = writer->BrokenReason();
                done->fragments = writer->Fragments();
                done->dropped = writer->Dropped();
                done->longWaits = writer->TakeLongWaits();
                // A finish that failed still leaves what was written, playable up to its last fragment. The
                // temporary file stays among the files being written until it has its final name.
                if (writer->Started())
                    done->taken = RecordingsLayout::RenameNoReplace(temp, file, ".data");
            }
            writer.reset();
            if (lines.isEmpty())
                return;
            // Beside the movie under its final name, never seen half written and never over another movie's
            // events: a movie without frames takes a name that pairs with no movie.
            if (done->taken) {
                RecordingsLayout::CreateNoReplace(done->taken->parent_path() / (done->taken->stem().string() + ".data"),
                                                  lines);
            } else {
                if (makeFolders)
                    makeFolders();
                RecordingsLayout::CreateNoReplace(eventFile, lines, ".mp4");
            }
        },
        [movie = shared_from_this(), done, wrote] { movie->reportComplete(*done, wrote); });
}

void cCaptureMovie::reportComplete(const Completion& done, bool wrote)
{
    bool recorded = true; // a movie whose file could not take a single fragment leaves nothing to report
    if (wrote) {
        if (done.broken) {
            if (done.placeRefused)
                MovieCapture::ReportRecordingFailure(streamName(), QStringLiteral("cannot record from: ") + streamName() +
                                                                       QStringLiteral(", ") + done.brokenReason);
            else
                MovieCapture::ReportRecordingFailure(streamName(), QStringLiteral("recording from ") + streamName() +
                                                                       QStringLiteral(" stopped: ") + done.brokenReason);
            recorded = done.fragments > 0;
        } else if (!done.whole) {
            TessavaneSupport::writeLog(QStringLiteral("unable to finish writing to file in ") + name, QStringLiteral("tlBl"),
                                       Globals::StreamLogSource(streamName(), StreamID));
        } else {
            MovieCapture::RecordingWorks(streamName());
        }
        logLongWaits(done.longWaits);
        // Named as the user knows the camera, not by the movie's own name.
        if (done.dropped > 0)
            TessavaneSupport::writeLog(QStringLiteral("dropped ") + QString::number(done.dropped) +
                                       QStringLiteral(" frames of ") + streamName() +
                                       QStringLiteral(": the encoder could not keep up"),
                                       QStringLiteral("tlBl"), Globals::StreamLogSource(streamName(), StreamID));
        if (done.taken)
            finalFile_ = *done.taken;
    }
    HasFrames = false;

    const double elapsed = double(finishedAt_.load() - closedAt_) / 1e6;
    if (recorded)
        TessavaneSupport::writeLog(QStringLiteral(" finished recording from ") + streamName() +
                                   QStringLiteral(" (flattened ") + QString::number(FrameCount) +
                                   QStringLiteral(" frames in ") + FormatSeconds(elapsed) +
                                   QStringLiteral(" seconds. Bitrate was: ") + FormatKilobits(quality / 1000.0) +
                                   QStringLiteral("kbps)"),
                                   QStringLiteral("tlBl"), Globals::StreamLogSource(streamName(), StreamID));
    complete_ = true;
}
