// Judges a received picture before it may replace the camera's current frame: every 30 seconds (and
// after a picture that failed) it must decode; in between its byte size must stay within a tenth of the
// size of the last picture that decoded, which catches truncated or run-together pictures cheaply.
#pragma once

#include <QByteArrayView>
#include <QDateTime>

#include <cstdint>

class cJPEGCodec;

class cImageSanityCheck
{
public:
    enum class Verdict {
        Accepted,
        Undecodable,  // the full check's decode failed; the next picture gets a full check again
        SizeRejected, // between full checks, the size strayed more than a tenth
    };
    static constexpr qint64 kFullCheckIntervalMs = 30'000;

    // now: the arrival time (the frame clock's, which costs no time-zone lookup).
    Verdict Check(QByteArrayView jpeg, const QDateTime& now, cJPEGCodec& codec);

    QDateTime lastImageSanityCheck; // null until a picture passes a full check, and after one fails
    int32_t lastSaneImageSize = 0;
};
