#include "recording/cMovieWriter.h"

#include "link/TessavaneSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QScopeGuard>
#include <QtEndian>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <semaphore>

namespace {

// One owner per FFmpeg object.
struct FormatContextFree
{
    void operator()(AVFormatContext* c) const
    {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE))
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecContextFree
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFree
{
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

QString errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The frame's pixels as libswscale names them; none for formats we convert first.
AVPixelFormat pixelFormatOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB888:
        return AV_PIX_FMT_RGB24;
    case QImage::Format_BGR888:
        return AV_PIX_FMT_BGR24;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        // 0xAARRGGBB words: B G R A in memory on a little-endian machine.
        return Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return AV_PIX_FMT_RGBA;
    case QImage::Format_Grayscale8:
        return AV_PIX_FMT_GRAY8;
    default:
        return AV_PIX_FMT_NONE;
    }
}

std::mutex gOpenFilesMutex;
std::set<std::filesystem::path> gOpenFiles;

// The writers' threads, kept once made and given to the next movies: a thread made when a movie begins would
// map its stack on the event loop, just when every camera switches at once and every encoder's buffers keep
// the process's memory map busy. A missing thread is made by a thread of their own.
class WriterThreads
{
public:
    // Runs task on a free thread; never waits for one to be made, nor for one to wake.
    void Run(std::function<void()> task)
    {
        Slot* free = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                free = idle_.back();
                idle_.pop_back();
                free->task = std::move(task);
            } else {
                waiting_.push_back(std::move(task));
                if (!maker_.joinable())
                    maker_ = std::thread(&WriterThreads::make, this); // once
            }
        }
        // Semaphores, not a condition: a signal may wait for an earlier waiter to wake.
        if (free)
            free->wake.release();
        else
            more_.release();
    }

