// The receiving side of an MJPEG camera's answer: the HTTP response head, an optional chunked transfer
// coding, and the multipart body cut into parts at the boundary the answer announces. One parser serves
// one connection at a time; Reset() starts a new connection, so a camera that changes its boundary after
// a reboot is followed.
#pragma once

#include "drivers/common/ChunkedDecoder.h"
#include "drivers/common/ConnectionNotice.h"
#include "drivers/common/MultipartCutter.h"

#include <QByteArray>
#include <QByteArrayView>

class cMJPEGStreamParser
{
public:
    // More than this many received bytes without a complete part: the connection is given up.
    static constexpr qsizetype kMaxPending = 16 * 1024 * 1024;

    void Reset();

    // Takes received bytes. False when the transfer coding is malformed (the connection is useless).
    bool Feed(const char* data, qsizetype size);
    // The same without a copy: room for up to `size` bytes, read straight into the parser's own buffer;
    // Received then takes the first `size` of them. Parts handed out before are no longer valid.
    char* ReceiveSpace(qsizetype size);
    bool Received(qsizetype size);
    // The next complete part (see cMultipartCutter for its shape); valid until the next Feed or Reset.
    bool NextPart(QByteArrayView& part) { return cutter_.NextPart(part); }
    // Too many bytes wait without a complete part; checked after the parts have been taken.
    bool OverCap() const { return head_.size() + cutter_.Pending() > kMaxPending; }

    // The status of the response head and its reason text; 0 and empty until the head is in, and when
    // it has no HTTP status line.
    int Status() const { return status_; }
    const QByteArray& Reason() const { return reason_; }

    // The head's Content-Type (its first bytes) and Content-Length (-1 when absent).
    const QByteArray& ContentType() const { return contentType_; }
    qint64 ContentLength() const { return contentLength_; }
    bool HeadIn() const { return !inHead_; }
    // Body bytes received and not yet handed out as parts.
    QByteArrayView PendingBody() const { return cutter_.PendingBytes(); }
    // No more of this answer will come: its last chunk is in, or, for a head that announces no boundary (a
    // stream's head may give any length), the body its Content-Length announced.
    bool AnswerEnded() const;

    // What came since the connection or the last PictureTaken(): its first bytes (the body's as received,
    // or the head's while it is coming) and its size (while no picture came, at least the length announced).
    QByteArrayView WhatCame() const;
    qint64 WhatCameSize() const;
    // A picture was taken from the last part handed out: what comes after it is counted anew.
    void PictureTaken();
    bool TookPicture() const { return pictureTaken_; }
    // Enough bytes for the characters a log line shows of what came.
    static constexpr qsizetype kWhatCameBytes = cConnectionNotice::kErrorPageCharacters * 4;

    bool GotHeaders() const { return cutter_.HasBoundary(); }
    const QByteArray& Boundary() const { return cutter_.Boundary(); }
    bool Chunked() const { return chunked_; }
    qint64 ScannedBytes() const { return cutter_.ScannedBytes(); }

    enum class Learn { Found, NeedMore, None };
    // An answer that announces no boundary may still be a multipart body: its first line (after any blank
    // lines) is then a delimiter, "--" and a boundary of up to 70 characters; that line is the boundary.
    static Learn LearnDelimiterLine(QByteArrayView body, QByteArray& boundary);
    // Looks for "boundary=" (any letter case) in text from `from` on and reads its value: a quoted value
    // is unquoted; otherwise the value ends at ";", a blank, CR or LF. With requireLineEnd, a value whose
    // line has not ended yet gives NeedMore. On Found, boundary is the value with "--" put in front unless
    // it begins with "--", and valueEnd the index after the value; on NeedMore, valueEnd is where the
    // marker stands.
    static Learn LearnBoundary(QByteArrayView text, qsizetype from, bool requireLineEnd, QByteArray& boundary,
                               qsizetype& valueEnd);

private:
    void takeHead();
    // Takes `size` bytes lying in the cutter's room at `space`.
    void takeBody(char* space, qsizetype size);

    bool inHead_ = true;
    QByteArray head_;
    qsizetype headSearchFrom_ = 0;
    qsizetype headFilled_ = 0;
    bool chunked_ = false;
    bool headBoundary_ = false; // the head announced the boundary
    int status_ = 0;
    QByteArray reason_;
    QByteArray contentType_;
    qint64 contentLength_ = -1;
    cChunkedDecoder dechunker_;
    cMultipartCutter cutter_;
    char* space_ = nullptr; // the room last handed out by ReceiveSpace
    bool firstLineRead_ = false; // the body's first line is in and was no delimiter
    qsizetype learnFrom_ = 0; // pending body bytes already searched for "boundary="
    qint64 bodyBytes_ = 0;    // body bytes of this answer, dechunked
    bool pictureTaken_ = false;
    QByteArray whatCame_;     // the first kWhatCameBytes body bytes since the connection or the last picture
    qint64 whatCameSize_ = 0;
};
