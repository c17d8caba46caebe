#include "drivers/rtsp/SessionPipeline.h"

#include "drivers/rtsp/CameraWords.h"
#include "drivers/rtsp/InOrderRTP.h"
#include "drivers/rtsp/UnitQueue.h"

// GIO's headers name a member "signals", which Qt defines away.
#pragma push_macro("signals")
#undef signals
#include <gst/net/gstnetaddressmeta.h>
#pragma pop_macro("signals")
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/video/video-event.h>

#include <condition_variable>
#include <thread>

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
        // Another source of the stream (an SSRC of its own): into the funnel beside the others.
        if (!pipeline->follow(pad))
            pipeline->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
        return;
    }
    if (!encoding || pipeline->sink_) {
        spare();
        return;
    }
    GstElement* funnel = gst_element_factory_make("funnel", nullptr);
    GstElement* depay = gst_element_factory_make(encoding->depayloader, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!funnel || !depay || !sink) {
        for (GstElement* made : {funnel, depay, sink})
            if (made)
                gst_object_unref(made);
        pipeline->end(QStringLiteral("GStreamer's %1 element is not installed")
                          .arg(QString::fromLatin1(funnel ? encoding->depayloader : "funnel")));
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
    gst_bin_add_many(GST_BIN(bin), funnel, depay, sink, nullptr);
    if (!gst_element_link_many(funnel, depay, sink, nullptr)) {
        pipeline->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
        return;
    }
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(funnel);
    const GStreamer::PadPtr in(gst_element_get_static_pad(depay, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &cSessionPipeline::packet, pipeline, nullptr);
    const GStreamer::PadPtr out(gst_element_get_static_pad(depay, "src"));
    gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &cSessionPipeline::unitEnded, pipeline, nullptr);
    pipeline->funnel_ = funnel;
    if (!pipeline->follow(pad)) {
        pipeline->end(QStringLiteral("the stream's pictures cannot be depayloaded"));
        return;
    }
    pipeline->codec_ = encoding->codec;
    pipeline->sink_ = sink;
    pipeline->opened_ = true;
    pipeline->whenOpened_();
    pipeline->queue_.Wake();
}

bool cSessionPipeline::follow(GstPad* pad)
{
    // Every source's pad goes into the funnel; its packets pass only while its source is the one followed, and
    // the depayloader sees a source that takes over as a jump in the sequence, a loss. Each source's end of
    // stream (a time-out, the server's end) is held here: a source that takes over goes on without it.
    GstElement* funnel = funnel_.load();
    GstPad* in = funnel ? gst_element_request_pad_simple(funnel, "sink_%u") : nullptr;
    if (!in)
        return false;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                           | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &cSessionPipeline::sourcePacket, this, nullptr);
    // Let go with the source's pad: the funnel's pad for it goes with it.
    g_object_set_data_full(G_OBJECT(pad), "orlamere-funnel-pad", in, [](gpointer taken) {
        auto* funnelPad = static_cast<GstPad*>(taken);
        if (GstElement* owner = gst_pad_get_parent_element(funnelPad)) {
            gst_element_release_request_pad(owner, funnelPad);
            gst_object_unref(owner);
        }
        gst_object_unref(funnelPad);
    });
    return gst_pad_link(pad, in) == GST_PAD_LINK_OK;
}

