#include "drivers/rtsp/FFmpegMovie.h"

#include "drivers/rtsp/FFmpegLog.h"
#include "drivers/rtsp/RTSPGlobals.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString describe(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// Failures where another transport cannot help: nobody answers, or the server refused us.
bool transportCannotHelp(int error)
{
    switch (error) {
    case AVERROR(ECONNREFUSED):
    case AVERROR(ETIMEDOUT):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
    case AVERROR_EXIT:
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

} // namespace

cFFmpegMovie::cFFmpegMovie(QString url) : url_(std::move(url))
{
    FFmpegLog::Route();
}

cFFmpegMovie::~cFFmpegMovie()
{
    stop();
}

void cFFmpegMovie::autoplay()
{
    if (Playing())
        return;
    stop(); // a session that ended by itself is joined before the next one
    stopRequested_ = false;
    hasFrame_ = false;
    state_ = kLoadStateLoading;
    {
        std::lock_guard lock(mutex_);
        newest_.reset();
        error_.clear();
    }
    running_ = true;
    worker_ = std::thread([this] {
        run();
        running_ = false;
    });
}

void cFFmpegMovie::stop()
{
    stopRequested_ = true;
    if (worker_.joinable())
        worker_.join(); // the interrupt callback ends a blocking call within FFmpeg's polling step
}

FFmpeg::FramePtr cFFmpegMovie::NewestFrame() const
{
    std::lock_guard lock(mutex_);
    return FFmpeg::FramePtr(newest_ ? av_frame_clone(newest_.get()) : nullptr);
}

QString cFFmpegMovie::ErrorDescription() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

void cFFmpegMovie::armDeadline(std::chrono::milliseconds limit)
{
    timedOut_ = false;
    deadline_ = nowMs() + limit.count();
}

int cFFmpegMovie::interruptCallback(void* opaque)
{
    const auto* movie = static_cast<const cFFmpegMovie*>(opaque);
    if (movie->stopRequested_.load())
        return 1;
    const int64_t deadline = movie->deadline_.load();
    if (deadline == 0 || nowMs() <= deadline)
        return 0;
    movie->timedOut_ = true;
    return 1;
}

int cFFmpegMovie::openInput(FFmpeg::FormatContextPtr& format, const char* transport)
{
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    raw->interrupt_callback.callback = &cFFmpegMovie::interruptCallback;
    raw->interrupt_callback.opaque = this;
    FFmpeg::Dictionary options;
    const QByteArray timeout = QByteArray::number(qint64(SocketTimeout.count()) * 1000);
    options.Set("timeout", timeout.constData());
    options.Set("rtsp_transport", transport);
    options.Set("allowed_media_types", "video");
    armDeadline(OpenTimeout);
    const QByteArray url = url_.toUtf8();
    // On failure avformat_open_input frees the context itself.
    const int result = avformat_open_input(&raw, url.constData(), nullptr, options.Address());
    if (result >= 0)
        format.reset(raw);
    return result;
}

void cFFmpegMovie::fail(int error, bool opening)
{
    deadline_ = 0;
    if (stopRequested_.load())
        return; // stopped on purpose: nothing failed
    if (timedOut_.load())
        error = AVERROR(ETIMEDOUT); // FFmpeg reports an interrupted call in its own words
    {
        std::lock_guard lock(mutex_);
        error_ = RTSPGlobals::WithoutUserInfo(url_) + QStringLiteral(": ") + describe(error);
    }
    state_ = kLoadStateError;
    emit Failed(opening);
}

void cFFmpegMovie::publish(AVFrame* decoded)
{
    {
        std::lock_guard lock(mutex_);
        if (!newest_)
            newest_.reset(av_frame_alloc());
        if (newest_) {
            av_frame_unref(newest_.get());
            av_frame_move_ref(newest_.get(), decoded);
        }
    }
    av_frame_unref(decoded);
    if (!hasFrame_.exchange(true))
        state_ = kLoadStateComplete;
}

void cFFmpegMovie::run()
{
    FFmpeg::FormatContextPtr format;
    int error = openInput(format, "tcp");
    if (error < 0 && !stopRequested_.load() && !timedOut_.load() && !transportCannotHelp(error))
        error = openInput(format, "udp");
    if (error < 0)
        return fail(error, true);
    error = avformat_find_stream_info(format.get(), nullptr);
    if (error < 0)
        return fail(error, true);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec)
        return fail(index < 0 ? index : AVERROR_DECODER_NOT_FOUND, true);
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index)
            format->streams[i]->discard = AVDISCARD_ALL;
    FFmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return fail(AVERROR(ENOMEM), true);
    error = avcodec_parameters_to_context(decoder.get(), format->streams[index]->codecpar);
    if (error < 0)
        return fail(error, true);
    // Slice threads only: frame threads would hold each picture back by a frame per thread.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_SLICE;
    error = avcodec_open2(decoder.get(), codec, nullptr);
    if (error < 0)
        return fail(error, true);
    state_ = kLoadStateLoaded;

    FFmpeg::PacketPtr packet(av_packet_alloc());
    FFmpeg::FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return fail(AVERROR(ENOMEM), false);
    while (!stopRequested_.load()) {
        armDeadline(StallTimeout);
        error = av_read_frame(format.get(), packet.get());
        if (error < 0)
            return fail(error, false);
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (state_.load() == kLoadStateLoaded)
            state_ = kLoadStatePlayable;
        // A damaged packet costs its picture only; the stream goes on.
        avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0)
            publish(frame.get());
    }
    deadline_ = 0;
}
