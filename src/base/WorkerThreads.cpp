#include "base/WorkerThreads.h"

#include <algorithm>
#include <cstddef>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

cWorkerThreads::cWorkerThreads(int maxThreads, std::string name, Chooser choose)
    : maxThreads_(std::max(1, maxThreads)), name_(std::move(name)), choose_(std::move(choose))
{
}

cWorkerThreads::~cWorkerThreads()
{
    std::vector<Sleeper*> sleeping;
    {
        const std::lock_guard hold(lock_);
        stopping_ = true;
        sleeping.swap(sleeping_);
    }
    for (Sleeper* sleeper : sleeping)
        wake(*sleeper);
    for (std::thread& thread : threads_)
        thread.join();
}

void cWorkerThreads::Post(Task task, Key key)
{
    Sleeper* woken = nullptr;
    {
        const std::lock_guard hold(lock_);
        queue_.push_back({std::move(task), key});
        if (!sleeping_.empty()) {
            woken = sleeping_.back();
            sleeping_.pop_back();
        } else if (int(threads_.size()) < maxThreads_) {
            sleepers_.push_back(std::make_unique<Sleeper>());
            threads_.emplace_back([this, sleeper = sleepers_.back().get()] { run(*sleeper); });
        }
        // Else every thread is busy: the first to finish takes the task.
    }
    if (woken)
        wake(*woken); // outside the lock, so the woken thread does not block on it at once
}

bool cWorkerThreads::WaitForIdle(std::chrono::milliseconds wait)
{
    std::unique_lock hold(lock_);
    ++idleWaiters_;
    const bool idle = idle_.wait_for(hold, wait, [this] { return queue_.empty() && running_ == 0; });
    --idleWaiters_;
    return idle;
}

void cWorkerThreads::wake(Sleeper& sleeper)
{
    sleeper.woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &sleeper.woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void cWorkerThreads::run(Sleeper& me)
{
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock hold(lock_);
    for (;;) {
        if (stopping_)
            return;
        if (queue_.empty()) {
            // Whoever takes this thread off the list sets the word first: a wake-up made before the wait
            // begins makes it return at once.
            me.woken.store(0, std::memory_order_relaxed);
            sleeping_.push_back(&me);
            hold.unlock();
            while (me.woken.load(std::memory_order_acquire) == 0)
                syscall(SYS_futex, &me.woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            hold.lock();
            continue;
        }
        size_t next = 0;
        if (choose_ && queue_.size() > 1) {
            keys_.clear();
            for (const Queued& queued : queue_)
                keys_.push_back(queued.key);
            next = std::min(choose_(keys_), queue_.size() - 1);
        }
        Task task = std::move(queue_[next].task);
        queue_.erase(queue_.begin() + std::ptrdiff_t(next));
        ++running_;
        hold.unlock();
        task();
        task = nullptr; // what it holds goes before the lock is taken again
        hold.lock();
        --running_;
        if (idleWaiters_ > 0 && running_ == 0 && queue_.empty())
            idle_.notify_all();
    }
}
