#include "drivers/rtsp/FFmpegMovie.h"

#include "drivers/rtsp/FFmpegLog.h"
#include "drivers/rtsp/RTSPGlobals.h"

#include <QRegularExpression>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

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

// What RTSP runs over: its control connection (TCP, or TLS on TCP for rtsps), RTP and RTCP on UDP, and SRTP.
// No file, pipe, HTTP or other protocol is ever opened on behalf of a camera.
constexpr const char* kRTSPProtocols = "rtsp,rtsps,rtp,srtp,udp,tcp,tls";

const QRegularExpression& rtspScheme()
{
    static const QRegularExpression scheme(QStringLiteral("^rtsps?://"), QRegularExpression::CaseInsensitiveOption);
    return scheme;
}

// The URL as FFmpeg is given it: its scheme in lower case, which is how FFmpeg's RTSP client knows it.
QByteArray forFFmpeg(const QString& url)
{
    const QRegularExpressionMatch scheme = rtspScheme().match(url);
    if (!scheme.hasMatch())
        return url.toUtf8();
    return (scheme.captured().toLower() + url.mid(scheme.capturedEnd())).toUtf8();
}

// The host of a URL as FFmpeg reads it; empty for a URL without one.
std::string hostOf(const char* url)
{
    char host[1024] = {};
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, url);
    return host;
}

// The decoder's slice threads for pictures of the size: one per 1920 x 1088 picture's worth of pixels, at
// most one per core; 0 (FFmpeg's choice) for an unknown size.
int decoderThreads(int width, int height)
{
    constexpr int64_t kPixelsPerThread = 1920 * 1088;
    if (width <= 0 || height <= 0)
        return 0;
    const int64_t wanted = (int64_t(width) * height + kPixelsPerThread - 1) / kPixelsPerThread;
    return int(std::clamp<int64_t>(wanted, 1, std::max(1, av_cpu_count())));
}

// Packets held back at most while the picture's size is looked for: a stream without its parameter sets in
// its description tells the size with its next key frame, before which nothing decodes anyway. Bounded in
// bytes too: a few packets of a large key frame may be megabytes.
constexpr size_t kSizeProbePackets = 100;
constexpr int64_t kSizeProbeBytes = 5 * 1024 * 1024;

// A coded unit no camera sends: a picture's NAL unit that grows past it is dropped.
constexpr size_t kLargestUnit = 32 * 1024 * 1024;

bool startsUnit(const AVPacket& packet)
{
    const uint8_t* d = packet.data;
    return packet.size >= 3 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (packet.size >= 4 && d[2] == 0 && d[3] == 1));
}

// Whether a packet that starts a unit starts a picture's slice.
bool startsPicture(AVCodecID codec, const AVPacket& packet)
{
    const int code = packet.data[2] == 1 ? 3 : 4;
    if (packet.size <= code)
        return false;
    const uint8_t header = packet.data[code];
    if (codec == AV_CODEC_ID_H264) {
        const int type = header & 0x1F;
        return type >= 1 && type <= 5;
    }
    return (header >> 1 & 0x3F) < 32; // H.265
}

// H.264 and H.265 come from the RTSP demuxer without its parser, one packet per RTP packet: a whole NAL unit
// (or several) behind a start code, or a fragment of one. The parser would finish a picture only when the
// next one begins, a stream period late; the marker bit that ends a picture does not come through. A unit is
// complete when the next unit starts, or at once when its size tells it: fragments other than the last one
// carry as much as the unit's first, and a whole unit in one packet is smaller than a first fragment (below
// kFragmentsFrom before the stream has shown one). Should the sizes mislead (a fragment follows a unit taken
// as whole), the stream's first fragments are known from then on; should they mislead again, its units wait
// for the next one.
class UnitAssembly
{
public:
    // RTP payloaders fragment units to fit a network packet: none makes first fragments smaller than this.
    static constexpr int kFragmentsFrom = 1000;

