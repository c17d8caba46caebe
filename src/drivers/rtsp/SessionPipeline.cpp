#include "drivers/rtsp/SessionPipeline.h"

#include "drivers/rtsp/CameraWords.h"
#include "drivers/rtsp/InOrderRTP.h"
#include "drivers/rtsp/UnitQueue.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/video/video-event.h>

namespace {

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

cSessionPipeline::cSessionPipeline(const URLCredentials::Parts& url, size_t largestPicture, cUnitQueue& queue,
                                   const cCameraWords& words, const std::atomic<bool>& stopped,
                                   std::function<void()> opened)
    : location_(url.location.toUtf8()), credentials_(url), host_(hostOf(location_.constData())), largestPicture_(largestPicture), queue_(queue),
      words_(words), stopped_(stopped), whenOpened_(std::move(opened))
{
}

void cSessionPipeline::end(const QString& why)
{
    queue_.End(words_.InOwnWords(why));
}

// --- GStreamer's threads ---

gboolean cSessionPipeline::selectStream(GstElement*, guint index, GstCaps* caps, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    pipeline->described_ = true;
    // The first video stream of a known encoding, and nothing else: sound is never even received.
    const Encoding* encoding = encodingOf(caps);
    if (!encoding)
        return FALSE;
    int none = -1;
    if (pipeline->selected_.compare_exchange_strong(none, int(index)) || pipeline->selected_.load() == int(index)) {
        pipeline->codec_ = encoding->codec;
        return TRUE;
    }
    return FALSE;
}

void cSessionPipeline::padAdded(GstElement*, GstPad* pad, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    GstElement* bin = pipeline->pipeline_.get();
    const GStreamer::CapsPtr caps(gst_pad_get_current_caps(pad));
    const Encoding* encoding = encodingOf(caps.get());
    const auto spare = [&] {
        // A stream nobody wants (one select-stream let through all the same) is let go quietly.
        GstElement* drop = gst_element_factory_make("fakesink", nullptr);
        if (!drop)
            return;
        g_object_set(drop, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(bin), drop);
        gst_element_sync_state_with_parent(drop);
        const GStreamer::PadPtr in(gst_element_get_static_pad(drop, "sink"));
        gst_pad_link(pad, in.get());
    };
    if (pipeline->sink_ && encoding && encoding->codec == pipeline->codec_.load()) {
        // The stream's packets now come from another source (an SSRC of their own).
        pipeline->follow(pad);
        return;
    }
    if (!encoding || pipeline->sink_) {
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
        pipeline->end(QStringLiteral("GStreamer's %1 element is not installed").arg(QString::fromLatin1(encoding->depayloader)));
        spare();
        return;
    }
    const GStreamer::CapsPtr wanted(gst_caps_from_string(encoding->units));
    // The worker takes each unit as it comes, so appsink holds none: it waits for nothing and drops nothing.
    g_object_set(sink, "caps", wanted.get(), "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", FALSE,
                 "enable-last-sample", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &cSessionPipeline::newSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, pipeline, nullptr);
    gst_bin_add_many(GST_BIN(bin), depay, sink, nullptr);
    if (!gst_element_link(depay, sink)) {
        pipeline->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
        return;
    }
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    const GStreamer::PadPtr in(gst_element_get_static_pad(depay, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &cSessionPipeline::packet, pipeline, nullptr);
    const GStreamer::PadPtr out(gst_element_get_static_pad(depay, "src"));
    gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &cSessionPipeline::unitEnded, pipeline, nullptr);
    {
        std::lock_guard lock(pipeline->followMutex_);
        if (gst_pad_link(pad, in.get()) != GST_PAD_LINK_OK) {
            pipeline->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
            return;
        }
        pipeline->followed_.reset(GST_PAD(gst_object_ref(pad)));
        pipeline->depayIn_.reset(GST_PAD(gst_object_ref(in.get())));
    }
    pipeline->codec_ = encoding->codec;
    pipeline->sink_ = sink;
    pipeline->opened_ = true;
    pipeline->whenOpened_();
    pipeline->queue_.Wake();
}

void cSessionPipeline::follow(GstPad* pad)
{
    // Followed at once (an encoder that restarted, another that took over): the depayloader sees the new SSRC
    // and starts afresh, as after a loss. The old source's packets are dropped from now on, before its pad is
    // unlinked: a packet pushed into no link would end the session.
    std::lock_guard lock(followMutex_);
    if (!depayIn_ || followed_.get() == pad)
        return;
    if (followed_) {
        gst_pad_add_probe(followed_.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) noexcept { return GST_PAD_PROBE_DROP; }, nullptr,
                          nullptr);
        gst_pad_unlink(followed_.get(), depayIn_.get());
    }
    followed_.reset(GST_PAD(gst_object_ref(pad)));
    if (gst_pad_link(pad, depayIn_.get()) != GST_PAD_LINK_OK)
        end(QStringLiteral("the stream's pictures cannot be depayloaded"));
}

