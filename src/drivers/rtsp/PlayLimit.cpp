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
    if (received > receivedAtRequest && received - receivedAtRequest > cOpenLimit::kLargestOpening)
        return QStringLiteral("the camera sent more than %1 bytes in answer to a request, not taken")
            .arg(cOpenLimit::kLargestOpening);
    // Still coming the open's time-out after the request: an answer that does not end.
    if (growing && received > receivedAtRequest && std::chrono::steady_clock::now() - requestAt > timeout_)
        return QStringLiteral("the camera's answer did not end within %1 s")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    return {};
}
