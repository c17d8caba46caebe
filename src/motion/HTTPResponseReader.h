// Reads one HTTP/1.1 answer from the bytes of a connection, read by read: the status line and headers,
// then a body of Content-Length bytes, a chunked body, or one that ends with the connection. Sizes are
// bounded; no socket is involved.
#pragma once

#include "drivers/common/ChunkedDecoder.h"

#include <QByteArray>

#include <cstdint>

class HTTPResponseReader
{
public:
    // Body bytes taken at most; a longer answer is Oversized.
    static constexpr qint64 MaxBodyBytes = 1024 * 1024;
    // Status line and headers at most.
    static constexpr qint64 MaxHeadBytes = 16 * 1024;

    enum class State { Reading, Complete, Failed, Oversized };

    void Reset();
    // One read's bytes. Once the state is no longer Reading, later bytes are not looked at.
    State Feed(const QByteArray& bytes);
    // The connection ended: an answer whose body runs to the close is then complete, any other fails.
    State Closed();
    State Current() const { return state_; }

    int32_t Status() const { return status_; }
    // The body: whole once Complete (no byte past a stated length).
    QByteArray TakeBody();
    const QByteArray& Body() const { return body_; }
    // The stated length; -1 when none (chunked, or to the close).
    qint64 ContentLength() const { return contentLength_; }
    bool Chunked() const { return chunked_; }

private:
    bool parseHead();
    // Adds a read's body bytes; false when a chunked body is malformed.
    bool takeBody(const QByteArray& bytes);
    State finish(State state);

    QByteArray head_;
    QByteArray body_;
    bool headDone_ = false;
    int32_t status_ = 0;
    qint64 contentLength_ = -1;
    bool chunked_ = false;
    cChunkedDecoder chunks_;
    State state_ = State::Reading;
};
