// One try of a session at the camera's stream: GStreamer's RTSP client, the one video stream it sets up, and the
// road from that stream's packets to the session's unit queue. Only the first video stream of a known encoding is
// set up, a new source of it is followed at once, a request for another host is never sent, and a picture that
// grows past the largest a camera sends ends the session. Whatever GStreamer's threads meet here ends the session
// through the queue, in the camera's words; nothing runs on them once the pipeline is torn down, and the client's
// connection is cut first while it opens, so that the teardown never waits for the server.
#pragma once

#include "base/URLCredentials.h"
#include "drivers/rtsp/CameraConnection.h"
#include "drivers/rtsp/FFmpegTypes.h"
#include "drivers/rtsp/GStreamerTypes.h"

#include <QByteArray>
#include <QString>

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtsptransport.h>

#include <atomic>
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
    // Worker: ends the pipeline and joins GStreamer's threads of it; a client still opening has its connection
    // cut first.
    void Teardown();

    // Worker: asks the camera for a key picture.
    void AskKeyFrame();

    bool Opened() const { return opened_.load(); }
    // The server described the stream and offered a video stream the session takes.
    bool OfferedVideo() const { return described_.load() && selected_.load() >= 0; }
    bool Redirected() const { return redirected_.load(); }
    // The client asked the camera to play.
    bool PlaySent() const { return playSent_.load(); }
    // What the camera had sent when the client's latest request went.
    uint64_t ReceivedAtRequest() const { return receivedAtRequest_.load(); }
    // The client sent a request (its connection was up); the camera answered PLAY in full.
    bool Requested() const { return requested_.load(); }
    bool PlayAnswered() const { return playAnswered_.load(); }
    AVCodecID Codec() const { return codec_.load(); }
    const cCameraConnection& Connection() const { return connection_; }

private:
    void end(const QString& why); // any thread: the session is over
    void follow(GstPad* pad);

    static gboolean selectStream(GstElement* source, guint index, GstCaps* caps, gpointer self) noexcept;
    static void padAdded(GstElement* source, GstPad* pad, gpointer self) noexcept;
    static void newManager(GstElement* source, GstElement* manager, gpointer self) noexcept;
    static GstElement* inOrder(GstElement* manager, guint session, gpointer) noexcept;
    static void newJitterBuffer(GstElement* manager, GstElement* buffer, guint session, guint ssrc, gpointer self) noexcept;
    static GstPadProbeReturn ownCaps(GstPad* pad, GstPadProbeInfo* info, gpointer) noexcept;
    static GstPadProbeReturn unitEnded(GstPad* pad, GstPadProbeInfo* info, gpointer self) noexcept;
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
    GstRTSPLowerTrans transport_ = GST_RTSP_LOWER_TRANS_TCP;
    // On the depayloader's thread: the packets' payload since the depayloader last ended a unit, and the
    // packet it is given now.
    size_t pictureBytes_ = 0;
    size_t packetBytes_ = 0;
    bool packetEnds_ = false;
    // The source pad whose packets reach the depayloader, and the depayloader's input.
    std::mutex followMutex_;
    GStreamer::PadPtr followed_, depayIn_;
    std::atomic<int> sources_{0}; // the jitter buffers made so far: one a source

    // The worker's own.
    GStreamer::ElementPtr pipeline_;
    std::atomic<GstElement*> sink_{nullptr}; // inside the pipeline, once linked
    GstElement* source_ = nullptr;           // inside the pipeline
    cCameraConnection connection_;           // the current pipeline's, to cut while it opens
};