    explicit UnitAssembly(int headerBytes) : headerBytes_(headerBytes) {}

    // Takes the packet's bytes; calls complete(unit) for each unit known whole now (its pts on it).
    template <typename Complete> void Add(const AVPacket& packet, Complete&& complete)
    {
        if (startsUnit(packet)) {
            flush(complete);
            start(packet);
            if (guessing_ && packet.size < (firstFragment_ > 0 ? firstFragment_ : kFragmentsFrom))
                guess(complete);
            return;
        }
        if (!pending_) {
            // The rest of a unit already decoded as whole: the sizes misled. (Else the rest of a unit begun
            // before the stream was joined, or of one dropped.)
            if (guessed_) {
                guessing_ = firstFragment_ == 0;
                firstFragment_ = guessedStart_;
            }
            guessed_ = false;
            return;
        }
        firstFragment_ = pendingStart_;
        if (pending_->size + size_t(packet.size) > kLargestUnit) {
            pending_.reset();
            return;
        }
        const int at = pending_->size;
        if (av_grow_packet(pending_.get(), packet.size) < 0) {
            pending_.reset();
            return;
        }
        memcpy(pending_->data + at, packet.data, size_t(packet.size));
        if (guessing_ && packet.size < pendingStartPayload_)
            guess(complete);
    }

private:
    template <typename Complete> void guess(Complete&& complete)
    {
        guessedStart_ = pendingStart_;
        flush(complete);
        guessed_ = true;
    }
    template <typename Complete> void flush(Complete&& complete)
    {
        if (pending_)
            complete(pending_.get());
        pending_.reset();
    }
    void start(const AVPacket& packet)
    {
        guessed_ = false;
        pending_.reset(av_packet_alloc());
        if (!pending_ || av_packet_ref(pending_.get(), &packet) < 0 || av_packet_make_writable(pending_.get()) < 0) {
            pending_.reset();
            return;
        }
        pendingStart_ = packet.size;
        // The first fragment's payload follows the start code and the unit's header.
        const int code = packet.data[2] == 1 ? 3 : 4;
        pendingStartPayload_ = packet.size - code - headerBytes_;
    }

    const int headerBytes_; // a unit's header: 1 for H.264, 2 for H.265
    FFmpeg::PacketPtr pending_;
    int pendingStart_ = 0;        // the pending unit's first packet's size
    int pendingStartPayload_ = 0; // ... without its start code and header
    int firstFragment_ = 0;       // the latest first fragment's size: whole units come smaller
    bool guessing_ = true;
    bool guessed_ = false; // the latest unit was taken as whole by its size
    int guessedStart_ = 0; // ... and the size of its first packet
};


// Whole units into pictures, each given to the decoder once as many of its slices have come as the stream's
// pictures have had (the first pictures, before that is known, slice by slice). The H.264 decoder, given
// pieces of a picture, gives it out with its last slice, but conceals the rest of it after every piece: a
// picture of ten slices cost ten pictures' decoding. A picture with more slices than before has its late ones
// decoded as they come.
class PictureAssembly
{
public:
    explicit PictureAssembly(AVCodecID codec) : codec_(codec) {}

    template <typename Decode> void Add(const AVPacket& unit, Decode&& decode)
    {
        if (started_ && unit.pts != pts_) {
            send(decode); // a picture without its slices counted: its units so far
            slicesPerPicture_ = std::max(slicesPerPicture_, slices_);
            slices_ = 0;
        }
        started_ = true;
        pts_ = unit.pts;
        if (gathered_.size() + size_t(unit.size) > kLargestUnit)
            gathered_.clear();
        gathered_.insert(gathered_.end(), unit.data, unit.data + unit.size);
        if (!startsPicture(codec_, unit))
            return;
        ++slices_;
        if (slicesPerPicture_ == 0 || slices_ >= slicesPerPicture_)
            send(decode);
    }

private:
    template <typename Decode> void send(Decode&& decode)
    {
        if (gathered_.empty())
            return;
        FFmpeg::PacketPtr packet(av_packet_alloc());
        if (packet && av_new_packet(packet.get(), int(gathered_.size())) == 0) {
            memcpy(packet->data, gathered_.data(), gathered_.size());
            packet->pts = pts_;
            decode(packet.get());
        }
        gathered_.clear();
    }

