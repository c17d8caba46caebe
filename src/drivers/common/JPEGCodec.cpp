#include "drivers/common/JPEGCodec.h"

#include <turbojpeg.h>

#include <algorithm>

cJPEGCodec::cJPEGCodec() = default;

cJPEGCodec::~cJPEGCodec()
{
    if (decoder_)
        tjDestroy(decoder_);
    if (encoder_)
        tjDestroy(encoder_);
}

QImage cJPEGCodec::Decode(QByteArrayView jpeg, QImage* reuse)
{
    if (jpeg.size() < 4)
        return {};
    if (!decoder_ && !(decoder_ = tjInitDecompress()))
        return {};
    const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    const auto srcSize = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_, src, srcSize, &width, &height, &subsampling, &colorspace) != 0)
        return {};
    if (width <= 0 || height <= 0 || qint64(width) * height > kMaxPixels)
        return {};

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
    if (tjDecompress2(decoder_, src, srcSize, picture.bits(), width, int(picture.bytesPerLine()), height, TJPF_RGB, 0)
            != 0
        && tjGetErrorCode(decoder_) != TJERR_WARNING)
        return {};
    return picture;
}

bool cJPEGCodec::Size(QByteArrayView jpeg, int& width, int& height)
{
    if (jpeg.size() < 4)
        return false;
    if (!decoder_ && !(decoder_ = tjInitDecompress()))
        return false;
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_, reinterpret_cast<const unsigned char*>(jpeg.data()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colorspace)
        != 0)
        return false;
    return width > 0 && height > 0 && qint64(width) * height <= kMaxPixels;
}

bool cJPEGCodec::DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch)
{
    int width = 0, height = 0;
    if (!Size(jpeg, width, height))
        return false;
    return tjDecompress2(decoder_, reinterpret_cast<const unsigned char*>(jpeg.data()),
                         static_cast<unsigned long>(jpeg.size()), rgb, width, pitch, height, TJPF_RGB, 0)
               == 0
           || tjGetErrorCode(decoder_) == TJERR_WARNING;
}

QByteArray cJPEGCodec::Encode(const QImage& picture, int quality)
{
    if (picture.isNull())
        return {};
    if (!encoder_ && !(encoder_ = tjInitCompress()))
        return {};
    const QImage rgb = picture.format() == QImage::Format_RGB888 ? picture
                                                                  : picture.convertToFormat(QImage::Format_RGB888);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    const int rc = tjCompress2(encoder_, rgb.constBits(), rgb.width(), int(rgb.bytesPerLine()), rgb.height(), TJPF_RGB,
                               &out, &outSize, TJSAMP_420, std::clamp(quality, 0, 100), 0);
    QByteArray bytes;
    if (rc == 0 && out)
        bytes = QByteArray(reinterpret_cast<const char*>(out), qsizetype(outSize));
    if (out)
        tjFree(out);
    return bytes;
}
