// Prismel's picture filters: six adjustments run in a fixed order over one frame.
// Own layer over OpenCV core and imgproc.
//
// Working picture: CV_8UC4 in the reply's byte order, A,R,G,B, colour premultiplied by alpha and never above
// it. The filters keep 8-bit pixels: byte tables for the per-channel curves, integer sums for the scale, and
// floats only inside a SIMD register or where a threshold or a blur needs exact sums.
#pragma once

#include "helper/PrismelChannel.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace Prismel::FilterChain {

// Output size of a frame of the given size: the scaled size (whole pixels, cut toward zero) when scaling
// is on, else the frame's own size. The blur does not change it.
void OutputSize(int width, int height, const PrismelChannel::Parameters& p, int64_t& outWidth,
                int64_t& outHeight);

// The pictures the filters work in, kept from request to request so that frames of one size allocate nothing.
// Each lies in a store of its own that only grows: frames of other sizes in turn (cameras of different sizes
// sharing the helper) reuse its pages instead of faulting in fresh ones at every request.
struct Workspace
{
    cv::Mat flipped, luma, mask, smooth, blurred;
    cv::Mat flippedStore, lumaStore, maskStore, smoothStore, blurredStore;
};

// Makes `picture` a rows x cols picture of `type` over `store`, which is made larger only when it must be.
void Fit(cv::Mat& picture, cv::Mat& store, int rows, int cols, int type);

// Runs the enabled filters in order (scale, exposure, highlight and shadow, colour controls, noise
// reduction, blur) into `out`, in the output size; throws on an empty result. `out` is made that size, so a
// picture of that size already there (a header over the reply's place) is written where it is. Without the
// scale `out` may be `frame` itself, and the filters work in place.
void Apply(const cv::Mat& frame, const PrismelChannel::Parameters& p, Workspace& work, cv::Mat& out);

// Bitmap rows to working pixels: `alphaInfo` is the Quartz code of the rows' layout; false when the layout
// is not one a bitmap context takes (8-bit RGB with premultiplied or skipped alpha). Premultiplied colour
// above its alpha is cut to it, skipped alpha becomes opaque. `out` rows are 4 x width bytes apart.
bool RowsLayoutSupported(uint8_t alphaInfo);
bool RowsToARGB(const uint8_t* rows, int width, int height, int bytesPerRow, uint8_t alphaInfo, uint8_t* out);

} // namespace Prismel::FilterChain
