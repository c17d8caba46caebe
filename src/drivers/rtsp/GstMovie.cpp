#include "drivers/rtsp/GstMovie.h"

#include "drivers/rtsp/AccessUnitDecoder.h"
#include "drivers/rtsp/CameraConnection.h"
#include "drivers/rtsp/CameraWords.h"
#include "drivers/rtsp/FFmpegLog.h"
#include "drivers/rtsp/GStreamerTypes.h"
#include "drivers/rtsp/InOrderRTP.h"
#include "drivers/rtsp/OpenLimit.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "drivers/rtsp/UnitQueue.h"
#include "link/TessavaneSupport.h"

#include <QRegularExpression>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/video/video-event.h>

#include <algorithm>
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

// The URL as the RTSP client is given it: its scheme in lower case, which is how the client knows it.
QByteArray forClient(const QString& url)
{
    const QRegularExpressionMatch scheme = rtspScheme().match(url);
    if (!scheme.hasMatch())
        return url.toUtf8();
    return (scheme.captured().toLower() + url.mid(scheme.capturedEnd())).toUtf8();
}

// The host a URL names, in lower case; empty when it names none.
QString hostOf(const char* url)
{
    GstRTSPUrl* parsed = nullptr;
    if (!url || gst_rtsp_url_parse(url, &parsed) != GST_RTSP_OK || !parsed)
        return {};
    const QString host = QString::fromUtf8(parsed->host ? parsed->host : "").toLower();
    gst_rtsp_url_free(parsed);
    return host;
}


// Over UDP, how long a packet that came after a later one is waited for to be put back in its place. The jitter
// buffer (in its default mode, which reckons each packet's due time from when packets come) holds packets only
// while one before them is missing, so a stream that comes in order is never held. Measured against packets
// sent 2 ms after their successor: 5 ms lost some, 10 ms none; 20 ms leaves room for a loaded sender.
constexpr guint kReorderWindowMs = 20;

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

struct Encoding
{
    const char* name;     // the RTP encoding name
    AVCodecID codec;
    const char* depayloader;
    const char* units;    // what the depayloader is asked to hand on
};

const Encoding kEncodings[] = {
    {"H264", AV_CODEC_ID_H264, "rtph264depay", "video/x-h264,stream-format=byte-stream,alignment=au"},
    {"H265", AV_CODEC_ID_HEVC, "rtph265depay", "video/x-h265,stream-format=byte-stream,alignment=au"},
    {"JPEG", AV_CODEC_ID_MJPEG, "rtpjpegdepay", "image/jpeg"},
};

const Encoding* encodingOf(const GstCaps* caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return nullptr;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* media = gst_structure_get_string(s, "media");
    const gchar* name = gst_structure_get_string(s, "encoding-name");
    if (!media || !name || g_ascii_strcasecmp(media, "video") != 0)
        return nullptr;
    for (const Encoding& e : kEncodings)
        if (g_ascii_strcasecmp(name, e.name) == 0)
            return &e;
    return nullptr;
}

} // namespace

// One start of the movie: everything its worker and GStreamer's threads use. The worker holds it to its end
// and ends the pipeline before it lets go; the movie holds the newest one for its state and last picture.
struct cGstMovie::Session
{
    Session(const QString& address, const cGstMovie& movie)
        : url(address), location(forClient(address)), host(hostOf(location.constData())),
          opens(IsRTSPURL(address)), openTimeout(movie.openTimeout_), largestPicture(movie.largestPicture_),
          words(address)
    {
        speaker.camera = movie.camera_;
        // Apart from the camera's own lines: a flood of the decoder's never hides them.
        speaker.source = QStringLiteral("FFmpeg, ") + movie.cameraSource_;
    }

    void run();
    bool build(GstRTSPLowerTrans transport);
    void teardown();
    void fail(const QString& why, bool opening);
    void end(const QString& why); // any thread: the session is over
    void publish(AVFrame* decoded);
    void askKeyFrame();
    void tellHeld(); // the decoder's messages counted under a loss, in one line

