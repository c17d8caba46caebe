// JPEG frames decoded on a few worker threads (at most one per core) shared by every camera, so the main
// thread keeps only the cheap steps of a frame. Each camera has a lane: one of its frames goes through at a
// time and its frames reach the road in the order they came. A frame that arrives while the previous one
// decodes waits, and a newer one replaces it (only the latest frame matters to a live picture). Frames the
// picture helper adjusts share one helper with every other camera's: they wait in the lane for up to
// kHelperBacklog, their round trips posted to the helper's queue ahead of their turn, so that a frame that
// came while another camera's request held the helper is not lost for it; one whose round trip the helper
// has begun waits for its answer however long.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include "liveview/PictureManipulationClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QObject;

// A frame that came without JPEG bytes, held as its source decoded it (a reference, not a copy): its picture is
// made off the event loop, once (on the helper's queue for an adjusted frame, else by the decode workers).
class cHeldFrame
{
public:
    // bytes: the most the frame holds, as decoded and as a picture.
    cHeldFrame(QSize size, uint64_t bytes) : size_(size), bytes_(bytes) {}
    virtual ~cHeldFrame() = default;
    cHeldFrame(const cHeldFrame&) = delete;
    cHeldFrame& operator=(const cHeldFrame&) = delete;
    QSize Size() const { return size_; }
    uint64_t Bytes() const { return bytes_; }
    // Any thread: the frame's picture, made at the first call (null when it cannot be), the same one after.
    QImage Picture();
    // Any thread: the frame's pixels as packed RGB rows into area (an export's, with its spare bytes after),
    // straight from the frame as decoded where the source can, else from its picture. False when it failed.
    bool PackInto(unsigned char* area);
    // Any thread: the frame's pixels as premultiplied RGBA rows (R,G,B,A bytes) of the given pitch (at least
    // 4 x the width), with kSpareAfterRGBARows writable bytes after the last: straight from the frame as
    // decoded where the source can (rows of whole blocks), else from its picture. False when it failed.
    bool PackRGBA(unsigned char* rows, int pitch);
    static constexpr int kSpareAfterRGBARows = 64;
    // The same as the helper's round trip takes it: written straight into the helper's region.
    static PictureManipulation::FrameRows RowsOf(std::shared_ptr<cHeldFrame> held);

protected:
    // Makes the picture and lets go of the frame as decoded.
    virtual QImage convert() = 0;
    // PackInto straight from the frame as decoded; nothing when the source has no such way for it.
    virtual std::optional<bool> packRows(unsigned char* area) { (void)area; return std::nullopt; }
    // PackRGBA straight from the frame as decoded; nothing when the source has no such way for it.
    virtual std::optional<bool> packRGBA(unsigned char* rows, int pitch)
    {
        (void)rows, (void)pitch;
        return std::nullopt;
    }

private:
    const QSize size_;
    const uint64_t bytes_;
    std::mutex lock_;
    bool converted_ = false;
    QImage picture_;
};

// A stream's newest adjusted picture, its re-encoded bytes (empty: none were made) and its frame's arrival.
struct cKeptAdjusted
{
    QImage picture;
    QByteArray data;
    QDateTime arrival;
};

// An adjusted frame (afterDecode took it through the helper): the picture the helper's answer made (null
// when it made none), its bytes re-encoded for a server on another machine (empty: the frame's own bytes
// stay), the statistics for an open monitor window, the picture it was made from when that was no JPEG, why
// the answer came as it did, the frame's plain picture when that stands in (decoded by the workers), the
// stream's last adjusted picture when the frame was planned, and whether finish wrote the picture that stands
// for the frame into the frame export (and its size). Outside the job: inside its enclosing class, clang
// takes a nested class with member initialisers for one without a default constructor, which
// std::optional::emplace() needs.

struct cAdjustedFrame
{
    QImage picture;
    QByteArray data;
    std::optional<QVariantMap> profile;
    QImage source;
    PictureManipulation::AdjustOutcome outcome = PictureManipulation::AdjustOutcome::Failed;
    QImage plain;
    cKeptAdjusted kept; // emptied once the answer came when it was no longer fresh enough to stand in
    bool exported = false;
    QSize exportedSize;
    bool taken = false; // its road has taken it up (the bytes and statistics became current)
};

// One frame on its way through a lane.
struct cDecodeJob
{
    enum class Target { None, Picture, Region };

    QByteArray jpeg;
    QDateTime arrival;
    int width = 0, height = 0; // from the JPEG header, read when the frame came
    std::shared_ptr<cHeldFrame> held; // a frame without JPEG bytes whose picture is wanted: the frame as it came

