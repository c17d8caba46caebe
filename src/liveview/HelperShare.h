// How the helper's time is shared among the cameras whose frames it adjusts (part of the PictureManipulation
// module). One helper serves every camera, one request at a time, and it never waits while a request waits for
// it. When several wait, the camera that has used it least lately goes first: a camera that asks little is
// served at once, one that asks for more gets whatever the others leave, and nobody is held back while the
// helper has time to spare. Use fades within seconds, so a slow request counts against its camera only for
// moments, and a new helper starts everyone afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class cHelperShare
{
public:
    using Clock = std::chrono::steady_clock;
    using Key = const void*;

    // A camera's use of the helper fades by half in this time.
    static constexpr std::chrono::milliseconds kHalfLife{1000};
    // A camera whose frame is to blame for a time-out keeps its plain picture this long, twice as long at each
    // such time-out that follows within kForgetAfter of the last, at most kLongestSpell: a frame that outlasts
    // the helper's wait holds every camera up until the helper is replaced.
    static constexpr std::chrono::seconds kFirstSpell{30};
    static constexpr std::chrono::seconds kLongestSpell{240};
    static constexpr std::chrono::seconds kForgetAfter{600};

    // Of the waiting requests' cameras (oldest request first), the index of the one to serve next: the oldest
    // request of the camera that used the helper least lately (requests of no camera first); between cameras
    // that used it alike (none at all, on a new helper), the one whose last request was the shortest, so that
    // the quick ones do not all wait behind a slow one.
    size_t Next(const std::vector<Key>& waiting, Clock::time_point now);
    // The camera held the helper's queue for `busy`, up to now.
    void Charge(Key camera, Clock::duration busy, Clock::time_point now);
    // The camera's use lately, in seconds of the helper's time (faded).
    double RecentUse(Key camera, Clock::time_point now);
    // How a frame's round trip ended: served within the ordinary wait, served only inside the first-large-frame
    // allowance (it outlasted the ordinary wait), or timed out.
    enum class Served { InTime, InAllowance, TimedOut };
    // Frames of a camera served within the ordinary wait that clear a time-out of its own: its frames are
    // served at its rate again. Between two hangs from elsewhere dozens come at any real rate (ten at 1 fps
    // with hangs 14 s apart); a machine too slow for the camera serves a frame or two, a new helper's first.
    static constexpr int kServedToClear = 5;
    // The camera's frame, believed to have `pixels`, was served or timed the helper out (`allowance`: while it
    // had the first-large-frame allowance): the plain-picture spell this begins, zero for none (the caller logs
    // it once). A time-out is the frame's fault when no frame of the camera that large was ever served, or when
    // a frame of its timed the helper out before with fewer than kServedToClear of its served within the
    // ordinary wait since, whatever else happened meanwhile; otherwise a hang from elsewhere caught it. Frames
    // of up to kWarmFreePixels, which any helper serves in time, never are.
    std::chrono::seconds Outcome(Key camera, Served served, uint64_t pixels, bool allowance, Clock::time_point now);
    // The camera is in its plain-picture spell: the helper will not serve it for a while.
    bool OnSpell(Key camera, Clock::time_point now);
    // Whether a frame of `pixels` may have the first-large-frame allowance: not once a frame of the camera at
    // least that large timed out with it or began its plain-picture spell, until one of that size has been
    // served.
    bool AllowanceAllowed(Key camera, uint64_t pixels);
    // The camera is gone: whatever is remembered of it goes too, as another may come at its key.
    void Forget(Key camera);
    // A new helper: what the cameras used of the old one is forgotten.
    void ForgetUse();
    // Everything forgotten (a new channel).
    void Clear();

private:
    struct Camera
    {
        double use = 0; // seconds, as of usedAt
        Clock::time_point usedAt{};
        Clock::duration last{}; // its last request
        Clock::time_point spellEnds{};
        Clock::time_point lastTimeout{};
        std::chrono::seconds lastSpell{0};
        uint64_t noAllowanceFrom = UINT64_MAX;
        uint64_t servedMost = 0; // the most pixels of a frame of its served
        // A frame of its timed the helper out, and fewer than kServedToClear were served in time since.
        bool timedOutLast = false;
        int servedSince = 0; // of its frames served within the ordinary wait since its last time-out
    };
    static double faded(const Camera& camera, Clock::time_point now);
    // The spell a time-out of the camera's frame begins: kFirstSpell, or twice the last within kForgetAfter.
    static std::chrono::seconds spell(Camera& camera, Clock::time_point now);
    // Drops cameras with nothing left to remember (a camera served in time keeps what it was served at).
    void forget(Clock::time_point now);

    std::mutex lock_;
    std::unordered_map<Key, Camera> cameras_;
    Clock::time_point forgotAt_{};
};