private:
    struct Slot
    {
        std::binary_semaphore wake{0};
        std::function<void()> task; // given under mutex_ while the slot is idle
    };

    // A thread for each task that finds none free.
    void make()
    {
        for (;;) {
            more_.acquire();
            for (;;) {
                {
                    const std::lock_guard lock(mutex_);
                    if (waiting_.size() <= starting_)
                        break;
                    ++starting_;
                }
                std::thread(&WriterThreads::serve, this).detach();
            }
        }
    }

    void serve()
    {
        Slot slot;
        std::function<void()> task;
        {
            const std::lock_guard lock(mutex_);
            --starting_;
            if (!waiting_.empty()) {
                task = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        for (;;) {
            if (task) {
                task();
                task = nullptr;
            }
            {
                const std::lock_guard lock(mutex_);
                if (!waiting_.empty()) {
                    task = std::move(waiting_.front());
                    waiting_.pop_front();
                    continue;
                }
                idle_.push_back(&slot);
            }
            slot.wake.acquire();
            const std::lock_guard lock(mutex_);
            task = std::move(slot.task);
        }
    }

    std::mutex mutex_;
    std::counting_semaphore<> more_{0};          // the maker: tasks wait for a thread
    std::deque<std::function<void()>> waiting_; // tasks no thread was free for
    std::vector<Slot*> idle_;                    // threads waiting for a task
    size_t starting_ = 0;                        // threads made that have not yet looked for a task
    std::thread maker_;
};

// Never destroyed: a thread may still be writing a movie nobody ended when the program exits.
WriterThreads& writerThreads()
{
    static auto* threads = new WriterThreads;
    return *threads;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// cMovieEncoder

struct cMovieEncoder::Impl
{
    FormatContextPtr format;
    CodecContextPtr codec;
    AVStream* stream = nullptr; // owned by format
    FramePtr frame;
    PacketPtr packet;
    ScalerPtr scaler;
    Options options;
    std::filesystem::path file;
    std::deque<std::pair<int64_t, int64_t>> durations; // pts -> duration of frames sent, in order
    bool open = false;
    int writeError = 0;     // the first failed write; nothing is written after it
    int64_t headerEnd = 0;  // where the fragments begin
    int64_t whole = 0;      // the file's length up to its last whole fragment
    std::atomic<int64_t> fragments{0};

    bool drain();
    bool settle(int rc);
    void cutBack();
    cMovieEncoder::Failure openCodec();
};

cMovieEncoder::cMovieEncoder() : d_(std::make_unique<Impl>()) {}

cMovieEncoder::~cMovieEncoder()
{
    if (d_->open) {
        // Abandoned without Finish: what is in the file stays playable, fragment by fragment.
        d_->format.reset();
        if (d_->writeError)
            d_->cutBack();
    }
}

int cMovieEncoder::WriteError() const
{
    return d_->writeError;
}

int64_t cMovieEncoder::Fragments() const
{
    return d_->fragments.load();
}

int cMovieEncoder::ThreadsFor(int movies, int cores)
{
    return std::max(1, std::max(1, cores) / std::max(1, movies));
}

// After every call that writes: pushes the bytes out of avio's buffer and looks at the outcome. The muxer
// keeps a fragment's samples in memory until the fragment is whole, so a file that took every write ends
// at a fragment boundary.
bool cMovieEncoder::Impl::settle(int rc)
{
    if (writeError)
        return false;
    if (rc >= 0 && format && format->pb) {
        avio_flush(format->pb);
        rc = format->pb->error;
    }
    if (rc < 0) {
        writeError = rc;
        return false;
    }
    const int64_t end = avio_tell(format->pb);
    if (end > whole) {
        if (headerEnd > 0)
            ++fragments;
        whole = end;
    }
    return true;
}

// A failed write may have left part of a fragment: the file goes back to its last whole one, so that it
// plays to its end; a file without any is removed.
void cMovieEncoder::Impl::cutBack()
{
    std::error_code ec;
    if (fragments.load() == 0)
        std::filesystem::remove(file, ec);
    else
        std::filesystem::resize_file(file, std::uintmax_t(whole), ec);
}

int64_t cMovieEncoder::FrameTime(int64_t n, int fps)
{
    if (n <= 1)
        return 0;
    return int64_t(double(kTimeScale) / fps * double(n - 1));
}

int64_t cMovieEncoder::EndTime(int64_t frames, int fps)
{
    return int64_t(double(kTimeScale) / fps * double(frames));
}

bool cMovieEncoder::Prepare(QString* errorText_)
{
    if (d_->format)
        return true;
    // The encoder's own statistics are not for the log; failures are reported by us.
    static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
    (void)quiet;
    AVFormatContext* raw = nullptr;
    const int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (rc < 0 || !raw) {
        if (errorText_)
            *errorText_ = errorText(rc);
        return false;
    }
    d_->format.reset(raw);
    return true;
}

bool cMovieEncoder::IsOpen() const
{
    return d_->open;
}

// The H.264 encoder of the movie's settings. Built again after a rest, with the same settings, so that its
// stream headers are the ones the file already carries.
cMovieEncoder::Failure cMovieEncoder::Impl::openCodec()
{
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264)
        return Failure::Encoder;
    CodecContextPtr made(avcodec_alloc_context3(h264));
    if (!made)
        return Failure::Encoder;
    AVCodecContext* c = made.get();
    // 4:2:0 needs even sides; the odd frame is padded by repeating its last column or row.
    c->width = options.width + (options.width & 1);
    c->height = options.height + (options.height & 1);
    // libx264 refuses a side above this inside its open, which then leaks what it had set up.
    if (c->width > kLargestSide || c->height > kLargestSide)
        return Failure::Encoder;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kTimeScale};
    c->framerate = AVRational{options.fps, 1};
    // libx264 takes the rate in whole kbit/s: a tiny picture's rate would be none, and the open fail.
    c->bit_rate = std::max<int64_t>(options.bitRate, 1000);
    c->max_b_frames = 0;
    c->gop_size = options.fps; // a key frame, and so a fragment, every second of movie
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->thread_count = options.threads; // 0: the encoder's own choice, for the whole machine
    av_opt_set(c->priv_data, "preset", options.preset, 0);
    // No look-ahead and no frame threads holding pictures back: what a crash can lose is the fragment
    // being filled, about a second, not the encoder's backlog as well. The encoder keeps its reference and
    // the picture it works on, whatever the picture's size: slice threads instead of frame threads, no
    // look-ahead of either kind, no B-frames.
    av_opt_set(c->priv_data, "tune", kTune, 0);
    av_opt_set(c->priv_data, "x264-params", "rc-lookahead=0:sync-lookahead=0:bframes=0:sliced-threads=1", 0);
    if (avcodec_open2(c, h264, nullptr) < 0)
        return Failure::Encoder;
    FramePtr picture(av_frame_alloc());
    if (!picture)
        return Failure::Picture;
    picture->format = c->pix_fmt;
    picture->width = c->width;
    picture->height = c->height;
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        return Failure::Picture;
    codec = std::move(made);
    frame = std::move(picture);
    return Failure::None;
}