GstPadProbeReturn cSessionPipeline::sourcePacket(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (!event || GST_EVENT_TYPE(event) != GST_EVENT_EOS)
            return GST_PAD_PROBE_OK;
        pipeline->endedAt_ = now;
        return GST_PAD_PROBE_DROP;
    }
    const bool list = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST;
    GstBuffer* buffer = list ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0) : GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return GST_PAD_PROBE_DROP;
    const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::deque<Waiting> sentMeanwhile;
    {
        std::lock_guard lock(pipeline->followMutex_);
        bool tookOver = false;
        if (!pipeline->sources_.Take(ssrc, now, &tookOver)) {
            // Kept for as long as a source may wait to take over, and never more than the most kept.
            const auto quiet = pipeline->sources_.Quiet();
            for (auto source = pipeline->waiting_.begin(); source != pipeline->waiting_.end();) {
                std::deque<Waiting>& kept = source->second;
                while (!kept.empty() && now - kept.front().at > quiet) {
                    kept.pop_front();
                    --pipeline->waitingCount_;
                }
                source = kept.empty() ? pipeline->waiting_.erase(source) : std::next(source);
            }
            if (!list && pipeline->waitingCount_ < kMostWaiting) {
                pipeline->waiting_[ssrc].push_back({GStreamer::BufferPtr(gst_buffer_ref(buffer)), now});
                ++pipeline->waitingCount_;
            }
            return GST_PAD_PROBE_DROP;
        }
        pipeline->passedAt_ = now;
        if (tookOver) {
            pipeline->sourceTakesOver_ = true;
            const auto kept = pipeline->waiting_.find(ssrc);
            if (kept != pipeline->waiting_.end())
                sentMeanwhile.swap(kept->second);
            pipeline->forgetWaiting();
        }
    }
    // On this source's own thread, ahead of this packet and as they came.
    if (!sentMeanwhile.empty()) {
        const GStreamer::PadPtr to(gst_pad_get_peer(pad));
        for (Waiting& kept : sentMeanwhile)
            if (to)
                gst_pad_chain(to.get(), kept.packet.release());
    }
    return GST_PAD_PROBE_OK;
}

void cSessionPipeline::forgetWaiting()
{
    waiting_.clear();
    waitingCount_ = 0;
}

void cSessionPipeline::byeSource(GstElement*, guint, guint ssrc, gpointer self) noexcept
{
    // The followed source said BYE: the next source is taken at once, and the session ends (ServerEnded)
    // only when none comes within the quiet a source is given.
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    std::lock_guard lock(pipeline->followMutex_);
    pipeline->sources_.Ended(ssrc, std::chrono::steady_clock::now());
}

void cSessionPipeline::managerElement(GstBin*, GstElement* element, gpointer) noexcept
{
    // A stream's RTP session: the client ends the stream itself at the BYE of the source it saw last, its
    // receiving stopped for good, so that a source that takes over would never get through. Its handler of
    // the BYE comes after the session element's own, which tells the manager (byeSource); the BYE stops there.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") != 0)
        return;
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (!session)
        return;
    g_signal_connect(session, "on-bye-ssrc", G_CALLBACK(&cSessionPipeline::holdBye), nullptr);
    g_object_unref(session);
}

void cSessionPipeline::holdBye(GObject* session, GObject*, gpointer) noexcept
{
    g_signal_stop_emission_by_name(session, "on-bye-ssrc");
}

void cSessionPipeline::elementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) noexcept
{
    // Over UDP anyone may send to the client's ports: only the camera's datagrams are taken, RTP and RTCP.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "udpsrc") != 0)
        return;
    const GStreamer::PadPtr out(gst_element_get_static_pad(element, "src"));
    if (out)
        gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &cSessionPipeline::datagram, self, nullptr);
}

GstPadProbeReturn cSessionPipeline::datagram(GstPad*, GstPadProbeInfo* info, gpointer self) noexcept
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstNetAddressMeta* from = buffer ? gst_buffer_get_net_address_meta(buffer) : nullptr;
    if (!from || static_cast<cSessionPipeline*>(self)->connection_.FromCamera(from->addr))
        return GST_PAD_PROBE_OK;
    return GST_PAD_PROBE_DROP;
}

void cSessionPipeline::managerPad(GstElement*, GstPad* pad, gpointer self) noexcept
{
    // The client's packets off a shared connection enter the manager here, RTP and RTCP alike.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK
        || !(g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_sink_") || g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_")))
        return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &cSessionPipeline::interleaved, self, nullptr);
}

GstPadProbeReturn cSessionPipeline::interleaved(GstPad*, GstPadProbeInfo* info, gpointer self) noexcept
{
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    const auto count = [pipeline](GstBuffer* packet) {
        // "$", the channel and the 16-bit length before each packet.
        const uint64_t framed = gst_buffer_get_size(packet) + 4;
        const uint64_t records = kRecordsAPacket + framed / kLargestRecord;
        pipeline->carried_ += framed + records * kRecordAllowance;
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* packets = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = packets ? gst_buffer_list_length(packets) : 0;
        for (guint i = 0; i < n; ++i)
            count(gst_buffer_list_get(packets, i));
    } else if (GstBuffer* packet = GST_PAD_PROBE_INFO_BUFFER(info)) {
        count(packet);
    }
    return GST_PAD_PROBE_OK;
}