    static gboolean selectStream(GstElement* source, guint index, GstCaps* caps, gpointer self) noexcept;
    static void padAdded(GstElement* source, GstPad* pad, gpointer self) noexcept;
    static void newManager(GstElement* source, GstElement* manager, gpointer self) noexcept;
    static GstElement* inOrder(GstElement* manager, guint session, gpointer) noexcept;
    static void newJitterBuffer(GstElement* manager, GstElement* buffer, guint session, guint ssrc, gpointer self) noexcept;
    static GstPadProbeReturn ownCaps(GstPad* pad, GstPadProbeInfo* info, gpointer) noexcept;
    void follow(GstPad* pad);
    static GstPadProbeReturn unitEnded(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static gboolean beforeSend(GstElement* source, GstRTSPMessage* message, gpointer self) noexcept;
    static GstFlowReturn newSample(GstAppSink* sink, gpointer self) noexcept;
    static GstPadProbeReturn packet(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static GstBusSyncReply busMessage(GstBus* bus, GstMessage* message, gpointer self) noexcept;

    // Under mutex: the movie to report to, cleared when it stops the session.
    template <typename Report> void report(Report&& reportTo)
    {
        std::lock_guard lock(mutex);
        if (owner && !stopRequested.load())
            reportTo(*owner);
    }

    const QString url;
    const QByteArray location;
    const QString host; // the only host the session may talk to
    const bool opens;   // the URL is one the movie may open
    const std::chrono::milliseconds openTimeout;
    const size_t largestPicture;
    const cCameraWords words;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{true};
    FFmpegLog::Speaker speaker; // the decoder's lines about the session, under its camera's name
    std::atomic<int> state{kLoadStateLoading};
    std::atomic<bool> hasFrame{false};
    std::atomic<int64_t> newestAt{0}; // steady clock, milliseconds: when the newest picture was decoded
    cUnitRefusals refusals;           // units whose pictures are not shown, for the camera to tell

    mutable std::mutex mutex; // guards owner, newest and error
    cGstMovie* owner = nullptr;
    FFmpeg::FramePtr newest;
    QString error;

    cUnitQueue queue; // between GStreamer's threads and the worker

    // Set by GStreamer's threads of the current pipeline.
    std::atomic<bool> described{false}; // the server described the stream
    std::atomic<bool> redirected{false};
    std::atomic<int> selected{-1};      // the stream set up
    std::atomic<AVCodecID> codec{AV_CODEC_ID_NONE};
    std::atomic<bool> opened{false};
    std::atomic<bool> playSent{false};  // the client asked the camera to play
    std::atomic<uint64_t> receivedAtRequest{0}; // what the camera had sent when the client's latest request went
    GstRTSPLowerTrans transport = GST_RTSP_LOWER_TRANS_TCP;
    // On the depayloader's thread: the packets' payload since the depayloader last ended a unit, and the
    // packet it is given now.
    size_t pictureBytes = 0;
    size_t packetBytes = 0;
    bool packetEnds = false;
    // The source pad whose packets reach the depayloader, and the depayloader's input.
    std::mutex followMutex;
    GStreamer::PadPtr followed, depayIn;
    std::atomic<int> sources{0}; // the jitter buffers made so far: one a source

    // The worker's own.
    GStreamer::ElementPtr pipeline;
    std::atomic<GstElement*> sink{nullptr}; // inside the pipeline, once linked
    GstElement* source = nullptr;           // inside the pipeline
    cCameraConnection connection;           // the current pipeline's, to cut while it opens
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

// --- GStreamer's threads ---

gboolean cGstMovie::Session::selectStream(GstElement*, guint index, GstCaps* caps, gpointer self) noexcept
{
    auto* session = static_cast<Session*>(self);
    session->described = true;
    // The first video stream of a known encoding, and nothing else: sound is never even received.
    const Encoding* encoding = encodingOf(caps);
    if (!encoding)
        return FALSE;
    int none = -1;
    if (session->selected.compare_exchange_strong(none, int(index)) || session->selected.load() == int(index)) {
        session->codec = encoding->codec;
        return TRUE;
    }
    return FALSE;
}

void cGstMovie::Session::padAdded(GstElement*, GstPad* pad, gpointer self) noexcept
{
    auto* session = static_cast<Session*>(self);
    GstElement* pipeline = session->pipeline.get();
    const GStreamer::CapsPtr caps(gst_pad_get_current_caps(pad));
    const Encoding* encoding = encodingOf(caps.get());
    const auto spare = [&] {
        // A stream nobody wants (one select-stream let through all the same) is let go quietly.
        GstElement* drop = gst_element_factory_make("fakesink", nullptr);
        if (!drop)
            return;
        g_object_set(drop, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), drop);
        gst_element_sync_state_with_parent(drop);
        const GStreamer::PadPtr in(gst_element_get_static_pad(drop, "sink"));
        gst_pad_link(pad, in.get());
    };
    if (session->sink && encoding && encoding->codec == session->codec.load()) {
        // The stream's packets now come from another source (an SSRC of their own).
        session->follow(pad);
        return;
    }
    if (!encoding || session->sink) {
        spare();
        return;
    }
    GstElement* depay = gst_element_factory_make(encoding->depayloader, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!depay || !sink) {
        if (depay)
            gst_object_unref(depay);
        if (sink)
            gst_object_unref(sink);
        session->end(QStringLiteral("GStreamer's %1 element is not installed").arg(QString::fromLatin1(encoding->depayloader)));
        spare();
        return;
    }
    const GStreamer::CapsPtr wanted(gst_caps_from_string(encoding->units));
    // The worker takes each unit as it comes, so appsink holds none: it waits for nothing and drops nothing.
    g_object_set(sink, "caps", wanted.get(), "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", FALSE,
                 "enable-last-sample", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Session::newSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, session, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), depay, sink, nullptr);
    if (!gst_element_link(depay, sink)) {
        session->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
        return;
    }
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    const GStreamer::PadPtr in(gst_element_get_static_pad(depay, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &Session::packet, session, nullptr);
    const GStreamer::PadPtr out(gst_element_get_static_pad(depay, "src"));
    gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &Session::unitEnded, session, nullptr);
    {
        std::lock_guard lock(session->followMutex);
        if (gst_pad_link(pad, in.get()) != GST_PAD_LINK_OK) {
            session->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
            return;
        }
        session->followed.reset(GST_PAD(gst_object_ref(pad)));
        session->depayIn.reset(GST_PAD(gst_object_ref(in.get())));
    }
    session->codec = encoding->codec;
    session->sink = sink;
    session->opened = true;
    session->state = kLoadStateLoaded;
    session->report([](cGstMovie& movie) { emit movie.Opened(); });
    session->queue.Wake();
}

void cGstMovie::Session::follow(GstPad* pad)
{
    // Followed at once (an encoder that restarted, another that took over): the depayloader sees the new SSRC
    // and starts afresh, as after a loss. The old source's packets are dropped from now on, before its pad is
    // unlinked: a packet pushed into no link would end the session.
    std::lock_guard lock(followMutex);
    if (!depayIn || followed.get() == pad)
        return;
    if (followed) {
        gst_pad_add_probe(followed.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) noexcept { return GST_PAD_PROBE_DROP; }, nullptr,
                          nullptr);
        gst_pad_unlink(followed.get(), depayIn.get());
    }
    followed.reset(GST_PAD(gst_object_ref(pad)));
    if (gst_pad_link(pad, depayIn.get()) != GST_PAD_LINK_OK)
        end(QStringLiteral("the stream's pictures cannot be depayloaded"));
}

