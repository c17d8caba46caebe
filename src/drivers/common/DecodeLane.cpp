#include "drivers/common/DecodeLane.h"

#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "base/LogSink.h"
#include "base/WorkerThreads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// The decoding threads, at most one per core, kept for the program's life.
cWorkerThreads& workers()
{
    static cWorkerThreads pool(cDecodeLane::WorkerCount(), "frame decoder");
    return pool;
}

// A reporting window's length in its line: the program's minute, or whole seconds (a window written early, at quit).
QString LastPeriod(std::chrono::milliseconds length)
{
    const auto seconds = std::max<qint64>(1, std::chrono::duration_cast<std::chrono::seconds>(length).count());
    return seconds == 60 ? QStringLiteral("the last minute") : QStringLiteral("the last %1 s").arg(seconds);
}

// A frame that came as JPEG bytes and whose verdict is not given yet. Only a whole picture is decoded at full
// size for its users; any other step (the helper's round trip, nobody at all) needs the verdict first.
bool unjudged(const cDecodeJob& job)
{
    return !job.jpeg.isEmpty() && !job.verdict;
}

// Its pixels are decoded by the worker here, which gives the verdict too.
bool decodesJPEG(const cDecodeJob& job)
{
    return !job.held && job.target != cDecodeJob::Target::None && !job.decodeTried;
}

// More pixels than any JPEG of its length can hold: refused from the header, before any picture is sized.
bool impossibleSize(int width, int height, qsizetype bytes)
{
    return width > 0 && height > 0
           && uint64_t(width) * uint64_t(height) > uint64_t(bytes) * PictureManipulation::kImpossiblePixelsPerJPEGByte;
}

// A TurboJPEG handle is not shared between threads: each thread keeps its own.
cJPEGCodec& threadCodec()
{
    thread_local cJPEGCodec codec;
    return codec;
}

void decode(cDecodeJob& job)
{
    cJPEGCodec& codec = threadCodec();
    if (unjudged(job) && impossibleSize(job.width, job.height, job.jpeg.size())) {
        job.verdict = false;
        return;
    }
    if (unjudged(job) && !decodesJPEG(job)) {
        job.verdict = codec.IsPicture(job.jpeg);
        return;
    }
    // A frame held as decoded is converted its source's way instead.
    switch (job.target) {
    case cDecodeJob::Target::Picture:
        job.picture = job.held ? job.held->Picture() : codec.DecodeWithin(job.jpeg, job.maxPixels, &job.picture);
        job.decoded = !job.picture.isNull();
        break;
    case cDecodeJob::Target::Region:
        // The planner sized the region from the header read when the frame came: it is not read again. The
        // export's header goes just before the pixels are written (a reader sees the frame before until then,
        // and keeps it when the frame is no picture); the job's finish writes it again after them.
        if (!job.region)
            job.decoded = false;
        else if (job.held)
            job.decoded = job.held->Size() == QSize(job.width, job.height)
                          && (cSharedFrameExport::ClearHeader(job.region), job.held->PackInto(job.region));
        else if (const std::optional<bool> whole = codec.DecodeWhole(job.jpeg, job.region, job.pitch, job.width,
                                                                     job.height, cSharedFrameExport::ClearHeader)) {
            job.decoded = *whole;
            job.picture = QImage(); // the region holds the frame
        } else {
            // A layout the decoder does not write whole at once: decoded into a picture first, packed after.
            job.picture = codec.DecodeWithin(job.jpeg, UINT64_MAX, &job.picture);
            job.decoded = job.picture.size() == QSize(job.width, job.height)
                          && (cSharedFrameExport::ClearHeader(job.region),
                              cSharedFrameExport::PackRGB(job.picture, job.region));
        }
        break;
    case cDecodeJob::Target::None:
        break;
    }
    if (!job.jpeg.isEmpty() && !job.verdict)
        job.verdict = job.decoded;
}

} // namespace