    // Set by the lane's planner on the main thread just before the frame is decoded.
    Target target = Target::None;
    QImage picture;                  // Picture: decoded into; its pixels are reused when nobody shares them
    uint64_t maxPixels = UINT64_MAX; // Picture: decoded scaled down to at most this many pixels, or not at all
    unsigned char* region = nullptr; // Region: packed RGB rows the frame is decoded into, once whole
    int pitch = 0;
    // Worker steps after the decode (or alone, with no target), in this order:
    // afterDecode: may take long (a round trip through the picture helper). It runs on the queue
    //   afterDecodeQueue hands it to (on the decode workers when none) and touches nothing of the lane's
    //   owner: a stopping lane does not wait for it, and a stopped lane's frame goes no further.
    //   It may set a target: the frame is then decoded after it, on the decode workers.
    // polish: may take long (the program's own work on an adjusted picture), on the queue polishQueue
    //   hands it to (on the decode workers when none); like afterDecode it touches nothing of the lane's
    //   owner.
    // finish: short, and may write into memory of the owner (its frame export): a stopping lane waits
    //   for it, and it never starts once the lane has stopped.
    using Queue = std::function<void(std::function<void()>)>;
    std::function<void(cDecodeJob&)> afterDecode;
    Queue afterDecodeQueue;
    std::function<void(cDecodeJob&)> polish;
    Queue polishQueue;
    std::function<void(cDecodeJob&)> finish;

    using Adjusted = cAdjustedFrame;
    std::optional<Adjusted> adjusted;

    // A frame the picture helper adjusts: postRoundTrip posts its round trip to the helper's queue (main
    // thread), and the lane calls it while the frame waits (a few frames ahead, within kAheadBytes of answers
    // of answerBytes each and the frames held); the planner takes up what it posted (roundTrip), which is
    // cancelled when the frame is dropped or its planner leaves it unused.
    std::function<std::shared_ptr<PictureManipulation::RoundTripAhead>(cDecodeJob&)> postRoundTrip;
    std::shared_ptr<PictureManipulation::RoundTripAhead> roundTrip;
    uint64_t answerBytes = 0;

    bool decoded = false; // the worker's result
    bool decodeTried = false;
    // Whether a frame that came as JPEG bytes is a picture: the decoder's word, given before the frame reaches
    // any other step or its road. A frame decoded at full size for its users gets it from that decode; any
    // other is judged at the smallest scale (cJPEGCodec::IsPicture), one for the helper before it joins the
    // lane. The planner sets it itself for a frame whose header does not read. A frame that is no picture
    // goes straight to its road, which drops it.
    std::optional<bool> verdict;
    // Set by the driver for a frame whose pixels nobody wants when it comes: judged before it joins the lane,
    // beside the frames before it, so that a burst of them is never replaced while one is judged.
    bool judgeFirst = false;
    uint64_t serial = 0; // the driver's count of frames taken, this one included
};

class cDecodeLane
{
public:
    // How long a frame for the picture helper may wait in its lane; an older one is dropped for the newer,
    // unless the helper has begun its round trip.
    static constexpr qint64 kHelperBacklogMs = 1000;
    // Round trips posted ahead of their lane's turn: at most this many frames a lane, and answers of at most
    // this many bytes (one frame always). The frames held as decoded that wait count within the same bytes:
    // one that does not fit is dropped for the helper.
    static constexpr int kAheadFrames = 16;
    static constexpr uint64_t kAheadBytes = uint64_t(64) << 20;
    // Frames judged ahead of their turn (nobody looks at them, or the helper takes them): within the same bytes,
    // and at most this many, enough for a read's worth of the smallest pictures.
    static constexpr int kJudgedAheadFrames = 1024;
    // Why a frame was lost: the decode workers could not keep up, the picture helper could not, or it was no
    // picture.
    enum class DropReason { Decode, Helper, Refused };
    // While frames are lost, one line a window says how many, and why: a window is a minute.
    static constexpr int kDropReportMs = 60'000;

    // planner: chooses the frame's target just before it is decoded (main thread). road: takes the frame
    // once decoded (main thread, queued to owner; never called after owner is gone or the lane stopped).
    // keepAlive: holds the owner (and so the lane) while a frame is handed over, for a road that lets the
    // owner go. dropReportPeriod: the length of a window of the lost-frames line (ReportDropsAs).
    using Step = std::function<void(cDecodeJob&)>;
    using KeepAlive = std::function<std::shared_ptr<void>()>;
    cDecodeLane(QObject* owner, Step planner, Step road, KeepAlive keepAlive = {}, int dropReportPeriod = kDropReportMs);
    // Waits for a decode or finish in progress: it may be writing into memory its owner frees next.
    ~cDecodeLane();
    cDecodeLane(const cDecodeLane&) = delete;
    cDecodeLane& operator=(const cDecodeLane&) = delete;

