// Where a JPEG ends, found from its markers alone: the segments by their lengths up to each scan, the scan's
// data to the first marker that is neither stuffed nor a restart. An EOI inside a segment (an EXIF thumbnail's)
// is skipped with its segment, so only the picture's own end counts. Resumable: bytes may come in pieces, and
// each byte is looked at about once however they are split.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

class cJPEGExtent
{
public:
    enum class Result { NeedMore, Whole, Broken };

    void Reset() { *this = cJPEGExtent(); }
    // Walks on over `bytes`: the JPEG from its first byte (FF D8) up to what has come, the same bytes as the
    // last call and more. Whole once the end marker is reached (End() then holds the size up to and with it);
    // Broken when the bytes cannot be a JPEG.
    Result Advance(QByteArrayView bytes);
    qsizetype End() const { return end_; }
    // The first scan has begun after a frame header: the picture's header is whole and well formed.
    bool HeaderWhole() const { return scanned_; }
    Result Last() const { return result_; }

    // The header check alone: Whole when the bytes begin with a well-formed JPEG header (start marker,
    // segments, a frame header, then a scan), NeedMore while they may still become one. Looks at the
    // segments' heads, not their bytes, nor the scan's data.
    static Result Header(QByteArrayView jpeg);
    static bool HasPictureHeader(QByteArrayView jpeg) { return Header(jpeg) == Result::Whole; }

    // The bytes with an end marker put after them when they end inside a scan's data (a picture whose end
    // marker its camera left out), so that every reader takes them whole; any other bytes as they are.
    static QByteArray Closed(QByteArray jpeg);

private:
    Result fail() { return result_ = Result::Broken; }

    Result result_ = Result::NeedMore;
    qsizetype at_ = 0;   // the next byte to look at
    qsizetype end_ = -1;
    bool started_ = false; // the start marker was seen
    bool frame_ = false;   // a frame header (SOFn) was seen
    bool scanned_ = false; // a scan has begun
    bool inScan_ = false;  // in a scan's entropy-coded data
};
