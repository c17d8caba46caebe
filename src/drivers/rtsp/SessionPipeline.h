// One try of a session at the camera's stream: GStreamer's RTSP client, the one video stream it sets up, and the
// road from that stream's packets to the session's unit queue. Only the first video stream of a known encoding is
// set up, a request for another host is never sent, a redirection is followed a few times an open at most, and a
// picture that grows past the largest a camera sends ends the session. Every source (SSRC) of the stream goes
// into one funnel before the depayloader and only the followed one's packets pass (cSourceFollower); over UDP
// only datagrams from the camera's host are taken. Whatever GStreamer's threads meet here ends the session
// through the queue, in the camera's words; nothing runs on them once the pipeline is torn down, and the client's
// connection is cut in every teardown (a playing session's after a short grace for its TEARDOWN), so that the
// teardown never waits for the server.
#pragma once

#include "base/URLCredentials.h"
#include "drivers/rtsp/CameraConnection.h"
#include "drivers/rtsp/FFmpegTypes.h"
#include "drivers/rtsp/GapWatch.h"
#include "drivers/rtsp/GStreamerTypes.h"
#include "drivers/rtsp/SourceFollower.h"

#include <QByteArray>
#include <QString>

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtsptransport.h>

#include <atomic>
#include <deque>
#include <map>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class cCameraWords;
class cUnitQueue;

class cSessionPipeline
{
public:
    // url: what the client is given, the location apart from the user and password, so that any password
    // connects. stopped: the session was stopped (no unit is taken any more). opened: on GStreamer's thread,
    // once the stream is set up and linked to the queue.
    cSessionPipeline(const URLCredentials::Parts& url, size_t largestPicture, cUnitQueue& queue, const cCameraWords& words,
                     const std::atomic<bool>& stopped, std::function<void()> opened);
    cSessionPipeline(const cSessionPipeline&) = delete;
    cSessionPipeline& operator=(const cSessionPipeline&) = delete;

    // Worker: a new pipeline over the transport, not yet playing; false when GStreamer cannot make one.
    bool Build(GstRTSPLowerTrans transport);
    void Play();
    // Worker: ends the pipeline and joins GStreamer's threads of it. A client still opening has its connection
    // cut first; a playing one is given kTeardownGrace to send its TEARDOWN and read the answer (cameras count
    // their sessions, and a reopen must not find the old one still counted), and is cut then.
    void Teardown();

    // A healthy camera answers a TEARDOWN within milliseconds; the quit's second must still hold the cut and the
    // pipeline's end after it, which a machine under heavy load has been seen to take most of: a quarter of it.
    static constexpr std::chrono::milliseconds kTeardownGrace{250};
    // Redirections an open follows at most: a camera moved once, or to a load balancer and then a stream
    // server, needs one or two; a loop would have the client ask for ever.
    static constexpr int kRedirects = 3;
    // DESCRIBE requests for one URL an open sends at most: a redirection to itself loops there, and the client
    // asks again for credentials it was refused (GStreamer's up to 9 times with a user and password of its own).
    static constexpr int kDescribes = 16;

    // Worker: the camera's answer is over its bound: the connection is cut now, not after the teardown's grace.
    // The client reads that answer until the cut, at full speed, and would never get to a TEARDOWN's answer.
    void CutConnection() { connection_.Cut(); }

    // Worker: asks the camera for a key picture.
    void AskKeyFrame();
    // Worker: the server ended the stream (a BYE, its source's time-out, the connection's end) and no source
    // took over within the quiet a source is given.
    bool ServerEnded() const;

    bool Opened() const { return opened_.load(); }
    // The server described the stream and offered a video stream the session takes.
    bool OfferedVideo() const { return described_.load() && selected_.load() >= 0; }
    bool Redirected() const { return redirected_.load(); }
    // The client asked the camera to play.
    bool PlaySent() const { return playSent_.load(); }
    // What the camera had sent when the client's latest request went, and when it went.
    uint64_t ReceivedAtRequest() const { return receivedAtRequest_.load(); }
    // The client sent a request (its connection was up); the camera answered PLAY in full.
    bool Requested() const { return requested_.load(); }
    bool PlayAnswered() const { return playAnswered_.load(); }
    std::chrono::steady_clock::time_point RequestAt() const { return requestAt_.load(); }
    GstRTSPLowerTrans Transport() const { return transport_; }
    AVCodecID Codec() const { return codec_.load(); }
    const cCameraConnection& Connection() const { return connection_; }
    // Over TCP and TLS: the bytes on the connection that the packets the client took off it account for, each
    // with its framing and the most TLS records may add to it (kRecordAllowance; taken over plain TCP too, where
    // a redirection may lead, and where it only lowers the count of the rest).
    uint64_t CarriedByPackets() const { return carried_.load(); }

    // What TLS may add to a packet on the wire. A record adds its header (5 bytes) and, TLS 1.3, its content
    // type and tag (1 + 16: 22 in all); TLS 1.2 an explicit nonce and tag (8 + 16: 29 with GCM) or an IV, a
    // MAC and block padding (16 + 48 + up to 16: 85 with CBC and SHA-384). A record carries at most 16384 bytes,
    // and a server may write each piece of a packet as a record of its own: GStreamer's writes the framing, the
    // RTP header and the payload's pieces apart, measured at 82 bytes a packet (some four records of TLS 1.3).
    // So each packet is allowed eight records of 85 bytes, and one more for each 16384 bytes it carries. Too
    // much only lowers the count of the rest; too little would count a long healthy stream as an answer, which
    // the look's window (cPlayLimit::OverShared) holds to what two looks bring.
    static constexpr uint64_t kRecordAllowance = 85;
    static constexpr uint64_t kRecordsAPacket = 8;
    static constexpr uint64_t kLargestRecord = 16384;

private:
    void end(const QString& why); // any thread: the session is over
    bool follow(GstPad* pad);     // a source's pad into the funnel

