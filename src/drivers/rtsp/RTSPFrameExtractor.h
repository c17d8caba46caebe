// Turns the movie's newest decoded picture into RGB pixels, on the caller's thread and only when asked.
// Keeps its scaler and a few output pictures between calls, so a steady stream allocates nothing.
#pragma once

#include "drivers/rtsp/FFmpegTypes.h"

#include <QImage>

#include <array>
#include <cstddef>
#include <cstdint>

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
    // The picture the movie holds now; null when it holds none, it is smaller than 2 x 2 or it cannot be
    // converted.
    QImage CurrentPicture(const cRTSPMovie& movie);

    // The row length and block size of an output picture: libswscale's converters write whole blocks of
    // pixels, so a row may run past its width and the last one past the picture.
    static int StrideFor(int width);
    static size_t BytesFor(int width, int height);

private:
    QImage& outputFor(int width, int height);

    Memory memory_;
    FFmpeg::ScaleContextPtr scaler_;
    std::array<int, 5> colorKey_{}; // size, format, matrix and range the scaler's colours were set for
    std::array<QImage, 3> outputs_;
    size_t nextOutput_ = 0;
};
