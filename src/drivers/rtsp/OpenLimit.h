// How long, and how much, a session's open may take: a server can keep the client reading for ever (header
// lines without end, a byte a second, a body that never ends) and nothing of the client's own stops it, so the
// open is bounded as a whole, by time and by what the camera may send before its stream is set up. Past the
// bound the open fails in words that say what the camera did: sent too much, never finished its answer (to PLAY
// too), sent no packets once it had answered PLAY, or never answered at all.
#pragma once

#include "drivers/rtsp/CameraConnection.h"

#include <QString>

#include <chrono>
#include <cstdint>

class cOpenLimit
{
public:
    // The most the camera may send before its stream is set up: far more than any offer with its parameter
    // sets; a reply that never ends is cut there rather than gathered until the open's time-out.
    static constexpr uint64_t kLargestOpening = 4 * 1024 * 1024;
    // How often the worker looks at what an opening camera has sent.
    static constexpr std::chrono::milliseconds kLook{50};

    // The open starts now.
    explicit cOpenLimit(std::chrono::milliseconds timeout);

    // When the worker looks next, at the latest.
    std::chrono::steady_clock::time_point NextLook() const;

    // Where the open has come to.
    struct Progress
    {
        bool requested = false;      // the client sent a request: its connection was up
        bool playAnswered = false;   // the camera answered PLAY in full
        bool opened = false;         // the stream is set up by now
        uint64_t receivedAtRequest = 0; // what the camera had sent when the client's latest request went
    };

    // At a look: why the open is over its bound, in the camera's words; empty while it may go on.
    QString Over(const cCameraConnection& connection, const Progress& progress) const;

private:
    const std::chrono::milliseconds timeout_;
    const std::chrono::steady_clock::time_point by_;
};
