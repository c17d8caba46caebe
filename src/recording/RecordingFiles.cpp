#include "recording/RecordingFiles.h"

#include <QCoreApplication>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace RecordingFiles {

namespace {

struct Job
{
    std::function<void()> work;
    std::function<void()> then;
};

class Worker
{
public:
    void Post(Job job)
    {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            // Only a thread that took every job waits: a wake it has not taken yet is never signalled again,
            // which would wait for it to take that one.
            wake = pending_.empty();
            pending_.push_back(std::move(job));
            if (!thread_.joinable())
                thread_ = std::thread(&Worker::run, this);
        }
        if (wake)
            wake_.notify_one();
    }

    void Drain()
    {
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
        }
        deliver();
    }

private:
    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !pending_.empty(); });
                job = std::move(pending_.front());
                pending_.pop_front();
                busy_ = true;
            }
            if (job.work)
                job.work();
            job.work = nullptr; // what it held goes here, not under the lock the event loop takes
            bool first = false;
            {
                const std::lock_guard lock(mutex_);
                busy_ = false;
                first = ready_.empty();
                ready_.push_back(std::move(job.then));
                idle_.notify_all();
            }
            if (first)
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [this] { deliver(); }, Qt::QueuedConnection);
        }
    }

    // On the event loop: the follow-ups of the jobs done, in order.
    void deliver()
    {
        for (;;) {
            std::function<void()> then;
            {
                const std::lock_guard lock(mutex_);
                if (ready_.empty())
                    return;
                then = std::move(ready_.front());
                ready_.pop_front();
            }
            if (then)
                then();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_; // the thread: a job
    std::condition_variable idle_; // Drain: nothing pending
    std::deque<Job> pending_;
    std::deque<std::function<void()>> ready_;
    bool busy_ = false;
    std::thread thread_;
};

// Never destroyed: its thread may be waiting for the disk when the program exits.
Worker& worker()
{
    static auto* w = new Worker;
    return *w;
}

} // namespace

void Post(std::function<void()> work, std::function<void()> then)
{
    if (!QCoreApplication::instance()) {
        Drain(); // after whatever was given before
        if (work)
            work();
        if (then)
            then();
        return;
    }
    worker().Post(Job{std::move(work), std::move(then)});
}

void Drain()
{
    worker().Drain();
}

} // namespace RecordingFiles
