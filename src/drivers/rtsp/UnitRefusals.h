// What an RTSP stream's worker refuses to show, on its way to the camera, which tells it as every driver tells a
// frame that is no picture (cCameraDriver::tellRefusedPicture): a JPEG unit the program's picture rule finds no
// picture (cDecodeLane::IsPicture), kept with its bytes, and an H.264 or H.265 unit that the decoder withholds
// because of damage (a loss, a unit it refused or a picture it flagged), kept with its coding and size. A unit
// withheld only while a joined stream waits for its first key picture is no refusal. Units the session's queue
// dropped because the worker was behind, and those the decoder then withholds until its next key picture, are
// kept apart: this computer could not decode them in time, the camera sent them whole.
#pragma once

#include "drivers/rtsp/AccessUnitDecoder.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class cUnitRefusals
{
public:
    struct Refusal
    {
        QByteArray type;  // "JPEG", "H.264", "H.265"
        QByteArray jpeg;  // a JPEG unit's bytes
        qint64 length = 0; // the unit's bytes
        int width = 0, height = 0; // another coding's pictures, as the decoder knows them (0: not known)
        int64_t count = 1; // refusals of the same kind in a row it stands for (kept ones are bounded)
        bool behind = false; // lost here, the worker behind: no type, length or bytes
    };

    // Refusals kept for the camera at most, and JPEG bytes: any more count with the last one kept.
    static constexpr size_t kKept = 64;
    static constexpr qint64 kKeptBytes = qint64(8) << 20;

    // Worker: decodes the unit with decoder (whose codec is `codec`), each whole picture to `picture`; a JPEG
    // unit that is no picture never reaches the decoder. behind: the units the queue dropped just before it.
    // True when the camera should be asked for a key picture.
    bool Decode(cAccessUnitDecoder& decoder, AVCodecID codec, const cAccessUnitDecoder::Unit& unit,
                const std::function<void(AVFrame*)>& picture, size_t behind = 0);

    // Any thread: the refusals kept since the last call, oldest first.
    std::vector<Refusal> Take();

    // Called on the worker when a refusal is kept and none was waiting: the camera should Take them.
    std::function<void()> waiting;

private:
    void keep(Refusal refusal);

    bool behindBroke_ = false; // the worker's: the decoder's current outage began with units the queue dropped

    std::mutex mutex_;
    std::deque<Refusal> kept_;
    qint64 keptBytes_ = 0;
};
