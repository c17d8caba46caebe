// The drivers' side of picture adjustment (part of the PictureManipulation module): whether a frame needs
// the adjustment client, and the client call itself, a round trip through the helper Prismel.
#pragma once

#include "helper/PrismelChannel.h"
#include "liveview/FrameOverlays.h"
#include "settings/CXML.h"

#include <QByteArray>
#include <QImage>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class iCamInterface;

namespace PictureManipulation {

// How long a request waits for the helper's answer.
inline constexpr std::chrono::microseconds kReplyTimeout{2'000'000};
// A helper's first frame larger than any it has served touches its buffers' memory for the first time:
// on some machines that alone takes longer than kReplyTimeout (a 4K frame with every filter, about 3 s).
// Such a frame gets this much longer for each of its pixels; frames up to kWarmFreePixels never do.
inline constexpr std::chrono::nanoseconds kFirstLargeFramePerPixel{1'000};
inline constexpr uint64_t kWarmFreePixels = 1920 * 1080;
// The waits a helper session runs with, given when it is set up (the program's own unless told otherwise).
struct HelperWaits
{
    std::chrono::microseconds reply{kReplyTimeout};
    std::chrono::nanoseconds firstLargeFramePerPixel{kFirstLargeFramePerPixel};
    // Memory taken for frames far larger than any since (the view, the region's pages in /dev/shm, kept
    // picture blocks) is given back once none has come for this long.
    std::chrono::milliseconds wideMemoryKept{PrismelChannel::kWideViewKept};
};
// The wait for a frame of `pixels` from a helper that has served frames of up to `servedPixels`.
std::chrono::microseconds ReplyTimeoutFor(uint64_t pixels, uint64_t servedPixels, const HelperWaits& waits = {});
// The running session's wait for an answer.
std::chrono::microseconds ReplyWait();
// A new helper process has started (pid, 0 when it could not be): it has served nothing yet.
void HelperStarted(qint64 pid = 0);
// Main thread: the helper's process has ended; a request waiting on it stops waiting at once.
void HelperEnded();
// A JPEG's header can claim any size: its frame is believed at most this many pixels a byte (a frame of one
// flat colour comes close) when its wait is measured.
inline constexpr uint64_t kMostPixelsPerJPEGByte = 64;
// The pixels a JPEG of `jpegBytes` whose header claims `pixels` is believed to have.
constexpr uint64_t BelievedPixels(uint64_t pixels, uint64_t jpegBytes)
{
    return std::min(pixels, jpegBytes * kMostPixelsPerJPEGByte);
}
// No camera's JPEG holds more than this many pixels a byte (a byte codes at least a few 8 x 8 blocks): one whose
// header claims more is not sent to the helper, which would spend a frame of that size's time on it.
inline constexpr uint64_t kImpossiblePixelsPerJPEGByte = 1024;

// True when an adjustment flag of the stream or the camera's timestamp asks for the client.
bool ManipulationRequired(const CXMLRef& settings, int32_t index);

// The helper's reply rows (A,R,G,B bytes, premultiplied, bytesPerRow apart) as a picture owning its pixels
// (a block of PictureBlocks): turned by 180 degrees when asked, below bandRows rows left for a caption band
// (their pixels undefined).
QImage PictureFromReply(const uint8_t* rows, int width, int height, int bytesPerRow, bool turned = false,
                        int bandRows = 0);

// The stream's 18 adjustment settings as the channel carries them: each read under its key plus the
// stream index with its default, each value held to the 16-bit field's range.
PrismelChannel::Parameters StreamParameters(const CXMLRef& settings, int32_t index);

// The frame (JPEG bytes, or a picture when there are none) as the stream's adjustments make it: adjusted by
// the helper, turned when "VFlip" is set, with the caption band when the camera's "Timestamp" asks for one.
// stats, when given, receives "total" (microseconds spent). work is the caller's reusable working picture.
// Null without a frame, when the helper failed the request or on an error (logged); the time-out picture
// when the helper did not answer in time.
QImage DoPictureManipulation(const QByteArray& jpeg, const QImage& picture, int32_t index, iCamInterface* camera,
                             QVariantMap* stats, QImage& work);

// What a request off the event loop needs of the stream's camera, read beforehand on the event loop.
struct AdjustmentOrder
{
    int32_t index = 0;
    PrismelChannel::Parameters params;
    QString stamp;      // the camera's "Timestamp"
    QString streamName; // captioned in the band
    BandExtras band;
    bool reencode = false; // for a server on another machine, at the stream's "ReEncodeQuality"
    int quality = 40;
    bool profile = false; // statistics for an open monitor window
    const void* camera = nullptr; // whose frame: the helper's time is shared among cameras
    QString cameraName;
    bool ask = false; // somebody asked for the picture (a snapshot, a refresh), not a frame on its way
};
// The part of an order read from the camera's record, kept by the caller between frames and read again only
// when the record changes (its revision moves).
struct OrderSettings
{
    const void* record = nullptr;
    uint64_t revision = 0;
    int32_t index = -1;
    PrismelChannel::Parameters params;
    QString stamp;
    int quality = 40;
    QString name;
};
AdjustmentOrder OrderFor(iCamInterface& camera, int32_t index, bool profile, OrderSettings* kept = nullptr);

// The largest picture an order can make of a frame of this size (the helper's scaling and the caption band
// taken into account); the time-out picture aside.
QSize LargestAdjustedSize(const AdjustmentOrder& order, QSize frame);
// The bytes of that picture, counted in full however large (beyond what the reply's 16-bit fields can hold
// too): what a frame's answer may take while it waits for its lane's turn.
uint64_t AnswerBytes(const AdjustmentOrder& order, QSize frame);

// Why a request came back as it did. What each becomes for a frame (its adjusted picture, the stream's last
// adjusted one, its plain one) is the drivers' decision, taken in one place.
enum class AdjustOutcome
{
    Adjusted,          // the frame's adjusted picture is made
    HeldBack,          // a helper's restart, replacement or hang caught the frame, or its camera was deleted:
                       // it made nothing for it
    HelperUnavailable, // the helper cannot serve the camera for a while: its plain-picture spell after time-outs,
                       // no pages for its frames, or shut down
    TimedOut,          // the helper did not answer an event-loop request in time: the picture is the time-out
                       // picture (a queued frame caught by a hang is HeldBack)
    Failed,            // the frame cannot be adjusted: no frame, the helper failed it, bytes that cannot be the
                       // JPEG they claim to be, an error (logged)
};

// An adjusted frame as a worker hands it back: the picture (the adjusted one; null for every other outcome), its re-encoded bytes when the order asks for them, the statistics ("origsize",
// "total", "finalsize") when it asks for those, and why it came back as it did.
struct AdjustedPicture
{
    QImage picture;
    QByteArray data;
    std::optional<QVariantMap> profile;
    AdjustOutcome outcome = AdjustOutcome::Failed;
    bool bandPending = false; // HelperRoundTrip left the caption band's rows for FinishAdjusted
};
// The helper's part of an adjustment, on the helper's queue: the round trip, and the copy of the answer out
// of the region (turned as the order asks, rows left for the band). The program's own work on the picture
// is FinishAdjusted's, anywhere else, so that the one queue carries only what must go one at a time.
AdjustedPicture HelperRoundTrip(const AdjustmentOrder& order, const QByteArray& jpeg, const QImage& picture);
// A frame not yet made into a picture: its size, and its pixels written as premultiplied RGBA rows (R,G,B,A
// bytes) of the given pitch (at least 4 x the width), `spare` writable bytes after the last row; false when
// that failed.
struct FrameRows
{
    QSize size;
    int spare = 0;
    std::function<bool(unsigned char* rows, int pitch)> write;
};
// The round trip of such a frame: its rows are written straight into the helper's region.
AdjustedPicture HelperRoundTrip(const AdjustmentOrder& order, const FrameRows& rows);
// The time the helper's queue has spent so far: in all, and on this program's own work in the round trips
// that were answered (a frame written into the region, the answer copied out); the rest went on the helper.
struct QueueTime
{
    std::chrono::nanoseconds total{0}, own{0};
    QueueTime operator-(const QueueTime& earlier) const { return {total - earlier.total, own - earlier.own}; }
};
QueueTime QueueTimeSoFar();
// The caption band the order asks for, and the re-encode for a server on another machine (with "finalsize").
void FinishAdjusted(const AdjustmentOrder& order, AdjustedPicture& adjusted);
// DoPictureManipulation, and the re-encode, off the event loop: one request at a time through the same
// region. The helper's process belongs to the event loop: a helper that does not answer (or still holds an
// earlier request) is left for ReplaceHungHelper, and the frame is held back. Run it on the helper's queue;
// after shut-down it does nothing.
// HelperRoundTrip and FinishAdjusted on one thread.
AdjustedPicture AdjustOnWorker(const AdjustmentOrder& order, const QByteArray& jpeg, const QImage& picture);
// Main thread: ends and replaces a helper a worker found hung; nothing when none was.
void ReplaceHungHelper();

// A frame's round trip (HelperRoundTrip) posted to the helper's queue as the frame comes, ahead of its lane's
// turn: the queue sees every frame that waits for the helper, whatever its lane is busy with.
class RoundTripAhead
{
public:
    // Main thread: posts the round trip for the frame (its JPEG bytes, or its picture when it has none).
    static std::shared_ptr<RoundTripAhead> Post(AdjustmentOrder order, QByteArray jpeg, QImage picture = {});
    // The same with `roundTrip` made in place of the helper's round trip: one that makes the frame's picture
    // first, on the helper's queue, then calls HelperRoundTrip (a lane's tests need no helper).
    static std::shared_ptr<RoundTripAhead> Post(AdjustmentOrder order,
                                                std::function<AdjustedPicture(const AdjustmentOrder&)> roundTrip);
    // The frame was dropped: a round trip not yet begun is not made, and an answer is let go.
    void Cancel();
    // The frame would be dropped while it waits: cancelled (true) unless the helper has begun its round trip,
    // which it cannot stop (false: the frame is kept for the answer on its way).
    bool Withdraw();
    // Runs `next` once the answer is in: at once (on this thread) when it is, else on the helper's queue.
    void Then(std::function<void()> next);
    // The answer, once in (HeldBack when the round trip was cancelled).
    AdjustedPicture Take();
    // What the round trip was asked for: the rest of the frame's adjustment follows the same order.
    const AdjustmentOrder& Order() const { return order_; }

private:
    AdjustmentOrder order_;
    std::mutex lock_;
    bool begun_ = false, done_ = false, cancelled_ = false;
    AdjustedPicture answer_;
    std::function<void()> next_;
    // Until it begins: what makes it, with the frame it holds (let go at once when it is cancelled).
    std::function<AdjustedPicture(const AdjustmentOrder&)> roundTrip_;
};

// Main thread, for a restart or the shut-down: the helper's section, taken without waiting behind a worker's
// request. A request waiting on the helper stops waiting (its frame gets nothing) and none starts until the
// section has been taken; the holder is given `wait` to leave. Empty when the section is still held then
// (the requests stay stopped).
class SectionTaken
{
public:
    explicit SectionTaken(std::chrono::milliseconds wait);
    ~SectionTaken();
    SectionTaken(const SectionTaken&) = delete;
    SectionTaken& operator=(const SectionTaken&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

// The helper's queue: one thread, as requests go one at a time through the one region anyway; a request
// waiting there on the helper never holds a thread that decodes frames. `camera` is the order's: of the
// cameras with a request waiting, the one that used the helper least lately goes first, and it is charged
// every moment its request holds the queue.
void RunOnHelperQueue(std::function<void()> request, const void* camera = nullptr);
// Main thread: the camera is deleted. The requests it posted that have not begun are not sent (a round trip
// comes back HeldBack); what the helper's share and the client remember of it is forgotten once they are done,
// so that a camera made later at its address starts afresh.
void ForgetCamera(const iCamInterface* camera);
// On the threads that finish the helper's pictures (FinishAdjusted), in parallel across cameras: made with the
// helper's queue, posted to by its requests (at once where there are none), ended with it.
void RunFinishing(std::function<void()> work);
// Main thread, at shut-down: requests not yet begun do nothing; waits (at most `wait`) for the one in
// progress. False when it was still running.
bool CloseHelperQueue(std::chrono::milliseconds wait);
// setupCoreImage opens it again with the session's waits, with no helper marked hung, and starts the timer of
// GiveBackIdleMemory.
void OpenHelperQueue(const HelperWaits& waits = {});
// Main thread, on a timer while the channel is open: gives back the memory taken for wide frames once the
// session's wideMemoryKept has passed, whether frames come or not, unless a request holds the helper's section
// (that request gives it back). The timer rests while nothing is held, until the next request.
void GiveBackIdleMemory();
bool GiveBackTimerRuns();
// Main thread, at program end after CloseHelperQueue: ends the queue's thread and the finishing threads when
// no request runs on it (a later request makes new ones); one still running is left to finish on its own.
void EndHelperQueue();

} // namespace PictureManipulation