QImage cHeldFrame::Picture()
{
    const std::lock_guard hold(lock_);
    if (!std::exchange(converted_, true))
        picture_ = convert();
    return picture_;
}

bool cHeldFrame::PackInto(unsigned char* area)
{
    {
        const std::lock_guard hold(lock_);
        if (!converted_)
            if (const std::optional<bool> packed = packRows(area))
                return *packed;
    }
    return cSharedFrameExport::PackRGB(Picture(), area);
}

bool cHeldFrame::PackRGBA(unsigned char* rows, int pitch)
{
    {
        const std::lock_guard hold(lock_);
        if (!converted_)
            if (const std::optional<bool> packed = packRGBA(rows, pitch))
                return *packed;
    }
    const QImage picture = Picture();
    if (picture.isNull() || qint64(picture.width()) * 4 > pitch)
        return false;
    const QImage converted = picture.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (converted.isNull())
        return false;
    for (int y = 0; y < converted.height(); ++y)
        std::memcpy(rows + qsizetype(y) * pitch, converted.constScanLine(y), size_t(converted.width()) * 4);
    return true;
}

PictureManipulation::FrameRows cHeldFrame::RowsOf(std::shared_ptr<cHeldFrame> held)
{
    const QSize size = held->Size();
    return {size, kSpareAfterRGBARows,
            [held = std::move(held)](unsigned char* rows, int pitch) { return held->PackRGBA(rows, pitch); }};
}

// What the workers and the main thread share: whether the lane still wants the frame, and whether a
// worker is inside a step that writes into the owner's memory.
struct cDecodeLane::Shared
{
    std::mutex lock;
    std::condition_variable idle;
    bool stopped = false;
    bool writing = false;

    // Enters a step that writes into the owner's memory; false once the lane has stopped.
    bool enter()
    {
        const std::lock_guard hold(lock);
        if (stopped)
            return false;
        writing = true;
        return true;
    }
    void leave()
    {
        {
            const std::lock_guard hold(lock);
            writing = false;
        }
        idle.notify_all();
    }
    bool isStopped()
    {
        const std::lock_guard hold(lock);
        return stopped;
    }
};

// One frame between its planning and its road.
struct cDecodeLane::Flight
{
    cDecodeLane* lane;
    QObject* owner;
    std::shared_ptr<cDecodeJob> frame;
    std::shared_ptr<Shared> shared;
};

// Frames lost within the current reporting window, by why; the window opens with its first drop and its lines
// are written when it closes (or at quit).
struct cDecodeLane::Drops
{
    std::function<QString()> name;
    int64_t decode = 0, helper = 0, refused = 0;
    QString refusedWhy; // the last refused frame's
    bool open = false;
    std::chrono::steady_clock::time_point openedAt{};
    PictureManipulation::QueueTime queueAtOpen;

    void write(const QString& period)
    {
        const QString who = name();
        if (decode > 0)
            TessavaneSupport::writeLog(who + QStringLiteral(": ") + QString::number(decode) +
                                       QStringLiteral(" frames dropped in ") + period +
                                       QStringLiteral(", the computer could not decode them all in time"),
                                       QStringLiteral("tlBl"), who);
        if (helper > 0) {
            // Whose time the helper's queue spent most of: the helper's answers, or this program's own work
            // on the frames (their pixels written for it, its answers copied out).
            const PictureManipulation::QueueTime spent = PictureManipulation::QueueTimeSoFar() - queueAtOpen;
            const QString why = spent.own > spent.total - spent.own
                                    ? QStringLiteral(", this program could not hand them all to the picture helper in time")
                                    : QStringLiteral(", the picture helper could not adjust them all in time");
            TessavaneSupport::writeLog(who + QStringLiteral(": ") + QString::number(helper) +
                                           QStringLiteral(" frames dropped in ") + period + why,
                                       QStringLiteral("tlBl"), who);
        }
        if (refused > 0)
            TessavaneSupport::writeLog(who + QStringLiteral(": ") + QString::number(refused) +
                                           QStringLiteral(" frames dropped in ") + period +
                                           QStringLiteral(", they were not pictures (the last: ") + refusedWhy + QLatin1Char(')'),
                                       QStringLiteral("tlBl"), who);
        decode = helper = refused = 0;
        open = false;
    }
};

