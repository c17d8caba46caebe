/*
 * Bounds an open by a deadline fixed at construction and by a byte count. The worker sleeps until
 * NextLook, then asks Over, which tests the bytes first, then the time, then how far the open
 * came, the furthest step first.
 */
#include "drivers/rtsp/OpenLimit.h"

#include <algorithm>

cOpenLimit::cOpenLimit(std::chrono::milliseconds timeout)
    : timeout_(timeout), by_(std::chrono::steady_clock::now() + timeout)
{
}

std::chrono::steady_clock::time_point cOpenLimit::NextLook() const
{
    // With 30 ms left and a 50 ms look, the deadline itself is returned, so the last wait does not
    // overshoot it.
    return std::min(by_, std::chrono::steady_clock::now() + kLook);
}

QString cOpenLimit::Over(const cCameraConnection& connection, const Progress& progress) const
{
    // Checked ahead of the deadline, so a flood ends the open early.
    if (connection.BytesReceived() > kLargestOpening)
        return QStringLiteral("the camera sent more than %1 bytes before its stream, not taken").arg(kLargestOpening);
    if (std::chrono::steady_clock::now() < by_ || progress.opened)
        return {};
    // Whole seconds, rounded down: 20000 ms reads as 20, 1500 ms as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
    if (progress.playAnswered)
        return QStringLiteral("no packets of the video stream within %1 s").arg(seconds);
    // An answer begun and never ended (to PLAY as well: its header lines may never end).
    if (connection.BytesReceived() > progress.receivedAtRequest)
        return QStringLiteral("the camera's answer did not end within %1 s").arg(seconds);
    if (progress.requested)
        return QStringLiteral("the camera did not answer within %1 s").arg(seconds);
    return QStringLiteral("Connection timed out");
}