void cGstMovie::Session::newManager(GstElement*, GstElement* manager, gpointer self) noexcept
{
    // Over TCP the packets come in order: no jitter buffer, and no thread switch for every packet.
    if (static_cast<Session*>(self)->transport == GST_RTSP_LOWER_TRANS_TCP)
        g_signal_connect(manager, "request-jitterbuffer", G_CALLBACK(&Session::inOrder), nullptr);
    else
        g_signal_connect(manager, "new-jitterbuffer", G_CALLBACK(&Session::newJitterBuffer), self);
}

void cGstMovie::Session::newJitterBuffer(GstElement*, GstElement* buffer, guint, guint, gpointer self) noexcept
{
    // Every source's jitter buffer is told the first sequence number and timestamp the server announced for
    // the stream's first source: a later source's packets would all be dropped as older than that number.
    if (static_cast<Session*>(self)->sources++ == 0)
        return;
    const GStreamer::PadPtr in(gst_element_get_static_pad(buffer, "sink"));
    if (in)
        gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Session::ownCaps, nullptr, nullptr);
}

GstPadProbeReturn cGstMovie::Session::ownCaps(GstPad*, GstPadProbeInfo* info, gpointer) noexcept
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!s || (!gst_structure_has_field(s, "seqnum-base") && !gst_structure_has_field(s, "clock-base")))
        return GST_PAD_PROBE_OK;
    GstCaps* own = gst_caps_copy(caps);
    gst_structure_remove_fields(gst_caps_get_structure(own, 0), "seqnum-base", "clock-base", nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(own);
    gst_caps_unref(own);
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

GstElement* cGstMovie::Session::inOrder(GstElement*, guint, gpointer) noexcept
{
    return InOrderRTP::Make();
}

gboolean cGstMovie::Session::beforeSend(GstElement*, GstRTSPMessage* message, gpointer self) noexcept
{
    // The client follows a redirection by sending its next request to the new URL, with the credentials of
    // the first one. A request for another host is never sent.
    auto* session = static_cast<Session*>(self);
    session->connection.Claim(); // sent on the connection the client made last on this thread
    session->receivedAtRequest = session->connection.BytesReceived();
    GstRTSPMethod method{};
    const gchar* uri = nullptr;
    GstRTSPVersion version{};
    if (gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_REQUEST
        || gst_rtsp_message_parse_request(message, &method, &uri, &version) != GST_RTSP_OK || !uri
        || g_strcmp0(uri, "*") == 0)
        return TRUE;
    if (hostOf(uri) == session->host) {
        if (method == GST_RTSP_PLAY)
            session->playSent = true;
        return TRUE;
    }
    session->redirected = true;
    session->end(QStringLiteral("redirected to another host, not followed"));
    return FALSE;
}

GstFlowReturn cGstMovie::Session::newSample(GstAppSink* sink, gpointer self) noexcept
{
    auto* session = static_cast<Session*>(self);
    const GStreamer::SamplePtr sample(gst_app_sink_pull_sample(sink));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer)
        return sample ? GST_FLOW_OK : GST_FLOW_EOS;
    if (!session->stopRequested.load())
        session->queue.Offer(buffer);
    return GST_FLOW_OK;
}