void cSessionPipeline::newManager(GstElement*, GstElement* manager, gpointer self) noexcept
{
    // Over TCP and TLS the packets share the RTSP connection with the camera's answers: counted, so that the
    // rest is known for answers.
    if (static_cast<cSessionPipeline*>(self)->transport_ != GST_RTSP_LOWER_TRANS_UDP)
        g_signal_connect(manager, "pad-added", G_CALLBACK(&cSessionPipeline::managerPad), self);
    g_signal_connect(manager, "on-bye-ssrc", G_CALLBACK(&cSessionPipeline::byeSource), self);
    g_signal_connect(manager, "element-added", G_CALLBACK(&cSessionPipeline::managerElement), nullptr);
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
    if (static_cast<cSessionPipeline*>(self)->jitterBuffers_++ == 0)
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
    pipeline->requestAt_ = std::chrono::steady_clock::now();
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
        if (method != GST_RTSP_DESCRIBE)
            return TRUE;
        // A DESCRIBE for another URL follows a redirection; one for the same URL again follows a redirection
        // to itself or a refusal of the credentials, which the client answers a few times.
        const bool moved = ++pipeline->describes_ > 1 && pipeline->describedAt_ != uri;
        pipeline->describedAt_ = uri;
        if ((moved && ++pipeline->redirects_ > kRedirects) || pipeline->describes_ > kDescribes) {
            pipeline->end(QStringLiteral("the camera redirects without end"));
            return FALSE;
        }
        return TRUE;
    }
    pipeline->redirected_ = true;
    pipeline->end(QStringLiteral("redirected to another host, not followed"));
    return FALSE;
}

