/*
 * Next removes one whole reply per call, so callers loop until it returns false; a partial reply
 * stays buffered.
 */
#include "drivers/hnc210/HNC210ReplyFramer.h"

bool cHNC210ReplyFramer::Next(Reply& reply)
{
    if (buffer_.size() < kHeaderSize)
        return false;
    const auto* head = reinterpret_cast<const unsigned char*>(buffer_.constData());
    // Bytes 01 2C give 300, so 304 bytes must be in before anything is taken.
    const qsizetype length = (qsizetype(head[0]) << 8) | head[1];
    if (buffer_.size() < kHeaderSize + length)
        return false;
    reply.userCount = head[2];
    reply.picture = buffer_.mid(kHeaderSize, length);
    buffer_.remove(0, kHeaderSize + length);
    return true;
}
