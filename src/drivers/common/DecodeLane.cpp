#include "drivers/common/DecodeLane.h"

#include "drivers/common/JPEGCodec.h"
#include "base/LogSink.h"
#include "base/WorkerThreads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// The decoding threads, at most one per core, kept for the program's life.
cWorkerThreads& workers()
{
    static cWorkerThreads pool(cDecodeLane::WorkerCount(), "frame decoder");
    return pool;
}

std::atomic<int> gDropReportPeriod{60000};

void decode(cDecodeJob& job)
{
    // A TurboJPEG handle is not shared between threads: each worker keeps its own.
    thread_local cJPEGCodec codec;
    switch (job.target) {
    case cDecodeJob::Target::Picture:
        job.picture = codec.DecodeWithin(job.jpeg, job.maxPixels, &job.picture);
        job.decoded = !job.picture.isNull();
        break;
    case cDecodeJob::Target::Region:
        // The planner sized the region from the header read when the frame came: it is not read again.
        job.decoded = job.region && codec.DecodeInto(job.jpeg, job.region, job.pitch, job.width, job.height);
        break;
    case cDecodeJob::Target::None:
        break;
    }
}

} // namespace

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

// Frames replaced within the current reporting window; the window opens with its first drop and its line
// is written when it closes.
struct cDecodeLane::Drops
{
    std::function<QString()> name;
    int64_t count = 0;
    bool open = false;
};

void cDecodeLane::ReportDropsAs(std::function<QString()> name)
{
    if (!drops_)
        drops_ = std::make_shared<Drops>();
    drops_->name = std::move(name);
}

void cDecodeLane::SetDropReportPeriod(int milliseconds)
{
    gDropReportPeriod = std::max(1, milliseconds);
}

void cDecodeLane::dropped()
{
    ++replaced_;
    if (!drops_ || !owner_)
        return;
    ++drops_->count;
    if (drops_->open)
        return;
    drops_->open = true;
    QTimer::singleShot(gDropReportPeriod.load(), owner_, [weak = std::weak_ptr<Drops>(drops_)] {
        const auto drops = weak.lock();
        if (!drops)
            return;
        const int ms = gDropReportPeriod.load();
        const QString period = ms == 60000 ? QStringLiteral("the last minute") : QStringLiteral("the last %1 ms").arg(ms);
        TessavaneSupport::writeLog(drops->name() + QStringLiteral(": ") + QString::number(drops->count) +
                                   QStringLiteral(" frames dropped in ") + period +
                                   QStringLiteral(", the computer could not decode them all in time"),
                                   QStringLiteral("tlBl"), drops->name());
        drops->count = 0;
        drops->open = false;
    });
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

cDecodeLane::cDecodeLane(QObject* owner, Step planner, Step road, KeepAlive keepAlive)
    : owner_(owner), planner_(std::move(planner)), road_(std::move(road)), keepAlive_(std::move(keepAlive)),
      shared_(std::make_shared<Shared>())
{
}

cDecodeLane::~cDecodeLane()
{
    Stop();
}

void cDecodeLane::Stop()
{
    waiting_.reset();
    std::unique_lock hold(shared_->lock);
    shared_->stopped = true;
    shared_->idle.wait(hold, [this] { return !shared_->writing; });
    hold.unlock();
    // A later start gets a fresh state; deliveries of the old one are dropped.
    shared_ = std::make_shared<Shared>();
    busy_ = false;
}

void cDecodeLane::Submit(cDecodeJob job)
{
    if (busy_) {
        if (waiting_)
            dropped();
        waiting_ = std::move(job);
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
        throw;
    }
    if (job.target == cDecodeJob::Target::None && !job.afterDecode && !job.polish && !job.finish) {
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
    if (frame.target != cDecodeJob::Target::None && !frame.decodeTried)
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
    decode(frame);
    frame.decodeTried = true;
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

void cDecodeLane::deliver(const std::shared_ptr<Flight>& flight)
{
    Shared& shared = *flight->shared;
    // Posted under the lock: a lane that has stopped (its owner may be going) is never posted to.
    const std::lock_guard hold(shared.lock);
    if (shared.stopped || !flight->owner)
        return;
    QMetaObject::invokeMethod(
        flight->owner,
        [lane = flight->lane, frame = flight->frame, shared = flight->shared] {
            if (shared != lane->shared_)
                return; // the lane was stopped after this frame was sent off
            lane->finished(*frame);
        },
        Qt::QueuedConnection);
}

void cDecodeLane::finished(cDecodeJob& job)
{
    // Released last: the road may have let the owner go, and this lane with it.
    const std::shared_ptr<void> hold = keepAlive_ ? keepAlive_() : nullptr;
    const std::shared_ptr<Shared> shared = shared_;
    auto next = [&] {
        busy_ = false;
        if (shared == shared_ && waiting_) {
            cDecodeJob following = std::move(*waiting_);
            waiting_.reset();
            start(std::move(following));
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