bool cMovieEncoder::Open(const std::filesystem::path& file, const Options& options)
{
    failure_ = Failure::None;
    if (d_->open)
        return true;
    if (!Prepare()) {
        failure_ = Failure::Container;
        return false;
    }
    auto fail = [&](Failure what) {
        failure_ = what;
        d_->codec.reset();
        d_->scaler.reset();
        d_->frame.reset();
        const bool created = d_->format && d_->format->pb;
        d_->format.reset(); // closes the file when it was made
        if (created) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
        return false;
    };
    d_->options = options;
    d_->file = file;
    d_->writeError = 0;
    d_->headerEnd = d_->whole = 0;
    d_->fragments = 0;
    d_->options.fps = std::max(1, options.fps);
    if (options.width <= 0 || options.height <= 0)
        return fail(Failure::Encoder);
    if (const Failure codec = d_->openCodec(); codec != Failure::None)
        return fail(codec);
    AVCodecContext* c = d_->codec.get();

    d_->stream = avformat_new_stream(d_->format.get(), nullptr);
    if (!d_->stream || avcodec_parameters_from_context(d_->stream->codecpar, c) < 0)
        return fail(Failure::Stream);
    d_->stream->time_base = AVRational{1, kTimeScale};

    d_->packet.reset(av_packet_alloc());
    if (!d_->packet)
        return fail(Failure::Picture);

    if (const int rc = avio_open(&d_->format->pb, file.c_str(), AVIO_FLAG_WRITE); rc < 0) {
        d_->writeError = rc;
        return fail(Failure::Start);
    }
    // Fragmented: a file cut off by a crash plays up to its last whole fragment.
    AVDictionary* muxerOptions = nullptr;
    av_dict_set(&muxerOptions, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&muxerOptions, "video_track_timescale", "600", 0);
    d_->format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    const int header = avformat_write_header(d_->format.get(), &muxerOptions);
    av_dict_free(&muxerOptions);
    if (!d_->settle(header))
        return fail(Failure::Start);
    d_->headerEnd = d_->whole;
    d_->open = true;
    return true;
}

bool cMovieEncoder::Encode(QImage picture, int64_t pts, int64_t duration, const std::function<void()>& converted)
{
    auto letGo = [&] {
        picture = QImage();
        if (converted)
            converted();
    };
    if (!d_->open || picture.isNull() || d_->writeError) {
        letGo();
        return false;
    }
    // After a rest: a new encoder of the same settings, beginning with a key frame.
    if (!d_->codec && d_->openCodec() != Failure::None) {
        letGo();
        return false;
    }
    const int w = d_->options.width;
    const int h = d_->options.height;
    AVPixelFormat source = pixelFormatOf(picture.format());
    if (source == AV_PIX_FMT_NONE) {
        picture = picture.convertToFormat(QImage::Format_RGB32);
        source = pixelFormatOf(picture.format());
    }
    // A picture of another size than the movie's (a stand-in, a camera that changed its size) is scaled
    // into it whole, in the same pass as the conversion.
    const int pw = picture.width(), ph = picture.height();
    SwsContext* scaler = sws_getCachedContext(d_->scaler.release(), pw, ph, source, w, h, AV_PIX_FMT_YUV420P,
                                              SWS_BILINEAR, nullptr, nullptr, nullptr);
    d_->scaler.reset(scaler);
    AVFrame* f = d_->frame.get();
    if (!scaler || av_frame_make_writable(f) < 0) {
        letGo();
        return false;
    }
    const uint8_t* const sourcePlanes[1] = {picture.constBits()};
    const int sourceStrides[1] = {int(picture.bytesPerLine())};
    sws_scale(scaler, sourcePlanes, sourceStrides, 0, ph, f->data, f->linesize);
    // The pixels are in the encoder's frame: the picture's memory need not wait for the encoding.
    letGo();
    if (w & 1)
        for (int y = 0; y < h; ++y)
            f->data[0][y * f->linesize[0] + w] = f->data[0][y * f->linesize[0] + w - 1];
    if (h & 1)
        std::memcpy(f->data[0] + h * f->linesize[0], f->data[0] + (h - 1) * f->linesize[0], size_t(f->width));
    f->pts = pts;
    d_->durations.emplace_back(pts, duration);
    if (avcodec_send_frame(d_->codec.get(), f) < 0)
        return false;
    return d_->drain();
}

