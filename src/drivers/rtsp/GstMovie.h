// The RTSP movie source on GStreamer: its RTSP client receives the stream (over TCP, or over UDP where the
// server refuses TCP; rtsps too), its depayloader hands on each access unit whole (at the marker bit, or where
// the next picture starts), and a worker thread decodes them with libavcodec and keeps only the newest whole
// picture. Only the first video stream is set up: an audio track is never received; another source of it (a
// new SSRC) is followed once the current one has ended or gone quiet. Over TCP nothing is held for a jitter window; over UDP a short one puts
// packets that came out of order back in order.
//
// Each start is a session of its own, which the worker holds: stopping or destroying the movie never waits
// for it (it may sit in a name lookup nothing can interrupt); it ends by itself and reports to nobody. A
// session that stops bringing packets is not given up here: the camera tells the stall and opens the stream
// again; the session ends on its own only when the server ends it, the connection breaks, or the decoder finds
// an outage that nothing in the stream will end soon (cAccessUnitDecoder::Hopeless): a new session starts with
// a key picture.
#pragma once

#include "drivers/rtsp/RTSPMovie.h"

#include <chrono>
#include <memory>

class cGstMovie : public cRTSPMovie
{
    Q_OBJECT
public:
    // The wait from the start until the server has set the video stream up.
    static constexpr std::chrono::milliseconds kOpenTimeout{20000};

    // The most a picture may take, in bytes: no camera sends a larger one, and the depayloader would gather
    // one that never ends for ever.
    static constexpr size_t kLargestPicture = 32 * 1024 * 1024;

    explicit cGstMovie(QString url, std::chrono::milliseconds openTimeout = kOpenTimeout,
                       size_t largestPicture = kLargestPicture);
    ~cGstMovie() override;

    int LoadState() const override;
    bool HasFrame() const override;
    void autoplay() override;
    void stop() override;
    FFmpeg::FramePtr NewestFrame() const override;
    std::chrono::steady_clock::time_point NewestFrameAt() const override;
    QString ErrorDescription() const override;
    void SetLogErrors(bool on) override;
    void SetCamera(const QString& name, const QString& logSource) override;
    std::vector<cUnitRefusals::Refusal> TakeRefusals() override;
    bool ReopenAtOnce() const override;

    // Whether the URL is one a movie opens: "rtsp://" or "rtsps://", the scheme in any letter case. Anything
    // else (a local file, another protocol) is refused before GStreamer sees it.
    static bool IsRTSPURL(const QString& url);

    // True while a session runs (opening or streaming) and has not been stopped.
    bool Playing() const;

    // Waits at most the limit for the workers of all sessions, stopped ones included, to end (at quit);
    // true when none runs any more.
    static bool WaitForWorkers(std::chrono::milliseconds limit);

    // Initialises GStreamer once for the process; later calls do nothing.
    static void InitGStreamer();

    struct Session;

private:
    const QString url_;
    const std::chrono::milliseconds openTimeout_;
    const size_t largestPicture_;
    bool logErrors_ = true;
    QString camera_, cameraSource_;
    std::shared_ptr<Session> session_;
};