void cSessionPipeline::newManager(GstElement*, GstElement* manager, gpointer self) noexcept
{
    // Over TCP the packets come in order: no jitter buffer, and no thread switch for every packet.
    if (static_cast<cSessionPipeline*>(self)->transport_ == GST_RTSP_LOWER_TRANS_TCP)
        g_signal_connect(manager, "request-jitterbuffer", G_CALLBACK(&cSessionPipeline::inOrder), nullptr);
    else
        g_signal_connect(manager, "new-jitterbuffer", G_CALLBACK(&cSessionPipeline::newJitterBuffer), self);
}

void cSessionPipeline::newJitterBuffer(GstElement*, GstElement* buffer, guint, guint, gpointer self) noexcept
{
    // Every source's jitter buffer is told the first sequence number and timestamp the server announced for
    // the stream's first source: a later source's packets would all be dropped as older than that number.
    if (static_cast<cSessionPipeline*>(self)->sources_++ == 0)
        return;
    const GStreamer::PadPtr in(gst_element_get_static_pad(buffer, "sink"));
    if (in)
        gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &cSessionPipeline::ownCaps, nullptr, nullptr);
}

GstPadProbeReturn cSessionPipeline::ownCaps(GstPad*, GstPadProbeInfo* info, gpointer) noexcept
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

GstElement* cSessionPipeline::inOrder(GstElement*, guint, gpointer) noexcept
{
    return InOrderRTP::Make();
}

gboolean cSessionPipeline::beforeSend(GstElement*, GstRTSPMessage* message, gpointer self) noexcept
{
    // The client follows a redirection by sending its next request to the new URL, with the credentials of
    // the first one. A request for another host is never sent.
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    pipeline->connection_.Claim(); // sent on the connection the client made last on this thread
    pipeline->receivedAtRequest_ = pipeline->connection_.BytesReceived();
    pipeline->requested_ = true;
    GstRTSPMethod method{};
    const gchar* uri = nullptr;
    GstRTSPVersion version{};
    if (gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_REQUEST
        || gst_rtsp_message_parse_request(message, &method, &uri, &version) != GST_RTSP_OK || !uri
        || g_strcmp0(uri, "*") == 0)
        return TRUE;
    if (hostOf(uri) == pipeline->host_) {
        if (method == GST_RTSP_PLAY)
            pipeline->playSent_ = true;
        return TRUE;
    }
    pipeline->redirected_ = true;
    pipeline->end(QStringLiteral("redirected to another host, not followed"));
    return FALSE;
}

GstFlowReturn cSessionPipeline::newSample(GstAppSink* sink, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    const GStreamer::SamplePtr sample(gst_app_sink_pull_sample(sink));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer)
        return sample ? GST_FLOW_OK : GST_FLOW_EOS;
    if (!pipeline->stopped_.load())
        pipeline->queue_.Offer(buffer);
    return GST_FLOW_OK;
}

