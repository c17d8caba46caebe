// How the helper's time is shared among the cameras whose frames it adjusts (part of the PictureManipulation
// module). One helper serves every camera, one frame at a time: a camera whose frames keep it busy (frames
// far larger than they claim to be cheap for, or ones that time it out) would leave the others dark. Such a
// camera's frames keep their plain picture for a while instead; every other camera's frames go on.
// A request cannot be cut short: one that holds the helper many times longer than the other cameras'
// lets their frames pile up behind it, where each newer one replaces the one before. Such a camera keeps
// to its part while their frames wait, and loses its own frames rather than theirs; and when the helper
// frees, the camera furthest below its part goes first.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <deque>

class cHelperShare
{
public:
    using Clock = std::chrono::steady_clock;
    using Key = const void*;

    // The helper's time is counted over this window; a camera active in it may use an equal part of it
    // when others are active too and the helper is busy, or its requests are costly.
    static constexpr std::chrono::seconds kWindow{5};
    // Costly: a camera's requests held the helper on average this many times as long as the other active
    // cameras' did, and longer than a camera at 10 fps takes to send its next frame (shorter ones let few
    // of the others' frames pile up behind them).
    static constexpr int kCostlyTimes = 4;
    static constexpr std::chrono::milliseconds kLongRequest{100};
    // A camera whose frame timed the helper out keeps its plain picture this long, twice as long at each
    // time-out that follows within kForgetAfter of the last, at most kLongestSpell.
    static constexpr std::chrono::seconds kFirstSpell{30};
    static constexpr std::chrono::seconds kLongestSpell{240};
    static constexpr std::chrono::seconds kForgetAfter{600};

    // Whether the camera's frame may go to the helper now: not during its plain-picture spell; and while
    // others would lose frames to it, not when it has used more than its part of a busy helper, nor, for a
    // camera whose requests are costly, when one more of them would take it beyond its part. Others would
    // lose frames while another camera's frame waits (othersWait), or when the camera's requests outlast
    // the time between another active camera's frames (one more of them comes, and replaces the one
    // waiting). Otherwise holding a frame back would only leave the helper idle.
    bool Admit(Key camera, Clock::time_point now, bool othersWait = true);
    // How far the camera has used its part of the helper over the window (its use divided by its part; 0
    // when it has not used it): of the cameras with a frame waiting, the lowest goes first.
    double Standing(Key camera, Clock::time_point now);
    // The camera's request held the helper for `busy`; `timedOut` when it outlasted its wait. The length of
    // the plain-picture spell this begins (the caller logs it once), zero when none.
    std::chrono::seconds Charge(Key camera, Clock::duration busy, bool timedOut, Clock::time_point now);
    // Whether a frame of `pixels` may have the first-large-frame allowance: not once a frame of the camera at
    // least that large timed out with it, until one of that size has been served.
    bool AllowanceAllowed(Key camera, uint64_t pixels);
    void NoteAllowanceTimedOut(Key camera, uint64_t pixels);
    void NoteServed(Key camera, uint64_t pixels);
    // Everything forgotten (a new channel).
    void Clear();
    // The camera is in its plain-picture spell: the helper will not serve it for a while.
    bool OnSpell(Key camera, Clock::time_point now);

    // Tests: every n-th frame of each camera (counted here, n > 0) is held back as a busy helper's share
    // holds frames back; 0: none is. Set before the frames come.
    static inline std::atomic<int> HoldBackEveryForTests{0};
    bool HeldBackForTests(Key camera);

private:
    struct Use
    {
        Clock::time_point at;
        Clock::duration busy;
    };
    struct Camera
    {
        std::deque<Use> uses;
        Clock::time_point spellEnds{};
        Clock::time_point lastTimeout{};
        std::chrono::seconds lastSpell{0};
        uint64_t noAllowanceFrom = UINT64_MAX;
        // The last request, kept past the window: a costly one is repaid before the next.
        Clock::time_point lastEnd{};
        Clock::duration lastBusy{};
    };
    // Drops uses older than the window, and cameras not seen for kForgetAfter.
    void age(Clock::time_point now);
    // Under the lock, after age: the camera's use, every camera's and the mean request of every other,
    // the number of cameras active (the camera counted) and the part of the window each may use.
    struct Tally
    {
        Clock::duration own{}, total{}, ownMean{}, othersMean{};
        int active = 0;
        Clock::duration part{};
        Clock::duration othersShortestGap = Clock::duration::max(); // between an active other camera's requests
    };
    Tally tally(Key camera) const;

    std::mutex lock_;
    std::unordered_map<Key, Camera> cameras_;
    std::unordered_map<Key, int> askedForTests_;
};
