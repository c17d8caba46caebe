// The RTSP movie source on FFmpeg: a worker thread opens the URL (TCP preferred, video only, with socket and
// stall time-outs), decodes every packet and keeps only the newest decoded picture. An interrupt callback
// ends any blocking call as soon as the movie is stopped or destroyed.
#pragma once

#include "drivers/rtsp/RTSPMovie.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

class cFFmpegMovie : public cRTSPMovie
{
    Q_OBJECT
public:
    // Time limits, fixed by the design; tests may shorten them before autoplay.
    std::chrono::milliseconds SocketTimeout{10000}; // one socket operation
    std::chrono::milliseconds OpenTimeout{20000};   // opening and learning the streams
    std::chrono::milliseconds StallTimeout{15000};  // between two packets

    explicit cFFmpegMovie(QString url);
    ~cFFmpegMovie() override;

    int LoadState() const override { return state_.load(); }
    bool HasFrame() const override { return hasFrame_.load(); }
    void autoplay() override;
    void stop() override;
    FFmpeg::FramePtr NewestFrame() const override;
    QString ErrorDescription() const override;

    // True while a session runs (opening or streaming).
    bool Playing() const { return running_.load(); }

private:
    void run();
    int openInput(FFmpeg::FormatContextPtr& format, const char* transport);
    void fail(int error, bool opening);
    void publish(AVFrame* decoded);
    void armDeadline(std::chrono::milliseconds limit);
    static int interruptCallback(void* opaque);

    const QString url_;
    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<int64_t> deadline_{0}; // steady clock, milliseconds; 0 = none
    mutable std::atomic<bool> timedOut_{false}; // the deadline, not a stop, interrupted the last call
    std::atomic<int> state_{kLoadStateLoading};
    std::atomic<bool> hasFrame_{false};

    mutable std::mutex mutex_; // guards newest_ and error_
    FFmpeg::FramePtr newest_;
    QString error_;
};
