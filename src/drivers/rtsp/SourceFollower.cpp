#include "drivers/rtsp/SourceFollower.h"

#include <algorithm>

bool cSourceFollower::Take(uint32_t ssrc, Clock::time_point now, bool* tookOver)
{
    if (tookOver)
        *tookOver = false;
    if (followed_ == ssrc) {
        if (now - windowFrom_ >= kWindow) {
            largestBefore_ = largest_;
            largest_ = {};
            windowFrom_ = now;
        }
        largest_ = std::max(largest_, now - lastAt_);
        lastAt_ = now;
        return true;
    }
    if (followed_ && !ended_ && now - lastAt_ <= Quiet())
        return false;
    // The first source, or one after the followed one ended or went quiet: its pace is still the camera's.
    followed_ = ssrc;
    ended_ = false;
    if (tookOver)
        *tookOver = true;
    lastAt_ = now;
    if (windowFrom_ == Clock::time_point())
        windowFrom_ = now;
    return true;
}

bool cSourceFollower::Ended(uint32_t ssrc, Clock::time_point now)
{
    if (followed_ != ssrc)
        return false;
    ended_ = true;
    endedAt_ = now;
    return true;
}

bool cSourceFollower::Over(Clock::time_point now) const
{
    // A packet of the ended source that came late, or of one that goes on whatever it said, holds the end off.
    return followed_ && ended_ && now - std::max(endedAt_, lastAt_) > Quiet();
}

std::chrono::milliseconds cSourceFollower::Quiet() const
{
    const auto pace = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(largest_, largestBefore_));
    return std::clamp(kQuietGaps * pace, kLeastQuiet, kMostQuiet);
}
