// Turns the movie's newest decoded picture into RGB pixels, on the caller's thread and only when asked, or
// holds it as decoded for a picture made later on another thread. Its output pictures come from a pool that
// takes their blocks back once nobody holds them, so a steady stream allocates nothing.
#pragma once

#include "drivers/common/DecodeLane.h"
#include "drivers/rtsp/FFmpegTypes.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <memory>

class cRTSPMovie;

class cRTSPFrameExtractor
{
public:
    // Where the pixels of the output pictures live: blocks aligned to kAlignment. Tests put a guard page
    // after each block.
    struct Memory
    {
        uint8_t* (*allocate)(size_t bytes) = nullptr;
        void (*release)(void* block) = nullptr;
    };
    static constexpr size_t kAlignment = 64;

    // Bound to what the movie decodes: RuntimeException when its pictures cannot be converted.
    explicit cRTSPFrameExtractor(const cRTSPMovie& movie);
    cRTSPFrameExtractor(const cRTSPMovie& movie, Memory memory);
    // The picture the movie holds now; null when it holds none, its size is not taken (any camera's rule,
    // cJPEGCodec::SizeRefusal) or it cannot be converted.
    QImage CurrentPicture(const cRTSPMovie& movie);
    // The picture the movie holds now, held as decoded; its picture (CurrentPicture's) is made by the first
    // thread that asks for it. Null when CurrentPicture would give none.
    std::shared_ptr<cHeldFrame> Hold(const cRTSPMovie& movie);
    // A tick of the camera, whether anyone wants its picture or not: see kIdleTicks.
    void Tick();
    // The picture the movie holds now when it is one CurrentPicture converts; null otherwise.
    static FFmpeg::FramePtr Convertible(const cRTSPMovie& movie);
    // Converts a Convertible picture into RGB rows of the given pitch (any thread); false when libswscale
    // failed. The rows must take whole 8-pixel blocks (RowsFit) and kSpareAfterRows writable bytes must follow
    // the last one.
    static bool Convert(const AVFrame& frame, uint8_t* rows, int pitch);
    // Converts a Convertible picture into RGBA rows (alpha 255) of the given pitch, a large one in bands on
    // several threads at once; false when libswscale failed. The rows must take whole 64-pixel blocks
    // (RGBARowsFit) and kSpareAfterRows writable bytes must follow the last one.
    static bool ConvertRGBA(const AVFrame& frame, uint8_t* rows, int pitch);
    // libswscale's x86 converters write a row in blocks that may run past its width into the next row: the
    // next band's first one, when bands are converted at once. Rows of whole 64-pixel blocks hold them.
    static bool RGBARowsFit(int width, int pitch) { return RGBAPitchFor(width) <= pitch; }
    static int RGBAPitchFor(int width) { return (width + 63) / 64 * 64 * 4; }
    // Pictures of at least this many pixels are converted to RGBA in this many bands.
    static constexpr int64_t kBandsFromPixels = 1920 * 1080;
    static constexpr size_t kBands = 4;
    // Whether packed rows (width * 3 bytes) take whole blocks: libswscale's x86 converters leave out a row's
    // last pixels when its pitch has no room for the block they fall in.
    static bool RowsFit(int width, int pitch) { return (width + 7) / 8 * 8 * 3 <= pitch; }
    static constexpr size_t kSpareAfterRows = 64;

    // The row length and block size of an output picture: libswscale's converters write whole blocks of
    // pixels, so a row may run past its width and the last one past the picture.
    static int StrideFor(int width);
    static size_t BytesFor(int width, int height);

    // Free picture blocks are kept while pictures are made; once this many ticks in a row made none they go
    // back, so a camera that stopped making pictures (nobody looks, or its frames go straight to the helper)
    // holds no memory for them. Counted in ticks, not
    // time: a camera ticking every 4 s that makes a picture at every tick keeps its block.
    static constexpr int kIdleTicks = 5;

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};
