/*
 * Decodes a chunked HTTP body one byte at a time outside the payload, where whole runs are copied
 * at once. The parser's position lives in the members, so a body may be split between calls at any
 * byte, even between a CR and its LF. Both feeding calls share one loop and differ only in where
 * the payload goes. Done and Failed last until Reset, which must come before another body.
 */
#include "drivers/common/ChunkedDecoder.h"

#include "base/HexDigit.h"

#include <algorithm>
#include <cstring>

void cChunkedDecoder::Reset()
{
    state_ = State::Size;
    remaining_ = 0;
    digits_ = 0;
    lineLength_ = 0;
}

bool cChunkedDecoder::Feed(const char* data, qsizetype size, QByteArray& out)
{
    const qsizetype before = out.size();
    out.resize(before + size); // the payload is never longer than the wire bytes
    const qsizetype n = decode(data, size, out.data() + before);
    out.resize(before + n);
    return state_ != State::Failed;
}

qsizetype cChunkedDecoder::FeedInPlace(char* data, qsizetype size)
{
    // Safe to overlap: each payload byte written has been read first, so the write position never
    // passes the read position.
    return decode(data, size, data);
}

qsizetype cChunkedDecoder::decode(const char* data, qsizetype size, char* out)
{
    const char* p = data;
    const char* const end = data + size;
    char* const outStart = out;
    while (p < end) {
        switch (state_) {
        case State::Size: {
            const char c = *p++;
            const int v = HexDigitValue(c);
            if (v >= 0) {
                // Leading zeros count as digits too. The bound keeps the shift by 16 below from
                // overflowing 64 bits.
                if (++digits_ > kMaxSizeDigits)
                    return fail(out - outStart);
                // Starts from 0, as a finished chunk leaves it: "1a" gives 1, then 1 * 16 + 10 =
                // 26.
                remaining_ = remaining_ * 16 + uint64_t(v);
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::Extension;
                // The digits and this separator already belong to the line, so they count towards
                // its limit.
                lineLength_ = digits_ + 1;
            } else if (digits_ > 0 && c == '\r') {
                state_ = State::SizeLF;
            } else if (digits_ > 0 && c == '\n') {
                // A bare LF ends the line as well. Size 0 marks the last chunk, so Data is entered
                // only with bytes left to copy.
                state_ = remaining_ ? State::Data : State::Trailer;
                lineLength_ = 0;
            } else {
                return fail(out - outStart);
            }
            break;
        }
        case State::Extension: {
            const char c = *p++;
            if (c == '\n') {
                state_ = remaining_ ? State::Data : State::Trailer;
                lineLength_ = 0;
            } else if (++lineLength_ > kMaxLine) {
                return fail(out - outStart);
            }
            break;
        }
        case State::SizeLF:
            if (*p++ != '\n')
                return fail(out - outStart);
            state_ = remaining_ ? State::Data : State::Trailer;
            lineLength_ = 0;
            break;
        case State::Data: {
            // Limited by the chunk and by this input: with 100 left and 30 here, 30 are copied and
            // 70 wait for the next call.
            const qsizetype n = qsizetype(std::min<uint64_t>(remaining_, uint64_t(end - p)));
            if (out != p)
                std::memmove(out, p, size_t(n)); // in place the payload only ever moves towards the front
            out += n;
            p += n;
            remaining_ -= uint64_t(n);
            if (remaining_ == 0)
                state_ = State::DataCR;
            break;
        }
        case State::DataCR: {
            const char c = *p++;
            if (c == '\r')
                state_ = State::DataLF;
            else if (c == '\n')
                state_ = State::Size, digits_ = 0;
            else
                return fail(out - outStart);
            break;
        }
        case State::DataLF:
            if (*p++ != '\n')
                return fail(out - outStart);
            state_ = State::Size;
            digits_ = 0;
            break;
        case State::Trailer: {
            // Trailer lines up to the empty line that ends the body.
            const char c = *p++;
            if (c == '\n') {
                // An LF with nothing before it is the empty line; after other characters it only
                // ends a trailer field.
                if (lineLength_ == 0)
                    state_ = State::Done;
                lineLength_ = 0;
            } else if (c == '\r' && lineLength_ == 0) {
                state_ = State::TrailerLF;
            } else if (++lineLength_ > kMaxLine) {
                return fail(out - outStart);
            }
            break;
        }
        case State::TrailerLF:
            if (*p++ != '\n')
                return fail(out - outStart);
            state_ = State::Done;
            break;
        case State::Done:
        case State::Failed:
            return out - outStart;
        }
    }
    return out - outStart;
}
