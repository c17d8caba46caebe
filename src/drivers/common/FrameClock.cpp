/*
 * Reads the monotonic and wall clocks and turns a date into seconds since 1904; Now keeps the UTC
 * offset between calls, and TotalSeconds can then use that offset directly.
 */
#include "drivers/common/FrameClock.h"

#include <ctime>
#include <limits>

namespace FrameClock {

double Microseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec / 1000);
}

namespace {
// Each thread keeps its own minute and offset, so Now needs no lock; the starting minimum matches
// no real minute and forces the first lookup.
thread_local qint64 cachedMinute = std::numeric_limits<qint64>::min();
thread_local int cachedOffset = 0;
} // namespace

QDateTime Now()
{
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    // Rounds down before 1970 too: -1 ms gives (-1 - 59999) / 60000 = -1, where plain division
    // would give 0.
    const qint64 minute = msecs >= 0 ? msecs / 60000 : (msecs - 59999) / 60000;
    if (minute != cachedMinute) {
        const time_t seconds = time_t(minute * 60);
        tm local{};
        localtime_r(&seconds, &local);
        cachedOffset = int(local.tm_gmtoff);
        cachedMinute = minute;
    }
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, cachedOffset);
}

double TotalSeconds(const QDateTime& date)
{
    if (!date.isValid())
        return 0;
    constexpr double kSeconds1904To1970 = 2082844800.0;
    // Qt turns a zero offset into UTC: that is a fixed offset too.
    if (date.timeSpec() == Qt::OffsetFromUTC || date.timeSpec() == Qt::UTC)
        return double(date.toMSecsSinceEpoch()) / 1000.0 + kSeconds1904To1970 + double(date.offsetFromUtc());
    const QDateTime local = date.toLocalTime();
    return double(local.toMSecsSinceEpoch()) / 1000.0 + kSeconds1904To1970 + double(local.offsetFromUtc());
}

} // namespace FrameClock