bool cMovieEncoder::Encoding() const
{
    return d_->open && d_->codec;
}

bool cMovieEncoder::Rest()
{
    if (!d_->open || !d_->codec)
        return d_->open && !d_->writeError;
    bool ok = !d_->writeError;
    if (ok) {
        ok = avcodec_send_frame(d_->codec.get(), nullptr) >= 0;
        ok = d_->drain() && ok;
        // The fragment being filled goes out now, so the file holds every picture so far.
        ok = d_->settle(av_write_frame(d_->format.get(), nullptr)) && ok;
    }
    d_->codec.reset();
    d_->scaler.reset();
    d_->frame.reset();
    return ok;
}

bool cMovieEncoder::Impl::drain()
{
    for (;;) {
        const int rc = avcodec_receive_packet(codec.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return false;
        // No B-frames: packets leave in the order the frames went in.
        while (!durations.empty() && durations.front().first < packet->pts)
            durations.pop_front();
        if (!durations.empty() && durations.front().first == packet->pts) {
            packet->duration = durations.front().second;
            durations.pop_front();
        }
        packet->stream_index = stream->index;
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        const int written = av_write_frame(format.get(), packet.get());
        av_packet_unref(packet.get());
        if (!settle(written))
            return false;
    }
}

bool cMovieEncoder::Finish()
{
    if (!d_->open)
        return false;
    d_->open = false;
    bool ok = false;
    if (!d_->writeError) {
        ok = true;
        if (d_->codec) { // none while resting: it was drained then
            ok = avcodec_send_frame(d_->codec.get(), nullptr) >= 0;
            ok = d_->drain() && ok;
        }
        ok = d_->settle(av_write_trailer(d_->format.get())) && ok;
    }
    if (avio_closep(&d_->format->pb) < 0 && !d_->writeError)
        d_->writeError = AVERROR(EIO);
    d_->format.reset();
    if (d_->writeError) {
        d_->cutBack();
        ok = false;
    }
    d_->codec.reset();
    d_->scaler.reset();
    d_->frame.reset();
    d_->packet.reset();
    return ok;
}

// ---------------------------------------------------------------------------------------------------------
// cMovieWriter

cMovieWriter::cMovieWriter(QString name, std::filesystem::path temp, int restAfterMs, Place place)
    : name_(std::move(name)), temp_(std::move(temp)), restAfterMs_(std::max(1, restAfterMs)), place_(std::move(place))
{
    const std::lock_guard lock(gOpenFilesMutex);
    gOpenFiles.insert(temp_);
}

cMovieWriter::~cMovieWriter()
{
    Finish();
    const std::lock_guard lock(gOpenFilesMutex);
    gOpenFiles.erase(temp_);
}

// Without copying the set: the event loop takes the same lock when a movie begins.
int cMovieWriter::filesBeingWrittenCount()
{
    const std::lock_guard lock(gOpenFilesMutex);
    return int(gOpenFiles.size());
}

std::set<std::filesystem::path> cMovieWriter::FilesBeingWritten()
{
    const std::lock_guard lock(gOpenFilesMutex);
    return gOpenFiles;
}

bool cMovieWriter::Prepare(QString* errorText_)
{
    return encoder_.Prepare(errorText_);
}

int cMovieWriter::QueueDepthFor(const QImage& picture)
{
    // Beside the picture the worker is converting.
    const qint64 bytes = std::max<qint64>(1, picture.sizeInBytes());
    return int(std::clamp<qint64>(kQueueBudget / bytes - 1, 1, kMaxQueued));
}

bool cMovieWriter::Started() const
{
    const std::lock_guard lock(mutex_);
    return started_;
}

bool cMovieWriter::Append(const QImage& picture, int64_t pts, int64_t duration, int fps, int64_t bitRate)
{
    if (picture.isNull() || finished_ || broken_.load())
        return false;
    if (!working_) {
        working_ = true;
        writerThreads().Run([this] { work(); });
    }
    const qint64 bytes = picture.sizeInBytes();
    {
        const std::lock_guard lock(mutex_);
        // Never a wait here: this thread carries every camera's frames. A picture the queue has no room for
        // is dropped; an empty queue always takes one, whatever its size.
        const bool room = queue_.empty() || (queue_.size() < size_t(kMaxQueued) && heldBytes_ + bytes <= kQueueBudget);
        if (!room) {
            ++dropped_;
            return false;
        }
        heldBytes_ += bytes;
        queue_.push_back(Job{picture, pts, duration, fps, bitRate, std::chrono::steady_clock::now()});
    }
    wakeWorker();
    return true;
}

int cMovieWriter::Queued() const
{
    const std::lock_guard lock(mutex_);
    return int(queue_.size());
}

std::vector<int> cMovieWriter::TakeLongWaits()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(longWaits_, {});
}