    const AVCodecID codec_;
    std::vector<uint8_t> gathered_; // the picture's units not given to the decoder yet
    int64_t pts_ = 0;
    bool started_ = false;
    int slices_ = 0;           // the picture's slices so far
    int slicesPerPicture_ = 0; // the most a picture has had; 0 until one has ended
};

// Fills in the decoder's picture size, for its threads, from the stream's first packets (their slice headers,
// read by the codec's parser) when the description did not give it and the decoder would slice its pictures;
// the packets read are held for decoding. Units as RTP brings them (see UnitAssembly) reach the parser as a
// picture's start: the units before its first slice with that slice's first packet, where its header is.
// False when reading failed (the session is over).
template <typename Read>
bool sizeFromPackets(const AVCodec& codec, const AVCodecParameters& parameters, AVCodecContext& decoder, bool units,
                     std::vector<FFmpeg::PacketPtr>& held, Read&& read)
{
    if (!(codec.capabilities & AV_CODEC_CAP_SLICE_THREADS) || (decoder.width > 0 && decoder.height > 0))
        return true;
    const FFmpeg::ParserPtr parser(av_parser_init(codec.id));
    const FFmpeg::CodecContextPtr parsing(parser ? avcodec_alloc_context3(nullptr) : nullptr);
    if (!parsing || avcodec_parameters_to_context(parsing.get(), &parameters) < 0)
        return true;
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES; // a packet is whole
    std::vector<uint8_t> start; // a picture's start, gathered from units
    size_t parsed = 0;
    int64_t bytes = 0;
    while (parsed < kSizeProbePackets && bytes < kSizeProbeBytes) {
        FFmpeg::PacketPtr packet(av_packet_alloc());
        if (!packet)
            return true; // the session tells the shortage itself
        if (!read(packet.get()))
            return false;
        bytes += packet->size;
        held.push_back(std::move(packet));
        const AVPacket& last = *held.back();
        const uint8_t* data = last.data;
        int size = last.size;
        if (units) {
            if (!startsUnit(last))
                continue;
            start.insert(start.end(), last.data, last.data + last.size);
            if (!startsPicture(codec.id, last))
                continue;
            size = int(start.size());
            start.resize(start.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0); // the parser reads past the end
            data = start.data();
        }
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser.get(), parsing.get(), &out, &outSize, data, size, last.pts, last.dts, last.pos);
        start.clear();
        ++parsed;
        if (parser->width > 0 && parser->height > 0) {
            decoder.width = parser->width;
            decoder.height = parser->height;
            break;
        }
    }
    return true;
}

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

} // namespace

// One start of the movie: everything its worker uses. The worker holds it to its end; the movie holds the
// newest one for its state and last picture.
struct cFFmpegMovie::Session
{
    Session(const QString& address, const cFFmpegMovie& movie)
        : url(address), urlText(forFFmpeg(address)), host(hostOf(urlText.constData())),
          socketTimeout(movie.SocketTimeout), openTimeout(movie.OpenTimeout), stallTimeout(movie.StallTimeout),
          localPath(movie.opens_ == Opens::RTSPAndLocalPaths),
          opens(IsRTSPURL(address) || (localPath && !address.contains(QLatin1Char(':'))))
    {
        speaker.camera = movie.camera_;
        // Apart from the camera's own lines: a flood of FFmpeg's never hides them.
        speaker.source = QStringLiteral("FFmpeg, ") + movie.cameraSource_;
    }

