#include "drivers/rtsp/GstMovie.h"

#include "base/URLCredentials.h"
#include "base/URLSecrets.h"
#include "drivers/rtsp/AccessUnitDecoder.h"
#include "drivers/rtsp/CameraConnection.h"
#include "drivers/rtsp/CameraWords.h"
#include "drivers/rtsp/FFmpegLog.h"
#include "drivers/rtsp/GStreamerTypes.h"
#include "drivers/rtsp/OpenLimit.h"
#include "drivers/rtsp/PlayLimit.h"
#include "drivers/rtsp/SessionPipeline.h"
#include "drivers/rtsp/UnitQueue.h"
#include "link/TessavaneSupport.h"

#include <QRegularExpression>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QRegularExpression& rtspScheme()
{
    static const QRegularExpression scheme(QStringLiteral("^rtsps?://"), QRegularExpression::CaseInsensitiveOption);
    return scheme;
}

// The URL as the RTSP client is given it: its scheme in lower case, which is how the client knows it, and its
// user and password apart, which the client would parse wrongly out of some ("/" in a password).
URLCredentials::Parts forClient(const QString& url)
{
    return URLCredentials::Split(url);
}

// Workers still running, stopped sessions included. Never destroyed: a worker that outlives the quit may
// still end while the program exits.
struct Workers
{
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

Workers& workers()
{
    static auto* all = new Workers;
    return *all;
}

} // namespace

// One start of the movie, as its worker lives it: a pipeline a try (cSessionPipeline; TCP first, then UDP where the
// server refuses it), the open bounded (cOpenLimit), the units the pipeline hands on decoded until the session
// ends (cUnitQueue), and the end told once, in the camera's words (cCameraWords). The worker holds it to its end and
// ends the pipeline before it lets go; the movie holds the newest one for its state and last picture.
struct cGstMovie::Session
{
    Session(const QString& address, const cGstMovie& movie)
        : url(address), opens(IsRTSPURL(address)), openTimeout(movie.openTimeout_), words(address),
          pipeline(forClient(address), movie.largestPicture_, queue, words, stopRequested, [this] { opened(); })
    {
        speaker.camera = movie.camera_;
        // Apart from the camera's own lines: a flood of the decoder's never hides them.
        speaker.source = QStringLiteral("FFmpeg, ") + movie.cameraSource_;
    }

    void run();
    void teardown(); // the pipeline's end, and the units it left
    void opened();   // GStreamer's thread: the stream is set up
    void fail(const QString& why, bool opening);
    void publish(AVFrame* decoded);
    void tellHeld(); // the decoder's messages counted under a loss, in one line

    // Under mutex: the movie to report to, cleared when it stops the session.
    template <typename Report> void report(Report&& reportTo)
    {
        std::lock_guard lock(mutex);
        if (owner && !stopRequested.load())
            reportTo(*owner);
    }

    const QString url;
    const bool opens;   // the URL is one the movie may open
    const std::chrono::milliseconds openTimeout;
    const cCameraWords words;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{true};
    FFmpegLog::Speaker speaker; // the decoder's lines about the session, under its camera's name
    std::atomic<int> state{kLoadStateLoading};
    std::atomic<bool> hasFrame{false};
    std::atomic<bool> reopenAtOnce{false}; // given up for an outage nothing in the stream ends soon
    std::atomic<int64_t> newestAt{0}; // steady clock, milliseconds: when the newest picture was decoded
    cUnitRefusals refusals;           // units whose pictures are not shown, for the camera to tell

    mutable std::mutex mutex; // guards owner, newest and error
    cGstMovie* owner = nullptr;
    FFmpeg::FramePtr newest;
    QString error;

    cUnitQueue queue; // between GStreamer's threads and the worker
    // Last: its GStreamer threads use the members above.
    cSessionPipeline pipeline;
};

cGstMovie::cGstMovie(QString url, std::chrono::milliseconds openTimeout, size_t largestPicture)
    : url_(std::move(url)), openTimeout_(openTimeout), largestPicture_(largestPicture)
{
    InitGStreamer();
    FFmpegLog::Route();
}

void cGstMovie::InitGStreamer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        // The client's own error lines tell what a connection met ("Connection refused"); its log goes nowhere
        // else unless GST_DEBUG asks for it.
        if (qEnvironmentVariableIsEmpty("GST_DEBUG")) {
            gst_debug_remove_log_function(gst_debug_log_default);
            gst_debug_set_default_threshold(GST_LEVEL_ERROR);
        }
        gst_debug_add_log_function(&cCameraWords::ClientLog, nullptr, nullptr);
        cCameraConnection::Watch();
    });
}

