/*
 * Ranks the waiting cameras by how much of the helper's time they used lately, and keeps a camera
 * whose frames hang the helper on its plain picture for a while. Charge adds to a fading use per
 * camera, and Next compares those uses to pick a request. Outcome learns from served and timed-out
 * frames, and OnSpell and AllowanceAllowed answer from what it noted. The public methods take
 * lock_ themselves, while faded, forget and spell take none and rely on the caller holding it, as
 * the mutex is not recursive.
 */
#include "liveview/HelperShare.h"

#include "liveview/PictureManipulationClient.h"

#include <algorithm>
#include <cmath>
#include <limits>

double cHelperShare::faded(const Camera& camera, Clock::time_point now)
{
    // A time before usedAt would make the exponent positive and the use grow, so such a use is
    // returned unfaded.
    if (camera.use <= 0 || now <= camera.usedAt)
        return camera.use;
    // A use of 4 s charged 2 s ago has gone through two halves and counts as 4 * 2^-2 = 1 s.
    const double halves = std::chrono::duration<double>(now - camera.usedAt) / std::chrono::duration<double>(kHalfLife);
    return camera.use * std::exp2(-halves);
}

// Sweeps at most once in 60 s, a tenth of kForgetAfter. Since servedMost must be zero, a camera
// that had a frame served stays until Forget or Clear.
void cHelperShare::forget(Clock::time_point now)
{
    // Seldom: an entry of no more use lingers until then.
    if (now - forgotAt_ < kForgetAfter / 10)
        return;
    forgotAt_ = now;
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        const Camera& c = it->second;
        const bool quiet = faded(c, now) < 1e-6 && now > c.spellEnds && now - c.lastTimeout > kForgetAfter
                           && c.noAllowanceFrom == UINT64_MAX && c.servedMost == 0;
        it = quiet ? cameras_.erase(it) : std::next(it);
    }
}

size_t cHelperShare::Next(const std::vector<Key>& waiting, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    // An empty list gives 0 as well, so the caller has to know that something waits.
    size_t first = 0;
    double least = std::numeric_limits<double>::infinity();
    Clock::duration shortest = Clock::duration::max();
    for (size_t i = 0; i < waiting.size(); ++i) {
        // Below any real use by far more than the 1e-6 tolerance, so such a request wins over
        // every camera's.
        double use = -1; // an ask of no camera's
        Clock::duration last{};
        if (waiting[i]) {
            const auto it = cameras_.find(waiting[i]);
            use = it == cameras_.end() ? 0 : faded(it->second, now);
            last = it == cameras_.end() ? Clock::duration{} : it->second.last;
        }
        // Uses within a microsecond of each other count as alike.
        if (use < least - 1e-6 || (use <= least + 1e-6 && last < shortest)) {
            // The comparison of `last` is strict, so among full equals the oldest request keeps
            // its place. A camera without an entry has a zero `last` and goes ahead of unused ones
            // that have a past request.
            least = use;
            shortest = last;
            first = i;
        }
    }
    return first;
}

void cHelperShare::Charge(Key camera, Clock::duration busy, Clock::time_point now)
{
    if (!camera || busy <= Clock::duration::zero())
        return;
    const std::lock_guard hold(lock_);
    forget(now);
    Camera& mine = cameras_[camera];
    // The old use is faded up to now before the new time is added, because usedAt moves to now and
    // the two must be of the same moment.
    mine.use = faded(mine, now) + std::chrono::duration<double>(busy).count();
    mine.usedAt = now;
    mine.last = busy;
}

double cHelperShare::RecentUse(Key camera, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    const auto it = cameras_.find(camera);
    return it == cameras_.end() ? 0 : faded(it->second, now);
}

std::chrono::seconds cHelperShare::spell(Camera& camera, Clock::time_point now)
{
    // Read before lastTimeout is overwritten below. Blamed time-outs in close succession give 30,
    // 60, 120, 240 and then 240 s again.
    const bool again = camera.lastSpell.count() > 0 && now - camera.lastTimeout <= kForgetAfter;
    camera.lastSpell = again ? std::min(camera.lastSpell * 2, kLongestSpell) : kFirstSpell;
    camera.lastTimeout = now;
    camera.spellEnds = now + camera.lastSpell;
    return camera.lastSpell;
}

std::chrono::seconds cHelperShare::Outcome(Key camera, Served served, uint64_t pixels, bool allowance,
                                           Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    Camera& mine = cameras_[camera];
    if (served != Served::TimedOut) {
        // One served frame of at least the barred size lifts the bar altogether.
        if (pixels >= mine.noAllowanceFrom)
            mine.noAllowanceFrom = UINT64_MAX;
        mine.servedMost = std::max(mine.servedMost, pixels);
        // A frame that needed the allowance does not show the camera served at its rate.
        if (served == Served::InTime && mine.timedOutLast && ++mine.servedSince >= kServedToClear)
            mine.timedOutLast = false;
        return std::chrono::seconds::zero();
    }
    if (allowance)
        mine.noAllowanceFrom = std::min(mine.noAllowanceFrom, pixels);
    if (pixels <= PictureManipulation::kWarmFreePixels)
        return std::chrono::seconds::zero(); // the helper is at fault
    // Judged before this time-out is noted. With 2,000,000 pixels served before, a first time-out
    // at that size goes unblamed; a second one before five frames came in time begins a spell.
    const bool blamed = pixels > mine.servedMost || mine.timedOutLast;
    mine.timedOutLast = true;
    mine.servedSince = 0;
    if (!blamed)
        return std::chrono::seconds::zero();
    // Once the spell ends, a new helper would grant the frame its allowance afresh and be held by it again.
    mine.noAllowanceFrom = std::min(mine.noAllowanceFrom, pixels);
    return spell(mine, now);
}

bool cHelperShare::OnSpell(Key camera, Clock::time_point now)
{
    const std::lock_guard hold(lock_);
    // Looked up with find, as operator[] would leave an entry for each camera merely asked about.
    const auto it = cameras_.find(camera);
    return it != cameras_.end() && now < it->second.spellEnds;
}

bool cHelperShare::AllowanceAllowed(Key camera, uint64_t pixels)
{
    const std::lock_guard hold(lock_);
    const auto it = cameras_.find(camera);
    return it == cameras_.end() || pixels < it->second.noAllowanceFrom;
}

void cHelperShare::Forget(Key camera)
{
    const std::lock_guard hold(lock_);
    cameras_.erase(camera);
}

void cHelperShare::ForgetUse()
{
    // Only the use goes: spells, allowance limits and the length of the last request still hold
    // for the new helper.
    const std::lock_guard hold(lock_);
    for (auto& [key, camera] : cameras_)
        camera.use = 0;
}

void cHelperShare::Clear()
{
    const std::lock_guard hold(lock_);
    cameras_.clear();
}
