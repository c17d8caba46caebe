// JPEG streams a broken or hostile camera sends: a header that claims another size, a CMYK picture, tables
// left out or made for the picture.
#pragma once

#include <QByteArray>
#include <QImage>

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

namespace HostileJPEG {

// The JPEG with its frame header's width and height replaced; empty when it has no frame header.
inline QByteArray WithClaimedSize(QByteArray jpeg, int width, int height)
{
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        const uint8_t marker = uint8_t(jpeg[i + 1]);
        if (uint8_t(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    return {};
}

// A 16 x 16 picture stored in CMYK, which has no RGB decoding.
inline QByteArray CMYK()
{
    tjhandle encoder = tjInitCompress();
    const std::vector<unsigned char> pixels(16 * 16 * 4, 0x40);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(encoder, pixels.data(), 16, 16 * 4, 16, TJPF_CMYK, &out, &size, TJSAMP_444, 80, 0);
    QByteArray bytes = rc == 0 ? QByteArray(reinterpret_cast<const char*>(out), qsizetype(size)) : QByteArray();
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

// The JPEG with `count` stray bytes (none of them FF) between its first two segments, as some cameras send
// them: the decoder skips them with a warning.
inline QByteArray WithStrayBytes(QByteArray jpeg, int count)
{
    const qsizetype at = 4 + ((qsizetype(uint8_t(jpeg[4])) << 8) | uint8_t(jpeg[5]));
    return jpeg.insert(at, QByteArray(count, char(0x5A)));
}

// The JPEG without the segments of one marker before its scan.
inline QByteArray WithoutSegments(const QByteArray& jpeg, uint8_t marker)
{
    QByteArray out = jpeg.first(2);
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF && uint8_t(jpeg[at + 1]) != 0xDA) {
        const qsizetype length = (qsizetype(uint8_t(jpeg[at + 2])) << 8) | uint8_t(jpeg[at + 3]);
        if (uint8_t(jpeg[at + 1]) != marker)
            out += jpeg.sliced(at, 2 + length);
        at += 2 + length;
    }
    return out + jpeg.sliced(at);
}

// The JPEG without its Huffman tables, as USB-style cameras send pictures: the decoder's standard tables (the
// encoder's own here) serve.
inline QByteArray WithoutHuffmanTables(const QByteArray& jpeg)
{
    return WithoutSegments(jpeg, 0xC4);
}

// The JPEG without its quantisation tables: no decoder can read it.
inline QByteArray WithoutQuantisationTables(const QByteArray& jpeg)
{
    return WithoutSegments(jpeg, 0xDB);
}

enum class Coding { OptimisedHuffman, Arithmetic, Progressive };

// RGB rows (3 bytes a pixel, packed) encoded through libjpeg: with Huffman tables made for the picture, as some
// cameras' encoders do (tables unlike the standard ones), arithmetic-coded, or progressive.
inline QByteArray EncodedRows(Coding coding, const unsigned char* rgb, int width, int height, int quality = 85)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.optimize_coding = coding == Coding::OptimisedHuffman;
    info.arith_code = coding == Coding::Arithmetic;
    if (coding == Coding::Progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&rgb[size_t(info.next_scanline) * width * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    free(out);
    return bytes;
}

// A width x height gradient (marked by seed), encoded as EncodedRows does.
inline QByteArray Encoded(Coding coding, int width, int height, int seed, int quality = 85)
{
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t((x * seed + y * 7) & 0xFF);
        }
    return EncodedRows(coding, rgb.data(), width, height, quality);
}

inline QByteArray WithOptimisedTables(int width, int height, int seed, int quality = 85)
{
    return Encoded(Coding::OptimisedHuffman, width, height, seed, quality);
}

// The picture with Huffman tables made for it.
inline QByteArray WithOptimisedTables(const QImage& picture, int quality = 85)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    std::vector<unsigned char> rows(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(&rows[size_t(y) * rgb.width() * 3], rgb.constScanLine(y), size_t(rgb.width()) * 3);
    return EncodedRows(Coding::OptimisedHuffman, rows.data(), rgb.width(), rgb.height(), quality);
}

// The JPEG with its scan's spectral selection zeroed (Ss = Se = 0), as some baseline encoders write it: the
// decoder warns and reads the whole picture.
inline QByteArray WithZeroedScanParameters(QByteArray jpeg)
{
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    const qsizetype at = sos + 5 + 2 * qsizetype(uint8_t(jpeg[sos + 4]));
    jpeg[at] = 0;
    jpeg[at + 1] = 0;
    jpeg[at + 2] = 0;
    return jpeg;
}

// The JPEG's header, whole, over random scan data of the same length, and an end marker: well formed to every
// walk of markers, and noise to the decoder.
inline QByteArray WithRandomScan(const QByteArray& jpeg, unsigned seed)
{
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    const qsizetype data = sos + 2 + ((qsizetype(uint8_t(jpeg[sos + 2])) << 8) | uint8_t(jpeg[sos + 3]));
    QByteArray out = jpeg.first(data);
    unsigned state = seed;
    for (qsizetype i = data; i + 2 < jpeg.size(); ++i) {
        state = state * 1103515245u + 12345u;
        const char c = char(state >> 16);
        out += c;
        if (uint8_t(c) == 0xFF)
            out += '\0'; // stuffed, as scan data is
    }
    return out + QByteArray("\xFF\xD9", 2);
}

// A width x height picture of fine noise (marked by seed), through TurboJPEG with its standard tables: its scan
// is longer than noise decodes to, so noise under its header (WithRandomScan) reaches the last row with much of
// its data to spare.
inline QByteArray Detailed(int width, int height, unsigned seed, int quality = 95)
{
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    unsigned state = seed;
    for (unsigned char& c : rgb) {
        state = state * 1103515245u + 12345u;
        c = uint8_t(state >> 16);
    }
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    QByteArray bytes = rc == 0 ? QByteArray(reinterpret_cast<const char*>(out), qsizetype(size)) : QByteArray();
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

// The JPEG with `count` bytes of `fill` put before its end marker, as cameras pad a picture.
inline QByteArray PaddedBeforeEnd(const QByteArray& jpeg, int count, char fill)
{
    return jpeg.first(jpeg.size() - 2) + QByteArray(count, fill) + QByteArray("\xFF\xD9", 2);
}

// The JPEG's header, whole, over scan data of all one bits (FF, stuffed) as long as its own: arithmetic-coded, it
// decodes into values out of range, which the decoder warns of.
inline QByteArray WithSaturatedScan(const QByteArray& jpeg)
{
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    const qsizetype data = sos + 2 + ((qsizetype(uint8_t(jpeg[sos + 2])) << 8) | uint8_t(jpeg[sos + 3]));
    QByteArray out = jpeg.first(data);
    for (qsizetype i = data; i + 2 < jpeg.size(); i += 2)
        out += QByteArray("\xFF\x00", 2);
    return out + QByteArray("\xFF\xD9", 2);
}

} // namespace HostileJPEG
