#include "drivers/common/JPEGCodec.h"

#include "drivers/common/RGBPacking.h"
#include "liveview/PictureBlocks.h"

#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// After jpeglib.h: its configuration names the arithmetic decoder's messages.
#include <jerror.h>

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

void cJPEGCodec::HandleDeleter::operator()(void* handle) const
{
    tjDestroy(handle);
}

// libjpeg's decompressor with an error manager of ours: an error, or a warning that the picture's data is
// damaged, ends the decode; a warning about stray bytes before a marker (libjpeg skips them) or about the
// picture's labels does not, unless a scan left more of them than a camera pads with (noise under a good
// header mostly decodes without a word, read from memory, and reaches the last row long before its data
// ends: what it leaves over is the sign). Each picture is read by a decompressor made for it: libjpeg keeps
// the Huffman and quantisation tables of the last picture it read, and a picture that carries none of its
// own (the standard Huffman tables then serve; no quantisation table is no picture) would be read with
// another camera's.
struct cJPEGCodec::Decompressor
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf failure{};
    bool used = false;   // the decompressor has read a picture's header since it was made
    bool endless = false; // the data ended without an end marker
    bool scanning = false; // the header is read: stray bytes from here on are left over by a scan

    Decompressor()
    {
        info.err = jpeg_std_error(&errors);
        errors.error_exit = [](j_common_ptr common) { std::longjmp(of(common).failure, 1); };
        errors.output_message = [](j_common_ptr) {};
        errors.emit_message = [](j_common_ptr common, int level) {
            if (level >= 0)
                return; // trace messages
            ++common->err->num_warnings;
            if (common->err->msg_code == JWRN_JPEG_EOF)
                of(common).endless = true; // judged at the end: whole scan data without an end marker is a picture
            else if (damaging(common->err->msg_code)
                     || (of(common).scanning && common->err->msg_code == JWRN_EXTRANEOUS_DATA
                         && common->err->msg_parm.i[0] > kMostPadding))
                std::longjmp(of(common).failure, 1);
        };
        jpeg_create_decompress(&info);
        info.client_data = this;
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    static Decompressor& of(j_common_ptr common)
    {
        return *static_cast<Decompressor*>(common->client_data);
    }
    // The warnings about the picture's data: cut off, or not what its tables and markers say. A cut picture's
    // scan runs out of data (JWRN_HIT_MARKER) or of its restart markers; the end of the bytes alone is no
    // damage.
    static bool damaging(int code)
    {
        switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
        }
    }

    // Back to the state of a decompressor just made, tables and all.
    void fresh()
    {
        if (used) {
            jpeg_destroy_decompress(&info);
            jpeg_create_decompress(&info); // keeps err and client_data
        }
        used = true;
        endless = false;
        scanning = false;
    }

    // The picture's size and colour space from its header; false when the header does not read.
    bool header(const unsigned char* jpeg, unsigned long size, int& width, int& height, bool& noRGB)
    {
        fresh();
        if (setjmp(failure)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        jpeg_mem_src(&info, jpeg, size);
        jpeg_read_header(&info, TRUE);
        width = int(info.image_width);
        height = int(info.image_height);
        noRGB = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
        jpeg_abort_decompress(&info);
        return true;
    }

    // Decodes into RGB rows of width x height (the picture's size, or its size scaled by n/8); false when the
    // bytes are no picture. No object with a destructor lives across the jump.
    bool decode(const unsigned char* jpeg, unsigned long size, unsigned char* rgb, int pitch, int width, int height)
    {
        fresh();
        if (setjmp(failure)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        jpeg_mem_src(&info, jpeg, size);
        jpeg_read_header(&info, TRUE);
        scanning = true;
        info.out_color_space = JCS_EXT_RGB;
        info.scale_num = 0;
        for (unsigned n = 1; n <= 16 && info.scale_num == 0; ++n)
            if ((info.image_width * n + 7) / 8 == unsigned(width) && (info.image_height * n + 7) / 8 == unsigned(height))
                info.scale_num = n, info.scale_denom = 8;
        if (info.scale_num == 0) {
            jpeg_abort_decompress(&info);
            return false; // not the size asked for
        }
        jpeg_start_decompress(&info);
        if (info.output_width != unsigned(width) || info.output_height != unsigned(height)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[16];
            const unsigned count = std::min(16u, info.output_height - info.output_scanline);
            for (unsigned k = 0; k < count; ++k)
                rows[k] = rgb + size_t(info.output_scanline + k) * size_t(pitch);
            jpeg_read_scanlines(&info, rows, count);
        }
        // Reads on to the end marker. Without one, a single Huffman-coded scan whose data lasted to its last row
        // is whole (a cut one ran out of data above); a picture of several scans may have lost the later ones,
        // and arithmetic-coded data runs out without a warning.
        const bool vouched = !jpeg_has_multiple_scans(&info) && !info.arith_code;
        jpeg_finish_decompress(&info);
        return !endless || vouched;
    }

    // Where decodePlanes put the planes: Y rows, then Cb rows, then Cr rows, each `stride` apart; the chroma
    // planes' real size (the rest is padding to whole blocks).
    struct Planes
    {
        size_t yStride = 0, yRows = 0, cStride = 0, cRows = 0;
        int chromaWidth = 0, chromaHeight = 0;
        size_t Bytes() const { return yStride * yRows + 2 * cStride * cRows; }
    };
    enum class PlanesResult { Whole, NoPicture, Other };

    // Decodes a single-scan 4:2:0 YCbCr picture of the given size into its planes, as they are before the
    // chroma is brought to full size and the colours converted: `planes` grows to hold them (plus `spare`
    // bytes after). Other for any other layout, before anything is decoded. The same verdict as decode.
    PlanesResult decodePlanes(const unsigned char* jpeg, unsigned long size, int width, int height,
                              std::vector<unsigned char>& planes, size_t spare, Planes& layout)
    {
        fresh();
        if (setjmp(failure)) {
            jpeg_abort_decompress(&info);
            return PlanesResult::NoPicture;
        }
        jpeg_mem_src(&info, jpeg, size);
        jpeg_read_header(&info, TRUE);
        scanning = true;
        const jpeg_component_info* c = info.comp_info;
        if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr || jpeg_has_multiple_scans(&info)
            || info.image_width != unsigned(width) || info.image_height != unsigned(height) || width < 16 || height < 16
            || c[0].h_samp_factor != 2 || c[0].v_samp_factor != 2 || c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1
            || c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1) {
            jpeg_abort_decompress(&info);
            return PlanesResult::Other;
        }
        info.raw_data_out = TRUE;
        jpeg_start_decompress(&info);
        const auto padded = [](size_t n) { return (n + 15) / 16 * 16; };
        layout.yStride = padded(size_t(c[0].width_in_blocks) * DCTSIZE);
        layout.cStride = padded(std::max(size_t(c[1].width_in_blocks), size_t(c[2].width_in_blocks)) * DCTSIZE);
        layout.yRows = size_t(info.total_iMCU_rows) * 2 * DCTSIZE;
        layout.cRows = size_t(info.total_iMCU_rows) * DCTSIZE;
        layout.chromaWidth = int(c[1].downsampled_width);
        layout.chromaHeight = int(c[1].downsampled_height);
        if (planes.size() < layout.Bytes() + spare)
            planes.resize(layout.Bytes() + spare);
        unsigned char* const y = planes.data();
        unsigned char* const cb = y + layout.yStride * layout.yRows;
        unsigned char* const cr = cb + layout.cStride * layout.cRows;
        while (info.output_scanline < info.output_height) {
            JSAMPROW yRows[2 * DCTSIZE], cbRows[DCTSIZE], crRows[DCTSIZE];
            const size_t row = info.output_scanline;
            for (size_t k = 0; k < 2 * DCTSIZE; ++k)
                yRows[k] = y + (row + k) * layout.yStride;
            for (size_t k = 0; k < DCTSIZE; ++k) {
                cbRows[k] = cb + (row / 2 + k) * layout.cStride;
                crRows[k] = cr + (row / 2 + k) * layout.cStride;
            }
            JSAMPARRAY rows[3] = {yRows, cbRows, crRows};
            if (jpeg_read_raw_data(&info, rows, 2 * DCTSIZE) == 0) {
                jpeg_abort_decompress(&info);
                return PlanesResult::NoPicture;
            }
        }
        const bool vouched = !info.arith_code;
        jpeg_finish_decompress(&info);
        return !endless || vouched ? PlanesResult::Whole : PlanesResult::NoPicture;
    }
};

