// Incremental decoder of an HTTP/1.1 "Transfer-Encoding: chunked" body: feeds in wire bytes, hands out
// the payload bytes. Sizes and line lengths are bounded; malformed input puts it in a failed state.
#pragma once

#include <QByteArray>

#include <cstdint>

class cChunkedDecoder
{
public:
    void Reset();
    // Appends the payload carried by [data, data + size) to out; false once the input is malformed.
    bool Feed(const char* data, qsizetype size, QByteArray& out);
    // Decodes [data, data + size) where it lies: the payload is moved to the front of the range and its
    // length returned (bytes decoded before a malformation count; Failed() tells).
    qsizetype FeedInPlace(char* data, qsizetype size);
    // The last chunk (size 0) and its trailer have been read; later bytes are ignored.
    bool Finished() const { return state_ == State::Done; }
    bool Failed() const { return state_ == State::Failed; }

private:
    // Writes the payload to out, which may be data itself; the payload length.
    qsizetype decode(const char* data, qsizetype size, char* out);

    enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, Trailer, TrailerLF, Done, Failed };
    static constexpr int kMaxLine = 4096;     // chunk-size line with extensions, or one trailer line
    static constexpr int kMaxSizeDigits = 15; // up to 2^60 - 1 bytes per chunk

    State state_ = State::Size;
    uint64_t remaining_ = 0;
    int digits_ = 0;
    int lineLength_ = 0;

    qsizetype fail(qsizetype written)
    {
        state_ = State::Failed;
        return written;
    }
};
