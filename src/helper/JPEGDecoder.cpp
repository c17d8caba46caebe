/*
 * Reads a JPEG's size from its header, then decodes it into a caller's buffer of 4 x width x
 * height bytes, with a fresh TurboJPEG handle per call.
 */
#include "helper/JPEGDecoder.h"

#include <turbojpeg.h>

#include <memory>

namespace Prismel {

namespace {

// unique_ptr skips this for a null handle, so a failed tjInitDecompress needs no cleanup.
struct Destroy
{
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Decompressor = std::unique_ptr<void, Destroy>;

} // namespace

bool JPEGDecoder::Size(const uint8_t* data, uint32_t length, int& width, int& height) const
{
    const Decompressor handle(tjInitDecompress());
    int subsampling = 0, colorspace = 0;
    if (!handle || tjDecompressHeader3(handle.get(), data, length, &width, &height, &subsampling, &colorspace) != 0)
        return false;
    // Widened before multiplying: 65,535 x 65,535 is 4,294,836,225, too large for a 32-bit int.
    return width >= 1 && height >= 1 && int64_t(width) * height <= maxPixels_;
}

bool JPEGDecoder::Decode(const uint8_t* data, uint32_t length, uint8_t* out, int width, int height,
                         int pixelFormat) const
{
    const Decompressor handle(tjInitDecompress());
    if (!handle)
        return false;
    // TurboJPEG returns non-zero for recoverable damage too; the handle's error code tells that
    // warning from a fatal error.
    return tjDecompress2(handle.get(), data, length, out, width, width * 4, height, pixelFormat, 0) == 0
           || tjGetErrorCode(handle.get()) == TJERR_WARNING;
}

} // namespace Prismel