bool cGstMovie::IsRTSPURL(const QString& url)
{
    return rtspScheme().match(url).hasMatch();
}

cGstMovie::~cGstMovie()
{
    stop();
}

int cGstMovie::LoadState() const
{
    return session_ ? session_->state.load() : kLoadStateLoading;
}

bool cGstMovie::HasFrame() const
{
    return session_ && session_->hasFrame.load();
}

bool cGstMovie::Playing() const
{
    return session_ && session_->running.load() && !session_->stopRequested.load();
}

void cGstMovie::autoplay()
{
    if (Playing())
        return;
    stop();
    auto session = std::make_shared<Session>(url_, *this);
    session->owner = this;
    session->refusals.waiting = [raw = session.get()] { raw->report([](cGstMovie& movie) { emit movie.Refused(); }); };
    session->speaker.mute = !logErrors_;
    {
        std::lock_guard lock(workers().mutex);
        ++workers().running;
    }
    session_ = session;
    std::thread([session = std::move(session)] {
        // Named for profiles and per-thread figures; the decoder's slice threads inherit the name.
        pthread_setname_np(pthread_self(), "RTSP movie");
        FFmpegLog::SpeakOnThisThread(&session->speaker);
        session->run();
        session->running = false;
        FFmpegLog::SpeakOnThisThread(nullptr);
        // The last thing the worker touches besides its own session.
        Workers& all = workers();
        std::lock_guard lock(all.mutex);
        --all.running;
        all.ended.notify_all();
    }).detach();
}

void cGstMovie::stop()
{
    if (!session_)
        return;
    {
        std::lock_guard lock(session_->mutex);
        session_->stopRequested = true;
        session_->speaker.mute = true;
        session_->owner = nullptr;
    }
    // The worker ends the pipeline on its own thread, however long that takes.
    session_->queue.Wake();
}

bool cGstMovie::WaitForWorkers(std::chrono::milliseconds limit)
{
    Workers& all = workers();
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, limit, [&] { return all.running == 0; });
}

FFmpeg::FramePtr cGstMovie::NewestFrame() const
{
    if (!session_)
        return nullptr;
    std::lock_guard lock(session_->mutex);
    return FFmpeg::FramePtr(session_->newest ? av_frame_clone(session_->newest.get()) : nullptr);
}

std::chrono::steady_clock::time_point cGstMovie::NewestFrameAt() const
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(session_ ? session_->newestAt.load() : 0));
}

QString cGstMovie::ErrorDescription() const
{
    if (!session_)
        return {};
    std::lock_guard lock(session_->mutex);
    return session_->error;
}

void cGstMovie::SetCamera(const QString& name, const QString& logSource)
{
    camera_ = name;
    cameraSource_ = logSource;
}

bool cGstMovie::ReopenAtOnce() const
{
    return session_ && session_->reopenAtOnce.load();
}

std::vector<cUnitRefusals::Refusal> cGstMovie::TakeRefusals()
{
    return session_ ? session_->refusals.Take() : std::vector<cUnitRefusals::Refusal>();
}

void cGstMovie::SetLogErrors(bool on)
{
    logErrors_ = on;
    if (session_ && !session_->stopRequested.load())
        session_->speaker.mute = !on;
}

// --- the worker ---

void cGstMovie::Session::opened()
{
    state = kLoadStateLoaded;
    report([](cGstMovie& movie) { emit movie.Opened(); });
}

void cGstMovie::Session::teardown()
{
    pipeline.Teardown();
    queue.Empty();
}

void cGstMovie::Session::fail(const QString& why, bool opening)
{
    if (stopRequested.load())
        return; // stopped on purpose: nothing failed
    const QString text = URLSecrets::Hidden(forClient(url).location) + QStringLiteral(": ") + words.InOwnWords(why);
    {
        std::lock_guard lock(mutex);
        error = text;
    }
    state = kLoadStateError;
    report([opening](cGstMovie& movie) { emit movie.Failed(opening); });
}

void cGstMovie::Session::publish(AVFrame* decoded)
{
    {
        std::lock_guard lock(mutex);
        if (!newest)
            newest.reset(av_frame_alloc());
        if (newest) {
            av_frame_unref(newest.get());
            av_frame_move_ref(newest.get(), decoded);
        }
    }
    av_frame_unref(decoded);
    newestAt = nowMs();
    if (!hasFrame.exchange(true))
        state = kLoadStateComplete;
}

void cGstMovie::Session::tellHeld()
{
    speaker.holding = false;
    const int held = speaker.held.exchange(0);
    if (held > 0 && !speaker.mute.load() && !speaker.camera.isEmpty())
        TessavaneSupport::writeLog(speaker.camera + QStringLiteral(": pictures lost until a key picture, %1 decoder messages meanwhile").arg(held),
                                   QStringLiteral("tlBl"), speaker.source);
}

