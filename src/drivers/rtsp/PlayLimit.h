// What a playing session's RTSP connection may carry when its packets come over UDP: only the camera's answers
// to the client's keep-alives and other requests. The client reads an answer for as long as the server talks,
// while the camera plays on and nothing else would notice; so an answer has the open's bounds, in size and in
// time. Over TCP and TLS the packets share the connection, and a client stuck in an answer brings none: the
// camera's stall rule reopens the stream, and the teardown's cut ends the old session.
#pragma once

#include "drivers/rtsp/CameraConnection.h"

#include <QString>

#include <chrono>
#include <cstdint>

class cPlayLimit
{
public:
    // timeout: the open's. An answer may take as long, and as many bytes as an open may take.
    explicit cPlayLimit(std::chrono::milliseconds timeout);

    // At a look: why the answer the camera is sending is over its bound, in the camera's words; empty while it
    // may go on. receivedAtRequest and requestAt: what the camera had sent when the client's latest request
    // went, and when it went.
    QString Over(const cCameraConnection& connection, uint64_t receivedAtRequest,
                 std::chrono::steady_clock::time_point requestAt);

private:
    const std::chrono::milliseconds timeout_;
    uint64_t seen_ = 0; // what the camera had sent at the previous look
};