    void run();
    int openInput(FFmpeg::FormatContextPtr& format, const char* transport);
    void fail(int error, bool opening, const QString& why = QString());
    void publish(AVFrame* decoded);
    void armDeadline(std::chrono::milliseconds limit);
    bool leftTheHost(); // worker's thread only
    static int interruptCallback(void* opaque);

    // Under mutex: the movie to report to, cleared when it stops the session.
    template <typename Report> void report(Report&& reportTo)
    {
        std::lock_guard lock(mutex);
        if (owner && !stopRequested.load())
            reportTo(*owner);
    }

    const QString url;
    const QByteArray urlText;
    const std::string host; // the only host the session may talk to
    const std::chrono::milliseconds socketTimeout, openTimeout, stallTimeout;
    const bool localPath; // local paths open too
    const bool opens;     // the URL is one the movie may open

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{true};
    FFmpegLog::Speaker speaker; // FFmpeg's lines about the session, under its camera's name
    std::atomic<int64_t> deadline{0}; // steady clock, milliseconds; 0 = none
    std::atomic<bool> timedOut{false}; // the deadline, not a stop, interrupted the last call
    std::atomic<int> state{kLoadStateLoading};
    std::atomic<bool> hasFrame{false};
    std::atomic<int64_t> newestAt{0}; // steady clock, milliseconds: when the newest picture was decoded

    mutable std::mutex mutex; // guards owner, newest and error
    cFFmpegMovie* owner = nullptr;
    FFmpeg::FramePtr newest;
    QString error;

    // The worker's own.
    AVFormatContext* format = nullptr; // the context being opened or read
    std::string checkedUrl;            // its URL as last checked
    bool redirected = false;           // the server sent the session elsewhere
};

cFFmpegMovie::cFFmpegMovie(QString url, Opens opens) : url_(std::move(url)), opens_(opens)
{
    FFmpegLog::Route();
}

bool cFFmpegMovie::IsRTSPURL(const QString& url)
{
    return rtspScheme().match(url).hasMatch();
}

cFFmpegMovie::~cFFmpegMovie()
{
    stop();
}

int cFFmpegMovie::LoadState() const
{
    return session_ ? session_->state.load() : kLoadStateLoading;
}

bool cFFmpegMovie::HasFrame() const
{
    return session_ && session_->hasFrame.load();
}

bool cFFmpegMovie::Playing() const
{
    return session_ && session_->running.load() && !session_->stopRequested.load();
}

void cFFmpegMovie::autoplay()
{
    if (Playing())
        return;
    stop();
    auto session = std::make_shared<Session>(url_, *this);
    session->owner = this;
    session->speaker.mute = !logErrors_;
    {
        std::lock_guard lock(workers().mutex);
        ++workers().running;
    }
    session_ = session;
    std::thread([session = std::move(session)] {
        // Named for profiles and per-thread figures; FFmpeg's decoding threads inherit the name.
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

void cFFmpegMovie::stop()
{
    if (!session_)
        return;
    // The interrupt callback ends a blocking call within FFmpeg's polling step; a name lookup ends when
    // the resolver gives up. Either way the worker reports nothing any more.
    std::lock_guard lock(session_->mutex);
    session_->stopRequested = true;
    session_->speaker.mute = true;
    session_->owner = nullptr;
}

bool cFFmpegMovie::WaitForWorkers(std::chrono::milliseconds limit)
{
    Workers& all = workers();
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, limit, [&] { return all.running == 0; });
}

FFmpeg::FramePtr cFFmpegMovie::NewestFrame() const
{
    if (!session_)
        return nullptr;
    std::lock_guard lock(session_->mutex);
    return FFmpeg::FramePtr(session_->newest ? av_frame_clone(session_->newest.get()) : nullptr);
}

std::chrono::steady_clock::time_point cFFmpegMovie::NewestFrameAt() const
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(session_ ? session_->newestAt.load() : 0));
}

