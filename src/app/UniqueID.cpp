#include "app/UniqueID.h"

#include "app/Globals.h"
#include "recording/MovieCapture.h"

#include <chrono>
#include <cmath>

namespace UniqueID {

namespace {

constexpr double Span = 4; // an ID and the three after it

double last = 0;

bool takenAround(double candidate)
{
    // Any registered ID within [candidate, candidate + 3]: the first one, or the end of the maps.
    for (const auto* index : {&Globals::CamIndexByID, &MovieCapture::recordingUnitIndex}) {
        const auto hit = index->lower_bound(candidate);
        if (hit != index->end() && hit->first < candidate + Span)
            return true;
    }
    return false;
}

double firstTakenAround(double candidate)
{
    double first = candidate + Span;
    for (const auto* index : {&Globals::CamIndexByID, &MovieCapture::recordingUnitIndex}) {
        const auto hit = index->lower_bound(candidate);
        if (hit != index->end() && hit->first < first)
            first = hit->first;
    }
    return first;
}

} // namespace

double Next()
{
    using namespace std::chrono;
    const double now = double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    double candidate = last > 0 && now < last + Span ? last + Span : now;
    while (takenAround(candidate))
        candidate = std::floor(firstTakenAround(candidate)) + 1;
    last = candidate;
    return candidate;
}

} // namespace UniqueID