void cGstMovie::Session::run()
{
    if (!opens)
        return fail(QStringLiteral("not an RTSP URL (rtsp:// or rtsps://), not opened"), true);
    // TCP first: nothing is lost on the way. A server that refuses it after describing the stream gets UDP.
    for (const GstRTSPLowerTrans transport : {GST_RTSP_LOWER_TRANS_TCP, GST_RTSP_LOWER_TRANS_UDP}) {
        if (stopRequested.load())
            break;
        queue.Restart();
        if (!pipeline.Build(transport)) {
            teardown();
            return fail(QStringLiteral("GStreamer's rtspsrc element is not installed"), true);
        }
        pipeline.Play();
        const cOpenLimit limit(openTimeout);
        cPlayLimit playing(openTimeout);
        std::unique_ptr<cAccessUnitDecoder> decoder;
        QString why;
        bool timedOut = false;
        auto nextLook = std::chrono::steady_clock::now();
        for (;;) {
            if (pipeline.Opened()) {
                const bool woken = queue.WaitUntil(nextLook, [&] { return stopRequested.load(); });
                if (std::chrono::steady_clock::now() >= nextLook) {
                    // Each answer is bounded as the open is, however fast pictures come meanwhile.
                    nextLook = std::chrono::steady_clock::now() + cOpenLimit::kLook;
                    if (transport == GST_RTSP_LOWER_TRANS_UDP) {
                        why = playing.Over(pipeline.Connection(), pipeline.ReceivedAtRequest(), pipeline.RequestAt());
                    } else {
                        // Packets taken between the two counts pass for answer at this look alone: a
                        // microsecond's, far below the bound.
                        const uint64_t carried = pipeline.CarriedByPackets();
                        why = playing.OverShared(pipeline.Connection().BytesTaken(), carried);
                    }
                    if (!why.isEmpty()) {
                        pipeline.CutConnection();
                        break;
                    }
                }
                if (!woken) {
                    if (!pipeline.ServerEnded())
                        continue;
                    why = QStringLiteral("the server ended the stream");
                    break;
                }
            } else if (!queue.WaitUntil(limit.NextLook(), [&] { return stopRequested.load() || pipeline.Opened(); })) {
                // The whole open is bounded, and so is what the camera may send meanwhile.
                why = limit.Over(pipeline.Connection(), {pipeline.Requested(), pipeline.PlayAnswered(),
                                                         pipeline.Opened(), pipeline.ReceivedAtRequest()});
                if (why.isEmpty())
                    continue;
                timedOut = true;
                break;
            }
            if (stopRequested.load())
                break;
            if (queue.Ended(why))
                break;
            cUnitQueue::Unit unit;
            if (!queue.Take(unit))
                continue;
            if (state.load() == kLoadStateLoaded)
                state = kLoadStatePlayable;
            if (!decoder) {
                decoder = std::make_unique<cAccessUnitDecoder>(pipeline.Codec(), &speaker);
                if (!decoder->Usable()) {
                    why = QStringLiteral("no decoder for the stream's pictures");
                    break;
                }
            }
            const GStreamer::MappedBuffer bytes(unit.buffer.get());
            if (!bytes.Mapped())
                continue;
            cAccessUnitDecoder::Unit whole{bytes.Data(), bytes.Size(), unit.discont, unit.corrupt};
            whole.sourceStart = unit.sourceStart;
            whole.whole = unit.whole;
            // Under a loss the decoder's complaints are its consequence: counted, and told once it is over.
            speaker.holding = decoder->Broken() || unit.discont || unit.corrupt;
            if (refusals.Decode(*decoder, pipeline.Codec(), whole, [this](AVFrame* picture) { publish(picture); },
                                unit.behind))
                pipeline.AskKeyFrame();
            // Nothing the camera sends will end this outage soon: a session opened anew starts with a key picture.
            if (decoder->Hopeless()) {
                why = QStringLiteral("no picture to start decoding from since a loss; the stream is opened again");
                reopenAtOnce = true;
                break;
            }
            if (!decoder->Broken())
                tellHeld();
        }
        tellHeld();
        const bool wasOpened = pipeline.Opened();
        const bool tryUDP = !wasOpened && pipeline.OfferedVideo() && !pipeline.Redirected() && !timedOut
                            && transport == GST_RTSP_LOWER_TRANS_TCP;
        teardown();
        if (stopRequested.load())
            return;
        if (tryUDP)
            continue;
        return fail(why, !wasOpened);
    }
}