QString cFFmpegMovie::ErrorDescription() const
{
    if (!session_)
        return {};
    std::lock_guard lock(session_->mutex);
    return session_->error;
}

void cFFmpegMovie::SetCamera(const QString& name, const QString& logSource)
{
    camera_ = name;
    cameraSource_ = logSource;
}

void cFFmpegMovie::SetLogErrors(bool on)
{
    logErrors_ = on;
    if (session_ && !session_->stopRequested.load())
        session_->speaker.mute = !on;
}

void cFFmpegMovie::Session::armDeadline(std::chrono::milliseconds limit)
{
    timedOut = false;
    deadline = nowMs() + limit.count();
}

bool cFFmpegMovie::Session::leftTheHost()
{
    // FFmpeg's RTSP client follows a redirection by replacing the context's URL and connecting anew, with
    // the credentials of the first URL. The new URL is seen here before anything is sent to its host.
    if (redirected)
        return true;
    if (!format || !format->url || checkedUrl == format->url)
        return false;
    checkedUrl = format->url;
    redirected = av_strcasecmp(hostOf(format->url).c_str(), host.c_str()) != 0;
    return redirected;
}

int cFFmpegMovie::Session::interruptCallback(void* opaque)
{
    auto* session = static_cast<Session*>(opaque);
    if (session->stopRequested.load() || session->leftTheHost())
        return 1;
    const int64_t limit = session->deadline.load();
    if (limit == 0 || nowMs() <= limit)
        return 0;
    session->timedOut = true;
    return 1;
}

int cFFmpegMovie::Session::openInput(FFmpeg::FormatContextPtr& context, const char* transport)
{
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    raw->interrupt_callback.callback = &Session::interruptCallback;
    raw->interrupt_callback.opaque = this;
    raw->opaque = &speaker;
    FFmpeg::Dictionary options;
    const QByteArray timeout = QByteArray::number(qint64(socketTimeout.count()) * 1000);
    options.Set("timeout", timeout.constData());
    options.Set("rtsp_transport", transport);
    options.Set("allowed_media_types", "video");
    options.Set("protocol_whitelist", localPath ? (std::string(kRTSPProtocols) + ",file").c_str() : kRTSPProtocols);
    armDeadline(openTimeout);
    format = raw;
    // On failure avformat_open_input frees the context itself.
    const int result = avformat_open_input(&raw, urlText.constData(), nullptr, options.Address());
    format = nullptr;
    if (result >= 0) {
        context.reset(raw);
        format = raw;
    }
    return result;
}

void cFFmpegMovie::Session::fail(int code, bool opening, const QString& why)
{
    deadline = 0;
    format = nullptr;
    if (stopRequested.load())
        return; // stopped on purpose: nothing failed
    if (timedOut.load())
        code = AVERROR(ETIMEDOUT); // FFmpeg reports an interrupted call in its own words
    const QString text = RTSPGlobals::WithoutUserInfo(url) + QStringLiteral(": ")
                         + (!why.isEmpty()  ? why
                            : redirected    ? QStringLiteral("redirected to another host, not followed")
                                            : describe(code));
    {
        std::lock_guard lock(mutex);
        error = text;
    }
    state = kLoadStateError;
    report([opening](cFFmpegMovie& movie) { emit movie.Failed(opening); });
}

void cFFmpegMovie::Session::publish(AVFrame* decoded)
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