void cSessionPipeline::serverRequest(GstElement*, GstRTSPMessage* request, GstRTSPMessage*, gpointer self) noexcept
{
    // The server ends the session with a TEARDOWN of its own: opened again at the retry period, not once the
    // stream is found quiet.
    GstRTSPMethod method{};
    const gchar* uri = nullptr;
    GstRTSPVersion version{};
    if (request && gst_rtsp_message_get_type(request) == GST_RTSP_MESSAGE_REQUEST
        && gst_rtsp_message_parse_request(request, &method, &uri, &version) == GST_RTSP_OK
        && method == GST_RTSP_TEARDOWN)
        static_cast<cSessionPipeline*>(self)->end(QStringLiteral("the server ended the stream"));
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
    const uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
    if (pipeline->sourceTakesOver_.exchange(false)) {
        // The depayloader sees the jump to the new source's numbers as a gap; the unit it starts is no loss. What
        // the old source left unfinished (its last packet without the marker) is.
        pipeline->queue_.SourceStarts(pipeline->pictureBytes_ > 0);
        pipeline->lastSequence_ = sequence;
    } else if (pipeline->lastSequence_ < 0 || int16_t(uint16_t(sequence - pipeline->lastSequence_)) > 0) {
        // A gap inside the source is a loss, as the depayloader judges it; one at the source's start too.
        if (pipeline->lastSequence_ >= 0 && uint16_t(sequence - pipeline->lastSequence_) != 1)
            pipeline->queue_.SourceGap();
        pipeline->lastSequence_ = sequence;
    }
    pipeline->packetBytes_ = gst_rtp_buffer_get_payload_len(&rtp);
    pipeline->packetEnds_ = gst_rtp_buffer_get_marker(&rtp);
    pipeline->pictureBytes_ += pipeline->packetBytes_;
    pipeline->gaps_.Packet(sequence, gst_rtp_buffer_get_timestamp(&rtp), pipeline->packetEnds_);
    gst_rtp_buffer_unmap(&rtp);
    if (pipeline->pictureBytes_ > pipeline->largestPicture_) {
        pipeline->end(QStringLiteral("a picture of more than %1 bytes, not taken").arg(pipeline->largestPicture_));
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn cSessionPipeline::unitEnded(GstPad*, GstPadProbeInfo* info, gpointer self) noexcept
{
    // A unit ends where the depayloader says, the marker bit or not (cameras may leave it out): at a packet of
    // the next picture, that packet is the new one's first.
    auto* pipeline = static_cast<cSessionPipeline*>(self);
    pipeline->pictureBytes_ = pipeline->packetEnds_ ? 0 : pipeline->packetBytes_;
    // A unit after a loss whose picture came whole all the same may start decoding again.
    GstBuffer* unit = GST_PAD_PROBE_INFO_BUFFER(info);
    if (pipeline->gaps_.UnitWhole() && unit && GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DISCONT))
        cUnitQueue::MarkWhole(unit);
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
    requestAt_ = std::chrono::steady_clock::time_point();
    describedAt_.clear();
    redirects_ = 0;
    describes_ = 0;
    connection_.Forget();
    transport_ = transport;
    jitterBuffers_ = 0;
    carried_ = 0;
    pictureBytes_ = 0;
    packetBytes_ = 0;
    packetEnds_ = false;
    sourceTakesOver_ = false;
    lastSequence_ = -1;
    gaps_ = cGapWatch();
    {
        std::lock_guard lock(followMutex_);
        sources_ = cSourceFollower();
        forgetWaiting();
    }
    funnel_ = nullptr;
    endedAt_ = std::chrono::steady_clock::time_point();
    passedAt_ = std::chrono::steady_clock::time_point();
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
    // Over UDP a server that closes the RTSP connection has ended the session: the client's end of stream
    // for it is held while packets still come (see follow), and ends the session once they stop, where a
    // connection made again would wait for the stall rule.
    g_object_set(source, "udp-reconnect", FALSE, nullptr);
    g_signal_connect(source, "select-stream", G_CALLBACK(&cSessionPipeline::selectStream), this);
    g_signal_connect(source, "pad-added", G_CALLBACK(&cSessionPipeline::padAdded), this);
    g_signal_connect(source, "before-send", G_CALLBACK(&cSessionPipeline::beforeSend), this);
    g_signal_connect(source, "new-manager", G_CALLBACK(&cSessionPipeline::newManager), this);
    g_signal_connect(source, "handle-request", G_CALLBACK(&cSessionPipeline::serverRequest), this);
    g_signal_connect(pipeline_.get(), "deep-element-added", G_CALLBACK(&cSessionPipeline::elementAdded), this);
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
    // The client reads for as long as the server talks, opening or playing, and sends its TEARDOWN on the same
    // connection: one still opening is cut at once, a playing one once its grace is over, so that nothing below
    // waits for the server longer than that.
    std::mutex endMutex;
    std::condition_variable ended;
    bool over = !opened_.load();
    if (over)
        connection_.Cut();
    std::thread cutter([&] {
        std::unique_lock lock(endMutex);
        if (!ended.wait_for(lock, kTeardownGrace, [&] { return over; }))
            connection_.Cut();
    });
    // Joins GStreamer's threads of the pipeline: no callback runs after this. The source goes first: over
    // TCP its reading thread carries each packet into the sinks, and a sink the pipeline had paused already
    // would hold that thread while the source waited for it.
    if (source_)
        gst_element_set_state(source_, GST_STATE_NULL);
    {
        std::lock_guard lock(endMutex);
        over = true;
    }
    ended.notify_all();
    cutter.join();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    connection_.Forget(); // the client has closed its own: the camera sees the connection end
    const GStreamer::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    sink_ = nullptr;
    funnel_ = nullptr;
    source_ = nullptr;
    {
        std::lock_guard lock(followMutex_);
        forgetWaiting();
    }
    pipeline_.reset();
}

bool cSessionPipeline::ServerEnded() const
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(followMutex_);
    if (sources_.Over(now))
        return true;
    const auto ended = endedAt_.load();
    if (ended == std::chrono::steady_clock::time_point() || passedAt_.load() > ended)
        return false;
    return now - ended > sources_.Quiet();
}

void cSessionPipeline::AskKeyFrame()
{
    // Upstream to the RTP session, which asks the camera (RTCP PLI or FIR) where the camera takes either.
    if (GstElement* to = sink_.load())
        gst_element_send_event(to, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}