namespace {

// One output row's chroma at full width (its columns `from` to `to` - 1), from its own chroma row (near) and
// the nearest other one (far): the decoder's fancy upsampling (a triangle filter), the edge columns repeated.
void upsampleRowPlain(const unsigned char* near, const unsigned char* far, int width, unsigned char* out, int from, int to)
{
    const auto sum = [&](int i) { return 3 * near[i] + far[i]; };
    for (int i = from; i < to; ++i) {
        const int s = sum(i), left = i > 0 ? sum(i - 1) : s, right = i + 1 < width ? sum(i + 1) : s;
        out[2 * i] = static_cast<unsigned char>((3 * s + left + 8) >> 4);
        out[2 * i + 1] = static_cast<unsigned char>((3 * s + right + 7) >> 4);
    }
}

// The decoder's colour conversion, rounded as it rounds, for pixels `from` to `to` - 1.
void colourRowPlain(const unsigned char* y, const unsigned char* cb, const unsigned char* cr, unsigned char* rgb, int from,
                    int to)
{
    const auto clamp = [](int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); };
    for (int x = from; x < to; ++x) {
        const int b = cb[x] - 128, r = cr[x] - 128;
        rgb[3 * x] = clamp(y[x] + ((91881 * r + 32768) >> 16));
        rgb[3 * x + 1] = clamp(y[x] + ((-22554 * b - 46802 * r + 32768) >> 16));
        rgb[3 * x + 2] = clamp(y[x] + ((116130 * b + 32768) >> 16));
    }
}

