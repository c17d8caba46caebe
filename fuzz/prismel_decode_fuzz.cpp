// Cuts arbitrary bytes into JPEGs (each from an FF D8 FF to the next) and has the helper's decoder read them in
// turn, as it reads the frames of every camera it adjusts, next to a TurboJPEG decompressor made for each
// picture alone: the size, the verdict and the pixels must agree, whatever picture came before.
// Run: build/fuzz/fuzz/fuzz_prismel_decode -close_fd_mask=2 fuzz/corpus/jpeg_decode
#include "helper/JPEGDecoder.h"

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Decodes stay below this many pixels so that a run takes milliseconds.
constexpr int64_t kMostPixels = 512 * 512;
constexpr int kMostPictures = 8;

struct Outcome
{
    bool sized = false;
    int width = 0, height = 0;
    bool decoded = false;
    std::vector<uint8_t> pixels;
    bool operator==(const Outcome&) const = default;
};

Outcome alone(const uint8_t* data, uint32_t length)
{
    Outcome out;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    out.sized = tjDecompressHeader3(handle, data, length, &out.width, &out.height, &subsampling, &colorspace) == 0
                && out.width >= 1 && out.height >= 1 && int64_t(out.width) * out.height <= kMostPixels;
    tjDestroy(handle);
    if (!out.sized)
        return Outcome{};
    handle = tjInitDecompress();
    out.pixels.assign(size_t(out.width) * size_t(out.height) * 4, 0);
    out.decoded = tjDecompress2(handle, data, length, out.pixels.data(), out.width, out.width * 4, out.height,
                                TJPF_ARGB, 0) == 0
                  || tjGetErrorCode(handle) == TJERR_WARNING;
    tjDestroy(handle);
    if (!out.decoded)
        out.pixels.clear(); // rows of no picture may hold anything
    return out;
}

Outcome helper(const Prismel::JPEGDecoder& decoder, const uint8_t* data, uint32_t length)
{
    Outcome out;
    out.sized = decoder.Size(data, length, out.width, out.height);
    if (!out.sized)
        return Outcome{};
    out.pixels.assign(size_t(out.width) * size_t(out.height) * 4, 0);
    out.decoded = decoder.Decode(data, length, out.pixels.data(), out.width, out.height, TJPF_ARGB);
    if (!out.decoded)
        out.pixels.clear();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kStart("\xFF\xD8\xFF", 3);
    // One decoder for every picture, as the helper has for its whole life.
    static const Prismel::JPEGDecoder decoder(kMostPixels);
    size_t at = bytes.find(kStart);
    for (int pictures = 0; at != std::string_view::npos && pictures < kMostPictures; ++pictures) {
        const size_t next = bytes.find(kStart, at + 3);
        const std::string_view jpeg = bytes.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        const auto* start = reinterpret_cast<const uint8_t*>(jpeg.data());
        if (!(helper(decoder, start, uint32_t(jpeg.size())) == alone(start, uint32_t(jpeg.size()))))
            std::abort();
        at = next;
    }
    return 0;
}
