#include "liveview/HelperShare.h"

#include <algorithm>

void cHelperShare::age(Clock::time_point now)
{
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        auto& uses = it->second.uses;
        while (!uses.empty() && now - uses.front().at > kWindow)
            uses.pop_front();
        const bool quiet = uses.empty() && now > it->second.spellEnds
                           && now - it->second.lastTimeout > kForgetAfter && now - it->second.lastEnd > kForgetAfter
                           && it->second.noAllowanceFrom == UINT64_MAX;
        it = quiet ? cameras_.erase(it) : std::next(it);
    }
}

cHelperShare::Tally cHelperShare::tally(Key camera) const
{
    Tally t;
    Clock::duration others{};
    size_t ownCount = 0, otherCount = 0;
    for (const auto& [key, other] : cameras_) {
        Clock::duration used{};
        for (const Use& use : other.uses)
            used += use.busy;
        t.total += used;
        if (key == camera) {
            t.own = used;
            ownCount = other.uses.size();
        } else {
            others += used;
            otherCount += other.uses.size();
            if (other.uses.size() >= 2)
                t.othersShortestGap = std::min(t.othersShortestGap, (other.uses.back().at - other.uses.front().at)
                                                                        / Clock::rep(other.uses.size() - 1));
        }
        t.active += !other.uses.empty() || key == camera;
    }
    if (!cameras_.count(camera))
        ++t.active;
    t.ownMean = ownCount ? t.own / Clock::rep(ownCount) : Clock::duration{};
    t.othersMean = otherCount ? others / Clock::rep(otherCount) : Clock::duration{};
    t.part = std::chrono::duration_cast<Clock::duration>(kWindow) / std::max(1, t.active);
    return t;
}

bool cHelperShare::Admit(Key camera, Clock::time_point now, bool othersWait)
{
    const std::lock_guard hold(lock_);
    age(now);
    if (now < cameras_[camera].spellEnds)
        return false;
    const Tally t = tally(camera);
    if (t.active < 2)
        return true;
    // A helper with time to spare serves everyone, but for a camera whose each request keeps the others
    // waiting many times as long as theirs keep it: while they wait, that one keeps to its part, this
    // request included.
    // A request longer than its part of the window leaves the window long before it is repaid: after one,
    // the camera keeps away as long as it held the helper for each active camera.
    const Camera& mine = cameras_[camera];
    const Clock::duration cost = t.ownMean > Clock::duration{} ? t.ownMean : mine.lastBusy;
    if (!othersWait && cost <= t.othersShortestGap)
        return true; // nobody loses a frame to it
    const bool costly = t.othersMean > Clock::duration{} && cost > t.othersMean * kCostlyTimes
                        && cost > kLongRequest;
    if (costly)
        return now - mine.lastEnd >= mine.lastBusy * t.active && t.own + t.ownMean <= t.part;
    if (t.own <= t.part)
        return true;
    return t.total <= std::chrono::duration_cast<Clock::duration>(kWindow) * 3 / 4;
}

double cHelperShare::Standing(Key camera, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    age(now);
    const auto it = cameras_.find(camera);
    if (it == cameras_.end() || it->second.uses.empty())
        return 0;
    const Tally t = tally(camera);
    return std::chrono::duration<double>(t.own) / std::chrono::duration<double>(t.part);
}

std::chrono::seconds cHelperShare::Charge(Key camera, Clock::duration busy, bool timedOut, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    Camera& mine = cameras_[camera];
    mine.uses.push_back({now, busy});
    mine.lastEnd = now;
    mine.lastBusy = busy;
    if (!timedOut)
        return std::chrono::seconds::zero();
    const bool again = mine.lastSpell.count() > 0 && now - mine.lastTimeout <= kForgetAfter;
    mine.lastSpell = again ? std::min(mine.lastSpell * 2, kLongestSpell) : kFirstSpell;
    mine.lastTimeout = now;
    mine.spellEnds = now + mine.lastSpell;
    return mine.lastSpell;
}

bool cHelperShare::AllowanceAllowed(Key camera, uint64_t pixels)
{
    const std::lock_guard hold(lock_);
    const auto it = cameras_.find(camera);
    return it == cameras_.end() || pixels < it->second.noAllowanceFrom;
}

void cHelperShare::NoteAllowanceTimedOut(Key camera, uint64_t pixels)
{
    const std::lock_guard hold(lock_);
    Camera& mine = cameras_[camera];
    mine.noAllowanceFrom = std::min(mine.noAllowanceFrom, pixels);
}

void cHelperShare::NoteServed(Key camera, uint64_t pixels)
{
    const std::lock_guard hold(lock_);
    const auto it = cameras_.find(camera);
    if (it != cameras_.end() && pixels >= it->second.noAllowanceFrom)
        it->second.noAllowanceFrom = UINT64_MAX;
}

void cHelperShare::Clear()
{
    const std::lock_guard hold(lock_);
    cameras_.clear();
    askedForTests_.clear();
}

bool cHelperShare::OnSpell(Key camera, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    const auto it = cameras_.find(camera);
    return it != cameras_.end() && now < it->second.spellEnds;
}

bool cHelperShare::HeldBackForTests(Key camera)
{
    const int every = HoldBackEveryForTests.load();
    if (every <= 0)
        return false;
    const std::lock_guard hold(lock_);
    return ++askedForTests_[camera] % every == 0;
}