#if defined(__x86_64__)
#define ORLAMERE_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline

// Sixteen chroma columns from i at full width, less 128, in 16 bits: pixels 0-7 and 16-23 in `a`, 8-15 and
// 24-31 in `b` (the order unpacking within 128-bit lanes gives; luma unpacked alike matches it).
ORLAMERE_AVX2_STEP void upsampleBlock(const unsigned char* near, const unsigned char* far, int i, __m256i& a, __m256i& b)
{
    __m256i sums[3]; // columns i - 1, i and i + 1 on
    for (int k = 0; k < 3; ++k) {
        const __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i - 1 + k)));
        const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + i - 1 + k)));
        sums[k] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(n, n), n), f);
    }
    const __m256i here3 = _mm256_add_epi16(_mm256_add_epi16(sums[1], sums[1]), sums[1]);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(here3, sums[0]), _mm256_set1_epi16(8)), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(here3, sums[2]), _mm256_set1_epi16(7)), 4);
    const __m256i centre = _mm256_set1_epi16(128);
    a = _mm256_sub_epi16(_mm256_unpacklo_epi16(even, odd), centre);
    b = _mm256_sub_epi16(_mm256_unpackhi_epi16(even, odd), centre);
}

// Sixteen pixels' red, green and blue (16 bits, not yet clamped) from luma and centred chroma, exactly as
// colourRowPlain: 1.402 r = r + 0.402 r and 1.772 b = 2 b - 0.228 b, their rounding kept by halving a
// product of the doubled value; green's two products summed in 32 bits.
ORLAMERE_AVX2_STEP void colourBlock(__m256i y, __m256i b, __m256i r, __m256i& red, __m256i& green, __m256i& blue)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i b2 = _mm256_add_epi16(b, b), r2 = _mm256_add_epi16(r, r);
    red = _mm256_add_epi16(_mm256_add_epi16(y, r),
                           _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(r2, _mm256_set1_epi16(26345)), one), 1));
    blue = _mm256_add_epi16(_mm256_add_epi16(y, b2),
                            _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(b2, _mm256_set1_epi16(-14942)), one), 1));
    // -0.34414 b - 0.71414 r = -0.34414 b + 0.28586 r - r
    const __m256i factors = _mm256_set1_epi32(int((uint32_t(18734) << 16) | uint16_t(-22554)));
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), factors), half), 16);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), factors), half), 16);
    green = _mm256_add_epi16(_mm256_sub_epi16(y, r), _mm256_packs_epi32(lo, hi));
}