GstPadProbeReturn cSessionPipeline::packet(GstPad*, GstPadProbeInfo* info, gpointer self) noexcept
{
    // The depayloader gathers a picture's packets until it ends the unit: a picture that never ends is not
    // gathered past the largest a camera sends.
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return GST_PAD_PROBE_OK;
    pipeline->packetBytes_ = gst_rtp_buffer_get_payload_len(&rtp);
    pipeline->packetEnds_ = gst_rtp_buffer_get_marker(&rtp);
    pipeline->pictureBytes_ += pipeline->packetBytes_;
    gst_rtp_buffer_unmap(&rtp);
    if (pipeline->pictureBytes_ > pipeline->largestPicture_) {
        pipeline->end(QStringLiteral("a picture of more than %1 bytes, not taken").arg(pipeline->largestPicture_));
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn cSessionPipeline::unitEnded(GstPad*, GstPadProbeInfo*, gpointer self) noexcept
{
    // A unit ends where the depayloader says, the marker bit or not (cameras may leave it out): at a packet of
    // the next picture, that packet is the new one's first.
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    pipeline->pictureBytes_ = pipeline->packetEnds_ ? 0 : pipeline->packetBytes_;
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply cSessionPipeline::busMessage(GstBus*, GstMessage* message, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    const cCameraWords::Told told =
        cCameraWords::Read(message, pipeline->described_.load() && pipeline->selected_.load() < 0);
    if (told.what == cCameraWords::Told::Loss) {
        pipeline->queue_.Lost();
    } else if (told.what == cCameraWords::Told::End) {
        pipeline->end(told.why);
    } else if (told.what == cCameraWords::Told::Played && pipeline->playSent_.load()) {
        pipeline->playAnswered_ = true;
    }
    // Nobody pops the bus, so nothing may pile up on it; a message dropped here is ours to let go, and each
    // holds its element (and the pipeline) alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// --- the worker ---

bool cSessionPipeline::Build(GstRTSPLowerTrans transport)
{
    described_ = false;
    redirected_ = false;
    playSent_ = false;
    receivedAtRequest_ = 0;
    requested_ = false;
    playAnswered_ = false;
    connection_.Forget();
    transport_ = transport;
    sources_ = 0;
    pictureBytes_ = 0;
    packetBytes_ = 0;
    packetEnds_ = false;
    {
        std::lock_guard lock(followMutex_);
        followed_.reset();
        depayIn_.reset();
    }
    selected_ = -1;
    opened_ = false;
    sink_ = nullptr;
    pipeline_.reset(gst_pipeline_new(nullptr));
    if (pipeline_)
        gst_object_ref_sink(pipeline_.get()); // owned here, floating no more, however this ends
    GstElement* source = pipeline_ ? gst_element_factory_make("rtspsrc", nullptr) : nullptr;
    if (!source)
        return false;
    // Every packet goes on as it comes, save that over UDP one that came after a later one is waited for a
    // short window: in the jitter buffer's default mode ("slave"), since with none it gives a missing packet up
    // at once whatever the window. Over TCP no clock reckoning for timestamps nobody plays by, and no
    // retransmission waited for either way. No time-out of the client's own ends a session that has started:
    // the camera tells a stall. Certificates are not checked: cameras serve their own.
    const bool udp = transport == GST_RTSP_LOWER_TRANS_UDP;
    const guint window = udp ? kReorderWindowMs : 0u;
    const int bufferMode = udp ? 1 : 0;
    g_object_set(source, "location", location_.constData(), "latency", window, "protocols", transport,
                 "do-retransmission", FALSE, "timeout", guint64(0), "tls-validation-flags", 0, "buffer-mode", bufferMode,
                 nullptr);
    // The client's own user and password are kept for every request, a redirection's too.
    if (credentials_.hasUserInfo)
        g_object_set(source, "user-id", credentials_.user.toUtf8().constData(), "user-pw",
                     credentials_.password.toUtf8().constData(), nullptr);
    g_signal_connect(source, "select-stream", G_CALLBACK(&cSessionPipeline::selectStream), this);
    g_signal_connect(source, "pad-added", G_CALLBACK(&cSessionPipeline::padAdded), this);
    g_signal_connect(source, "before-send", G_CALLBACK(&cSessionPipeline::beforeSend), this);
    g_signal_connect(source, "new-manager", G_CALLBACK(&cSessionPipeline::newManager), this);
    gst_bin_add(GST_BIN(pipeline_.get()), source);
    source_ = source;
    const GStreamer::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), &cSessionPipeline::busMessage, this, nullptr);
    return true;
}

void cSessionPipeline::Play()
{
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

void cSessionPipeline::Teardown()
{
    if (!pipeline_)
        return;
    // A client still opening reads for as long as the server talks: its connection is cut first, so that
    // nothing below waits for the server.
    if (!opened_.load())
        connection_.Cut();
    // Joins GStreamer's threads of the pipeline: no callback runs after this. The source goes first: over
    // TCP its reading thread carries each packet into the sinks, and a sink the pipeline had paused already
    // would hold that thread while the source waited for it.
    if (source_)
        gst_element_set_state(source_, GST_STATE_NULL);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    const GStreamer::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    sink_ = nullptr;
    source_ = nullptr;
    {
        std::lock_guard lock(followMutex_);
        followed_.reset();
        depayIn_.reset();
    }
    pipeline_.reset();
}

void cSessionPipeline::AskKeyFrame()
{
    // Upstream to the RTP session, which asks the camera (RTCP PLI or FIR) where the camera takes either.
    if (GstElement* to = sink_.load())
        gst_element_send_event(to, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}
