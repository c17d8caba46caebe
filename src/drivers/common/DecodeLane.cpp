#include "drivers/common/DecodeLane.h"

#include "drivers/common/JPEGCodec.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

QThreadPool& workers()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(cDecodeLane::WorkerCount());
        return true;
    }();
    (void)sized;
    return pool;
}

void decode(cDecodeJob& job)
{
    // A TurboJPEG handle is not shared between threads: each worker keeps its own.
    thread_local cJPEGCodec codec;
    switch (job.target) {
    case cDecodeJob::Target::Picture:
        job.picture = codec.Decode(job.jpeg, &job.picture);
        job.decoded = !job.picture.isNull();
        break;
    case cDecodeJob::Target::Region:
        job.decoded = job.region && codec.DecodeInto(job.jpeg, job.region, job.pitch);
        break;
    case cDecodeJob::Target::None:
        break;
    }
}

} // namespace

// What the worker and the main thread share: whether the lane still wants the frame, and whether a
// worker is inside the frame's decode.
struct cDecodeLane::Shared
{
    std::mutex lock;
    std::condition_variable idle;
    bool stopped = false;
    bool decoding = false;
};

int cDecodeLane::WorkerCount()
{
    return std::max(1, QThread::idealThreadCount());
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
    shared_->idle.wait(hold, [this] { return !shared_->decoding; });
    hold.unlock();
    // A later start gets a fresh state; deliveries of the old one are dropped.
    shared_ = std::make_shared<Shared>();
    busy_ = false;
}

void cDecodeLane::Submit(cDecodeJob job)
{
    if (busy_) {
        if (waiting_)
            ++replaced_;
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
    if (job.target == cDecodeJob::Target::None && !job.afterDecode) {
        finished(job);
        return;
    }
    auto frame = std::make_shared<cDecodeJob>(std::move(job));
    std::shared_ptr<Shared> shared = shared_;
    workers().start([this, frame, shared, owner = owner_] {
        {
            const std::lock_guard hold(shared->lock);
            if (shared->stopped)
                return;
            shared->decoding = true;
        }
        decode(*frame);
        if (frame->afterDecode)
            frame->afterDecode(*frame);
        {
            // Posted under the lock: a lane that has stopped (its owner may be going) is never posted to.
            const std::lock_guard hold(shared->lock);
            if (!shared->stopped && owner)
                QMetaObject::invokeMethod(
                    owner,
                    [this, frame, shared] {
                        if (shared != shared_)
                            return; // the lane was stopped after this frame was sent off
                        finished(*frame);
                    },
                    Qt::QueuedConnection);
            shared->decoding = false;
        }
        shared->idle.notify_all();
    });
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
