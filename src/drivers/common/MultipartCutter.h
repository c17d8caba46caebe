// Cuts a multipart byte stream into parts at a boundary string. Received bytes are appended; each call
// of NextPart hands out the next complete part. The boundary search resumes where the last one stopped,
// so every byte is scanned about once however the stream is split.
//
// Part shape (the drivers' part handling relies on it): the bytes from the second byte of one boundary
// up to the first byte of the next, i.e. the rest of the boundary, its line end, the part headers, the
// blank line and the body. Bytes before the first boundary are dropped.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

class cMultipartCutter
{
public:
    void Reset();                     // forget the boundary and every byte
    void SetBoundary(const QByteArray& boundary);
    bool HasBoundary() const { return !boundary_.isEmpty(); }
    const QByteArray& Boundary() const { return boundary_; }

    void Append(const char* data, qsizetype size);
    // Room for `size` more bytes at the end, for a read straight into the buffer; Commit then keeps the
    // first `size` of them. Parts handed out before are no longer valid.
    char* Space(qsizetype size);
    void Commit(qsizetype size);
    // The next complete part, valid until the next Append or Reset; false when none is complete.
    bool NextPart(QByteArrayView& part);

    // Bytes received and not yet handed out.
    qsizetype Pending() const { return buffer_.size() - start_; }
    QByteArrayView PendingBytes() const { return QByteArrayView(buffer_).sliced(start_); }
    // Drops the first n pending bytes.
    void Discard(qsizetype n);
    // The first boundary has been seen: the pending bytes begin a part.
    bool Synced() const { return synced_; }
    // Changes whenever the pending bytes begin anew: at each boundary found, and when the boundary is set.
    qint64 Generation() const { return generation_; }
    // Bytes the boundary search has looked at so far (each byte about once, however the stream was split).
    qint64 ScannedBytes() const { return scanned_; }

private:
    void compact(qsizetype room);

    QByteArray buffer_;
    QByteArray boundary_;
    qsizetype start_ = 0;      // first pending byte
    qsizetype searchFrom_ = 0; // no boundary starts in [start_, searchFrom_)
    qsizetype filled_ = 0;     // bytes received; the rest of the buffer is room handed out by Space
    bool synced_ = false;      // the first boundary has been seen
    qint64 scanned_ = 0;
    qint64 generation_ = 0;
};