namespace {

// Every lane's open reporting window, for the lines written at quit (main thread).
std::vector<std::weak_ptr<void>>& OpenDropWindows()
{
    static std::vector<std::weak_ptr<void>> windows;
    return windows;
}

} // namespace

void cDecodeLane::ReportDropsAs(std::function<QString()> name)
{
    if (!drops_)
        drops_ = std::make_shared<Drops>();
    drops_->name = std::move(name);
}

bool cDecodeLane::Refused(const QString& why)
{
    const auto now = std::chrono::steady_clock::now();
    const bool first = !lastRefused_ || now - *lastRefused_ >= std::chrono::milliseconds(dropReportPeriod_);
    lastRefused_ = now;
    if (first)
        return true;
    if (drops_)
        drops_->refusedWhy = why;
    dropped(DropReason::Refused);
    return false;
}

void cDecodeLane::dropped(DropReason reason)
{
    if (reason != DropReason::Refused)
        ++replaced_; // the lane lost it
    if (!drops_ || !owner_)
        return;
    ++(reason == DropReason::Helper ? drops_->helper : reason == DropReason::Decode ? drops_->decode : drops_->refused);
    if (drops_->open)
        return;
    drops_->open = true;
    drops_->openedAt = std::chrono::steady_clock::now();
    drops_->queueAtOpen = PictureManipulation::QueueTimeSoFar();
    auto& windows = OpenDropWindows();
    std::erase_if(windows, [](const std::weak_ptr<void>& w) { return w.expired(); });
    windows.push_back(drops_);
    QTimer::singleShot(dropReportPeriod_, owner_, [weak = std::weak_ptr<Drops>(drops_), period = dropReportPeriod_] {
        const auto drops = weak.lock();
        if (!drops || !drops->open)
            return;
        drops->write(LastPeriod(std::chrono::milliseconds(period)));
    });
}

void cDecodeLane::WritePendingDrops()
{
    auto& windows = OpenDropWindows();
    for (const std::weak_ptr<void>& window : windows) {
        const auto drops = std::static_pointer_cast<Drops>(window.lock());
        if (!drops || !drops->open)
            continue;
        drops->write(LastPeriod(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drops->openedAt)));
    }
    windows.clear();
}

bool cDecodeLane::IsPicture(QByteArrayView jpeg)
{
    cJPEGCodec& codec = threadCodec();
    int width = 0, height = 0;
    if (codec.Size(jpeg, width, height) && impossibleSize(width, height, jpeg.size()))
        return false;
    return codec.IsPicture(jpeg);
}

int cDecodeLane::WorkerCount()
{
    return std::max(1, QThread::idealThreadCount());
}

void cDecodeLane::DecodeOnWorkers(QByteArray jpeg, uint64_t maxPixels, std::function<void(QImage)> done)
{
    workers().Post([jpeg = std::move(jpeg), maxPixels, done = std::move(done)]() mutable {
        thread_local cJPEGCodec codec;
        QImage picture = codec.DecodeWithin(jpeg, maxPixels);
        auto* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app, [done = std::move(done), picture = std::move(picture)]() mutable { done(std::move(picture)); },
            Qt::QueuedConnection);
    });
}

void cDecodeLane::JudgeOnWorkers(QByteArray jpeg, std::function<void(bool)> done)
{
    workers().Post([jpeg = std::move(jpeg), done = std::move(done)]() mutable {
        thread_local cJPEGCodec codec;
        const bool picture = codec.IsPicture(jpeg);
        jpeg = QByteArray(); // freed here, not on the event loop
        auto* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(app, [done = std::move(done), picture] { done(picture); }, Qt::QueuedConnection);
    });
}

