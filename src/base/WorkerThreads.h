// A few worker threads that run posted tasks in the order posted, started as tasks need them (up to a
// maximum) and kept until the pool goes. A task costs at most one wake-up and its sleep: a thread that
// finishes a task takes the next queued one before it sleeps, and a sleeping thread is woken only when no
// thread is free. The one woken is the last to fall asleep, whose caches most likely still hold what the
// tasks use; each sleeps on a futex word of its own, woken outside the lock, rather than a condition
// variable signalled under it: the poster is neither preempted by the thread it wakes nor pays a system
// call to release a contended lock. A pool may be given a chooser: a task then carries a key, and a free
// thread takes the task whose key the chooser picks instead of the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class cWorkerThreads
{
public:
    using Task = std::function<void()>;
    using Key = const void*;
    // Given the keys of the queued tasks, oldest first, the index of the one to run next.
    using Chooser = std::function<size_t(const std::vector<Key>&)>;

    // name: the threads' name as the system shows it (at most 15 characters).
    cWorkerThreads(int maxThreads, std::string name, Chooser choose = {});
    // Tasks not yet begun are dropped; the ones running are waited for.
    ~cWorkerThreads();
    cWorkerThreads(const cWorkerThreads&) = delete;
    cWorkerThreads& operator=(const cWorkerThreads&) = delete;

    void Post(Task task, Key key = nullptr);
    // Waits at most `wait` for every posted task to end; true when none is queued or running.
    bool WaitForIdle(std::chrono::milliseconds wait);

private:
    struct Sleeper
    {
        std::atomic<uint32_t> woken{0}; // the futex word
    };
    static void wake(Sleeper& sleeper);
    void run(Sleeper& me);

    const int maxThreads_;
    const std::string name_;
    std::mutex lock_;
    std::condition_variable idle_;
    struct Queued
    {
        Task task;
        Key key;
    };
    const Chooser choose_;
    std::deque<Queued> queue_;
    std::vector<Key> keys_; // the chooser's argument, kept to spare an allocation per task
    std::vector<std::unique_ptr<Sleeper>> sleepers_; // one per thread
    std::vector<std::thread> threads_;
    std::vector<Sleeper*> sleeping_; // the last to fall asleep last
    int running_ = 0;                // tasks in progress
    int idleWaiters_ = 0;
    bool stopping_ = false;
};
