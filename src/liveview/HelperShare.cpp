#include "liveview/HelperShare.h"

#include <algorithm>

void cHelperShare::age(Clock::time_point now)
{
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        auto& uses = it->second.uses;
        while (!uses.empty() && now - uses.front().at > kWindow)
            uses.pop_front();
        const bool quiet = uses.empty() && now > it->second.spellEnds
                           && now - it->second.lastTimeout > kForgetAfter
                           && it->second.noAllowanceFrom == UINT64_MAX;
        it = quiet ? cameras_.erase(it) : std::next(it);
    }
}

bool cHelperShare::Admit(Key camera, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    age(now);
    Camera& mine = cameras_[camera];
    if (now < mine.spellEnds)
        return false;
    Clock::duration own{}, total{};
    int active = 0;
    for (const auto& [key, other] : cameras_) {
        Clock::duration used{};
        for (const Use& use : other.uses)
            used += use.busy;
        total += used;
        if (key == camera)
            own = used;
        active += !other.uses.empty() || key == camera;
    }
    // A helper with time to spare serves everyone; a busy one gives each active camera an equal part.
    const std::chrono::milliseconds window = kWindow;
    const bool busy = total > window * 3 / 4;
    return active < 2 || !busy || own <= window / active;
}

std::chrono::seconds cHelperShare::Charge(Key camera, Clock::duration busy, bool timedOut, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    Camera& mine = cameras_[camera];
    mine.uses.push_back({now, busy});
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
