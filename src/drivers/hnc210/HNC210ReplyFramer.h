// Cuts the HNC210 camera's byte stream into replies: a 16-bit big-endian picture length, a user-count
// byte, one unused byte, then that many picture bytes. Bytes after a reply are the start of the next one.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

class cHNC210ReplyFramer
{
public:
    static constexpr qsizetype kHeaderSize = 4;
    // The length field is 16 bits: no reply is longer than this.
    static constexpr qsizetype kMaxReplySize = kHeaderSize + 0xFFFF;

    struct Reply
    {
        int32_t userCount = 0;
        QByteArray picture; // empty for a zero-length reply
    };

    void Reset() { buffer_.clear(); }
    void Feed(QByteArrayView bytes) { buffer_.append(bytes.data(), bytes.size()); }
    // Takes the reply at the front once all of it is in; false while bytes are missing.
    bool Next(Reply& reply);
    // Bytes received and not yet part of a complete reply.
    qsizetype Buffered() const { return buffer_.size(); }

private:
    QByteArray buffer_;
};