cDecodeLane::cDecodeLane(QObject* owner, Step planner, Step road, KeepAlive keepAlive, int dropReportPeriod)
    : owner_(owner), planner_(std::move(planner)), road_(std::move(road)), keepAlive_(std::move(keepAlive)),
      shared_(std::make_shared<Shared>()), dropReportPeriod_(std::max(1, dropReportPeriod))
{
}

cDecodeLane::~cDecodeLane()
{
    Stop();
}

void cDecodeLane::DropWaiting()
{
    for (cDecodeJob& job : waiting_)
        if (job.roundTrip)
            job.roundTrip->Cancel();
    waiting_.clear();
    judging_.clear();
}

void cDecodeLane::Stop()
{
    DropWaiting();
    joinPending_ = false;
    std::unique_lock hold(shared_->lock);
    shared_->stopped = true;
    shared_->idle.wait(hold, [this] { return !shared_->writing; });
    hold.unlock();
    // A later start gets a fresh state; deliveries of the old one are dropped.
    shared_ = std::make_shared<Shared>();
    busy_ = false;
    inFlightJPEG_.clear();
}

void cDecodeLane::drop(cDecodeJob& job, DropReason reason)
{
    if (job.roundTrip)
        job.roundTrip->Cancel();
    dropped(reason);
}

void cDecodeLane::trimWaiting(const QDateTime& newest)
{
    // A frame the helper would adjust waits its turn for a while; any other is replaced by the newer one.
    // One whose round trip the helper has begun is never dropped: nothing can stop that round trip.
    std::erase_if(waiting_, [&](cDecodeJob& job) {
        if (job.verdict == false)
            return false; // nothing to do but tell its road, which may count it
        const bool helper = bool(job.postRoundTrip);
        if (helper && job.arrival.isValid() && newest.isValid() && job.arrival.msecsTo(newest) <= kHelperBacklogMs)
            return false;
        if (job.roundTrip && !job.roundTrip->Withdraw())
            return false;
        drop(job, helper ? DropReason::Helper : DropReason::Decode);
        return true;
    });
}

void cDecodeLane::postAhead()
{
    int posted = 0;
    uint64_t bytes = 0;
    bool full = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        cDecodeJob& job = *it;
        if (job.verdict == false) {
            ++it;
            continue;
        }
        const uint64_t held = job.held ? job.held->Bytes() : 0;
        // In the frames' order: none is posted before an earlier one.
        if (!full && !job.roundTrip) {
            full = !job.postRoundTrip || posted >= kAheadFrames
                   || (posted > 0 && bytes + held + job.answerBytes > kAheadBytes);
            if (!full)
                job.roundTrip = job.postRoundTrip(job);
        }
        if (!full) {
            ++posted;
            bytes += held + job.answerBytes;
        } else if (held && !job.roundTrip && bytes > 0 && bytes + held > kAheadBytes) {
            // A frame held as decoded waits only within the bytes: it is never taken again from its source later.
            drop(job, DropReason::Helper);
            it = waiting_.erase(it);
            continue;
        } else {
            bytes += held;
        }
        ++it;
    }
}

uint64_t cDecodeLane::HeldBytes() const
{
    uint64_t bytes = 0;
    for (const cDecodeJob& job : waiting_)
        bytes += (job.held ? job.held->Bytes() : 0) + (job.roundTrip ? job.answerBytes : 0);
    return bytes;
}

struct cDecodeLane::Judging
{
    cDecodeJob job;
    qsizetype bytes = 0; // the frame's, read on the event loop while a worker judges it
    bool done = false;
};