QString cMovieWriter::BrokenReason() const
{
    const std::lock_guard lock(mutex_);
    return brokenReason_;
}

void cMovieWriter::FinishLater(std::function<void()> done)
{
    if (finished_ || !working_) {
        finished_ = true;
        if (done)
            done();
        return;
    }
    finished_ = true;
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
        done_ = std::move(done);
    }
    wakeWorker();
}

// One wake for each sleep of the worker: signalling a condition whose last wake the worker has not yet taken
// (it waits for a core on a loaded machine) waits until it has, and the event loop must not.
void cMovieWriter::wakeWorker()
{
    {
        const std::lock_guard lock(mutex_);
        if (std::exchange(wakeSent_, true))
            return;
    }
    wake_.notify_one();
}

bool cMovieWriter::Finish()
{
    if (!finished_) {
        finished_ = true;
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wakeWorker();
    if (working_) {
        std::unique_lock lock(mutex_);
        over_.wait(lock, [&] { return workOver_; });
    }
    return whole_;
}

// The encoder's buffers are free: without this the next segment's, taken by other threads from other
// arenas, leave these pages resident and memory climbs at every segment switch. A trim holds each arena's
// lock in turn, the event loop's too, so writers ending together (every camera switching at once) trim one
// at a time, and a writer that finds a trim under way leaves its share to it: the trim runs once more after
// it. Under the address sanitizer the C library's allocator is not the one in use, and trimming it from
// several writers at once reads its state before it is set up.
void cMovieWriter::trimMemory()
{
#if !defined(__SANITIZE_ADDRESS__)
    static std::atomic<bool> wanted{false};
    static std::atomic<bool> trimming{false};
    wanted = true;
    while (wanted.load() && !trimming.exchange(true)) {
        wanted = false;
        ::malloc_trim(0);
        trimming = false;
    }
#endif
}

void cMovieWriter::work()
{
    auto breakOffWith = [&](const QString& reason) {
        const std::lock_guard lock(mutex_);
        brokenReason_ = reason;
        broken_ = true;
        for (const Job& dropped : queue_)
            heldBytes_ -= dropped.picture.sizeInBytes();
        queue_.clear(); // nothing more reaches the file
    };
    auto breakOff = [&](int code) { breakOffWith(errorText(code)); };
    // A write that failed: the file is cut back to its last whole fragment now, so the space comes back and
    // it plays to its end.
    auto cutBackOnWriteError = [&] {
        fragments_ = encoder_.Fragments();
        if (!encoder_.WriteError())
            return;
        failed_ = true;
        encoder_.Finish();
        fragments_ = encoder_.Fragments();
        breakOff(encoder_.WriteError());
    };
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            const auto pending = [&] {
                if (!queue_.empty() || ending_)
                    return true;
                wakeSent_ = false; // about to sleep: the next job or the end must wake us
                return false;
            };
            if (!wake_.wait_for(lock, std::chrono::milliseconds(restAfterMs_), pending)) {
                // No picture for a while (the camera stopped, or sends seldom): the encoder's pictures go
                // back now rather than when the movie ends, minutes later.
                if (encoder_.Encoding()) {
                    lock.unlock();
                    encoder_.Rest();
                    resting_ = !encoder_.Encoding();
                    cutBackOnWriteError();
                    trimMemory();
                    lock.lock();
                }
                wake_.wait(lock, pending);
            }
            if (queue_.empty())
                break;
            job = std::move(queue_.front());
            queue_.pop_front();
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - job.queued);
            if (waited.count() > kLongWaitMs && longWaits_.size() < size_t(kMaxQueued))
                longWaits_.push_back(int(waited.count()));
        }
        resting_ = false;
        // The picture counts against the budget until its pixels are in the encoder's frame.
        const qint64 bytes = job.picture.sizeInBytes();
        bool counted = true;
        const auto converted = [&] {
            if (!std::exchange(counted, false))
                return;
            const std::lock_guard lock(mutex_);
            heldBytes_ -= bytes;
        };
        const auto uncount = qScopeGuard(converted);
        if (failed_)
            continue;
        if (!encoder_.IsOpen()) {
            // The folders are made here rather than where the movie begins: the disk may keep us waiting.
            if (place_) {
                if (const QString refused = place_(); !refused.isEmpty()) {
                    failed_ = true;
                    placeRefused_ = true;
                    breakOffWith(refused);
                    continue;
                }
            }
            cMovieEncoder::Options options;
            options.width = job.picture.width();
            options.height = job.picture.height();
            options.fps = job.fps;
            options.bitRate = job.bitRate;
            // Many movies at once share the machine: each encoder gets its share of the cores, not all of them.
            options.threads = cMovieEncoder::ThreadsFor(filesBeingWrittenCount(),
                                                        int(std::thread::hardware_concurrency()));
            if (!encoder_.Open(temp_, options)) {
                failed_ = true;
                switch (encoder_.LastFailure()) {
                case cMovieEncoder::Failure::Encoder:
                    TessavaneSupport::writeLog(QStringLiteral("unable to create AVAssetWriterInput in ") + name_);
                    break;
                case cMovieEncoder::Failure::Converter:
                    TessavaneSupport::writeLog(QStringLiteral("unable to creat AVAssetWriterInputPixelBufferAdaptor in ")
                                               + name_);
                    break;
                case cMovieEncoder::Failure::Stream:
                    TessavaneSupport::writeLog(QStringLiteral("unable to add input to video writer in ") + name_);
                    break;
                case cMovieEncoder::Failure::Picture:
                    TessavaneSupport::writeLog(QStringLiteral("Failed to create CVPixelBufferMBS in ") + name_);
                    break;
                default:
                    // The file could not be made or written: the owner reports it and tries again later.
                    breakOff(encoder_.WriteError() ? encoder_.WriteError() : AVERROR(EIO));
                    break;
                }
                continue;
            }
            const std::lock_guard lock(mutex_);
            started_ = true;
        }
        encoder_.Encode(std::move(job.picture), job.pts, job.duration, converted);
        cutBackOnWriteError();
    }
    whole_ = encoder_.IsOpen() && encoder_.Finish();
    fragments_ = encoder_.Fragments();
    if (!whole_ && encoder_.WriteError() && !broken_.load())
        breakOff(encoder_.WriteError());
    trimMemory();
    std::function<void()> done;
    {
        const std::lock_guard lock(mutex_);
        done.swap(done_);
    }
    if (done)
        done();
    // The last touch of this writer: Finish may let it go as soon as it sees the flag.
    const std::lock_guard lock(mutex_);
    workOver_ = true;
    over_.notify_all();
}