GstPadProbeReturn cGstMovie::Session::packet(GstPad*, GstPadProbeInfo* info, gpointer self) noexcept
{
    // The depayloader gathers a picture's packets until it ends the unit: a picture that never ends is not
    // gathered past the largest a camera sends.
    auto* session = static_cast<Session*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return GST_PAD_PROBE_OK;
    session->packetBytes = gst_rtp_buffer_get_payload_len(&rtp);
    session->packetEnds = gst_rtp_buffer_get_marker(&rtp);
    session->pictureBytes += session->packetBytes;
    gst_rtp_buffer_unmap(&rtp);
    if (session->pictureBytes > session->largestPicture) {
        session->end(QStringLiteral("a picture of more than %1 bytes, not taken").arg(session->largestPicture));
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn cGstMovie::Session::unitEnded(GstPad*, GstPadProbeInfo*, gpointer self) noexcept
{
    // A unit ends where the depayloader says, the marker bit or not (cameras may leave it out): at a packet of
    // the next picture, that packet is the new one's first.
    auto* session = static_cast<Session*>(self);
    session->pictureBytes = session->packetEnds ? 0 : session->packetBytes;
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply cGstMovie::Session::busMessage(GstBus*, GstMessage* message, gpointer self) noexcept
{
    auto* session = static_cast<Session*>(self);
    const cCameraWords::Told told =
        cCameraWords::Read(message, session->described.load() && session->selected.load() < 0);
    if (told.what == cCameraWords::Told::Loss) {
        session->queue.Lost();
    } else if (told.what == cCameraWords::Told::End) {
        session->end(told.why);
    }
    return GST_BUS_DROP; // nobody pops the bus: nothing may pile up on it
}

void cGstMovie::Session::end(const QString& why)
{
    queue.End(words.InOwnWords(why));
}

// --- the worker ---

bool cGstMovie::Session::build(GstRTSPLowerTrans transport)
{
    described = false;
    redirected = false;
    playSent = false;
    receivedAtRequest = 0;
    connection.Forget();
    this->transport = transport;
    sources = 0;
    pictureBytes = 0;
    packetBytes = 0;
    packetEnds = false;
    {
        std::lock_guard lock(followMutex);
        followed.reset();
        depayIn.reset();
    }
    selected = -1;
    opened = false;
    sink = nullptr;
    queue.Restart();
    pipeline.reset(gst_pipeline_new(nullptr));
    GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
    if (!pipeline || !source) {
        if (source)
            gst_object_unref(source);
        return false;
    }
    gst_object_ref_sink(pipeline.get()); // owned here, floating no more
    // Every packet goes on as it comes, save that over UDP one that came after a later one is waited for a
    // short window: in the jitter buffer's default mode ("slave"), since with none it gives a missing packet up
    // at once whatever the window. Over TCP no clock reckoning for timestamps nobody plays by, and no
    // retransmission waited for either way. No time-out of the client's own ends a session that has started:
    // the camera tells a stall. Certificates are not checked: cameras serve their own.
    const bool udp = transport == GST_RTSP_LOWER_TRANS_UDP;
    const guint window = udp ? kReorderWindowMs : 0u;
    const int bufferMode = udp ? 1 : 0;
    g_object_set(source, "location", location.constData(), "latency", window, "protocols", transport,
                 "do-retransmission", FALSE, "timeout", guint64(0), "tls-validation-flags", 0, "buffer-mode", bufferMode,
                 nullptr);
    g_signal_connect(source, "select-stream", G_CALLBACK(&Session::selectStream), this);
    g_signal_connect(source, "pad-added", G_CALLBACK(&Session::padAdded), this);
    g_signal_connect(source, "before-send", G_CALLBACK(&Session::beforeSend), this);
    g_signal_connect(source, "new-manager", G_CALLBACK(&Session::newManager), this);
    gst_bin_add(GST_BIN(pipeline.get()), source);
    this->source = source;
    const GStreamer::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), &Session::busMessage, this, nullptr);
    return true;
}

void cGstMovie::Session::teardown()
{
    if (!pipeline)
        return;
    // A client still opening reads for as long as the server talks: its connection is cut first, so that
    // nothing below waits for the server.
    if (!opened.load())
        connection.Cut();
    // Joins GStreamer's threads of the pipeline: no callback runs after this. The source goes first: over
    // TCP its reading thread carries each packet into the sinks, and a sink the pipeline had paused already
    // would hold that thread while the source waited for it.
    if (source)
        gst_element_set_state(source, GST_STATE_NULL);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    const GStreamer::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    sink = nullptr;
    source = nullptr;
    {
        std::lock_guard lock(followMutex);
        followed.reset();
        depayIn.reset();
    }
    pipeline.reset();
    queue.Empty();
}

void cGstMovie::Session::fail(const QString& why, bool opening)
{
    if (stopRequested.load())
        return; // stopped on purpose: nothing failed
    const QString text = RTSPGlobals::WithoutUserInfo(url) + QStringLiteral(": ") + words.InOwnWords(why);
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

void cGstMovie::Session::askKeyFrame()
{
    // Upstream to the RTP session, which asks the camera (RTCP PLI or FIR) where the camera takes either.
    if (GstElement* to = sink.load())
        gst_element_send_event(to, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

void cGstMovie::Session::run()
{
    if (!opens)
        return fail(QStringLiteral("not an RTSP URL (rtsp:// or rtsps://), not opened"), true);
    // TCP first: nothing is lost on the way. A server that refuses it after describing the stream gets UDP.
    for (const GstRTSPLowerTrans transport : {GST_RTSP_LOWER_TRANS_TCP, GST_RTSP_LOWER_TRANS_UDP}) {
        if (stopRequested.load())
            break;
        if (!build(transport)) {
            teardown();
            return fail(QStringLiteral("GStreamer's rtspsrc element is not installed"), true);
        }
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        const cOpenLimit limit(openTimeout);
        std::unique_ptr<cAccessUnitDecoder> decoder;
        QString why;
        bool timedOut = false;
        for (;;) {
            if (opened.load()) {
                queue.Wait([&] { return stopRequested.load(); });
            } else if (!queue.WaitUntil(limit.NextLook(), [&] { return stopRequested.load() || opened.load(); })) {
                // The whole open is bounded, and so is what the camera may send meanwhile.
                why = limit.Over(connection, opened.load(), playSent.load(), receivedAtRequest.load());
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
                decoder = std::make_unique<cAccessUnitDecoder>(codec.load(), &speaker);
                if (!decoder->Usable()) {
                    why = QStringLiteral("no decoder for the stream's pictures");
                    break;
                }
            }
            const GStreamer::MappedBuffer bytes(unit.buffer.get());
            if (!bytes.Mapped())
                continue;
            cAccessUnitDecoder::Unit whole{bytes.Data(), bytes.Size(), unit.discont, unit.corrupt};
            // Under a loss the decoder's complaints are its consequence: counted, and told once it is over.
            speaker.holding = decoder->Broken() || unit.discont || unit.corrupt;
            if (refusals.Decode(*decoder, codec.load(), whole, [this](AVFrame* picture) { publish(picture); }))
                askKeyFrame();
            if (!decoder->Broken())
                tellHeld();
        }
        tellHeld();
        const bool wasOpened = opened.load();
        const bool tryUDP = !wasOpened && described.load() && selected.load() >= 0 && !redirected.load() && !timedOut
                            && transport == GST_RTSP_LOWER_TRANS_TCP;
        teardown();
        if (stopRequested.load())
            return;
        if (tryUDP)
            continue;
        return fail(why, !wasOpened);
    }
}