    static gboolean selectStream(GstElement* source, guint index, GstCaps* caps, gpointer self) noexcept;
    static void padAdded(GstElement* source, GstPad* pad, gpointer self) noexcept;
    static void newManager(GstElement* source, GstElement* manager, gpointer self) noexcept;
    static GstElement* inOrder(GstElement* manager, guint session, gpointer) noexcept;
    static void newJitterBuffer(GstElement* manager, GstElement* buffer, guint session, guint ssrc, gpointer self) noexcept;
    static GstPadProbeReturn sourcePacket(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static void byeSource(GstElement* manager, guint session, guint ssrc, gpointer self) noexcept;
    static void managerElement(GstBin* manager, GstElement* element, gpointer) noexcept;
    static void holdBye(GObject* session, GObject* source, gpointer) noexcept;
    static void elementAdded(GstBin* bin, GstBin* sub, GstElement* element, gpointer self) noexcept;
    static void managerPad(GstElement* manager, GstPad* pad, gpointer self) noexcept;
    static GstPadProbeReturn interleaved(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static GstPadProbeReturn datagram(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static GstPadProbeReturn ownCaps(GstPad* pad, GstPadProbeInfo* info, gpointer) noexcept;
    static GstPadProbeReturn unitEnded(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static void serverRequest(GstElement* source, GstRTSPMessage* request, GstRTSPMessage* response,
                              gpointer self) noexcept;
    static gboolean beforeSend(GstElement* source, GstRTSPMessage* message, gpointer self) noexcept;
    static GstFlowReturn newSample(GstAppSink* sink, gpointer self) noexcept;
    static GstPadProbeReturn packet(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
    static GstBusSyncReply busMessage(GstBus* bus, GstMessage* message, gpointer self) noexcept;

    const QByteArray location_;
    const URLCredentials::Parts credentials_; // its user and password, when it has user information
    const QString host_; // the only host the session may talk to
    const size_t largestPicture_;
    cUnitQueue& queue_;
    const cCameraWords& words_;
    const std::atomic<bool>& stopped_;
    const std::function<void()> whenOpened_;

    // Set by GStreamer's threads of the current pipeline.
    std::atomic<bool> described_{false}; // the server described the stream
    std::atomic<bool> redirected_{false};
    std::atomic<int> selected_{-1};      // the stream set up
    std::atomic<AVCodecID> codec_{AV_CODEC_ID_NONE};
    std::atomic<bool> opened_{false};
    std::atomic<bool> playSent_{false};  // the client asked the camera to play
    std::atomic<uint64_t> receivedAtRequest_{0}; // what the camera had sent when the client's latest request went
    std::atomic<bool> requested_{false};
    std::atomic<bool> playAnswered_{false};
    std::atomic<std::chrono::steady_clock::time_point> requestAt_{};
    // On the client's thread: the URL of the latest DESCRIBE, the redirections followed and the DESCRIBEs sent.
    QByteArray describedAt_;
    int redirects_ = 0;
    int describes_ = 0;
    GstRTSPLowerTrans transport_ = GST_RTSP_LOWER_TRANS_TCP;
    // On the depayloader's thread: the packets' payload since the depayloader last ended a unit, and the
    // packet it is given now.
    size_t pictureBytes_ = 0;
    size_t packetBytes_ = 0;
    bool packetEnds_ = false;
    // A source took over: its first packet is the next the depayloader is given. Then the followed source's
    // last sequence number (-1: none yet), for a gap inside it.
    std::atomic<bool> sourceTakesOver_{false};
    int lastSequence_ = -1;
    cGapWatch gaps_; // where packets were lost, against the units handed on
    // The source whose packets reach the depayloader, through the funnel every source's pad goes into.
    mutable std::mutex followMutex_;
    cSourceFollower sources_;
    // The packets of sources not followed, for as long as one may take over (Quiet): a source that takes over
    // starts with what it sent meanwhile, its first key picture among them, rather than waiting for another.
    struct Waiting
    {
        GStreamer::BufferPtr packet;
        std::chrono::steady_clock::time_point at;
    };
    std::map<uint32_t, std::deque<Waiting>> waiting_;
    size_t waitingCount_ = 0;
    static constexpr size_t kMostWaiting = 2048; // a few seconds of a 4K camera's packets
    void forgetWaiting(); // under followMutex_
    std::atomic<GstElement*> funnel_{nullptr}; // inside the pipeline, once linked
    // When a source's pad last brought the end of stream, and when a packet last went to the depayloader.
    std::atomic<std::chrono::steady_clock::time_point> endedAt_{}, passedAt_{};
    std::atomic<int> jitterBuffers_{0}; // the jitter buffers made so far: one a source
    std::atomic<uint64_t> carried_{0};   // see CarriedByPackets

    // The worker's own.
    GStreamer::ElementPtr pipeline_;
    std::atomic<GstElement*> sink_{nullptr}; // inside the pipeline, once linked
    GstElement* source_ = nullptr;           // inside the pipeline
    cCameraConnection connection_;           // the current pipeline's, to cut while it opens
};
