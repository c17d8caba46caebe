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

} // namespace HostileJPEG