void cDecodeLane::Submit(cDecodeJob job)
{
    // A frame for the helper is judged first, at the smallest scale: neither the helper nor a round trip
    // posted ahead of its turn ever gets anything but a picture; so is one nobody looks at. Frames join the
    // lane in the order they came.
    if ((job.postRoundTrip || job.judgeFirst) && unjudged(job)) {
        // Bounded like the round trips posted ahead: a camera whose frames come faster than the workers judge
        // them loses the newest, counted with the frames the decode could not keep up with.
        uint64_t bytes = uint64_t(job.jpeg.size());
        for (const auto& judging : judging_)
            bytes += uint64_t(judging->bytes);
        if (judging_.size() >= size_t(kJudgedAheadFrames) || (!judging_.empty() && bytes > kAheadBytes)) {
            drop(job, DropReason::Decode);
            return;
        }
        auto entry = std::make_shared<Judging>();
        entry->bytes = job.jpeg.size();
        entry->job = std::move(job);
        judging_.push_back(entry);
        workers().Post([entry, flight = std::make_shared<Flight>(Flight{this, owner_, nullptr, shared_})] {
            decode(entry->job);
            backToLane(flight, [entry](cDecodeLane& lane) {
                entry->done = true;
                lane.scheduleJoin();
            });
        });
        return;
    }
    if (!judging_.empty()) {
        // Older frames are still being judged (somebody began to look meanwhile): this one joins after them,
        // or an older picture would become current after it.
        auto entry = std::make_shared<Judging>();
        entry->bytes = job.jpeg.size();
        entry->job = std::move(job);
        entry->done = true;
        judging_.push_back(std::move(entry));
        scheduleJoin();
        return;
    }
    join(std::move(job));
}

void cDecodeLane::scheduleJoin()
{
    // One a turn of the event loop, as the parts they came in are worked: a burst never holds it.
    if (joinPending_ || judging_.empty() || !judging_.front()->done || !owner_)
        return;
    joinPending_ = true;
    QTimer::singleShot(0, owner_, [lane = this, shared = shared_] {
        if (shared != lane->shared_)
            return; // stopped meanwhile
        lane->joinPending_ = false;
        lane->joinJudged();
    });
}

void cDecodeLane::joinJudged()
{
    if (judging_.empty() || !judging_.front()->done)
        return;
    cDecodeJob job = std::move(judging_.front()->job);
    judging_.pop_front();
    if (job.verdict == false)
        job.postRoundTrip = nullptr; // goes to the road only to be told
    scheduleJoin();
    join(std::move(job));
}

void cDecodeLane::join(cDecodeJob job)
{
    if (busy_) {
        trimWaiting(job.arrival);
        waiting_.push_back(std::move(job));
        postAhead();
        return;
    }
    start(std::move(job));
}

void cDecodeLane::start(cDecodeJob job)
{
    busy_ = true;
    try {
        planner_(job);
    } catch (...) {
        busy_ = false;
        if (job.roundTrip)
            job.roundTrip->Cancel();
        throw;
    }
    inFlightJPEG_ = job.jpeg;
    // A round trip posted ahead that the planner did not take up (nobody wants the frame adjusted now).
    if (job.roundTrip && !job.afterDecode) {
        job.roundTrip->Cancel();
        job.roundTrip.reset();
    }
    if (job.verdict == false && job.roundTrip) {
        job.roundTrip->Cancel();
        job.roundTrip.reset();
    }
    if (job.verdict == false
        || (job.target == cDecodeJob::Target::None && !unjudged(job) && !job.afterDecode && !job.polish && !job.finish)) {
        finished(job);
        return;
    }
    proceed(std::make_shared<Flight>(Flight{this, owner_, std::make_shared<cDecodeJob>(std::move(job)), shared_}), false);
}

