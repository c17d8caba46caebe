// Prismel's picture filters: six adjustments run in a fixed order over one frame, then rendered as
// 8-bit premultiplied A,R,G,B rows. Own layer over OpenCV core and imgproc.
//
// Working picture: CV_32FC4, channels R,G,B,A, colour premultiplied by alpha, sRGB-encoded values in 0..1.
#pragma once

#include "helper/PrismelChannel.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace Prismel::FilterChain {

// Output size of a frame of the given size: the scaled size (whole pixels, cut toward zero) when scaling
// is on, else the frame's own size. The blur does not change it.
void OutputSize(int width, int height, const PrismelChannel::Parameters& p, int64_t& outWidth,
                int64_t& outHeight);

// Runs the enabled filters in order (scale, exposure, highlight and shadow, colour controls, noise
// reduction, blur) and returns the picture in the output size. Throws on an empty result. The frame itself is
// never changed; with no filter on, the result shares its pixels.
cv::Mat Apply(const cv::Mat& frame, const PrismelChannel::Parameters& p);

// Writes the picture as rows of A,R,G,B bytes, premultiplied, 4 x width bytes a row, into `out`.
void RenderARGB(const cv::Mat& picture, uint8_t* out);

// Working pictures from 8-bit pixels. `alphaInfo` is the Quartz code of the rows' layout; false when the
// layout is not one a bitmap context takes (8-bit RGB with premultiplied or skipped alpha).
bool RowsLayoutSupported(uint8_t alphaInfo);
bool FromRows(const uint8_t* rows, int width, int height, int bytesPerRow, uint8_t alphaInfo, cv::Mat& out);
cv::Mat FromRGBA8(const uint8_t* rgba, int width, int height); // opaque R,G,B,A bytes, tightly packed

} // namespace Prismel::FilterChain
