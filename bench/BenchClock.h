// The clocks the benchmarks read, in seconds: wall time, CPU time of a thread, of this process or of another
// process or one of its threads; and the spread of a figure over runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

// User plus system CPU time from a /proc stat file; -1 when it cannot be read.
inline double StatCPU(const std::string& path)
{
    std::ifstream stat(path);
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

// User plus system CPU time of another process (its threads included); -1 when it cannot be read.
inline double ProcessCPU(long long pid)
{
    return StatCPU("/proc/" + std::to_string(pid) + "/stat");
}

// User plus system CPU time of one thread of another process; -1 when it cannot be read.
inline double ThreadCPU(long long pid, long long tid)
{
    return StatCPU("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// Prints "  what: min / median / max<unit> (min / median / max)" of the values times scale.
inline void PrintSpread(const char* what, std::vector<double> values, const char* unit = "", double scale = 1)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    std::printf("  %s: %.3f / %.3f / %.3f%s (min / median / max)\n", what, values.front() * scale,
                values[values.size() / 2] * scale, values.back() * scale, unit);
}

} // namespace BenchClock