// 32 pixels a step between the edge columns, the chroma brought to size and converted in registers; the
// first chroma column left (the last). Takes at least 18 chroma columns.
__attribute__((target("avx2"))) int convertRowAvx2(const unsigned char* y, const unsigned char* cbNear,
                                                   const unsigned char* cbFar, const unsigned char* crNear,
                                                   const unsigned char* crFar, int chromaWidth, unsigned char* rgb)
{
    // Where each byte of a third of 16 packed pixels comes from in the red, green and blue bytes (the same in
    // both lanes).
#define ORLAMERE_THIRD(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15)                          \
    _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4, a5, a6,  \
                     a7, a8, a9, a10, a11, a12, a13, a14, a15)
    const __m256i masks[3][3] = {
        {ORLAMERE_THIRD(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5),
         ORLAMERE_THIRD(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1),
         ORLAMERE_THIRD(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)},
        {ORLAMERE_THIRD(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1),
         ORLAMERE_THIRD(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10),
         ORLAMERE_THIRD(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)},
        {ORLAMERE_THIRD(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1),
         ORLAMERE_THIRD(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1),
         ORLAMERE_THIRD(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)}};
#undef ORLAMERE_THIRD
    // The last block ends at the last column but one, overlapping the one before it (the same bytes again).
    const int last = chromaWidth - 17;
    for (int i = 1;; i = std::min(i + 16, last)) {
        __m256i cbA, cbB, crA, crB;
        upsampleBlock(cbNear, cbFar, i, cbA, cbB);
        upsampleBlock(crNear, crFar, i, crA, crB);
        const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i)), zero = _mm256_setzero_si256();
        __m256i rA, gA, bA, rB, gB, bB;
        colourBlock(_mm256_unpacklo_epi8(luma, zero), cbA, crA, rA, gA, bA);
        colourBlock(_mm256_unpackhi_epi8(luma, zero), cbB, crB, rB, gB, bB);
        // Pixels 0-15 in the low lane, 16-31 in the high one.
        const __m256i colours[3] = {_mm256_packus_epi16(rA, rB), _mm256_packus_epi16(gA, gB), _mm256_packus_epi16(bA, bB)};
        __m256i thirds[3];
        for (int t = 0; t < 3; ++t)
            thirds[t] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(colours[0], masks[t][0]),
                                                        _mm256_shuffle_epi8(colours[1], masks[t][1])),
                                        _mm256_shuffle_epi8(colours[2], masks[t][2]));
        unsigned char* to = rgb + 6 * i;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permute2x128_si256(thirds[0], thirds[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), _mm256_permute2x128_si256(thirds[2], thirds[0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 64), _mm256_permute2x128_si256(thirds[1], thirds[2], 0x31));
        if (i == last)
            return chromaWidth - 1;
    }
}
#undef ORLAMERE_AVX2_STEP
#endif