void cFFmpegMovie::Session::run()
{
    if (!opens)
        return fail(AVERROR(EINVAL), true, QStringLiteral("not an RTSP URL (rtsp:// or rtsps://), not opened"));
    FFmpeg::FormatContextPtr context;
    int error = openInput(context, "tcp");
    if (error < 0 && !stopRequested.load() && !timedOut.load() && !redirected && !transportCannotHelp(error))
        error = openInput(context, "udp");
    if (error < 0)
        return fail(error, true);
    // An RTSP server's description names the codec and mostly its parameter sets: pictures are decoded from
    // the first packet on. Probing the stream instead holds them back for seconds of it (H.264: until seven
    // pictures are decoded and twenty timed), many seconds of a camera that sends a picture a second.
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    bool probed = false;
    if (index < 0 || !codec) {
        error = avformat_find_stream_info(context.get(), nullptr);
        if (error < 0)
            return fail(error, true);
        probed = true;
        index = av_find_best_stream(context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    }
    if (index < 0 || !codec)
        return fail(index < 0 ? index : AVERROR_DECODER_NOT_FOUND, true);
    // H.264 and H.265 over RTP are put together into units here, each decoded as soon as it is whole (see
    // UnitAssembly); the H.264 decoder then gives a picture out with its last slice.
    std::optional<UnitAssembly> units;
    std::optional<PictureAssembly> pictures;
    const bool rtp = context->iformat && std::strcmp(context->iformat->name, "rtsp") == 0;
    if (rtp && !probed && (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC)) {
        context->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
        units.emplace(codec->id == AV_CODEC_ID_H264 ? 1 : 2);
        pictures.emplace(codec->id);
    }
    for (unsigned i = 0; i < context->nb_streams; ++i)
        if (int(i) != index)
            context->streams[i]->discard = AVDISCARD_ALL;
    FFmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return fail(AVERROR(ENOMEM), true);
    decoder->opaque = &speaker; // its slice threads log too
    error = avcodec_parameters_to_context(decoder.get(), context->streams[index]->codecpar);
    if (error < 0)
        return fail(error, true);

    // The stream's next packet into packet; false when the session failed instead.
    const auto read = [&](AVPacket* into, bool opening) {
        for (;;) {
            armDeadline(stallTimeout);
            if (const int e = av_read_frame(context.get(), into); e < 0) {
                fail(e, opening);
                return false;
            }
            if (into->stream_index == index)
                return true;
            av_packet_unref(into);
        }
    };
    std::vector<FFmpeg::PacketPtr> held;
    if (!sizeFromPackets(*codec, *context->streams[index]->codecpar, *decoder, units.has_value(), held,
                         [&](AVPacket* into) { return read(into, true); }))
        return;

    // Slice threads only: frame threads would hold each picture back by a frame per thread. As many as the
    // picture needs: one core decodes a 1920 x 1080 stream with time to spare, and every further thread
    // costs wake-ups on every frame.
    decoder->thread_count = decoderThreads(decoder->width, decoder->height);
    decoder->thread_type = FF_THREAD_SLICE;
    if (units && codec->id == AV_CODEC_ID_H264)
        decoder->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    error = avcodec_open2(decoder.get(), codec, nullptr);
    if (error < 0)
        return fail(error, true);
    state = kLoadStateLoaded;
    report([](cFFmpegMovie& movie) { emit movie.Opened(); });

    FFmpeg::PacketPtr packet(av_packet_alloc());
    FFmpeg::FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return fail(AVERROR(ENOMEM), false);
    const auto decodeWhole = [&](AVPacket* next) {
        // A damaged packet costs its picture only; the stream goes on.
        avcodec_send_packet(decoder.get(), next);
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0)
            publish(frame.get());
    };
    const auto decode = [&](AVPacket* next) {
        if (state.load() == kLoadStateLoaded)
            state = kLoadStatePlayable;
        if (units)
            units->Add(*next, [&](AVPacket* unit) { pictures->Add(*unit, decodeWhole); });
        else
            decodeWhole(next);
        av_packet_unref(next);
    };
    for (const FFmpeg::PacketPtr& early : held)
        decode(early.get());
    held.clear();
    while (!stopRequested.load()) {
        if (!read(packet.get(), false))
            return;
        decode(packet.get());
    }
    deadline = 0;
    format = nullptr;
}