// Each step runs where it belongs and hands the frame on, hopping to another queue only when it must: a
// decode (before afterDecode, or asked for by it), afterDecode on its own queue, polish, finish, delivery.
void cDecodeLane::proceed(const std::shared_ptr<Flight>& flight, bool onWorker)
{
    cDecodeJob& frame = *flight->frame;
    using StepFn = void (*)(const std::shared_ptr<Flight>&);
    auto onWorkers = [&](StepFn step) {
        if (onWorker)
            step(flight);
        else
            workers().Post([flight, step] { step(flight); });
    };
    if (frame.verdict == false)
        deliver(flight); // no picture: nothing more is done with it, and the helper never sees it
    else if (unjudged(frame) || (frame.target != cDecodeJob::Target::None && !frame.decodeTried))
        onWorkers(decodeStep);
    else if (frame.afterDecode && frame.afterDecodeQueue)
        frame.afterDecodeQueue([flight] { afterDecodeStep(flight); });
    else if (frame.afterDecode)
        onWorkers(afterDecodeStep);
    else if (frame.polish && frame.polishQueue)
        frame.polishQueue([flight] { polishStep(flight); });
    else if (frame.polish)
        onWorkers(polishStep);
    else if (frame.finish)
        onWorkers(finishStep);
    else
        deliver(flight);
}

void cDecodeLane::decodeStep(const std::shared_ptr<Flight>& flight)
{
    cDecodeJob& frame = *flight->frame;
    if (!flight->shared->enter())
        return;
    const bool judging = unjudged(frame) && !decodesJPEG(frame);
    decode(frame);
    frame.decodeTried = frame.decodeTried || !judging;
    flight->shared->leave();
    proceed(flight, true);
}

void cDecodeLane::afterDecodeStep(const std::shared_ptr<Flight>& flight)
{
    cDecodeJob& frame = *flight->frame;
    if (flight->shared->isStopped())
        return;
    frame.afterDecode(frame);
    frame.afterDecode = nullptr; // what the step holds goes here, not on the event loop
    proceed(flight, !frame.afterDecodeQueue);
}

void cDecodeLane::polishStep(const std::shared_ptr<Flight>& flight)
{
    cDecodeJob& frame = *flight->frame;
    if (flight->shared->isStopped())
        return;
    frame.polish(frame);
    frame.polish = nullptr;
    proceed(flight, true);
}

void cDecodeLane::finishStep(const std::shared_ptr<Flight>& flight)
{
    if (!flight->shared->enter())
        return;
    flight->frame->finish(*flight->frame);
    flight->frame->finish = nullptr;
    flight->shared->leave();
    deliver(flight);
}

void cDecodeLane::backToLane(const std::shared_ptr<Flight>& flight, std::function<void(cDecodeLane&)> then)
{
    Shared& shared = *flight->shared;
    // Posted under the lock: a lane that has stopped (its owner may be going) is never posted to.
    const std::lock_guard hold(shared.lock);
    if (shared.stopped || !flight->owner)
        return;
    QMetaObject::invokeMethod(
        flight->owner,
        [lane = flight->lane, shared = flight->shared, then = std::move(then)] {
            if (shared != lane->shared_)
                return; // the lane was stopped after this frame was sent off
            then(*lane);
        },
        Qt::QueuedConnection);
}

void cDecodeLane::deliver(const std::shared_ptr<Flight>& flight)
{
    backToLane(flight, [frame = flight->frame](cDecodeLane& lane) { lane.finished(*frame); });
}

void cDecodeLane::finished(cDecodeJob& job)
{
    // Released last: the road may have let the owner go, and this lane with it.
    const std::shared_ptr<void> hold = keepAlive_ ? keepAlive_() : nullptr;
    const std::shared_ptr<Shared> shared = shared_;
    inFlightJPEG_.clear(); // the road may reuse the frame's block
    auto next = [&] {
        busy_ = false;
        if (shared == shared_ && !waiting_.empty()) {
            cDecodeJob following = std::move(waiting_.front());
            waiting_.pop_front();
            start(std::move(following));
            postAhead();
        }
    };
    try {
        road_(job);
    } catch (...) {
        next();
        throw;
    }
    next();
}