// One output row of a 4:2:0 picture in packed RGB: its chroma from its own chroma rows (near) and the nearest
// other ones (far). `cbRow` and `crRow` (2 * chromaWidth bytes) hold the chroma of the columns done one by one.
void convertRow(const unsigned char* y, const unsigned char* cbNear, const unsigned char* cbFar,
                const unsigned char* crNear, const unsigned char* crFar, int chromaWidth, int width, unsigned char* rgb,
                unsigned char* cbRow, unsigned char* crRow)
{
    int from = 0; // the first chroma column not yet converted
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && chromaWidth > 17) {
        upsampleRowPlain(cbNear, cbFar, chromaWidth, cbRow, 0, 1);
        upsampleRowPlain(crNear, crFar, chromaWidth, crRow, 0, 1);
        colourRowPlain(y, cbRow, crRow, rgb, 0, std::min(width, 2));
        from = convertRowAvx2(y, cbNear, cbFar, crNear, crFar, chromaWidth, rgb);
    }
#endif
    upsampleRowPlain(cbNear, cbFar, chromaWidth, cbRow, from, chromaWidth);
    upsampleRowPlain(crNear, crFar, chromaWidth, crRow, from, chromaWidth);
    colourRowPlain(y, cbRow, crRow, rgb, std::min(width, 2 * from), width);
}

} // namespace

cJPEGCodec::cJPEGCodec() = default;

cJPEGCodec::~cJPEGCodec() = default;

cJPEGCodec::Decompressor& cJPEGCodec::decompressor()
{
    if (!decompressor_)
        decompressor_ = std::make_unique<Decompressor>();
    return *decompressor_;
}

cJPEGCodec::Refusal cJPEGCodec::SizeRefusal(int width, int height)
{
    if (width < kMinSide || height < kMinSide)
        return Refusal::TooSmall;
    if (width > kMaxSide || height > kMaxSide || qint64(width) * height > kMaxPixels)
        return Refusal::TooLarge;
    return Refusal::None;
}

bool cJPEGCodec::Size(QByteArrayView jpeg, int& width, int& height)
{
    refusal_ = Refusal::NotJPEG;
    if (jpeg.size() < 4)
        return false;
    bool noRGB = false;
    if (!decompressor().header(reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()),
                               width, height, noRGB))
        return false;
    if (width <= 0 || height <= 0)
        return false;
    if (const Refusal sized = SizeRefusal(width, height); sized != Refusal::None) {
        refusal_ = sized;
        return false;
    }
    if (noRGB) {
        refusal_ = Refusal::NoRGB;
        return false;
    }
    refusal_ = Refusal::None;
    return true;
}

QImage cJPEGCodec::Decode(QByteArrayView jpeg, QImage* reuse)
{
    return DecodeWithin(jpeg, UINT64_MAX, reuse);
}

QImage cJPEGCodec::DecodeWithin(QByteArrayView jpeg, uint64_t maxPixels, QImage* reuse)
{
    int width = 0, height = 0;
    if (!Size(jpeg, width, height))
        return {};
    if (uint64_t(width) * uint64_t(height) > maxPixels) {
        // The decoder scales by n/8; the largest factor that brings the picture within maxPixels.
        int factors = 0;
        const tjscalingfactor* factor = tjGetScalingFactors(&factors);
        int bestWidth = 0, bestHeight = 0;
        for (int i = 0; factor && i < factors; ++i) {
            const int w = TJSCALED(width, factor[i]), h = TJSCALED(height, factor[i]);
            if (w > 0 && h > 0 && w <= width && uint64_t(w) * uint64_t(h) <= maxPixels
                && uint64_t(w) * uint64_t(h) > uint64_t(bestWidth) * uint64_t(bestHeight))
                bestWidth = w, bestHeight = h;
        }
        if (bestWidth == 0) {
            refusal_ = Refusal::TooLarge;
            return {};
        }
        width = bestWidth;
        height = bestHeight;
    }
    QImage picture;
    if (reuse && reuse->width() == width && reuse->height() == height && reuse->format() == QImage::Format_RGB888
        && reuse->isDetached())
        picture = *reuse; // shares with *reuse; bits() below detaches nothing as long as *reuse is dropped
    else
        picture = QImage(width, height, QImage::Format_RGB888);
    if (picture.isNull())
        return {};
    if (reuse)
        *reuse = QImage(); // leave the caller's handle empty so the pixels are ours alone
    if (!DecodeInto(jpeg, picture.bits(), int(picture.bytesPerLine()), width, height))
        return {};
    return picture;
}

