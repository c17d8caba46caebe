// The clocks the benchmarks read, in seconds: wall time, CPU time of a thread, of this process or of another.
#pragma once

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace BenchClock {

inline double Seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double Wall()
{
    return Seconds(CLOCK_MONOTONIC);
}

// CPU time of the calling thread.
inline double ThreadCPU()
{
    return Seconds(CLOCK_THREAD_CPUTIME_ID);
}

// CPU time of every thread of the process.
inline double ProcessCPU()
{
    return Seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// User plus system CPU time of another process (its threads included), from /proc; -1 when it cannot be read.
inline double ProcessCPU(long long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the command's closing parenthesis: state, then utime and stime as fields 12 and 13.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11)
            utime = std::stoll(field);
        else if (i == 12)
            stime = std::stoll(field);
    }
    if (utime < 0 || stime < 0)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

} // namespace BenchClock
