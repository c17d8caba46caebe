// The receiving side of the IP9100 video server's stream: one multipart stream with a fixed boundary whose
// parts are the JPEG pictures of the device's four inputs (the input number in the picture data's 15th
// byte) and short plain-text status parts. A pure byte parser: no socket, no clock, no driver.
#pragma once

#include "drivers/common/MultipartCutter.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <functional>
#include <vector>

class cIP9100StreamParser
{
public:
    static constexpr QByteArrayView kBoundary{"--WINBONDBOUDARY"};
    // More than this many received bytes wait without a boundary: the connection is given up.
    static constexpr qsizetype kMaxPending = 4 * 1024 * 1024;
    // The picture data's byte that carries the input number.
    static constexpr qsizetype kInputByte = 14;

    struct Part
    {
        enum class Kind {
            Picture,      // input 0..3, data the picture bytes (with whatever precedes the next boundary)
            Ignored,      // a picture of an input inside its ignore window (FirstImage unchanged)
            OtherInput,   // a picture whose input byte is above 3
            TooShort,     // a picture part too short to hold the input byte
            Status,       // text: the 5-byte excerpt of the status part
            Other,        // neither picture nor status
        };
        Kind kind = Kind::Other;
        int input = -1;
        QByteArray data;
    };

    cIP9100StreamParser() { Reset(); }

    // Forgets every byte and starts over as at the first connection: the next boundary is the first.
    void Reset();
    void Append(const char* data, qsizetype size);
    // Room for a read of up to size bytes straight into the buffer; Received then keeps what came.
    char* ReceiveSpace(qsizetype size);
    void Received(qsizetype size);
    // Takes the next complete part out of the buffer and classifies it. inIgnoreWindow, when set, tells
    // whether a picture of input 0..3 is to be dropped. False when no part is complete.
    bool NextPart(Part& part, const std::function<bool(int input)>& inIgnoreWindow = {});
    // Too many bytes wait without a complete part; checked after the parts have been taken.
    bool OverCap() const { return cutter_.Pending() > kMaxPending; }

    bool GotHeaders() const { return gotHeaders_; }
    bool FirstImage() const { return firstImage_; }
    const QByteArray& LastData() const { return lastData_; }
    const QByteArray& LastStatus() const { return lastStatus_; }
    qsizetype Pending() const { return cutter_.Pending(); }

    // The classification of one part as cut from the stream (the bytes after a boundary and its line end
    // up to the next boundary; for the first part after a reset, everything after the boundary's first byte).
    Part Classify(QByteArrayView part, const std::function<bool(int input)>& inIgnoreWindow);

private:
    // The picture bytes in a block of an earlier picture that nobody holds any more, else in a new one.
    QByteArray keepPicture(QByteArrayView bytes);
    void scanForHeaders();

    // Pictures stay with the road until their input's next one: enough blocks for each input's current
    // picture and those on their way.
    static constexpr size_t kKeptBlocks = 16;
    std::vector<QByteArray> blocks_;
    cMultipartCutter cutter_;
    bool gotHeaders_ = false;
    bool firstImage_ = false;
    bool firstPart_ = true;
    qsizetype headerScanFrom_ = 0; // pending bytes already searched for the first boundary
    QByteArray lastData_;
    QByteArray lastStatus_;
};