    // Main thread. A frame with nothing to do on a worker goes down the road at once when the lane is idle and
    // no older frame is being judged.
    void Submit(cDecodeJob job);
    // Drops the frames waiting for their turn or being judged; the frame in flight goes on through its road.
    void DropWaiting();
    // Drops the waiting frames and any frame not yet through the road. Waits only for a step that writes
    // into the owner's memory (a decode, a finish); a slow afterDecode in progress ends on its own queue.
    void Stop();
    // A frame is being judged, or planned and not yet through its road.
    bool Busy() const { return busy_ || !judging_.empty(); }
    // That frame's bytes as they came (empty: none, or a frame without JPEG bytes).
    const QByteArray& InFlightJPEG() const { return inFlightJPEG_; }
    // Frames lost: replaced or dropped while they waited, or counted by the road.
    int64_t Replaced() const { return replaced_; }
    // Frames waiting for their turn.
    size_t Waiting() const { return waiting_.size(); }
    // Of those, the frames whose round trips are posted ahead.
    size_t PostedAhead() const
    {
        return size_t(std::count_if(waiting_.begin(), waiting_.end(), [](const cDecodeJob& job) { return bool(job.roundTrip); }));
    }
    // What the waiting frames hold: their frames held as decoded and the answers posted for them.
    uint64_t HeldBytes() const;
    // Main thread: a frame that reached the road without a picture of its own (another stood in for it, or
    // it was skipped) counts with the helper's drops in the log's minute line.
    void CountDropped() { dropped(DropReason::Helper); }
    // Main thread: a frame its source lost because this computer could not decode them all in time counts with
    // the decode workers' drops.
    void CountUndecoded() { dropped(DropReason::Decode); }
    // Names the lane's camera in the log: while frames are lost, one line a window says how many, and why.
    void ReportDropsAs(std::function<QString()> name);
    // Main thread: a frame of the lane's stream came as JPEG bytes and is no picture (why: what is wrong with
    // it). True for the first of an outage, which the caller tells at once in its own words; a later one counts
    // with the lane's drops, told in the window's line with the last one's why. An outage ends once a window
    // has passed without a frame that is no picture, so one between good pictures is an outage of its own but
    // is told once a window at most.
    bool Refused(const QString& why);
    // Main thread, at quit: every lane's drops not yet written (a window still open) are written now.
    static void WritePendingDrops();
    // Any thread: the lane's verdict on JPEG bytes whose pixels nobody wants (what a lane gives such a frame):
    // no picture when its header claims more pixels than any JPEG of its length holds, else the decoder's
    // word at the smallest scale (cJPEGCodec::IsPicture).
    static bool IsPicture(QByteArrayView jpeg);

    // The worker threads' count (the machine's core count).
    static int WorkerCount();
    // Decodes a JPEG on the decode workers, into at most maxPixels (cJPEGCodec::DecodeWithin), and hands the
    // picture (null when it does not decode) to `done` on the event loop.
    static void DecodeOnWorkers(QByteArray jpeg, uint64_t maxPixels, std::function<void(QImage)> done);
    // Whether JPEG bytes are a picture (cJPEGCodec::IsPicture), judged on the decode workers; the verdict goes
    // to `done` on the event loop.
    static void JudgeOnWorkers(QByteArray jpeg, std::function<void(bool)> done);

private:
    struct Shared;
    struct Drops;
    void start(cDecodeJob job);
    // A frame joins the lane: planned now when it is idle, else it waits.
    void join(cDecodeJob job);
    // The judged frames at the front of those being judged join the lane, in the order they came.
    void joinJudged();
    void scheduleJoin();
    bool joinPending_ = false;
    struct Judging;
    std::deque<std::shared_ptr<Judging>> judging_; // oldest first
    struct Flight;
    static void decodeStep(const std::shared_ptr<Flight>& flight);
    static void afterDecodeStep(const std::shared_ptr<Flight>& flight);
    static void polishStep(const std::shared_ptr<Flight>& flight);
    static void finishStep(const std::shared_ptr<Flight>& flight);
    // Runs (or posts where it belongs) the frame's next step; onWorker: the caller is a decode worker.
    static void proceed(const std::shared_ptr<Flight>& flight, bool onWorker);
    static void deliver(const std::shared_ptr<Flight>& flight);
    // Any thread: runs `then` on the owner's thread, unless the lane has stopped meanwhile.
    static void backToLane(const std::shared_ptr<Flight>& flight, std::function<void(cDecodeLane&)> then);
    void dropped(DropReason reason);
    // Drops the frame unstarted (its round trip cancelled).
    void drop(cDecodeJob& job, DropReason reason);
    // Before a frame joins the waiting ones: those the newer frame replaces, or too old to wait any longer.
    void trimWaiting(const QDateTime& newest);
    // Posts the round trips of waiting frames ahead of their turn, within the limits.
    void postAhead();
    void finished(cDecodeJob& job);

    QObject* owner_;
    Step planner_, road_;
    KeepAlive keepAlive_;
    std::shared_ptr<Shared> shared_;
    std::deque<cDecodeJob> waiting_; // oldest first
    bool busy_ = false;
    QByteArray inFlightJPEG_; // shares the frame's bytes, let go before its road takes them
    int64_t replaced_ = 0;
    const int dropReportPeriod_;
    std::shared_ptr<Drops> drops_;
    std::optional<std::chrono::steady_clock::time_point> lastRefused_; // the last frame that was no picture
};
