// JPEG streams a broken or hostile camera sends: a header that claims another size, a CMYK picture.
#pragma once

#include <QByteArray>

#include <turbojpeg.h>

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

// The JPEG without its Huffman tables, as USB-style cameras send pictures: the decoder's standard tables (the
// encoder's own here) serve.
inline QByteArray WithoutHuffmanTables(const QByteArray& jpeg)
{
    QByteArray out = jpeg.first(2);
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF && uint8_t(jpeg[at + 1]) != 0xDA) {
        const qsizetype length = (qsizetype(uint8_t(jpeg[at + 2])) << 8) | uint8_t(jpeg[at + 3]);
        if (uint8_t(jpeg[at + 1]) != 0xC4)
            out += jpeg.sliced(at, 2 + length);
        at += 2 + length;
    }
    return out + jpeg.sliced(at);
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

} // namespace HostileJPEG
