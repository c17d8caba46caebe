// Which source (SSRC) of the video stream the session follows. A camera's stream has one at a time; another
// may take over when its encoder restarts, or come back after one that stood in, and stray packets of another
// SSRC may come beside it. The followed source is left only once it has ended (RTCP BYE) or gone quiet: no
// packet for kQuietGaps of its largest recent gaps between pictures, within kLeastQuiet and kMostQuiet, so that
// a source that stood in gives way well within the camera's stall rule, and packets beside a live source are
// dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class cSourceFollower
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kQuietGaps = 2;
    // Above a picture's jitter at 25 a second; far under the 5 s after which a camera tells a stall.
    static constexpr std::chrono::milliseconds kLeastQuiet{300};
    static constexpr std::chrono::milliseconds kMostQuiet{2000};

    // A packet of the source came now: whether it goes to the depayloader. A source takes over here when the
    // followed one has ended or gone quiet (tookOver: this packet is the first it follows of it).
    bool Take(uint32_t ssrc, Clock::time_point now, bool* tookOver = nullptr);
    // The source said BYE; true when it is the one followed.
    bool Ended(uint32_t ssrc, Clock::time_point now);
    // The followed source said BYE, and neither it nor another has sent a packet within its quiet since.
    bool Over(Clock::time_point now) const;
    // How long the followed source may be silent before another takes over.
    std::chrono::milliseconds Quiet() const;

private:
    std::optional<uint32_t> followed_;
    bool ended_ = false;
    Clock::time_point endedAt_{};
    Clock::time_point lastAt_{};
    // The largest gap between the followed source's packets over the current window and the one before: its
    // gap between pictures, whatever the packets a picture takes.
    static constexpr std::chrono::milliseconds kWindow{2000};
    Clock::time_point windowFrom_{};
    Clock::duration largest_{}, largestBefore_{};
};
