// The two clocks a frame carries: the microsecond counter (time since the computer started) and the
// wall-clock date in seconds since 1 January 1904 00:00 local time.
#pragma once

#include <QDateTime>

namespace FrameClock {

// Microseconds since boot (CLOCK_MONOTONIC), as the frame export and the IDs use it.
double Microseconds();

// Seconds since 1904-01-01 00:00 in local time: Unix seconds + 2,082,844,800 + the local UTC offset at
// that moment. A null date gives 0. A date with a fixed offset from UTC (as Now gives; UTC itself where
// the local offset is 0) counts in that offset, with no time-zone conversion.
double TotalSeconds(const QDateTime& date);

// The current time as a date carrying the local UTC offset. The offset is looked up once per minute of
// UTC (offsets change only on whole minutes), so a frame's arrival costs no time-zone conversion.
QDateTime Now();

} // namespace FrameClock
