#include "drivers/common/JPEGCodec.h"

#include "drivers/common/RGBPacking.h"
#include "liveview/PictureBlocks.h"

#include <turbojpeg.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>

void cJPEGCodec::HandleDeleter::operator()(void* handle) const
{
    tjDestroy(handle);
}

cJPEGCodec::cJPEGCodec() = default;

cJPEGCodec::~cJPEGCodec() = default;

void* cJPEGCodec::decoder()
{
    if (!decoder_)
        decoder_.reset(tjInitDecompress());
    return decoder_.get();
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
    if (jpeg.size() < 4 || !decoder())
        return false;
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colorspace)
        != 0) {
        failed();
        return false;
    }
    if (width <= 0 || height <= 0)
        return false;
    if (const Refusal sized = SizeRefusal(width, height); sized != Refusal::None) {
        refusal_ = sized;
        return false;
    }
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        refusal_ = Refusal::NoRGB;
        return false;
    }
    refusal_ = Refusal::None;
    return true;
}

namespace {

std::atomic<int64_t> gEventLoopDecodes{0};
std::atomic<int64_t> gEventLoopEncodes{0};

bool OnEventLoop()
{
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void CountDecode()
{
    if (OnEventLoop())
        ++gEventLoopDecodes;
}

} // namespace

int64_t cJPEGCodec::EventLoopDecodes()
{
    return gEventLoopDecodes.load();
}

int64_t cJPEGCodec::EventLoopEncodes()
{
    return gEventLoopEncodes.load();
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
    if (jpeg.size() < 4 || width <= 0 || height <= 0 || !decoder())
        return false;
    CountDecode();
    if (tjDecompress2(decoder_.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned long>(jpeg.size()), rgb, width, pitch, height, TJPF_RGB, 0)
        == 0)
        return true;
    if (tjGetErrorCode(decoder_.get()) == TJERR_WARNING) {
        failed(); // a damaged picture decoded as far as it goes; the next one gets a clean decoder
        return true;
    }
    failed();
    return false;
}

QByteArray cJPEGCodec::Encode(const QImage& picture, int quality)
{
    if (picture.isNull())
        return {};
    if (OnEventLoop())
        ++gEventLoopEncodes;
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