bool cJPEGCodec::DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch)
{
    int width = 0, height = 0;
    return Size(jpeg, width, height) && DecodeInto(jpeg, rgb, pitch, width, height);
}

bool cJPEGCodec::DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch, int width, int height)
{
    if (jpeg.size() < 4 || width <= 0 || height <= 0)
        return false;
    return decompressor().decode(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                 static_cast<unsigned long>(jpeg.size()), rgb, pitch, width, height);
}

std::optional<bool> cJPEGCodec::DecodeWhole(QByteArrayView jpeg, unsigned char* rgb, int pitch, int width, int height,
                                            void (*beforeRows)(unsigned char*))
{
    if (jpeg.size() < 4 || width <= 0 || height <= 0)
        return false;
    // Each row's chroma is brought to full size and converted in one pass, straight into the rows.
    const size_t chromaRow = size_t(width) + 64;
    Decompressor::Planes layout;
    switch (decompressor().decodePlanes(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                        static_cast<unsigned long>(jpeg.size()), width, height, planes_, 2 * chromaRow,
                                        layout)) {
    case Decompressor::PlanesResult::Other:
        return std::nullopt;
    case Decompressor::PlanesResult::NoPicture:
        return false;
    case Decompressor::PlanesResult::Whole:
        break;
    }
    unsigned char* const y = planes_.data();
    unsigned char* const cb = y + layout.yStride * layout.yRows;
    unsigned char* const cr = cb + layout.cStride * layout.cRows;
    unsigned char* const cbRow = y + layout.Bytes();
    unsigned char* const crRow = cbRow + chromaRow;
    const int lastChromaRow = layout.chromaHeight - 1;
    if (beforeRows)
        beforeRows(rgb);
    for (int row = 0; row < height; ++row) {
        const int own = row / 2;
        const int other = row % 2 ? std::min(lastChromaRow, own + 1) : std::max(0, own - 1);
        convertRow(y + size_t(row) * layout.yStride, cb + size_t(own) * layout.cStride, cb + size_t(other) * layout.cStride,
                   cr + size_t(own) * layout.cStride, cr + size_t(other) * layout.cStride, layout.chromaWidth, width,
                   rgb + size_t(row) * size_t(pitch), cbRow, crRow);
    }
    return true;
}

bool cJPEGCodec::IsPicture(QByteArrayView jpeg)
{
    int width = 0, height = 0;
    if (!Size(jpeg, width, height))
        return false;
    // The smallest scale the decoder offers: 1/8.
    width = (width + 7) / 8;
    height = (height + 7) / 8;
    scratch_.resize(size_t(width) * 3 * size_t(height));
    return DecodeInto(jpeg, scratch_.data(), width * 3, width, height);
}

QByteArray cJPEGCodec::Encode(const QImage& picture, int quality)
{
    if (picture.isNull())
        return {};
    if (!encoder_)
        encoder_.reset(tjInitCompress());
    if (!encoder_)
        return {};
    // Packed on this thread, into a kept block: a large picture neither waits on Qt's pool nor faults in
    // fresh pages at every encode.
    QImage rgb = picture;
    if (picture.format() != QImage::Format_RGB888) {
        rgb = PictureBlocks::Take(picture.width(), picture.height(), QImage::Format_RGB888);
        if (rgb.isNull() || !RGBPacking::Pack(picture, rgb.bits(), rgb.bytesPerLine()))
            return {};
    }
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    const int rc = tjCompress2(encoder_.get(), rgb.constBits(), rgb.width(), int(rgb.bytesPerLine()), rgb.height(),
                               TJPF_RGB, &out, &outSize, TJSAMP_420, std::clamp(quality, 0, 100), 0);
    QByteArray bytes;
    if (rc == 0 && out)
        bytes = QByteArray(reinterpret_cast<const char*>(out), qsizetype(outSize));
    if (out)
        tjFree(out);
    if (rc != 0)
        encoder_.reset();
    return bytes;
}
