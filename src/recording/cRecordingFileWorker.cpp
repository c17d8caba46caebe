/*
 * Runs file jobs one at a time, in posting order, on a single background thread and hands their
 * follow-ups back to the application's event loop. A job moves from pending_ through run to
 * ready_, from which deliver calls the follow-ups; one mutex guards both queues and the flags.
 * Without an application object, Post runs both parts at once on the caller's thread.
 */
#include "recording/cRecordingFileWorker.h"

#include <QCoreApplication>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace cRecordingFileWorker {

namespace {

struct Job
{
    std::function<void()> work;
    std::function<void()> then;
};

class Worker
{
public:
    ~Worker()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void Post(Job job)
    {
        {
            const std::lock_guard lock(mutex_);
            pending_.push_back(std::move(job));
            if (!thread_.joinable())
                thread_ = std::thread(&Worker::run, this);
        }
        wake_.notify_all();
    }

    void Drain()
    {
        {
            std::unique_lock lock(mutex_);
            // An empty queue is not enough: the last job leaves pending_ before its work runs, and
            // busy_ covers that gap.
            idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
        }
        deliver();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            // Stopping ends the loop only once the queue is empty, so the work of jobs posted
            // before destruction still runs.
            if (pending_.empty())
                return;
            Job job = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            lock.unlock();
            if (job.work)
                job.work();
            lock.lock();
            busy_ = false;
            // Only a push into an empty ready_ queues a deliver call, since one call empties the
            // queue: three jobs finishing before the event loop turns cause one call.
            const bool first = ready_.empty();
            ready_.push_back(std::move(job.then));
            if (first)
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [this] { deliver(); }, Qt::QueuedConnection);
            idle_.notify_all();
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
            // Called with the mutex released, so a follow-up can itself post a job.
            if (then)
                then();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_; // the thread: a job or the end
    std::condition_variable idle_; // Drain: nothing pending
    std::deque<Job> pending_;
    std::deque<std::function<void()>> ready_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Worker& worker()
{
    static Worker w;
    return w;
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

} // namespace cRecordingFileWorker
