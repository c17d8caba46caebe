// Turns the movie's newest decoded picture into RGB pixels, on the caller's thread and only when asked.
// Keeps its scaler and a few output pictures between calls, so a steady stream allocates nothing.
#pragma once

#include "drivers/rtsp/FFmpegTypes.h"

#include <QImage>

#include <array>

class cRTSPMovie;

class cRTSPFrameExtractor
{
public:
    // Bound to what the movie decodes: RuntimeException when its pictures cannot be converted.
    explicit cRTSPFrameExtractor(const cRTSPMovie& movie);
    // The picture the movie holds now; null when it holds none or it cannot be converted.
    QImage CurrentPicture(const cRTSPMovie& movie);

private:
    QImage& outputFor(int width, int height);

    FFmpeg::ScaleContextPtr scaler_;
    std::array<int, 5> colorKey_{}; // size, format, matrix and range the scaler's colours were set for
    std::array<QImage, 3> outputs_;
    size_t nextOutput_ = 0;
};
