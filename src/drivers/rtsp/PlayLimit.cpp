/*
 * Checks at each look whether a camera's answer has outgrown its bounds, returning the reason or
 * an empty string. Each look is measured against state the previous one stored, so looks must
 * follow one connection in order.
 */
#include "drivers/rtsp/PlayLimit.h"

#include "drivers/rtsp/OpenLimit.h"

cPlayLimit::cPlayLimit(std::chrono::milliseconds timeout) : timeout_(timeout)
{
}

QString cPlayLimit::Over(const cCameraConnection& connection, uint64_t receivedAtRequest,
                         std::chrono::steady_clock::time_point requestAt)
{
    const uint64_t received = connection.BytesReceived();
    const bool growing = received != seen_;
    seen_ = received;
    // Comparing first keeps the unsigned subtraction from wrapping.
    if (received > receivedAtRequest && received - receivedAtRequest > cOpenLimit::kLargestOpening)
        return tooLarge();
    // Still coming the open's time-out after the request: an answer that does not end.
    if (growing && received > receivedAtRequest && std::chrono::steady_clock::now() - requestAt > timeout_)
        return QStringLiteral("the camera's answer did not end within %1 s")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    return {};
}

QString cPlayLimit::OverShared(uint64_t taken, uint64_t carried)
{
    // Signed, because carried may exceed taken.
    const int64_t rest = int64_t(taken) - int64_t(carried);
    if (!looked_) {
        looked_ = true;
        from_ = rest;
    } else if (carried != carried_) {
        // rest_ still holds the previous look's value here: after rests of 0 and 4000, a packet
        // arriving at 4100 leaves only 100 counted.
        from_ = rest_;
    }
    carried_ = carried;
    rest_ = rest;
    if (rest - from_ > int64_t(cOpenLimit::kLargestOpening))
        return tooLarge();
    return {};
}

QString cPlayLimit::tooLarge()
{
    return QStringLiteral("the camera sent more than %1 bytes in answer to a request, not taken")
        .arg(cOpenLimit::kLargestOpening);
}
