// The helper's JPEG decoding through TurboJPEG, into rows 4 x width bytes apart.
//
// Every picture is read by a decompressor made for it, as a helper that has seen no other picture would read
// it: a decompressor keeps the Huffman and quantisation tables of the last picture it read, and a picture that
// carries none of its own (motion-JPEG cameras leave out the standard Huffman tables) would be read with
// another camera's. Making one costs well under a microsecond against milliseconds for the decode.
#pragma once

#include <cstdint>

namespace Prismel {

class JPEGDecoder
{
public:
    // The most pixels a picture may have: a small, highly compressed file can claim any size.
    explicit JPEGDecoder(int64_t maxPixels) : maxPixels_(maxPixels) {}

    // The picture's size from its header; false when the bytes do not parse or claim too many pixels.
    bool Size(const uint8_t* data, uint32_t length, int& width, int& height) const;
    // Decodes the picture of that size (Size's result) in a TurboJPEG pixel format of 4 bytes; damaged data is
    // accepted as far as the decoder gets.
    bool Decode(const uint8_t* data, uint32_t length, uint8_t* out, int width, int height, int pixelFormat) const;

private:
    int64_t maxPixels_;
};

} // namespace Prismel
