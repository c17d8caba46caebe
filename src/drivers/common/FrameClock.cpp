#include "drivers/common/FrameClock.h"

#include <ctime>

namespace FrameClock {

double Microseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec / 1000);
}

double TotalSeconds(const QDateTime& date)
{
    if (!date.isValid())
        return 0;
    constexpr double kSeconds1904To1970 = 2082844800.0;
    const QDateTime local = date.toLocalTime();
    return double(local.toMSecsSinceEpoch()) / 1000.0 + kSeconds1904To1970 + double(local.offsetFromUtc());
}

} // namespace FrameClock
