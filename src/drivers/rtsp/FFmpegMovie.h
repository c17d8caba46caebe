// The RTSP movie source on FFmpeg: a worker thread opens the URL (TCP preferred, video only, with socket and
// stall time-outs), decodes every packet and keeps only the newest decoded picture. An interrupt callback
// ends any blocking call as soon as the movie is stopped or destroyed, and ends the session when the server
// sends it to a host other than the URL's (the credentials of the URL would follow). Only RTSP URLs are
// opened, and FFmpeg may use only the protocols RTSP runs over.
//
// Each start is a session of its own, which the worker holds: stopping or destroying the movie never waits
// for the worker, which may sit in a name lookup nothing can interrupt; it ends by itself and reports to
// nobody.
#pragma once

#include "drivers/rtsp/RTSPMovie.h"

#include <chrono>
#include <memory>

class cFFmpegMovie : public cRTSPMovie
{
    Q_OBJECT
public:
    // Limits on FFmpeg's waits; tests may shorten them before autoplay.
    std::chrono::milliseconds SocketTimeout{10000}; // one socket operation
    std::chrono::milliseconds OpenTimeout{20000};   // opening and learning the streams
    std::chrono::milliseconds StallTimeout{15000};  // between two packets

    // What the movie opens: RTSP URLs, or local paths too (a FIFO stands in for an open that nothing can
    // interrupt; tests make such movies).
    enum class Opens
    {
        RTSP,
        RTSPAndLocalPaths
    };

    explicit cFFmpegMovie(QString url, Opens opens = Opens::RTSP);
    ~cFFmpegMovie() override;

    int LoadState() const override;
    bool HasFrame() const override;
    void autoplay() override;
    void stop() override;
    FFmpeg::FramePtr NewestFrame() const override;
    std::chrono::steady_clock::time_point NewestFrameAt() const override;
    QString ErrorDescription() const override;
    void SetLogErrors(bool on) override;
    void SetCamera(const QString& name, const QString& logSource) override;

    // Whether the URL is one a movie opens: "rtsp://" or "rtsps://", the scheme in any letter case. Anything
    // else (a local file, another protocol) is refused before FFmpeg sees it.
    static bool IsRTSPURL(const QString& url);

    // True while a session runs (opening or streaming) and has not been stopped.
    bool Playing() const;

    // Waits at most the limit for the workers of all sessions, stopped ones included, to end (at quit);
    // true when none runs any more.
    static bool WaitForWorkers(std::chrono::milliseconds limit);

    struct Session;

private:
    const QString url_;
    const Opens opens_;
    bool logErrors_ = true;
    QString camera_, cameraSource_;
    std::shared_ptr<Session> session_;
};
