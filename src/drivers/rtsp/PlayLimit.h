// What a playing session's RTSP connection may carry when its packets come over UDP: only the camera's answers
// to the client's keep-alives and other requests. The client reads an answer for as long as the server talks,
// while the camera plays on and nothing else would notice; so an answer has the open's bounds, in size and in
// time. Over TCP and TLS the packets share the connection: what the client took off it that no packet accounts
// for is answer, bounded in size as the open is. An answer there has the connection to itself, so a client stuck
// in a slow one brings no packet: the camera's stall rule reopens the stream, and the teardown's cut ends the
// old session.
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

    // Over TCP and TLS, at a look: taken, what the client has read off the connection; carried, what the
    // packets it took account for (more than they took on the wire, never less). An answer comes whole between
    // two packets, so it is counted from the look before the latest one that found a packet taken: what came
    // before it is not the answer's, and nothing a healthy stream's packets leave uncounted (one dropped on a
    // channel nobody set up, a partly read one) adds up past two looks.
    QString OverShared(uint64_t taken, uint64_t carried);

private:
    static QString tooLarge();

    const std::chrono::milliseconds timeout_;
    uint64_t seen_ = 0; // what the camera had sent at the previous look
    // Over TCP and TLS: the packets' count at the previous look, and the rest (taken less carried) then and
    // where the answer is counted from.
    bool looked_ = false;
    uint64_t carried_ = 0;
    int64_t rest_ = 0;
    int64_t from_ = 0;
};
