// The running helper's process for the in-process benchmarks, and a throttle that holds it to a share of a core,
// as a slow or busy machine would.
#pragma once

#include "app/Globals.h"
#include "liveview/cPrismelShell.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include <sys/types.h>

// The running helper's process ID; 0 when none.
inline qint64 HelperPid()
{
    return Globals::PrismelShell ? Globals::PrismelShell->ProcessID() : 0;
}

// Holds the helper's process to a share of a core: continued for `percent` ms of every 100, stopped for the
// rest. The main thread hands it the helper's current process ID.
class HelperThrottle
{
public:
    explicit HelperThrottle(int percent) : on_(std::max(1, std::min(99, percent)))
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~HelperThrottle()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<pid_t> pid{0};

private:
    void loop()
    {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        pid_t last = 0;
        const auto after = [&at](int ms) {
            at.tv_nsec += long(ms) * 1'000'000;
            at.tv_sec += at.tv_nsec / 1'000'000'000;
            at.tv_nsec %= 1'000'000'000;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        };
        while (!stop_) {
            const pid_t p = pid;
            if (last > 0 && last != p)
                ::kill(last, SIGCONT); // a helper replaced meanwhile is not left stopped
            last = p;
            if (p > 0)
                ::kill(p, SIGCONT);
            after(on_);
            if (p > 0 && !stop_)
                ::kill(p, SIGSTOP);
            after(100 - on_);
        }
        if (last > 0)
            ::kill(last, SIGCONT);
    }

    const int on_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
