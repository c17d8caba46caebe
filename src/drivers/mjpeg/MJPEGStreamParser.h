// The receiving side of an MJPEG camera's answer: the HTTP response head, an optional chunked transfer
// coding, and the multipart body cut into parts at the boundary the answer announces. One parser serves
// one connection at a time; Reset() starts a new connection, so a camera that changes its boundary after
// a reboot is followed.
#pragma once

#include "drivers/common/ChunkedDecoder.h"
#include "drivers/common/ConnectionNotice.h"
#include "drivers/common/JPEGExtent.h"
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
    // The next complete part (see cMultipartCutter for its shape); valid until the next Feed or Reset. A part
    // that holds one whole JPEG (from PictureStart to its end found from its markers) ends with the picture,
    // and is handed out as soon as its last byte is in, without waiting for the next delimiter, whatever its
    // head's line ends and whatever Content-Length it gives (a length is not what ends a picture); what
    // follows the picture up to that delimiter is dropped. LastPartWhole tells which kind the last one was.
    // A picture without its end marker is handed out before its delimiter as well, ending where what came
    // of it decodes whole (a single scan whose data is all in): where its part's Content-Length ends (from
    // the end of its head, or from its picture's start), or, once the stream pauses (Paused), at the last
    // byte that came. A length is only where to look: bytes up to it that do not decode whole are waited
    // on, and a length past the picture waits for the pause. Whether they decode whole is a look the parser
    // asks for (TakeLook) and does not make itself; its verdict (LookedAt) lets the next NextPart hand the
    // picture out.
    bool NextPart(QByteArrayView& part);
    // The stream has paused: the next NextPart looks whether the picture on its way, its end marker missing
    // so far, is whole as it is. New bytes end the pause. A long pause is one that has lasted LongPauseMs
    // since the last bytes, WaitsLongPause saying so.
    void Paused(bool longPause = false)
    {
        paused_ = true;
        longPaused_ = longPause;
    }

    // A look at a picture without its end marker: its bytes from its start up to the end looked at, to be
    // decoded at the smallest scale (cJPEGCodec::IsPicture) off the event loop.
    struct Look
    {
        quint64 id = 0;
        QByteArray jpeg;
    };
    // The look the picture on its way waits for, asked by the last NextPart; once. One look at a time: no other
    // is asked until its verdict comes.
    bool TakeLook(Look& look);
    // The verdict of look `id`. One on bytes that have gone (their part or their connection) is ignored.
    void LookedAt(quint64 id, bool whole);
    // A look costs one decode of what came: a picture is looked at again at a pause only once its bytes have
    // grown by half since the look that last grew them so (a growing look), or, between two growing looks, at a
    // long pause, each such look doubling the next one's pause (kLongPauseMs, then twice, four times...). Each
    // end its length gives is looked at once besides. So a picture whose bytes come with gaps of at most G is
    // seen within max(kLongPauseMs, 2G) of its last byte, and its looks cost at most 3 decodes of it growing,
    // 4.5 B + 1 between (B = log2(G / kLongPauseMs) + 1 looks between two growing ones, none for G shorter
    // than kLongPauseMs) and 2 at its length.
    static constexpr int kGrowthPercent = 50;
    static constexpr int kLongPauseMs = 80;
    // The last pause was not looked at, too little having come since the last look: a long one would be.
    bool WaitsLongPause() const;
    // How long that pause must last from the last bytes.
    int LongPauseMs() const;
    // The part on its way holds a picture whose scan has begun and has not ended by its markers, and bytes
    // of it have come since a pause last looked at it: a pause may end it.
    bool EndlessOnItsWay() const;
    bool LastPartWhole() const { return lastWhole_; }
    // The last part ended inside its picture's scan data: without an end marker, or cut off (the decoder
    // tells which).
    bool LastPartEndless() const { return lastEndless_; }
    // Where a part's picture begins: at its first FF D8, from `from` on; -1 when there is none. What comes
    // before it is the part's head (the delimiter line's rest, headers and blank lines, with CR LF or LF line
    // ends, or nothing at all).
    static qsizetype PictureStart(QByteArrayView part, qsizetype from = 0);
    // A part's head is no longer than this: a part without FF D8 within it holds no picture so far (what came
    // is then told as no picture; a picture that starts later in it is still taken).
    static constexpr qsizetype kPartHeadBytes = 8192;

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
    // No more of this answer will come: its last chunk is in, or, for an answer whose head announces no
    // boundary and whose body has shown no delimiter (a stream's head may give any length), the body its
    // Content-Length announced.
    bool AnswerEnded() const;

    // What came since the connection or the last PictureTaken(): its first bytes (the body's as received,
    // or the head's while it is coming) and its size (while no picture came, at least the length announced).
    QByteArrayView WhatCame() const;
    qint64 WhatCameSize() const;
    // A whole JPEG was taken from the last part handed out: what comes after it is counted anew.
    void PictureTaken();
    bool TookPicture() const { return pictureTaken_; }
    // What came held no picture: a part without a whole JPEG, or one the decoder does not show.
    void NotAPicture() { notPicture_ = true; }
    // The decoder showed a picture: what came before it is forgotten.
    void PictureShown() { notPicture_ = false; }
    // Since the connection or the last picture, something came that is not a picture: a part without one, a
    // body that names no boundary, a page's head, or bytes waiting that cannot become a picture. Silence, a
    // picture still on its way, and what follows a picture in its own part, are not.
    bool NotPictureCame() const;
    // Pictures follow the one handed out in its part without a delimiter: the stream no longer cuts its parts
    // at the boundary this connection learned.
    bool PartRunsOn() const { return givenGeneration_ == cutter_.Generation() && scan_.another; }
    // The answer is one whole JPEG, not a stream (an image's Path where a stream's was meant).
    bool OnePicture() const;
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
    // A picture on its way whose scan has begun and has not ended by its markers.
    bool endlessNow() const;
    void takeHead();
    // Follows the part that begins the pending bytes (or was cut from them: part, of the cutter's generation):
    // true once it holds a whole picture, whose bytes end at scan_.end.
    bool scanPart(QByteArrayView part, qint64 generation);
    // Takes `size` bytes lying in the cutter's room at `space`.
    void takeBody(char* space, qsizetype size);
    // Follows the bytes after a picture handed out before its part ended.
    void followPicture();
    // The part on its way, its picture's end marker missing so far: true once what came of it decodes whole
    // up to where its length says or, at a pause, up to its last byte; scan_.end is then set there.
    bool endsWithoutMarker(QByteArrayView pending);
    // Asks for a look at the picture on its way up to `end`.
    void askLook(QByteArrayView pending, qsizetype end);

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
    bool notPicture_ = false;  // something that is no picture came since the connection or the last picture
    bool lastWhole_ = false;   // the last part handed out is one whole JPEG
    bool lastEndless_ = false; // the last part handed out ended inside its picture's scan
    struct PartScan
    {
        qint64 generation = -1; // the cutter's, for the part it follows
        qsizetype headFrom = 0; // the part's bytes already searched for FF D8
        qsizetype bodyAt = -1;  // where its picture begins, once found
        cJPEGExtent extent;     // its picture
        bool none = false;      // it ends at its delimiter
        qsizetype end = -1;     // where its picture ends
        qsizetype nextFrom = 0; // after its picture: the bytes already searched for another FF D8
        int starts = 0;         // pictures begun after it in the same part
        bool another = false;   // pictures run on after it in the same part
        qint64 length = -1;     // its head's Content-Length
        qsizetype bodyFrom = 0; // where its head's blank line ends (its picture's start when it has none)
        int lengthTries = 0;    // of the two ends its length gives (from bodyFrom, from bodyAt), those looked at
        qsizetype pausedAt = -1; // the bytes of it a pause looked at last
        qsizetype grownTo = -1;  // its bytes the last growing look looked at
        int betweenLooks = 0;    // looks since, short of growing them by half
        qsizetype longWanted = -1;  // the bytes of it a pause left to a long one
        qsizetype wholeAt = -1;  // a look found it whole up to here
    };
    PartScan scan_;
    qint64 givenGeneration_ = -1; // the pending part was handed out at its picture's end
    bool paused_ = false;         // the stream paused after the last bytes that came
    bool longPaused_ = false;     // for long
    quint64 looks_ = 0;           // looks asked so far, never reset: a verdict names its look
    Look wanted_;                 // asked, not yet taken (id 0: none)
    quint64 inFlight_ = 0;        // taken, its verdict not yet come
    qint64 inFlightGeneration_ = -1;
    qsizetype inFlightEnd_ = 0;
    QByteArray whatCame_;     // the first kWhatCameBytes body bytes since the connection or the last picture
    qint64 whatCameSize_ = 0;
};
