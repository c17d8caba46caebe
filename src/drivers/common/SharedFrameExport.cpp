#include "drivers/common/SharedFrameExport.h"

#include "drivers/common/RGBPacking.h"

#include "drivers/common/FrameClock.h"
#include "drivers/common/JPEGCodec.h"
#include "link/TessavaneSupport.h"

#include <QDeadlineTimer>
#include <QtEndian>

#include <atomic>
#include <map>
#include <mutex>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh view has this much room beyond the pixels; a kept view may have between 5,000 and 100,000.
constexpr qint64 kViewSlack = 10'000;
constexpr qint64 kMinSlack = 5'000;
constexpr qint64 kMaxSlack = 100'000;
static_assert(kMinSlack - cSharedFrameExport::kHeaderSize >= cSharedFrameExport::kSpareAfterPixels);

void put8(unsigned char* p, uint8_t v) { p[0] = v; }
void put16(unsigned char* p, uint16_t v) { qToLittleEndian(v, p); }
void put32(unsigned char* p, uint32_t v) { qToLittleEndian(v, p); }
void putDouble(unsigned char* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    qToLittleEndian(bits, p);
}

// Exports open in this process, by name: an object that another export of ours has mapped is never
// shrunk under it.
std::mutex openMutex;
std::map<QString, int> openByName;

bool soleExport(const QString& name)
{
    const std::lock_guard lock(openMutex);
    const auto it = openByName.find(name);
    return it != openByName.end() && it->second == 1;
}

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

QString cSharedFrameExport::NameFor(double streamID)
{
    return QStringLiteral("frame_") + QString::number(std::llround(streamID));
}

cSharedFrameExport::cSharedFrameExport(double streamID, bool* sharedErrorLogged, int shrinkAfterMs)
    : name_(NameFor(streamID)), shrinkAfterMs_(shrinkAfterMs)
{
    if (sharedErrorLogged)
        errorLogged_ = sharedErrorLogged;
}

cSharedFrameExport::~cSharedFrameExport()
{
    closeRegion();
}

void cSharedFrameExport::unmapView()
{
    if (view_)
        munmap(view_, viewSize_);
    view_ = nullptr;
    viewSize_ = 0;
}

void cSharedFrameExport::closeRegion()
{
    unmapView();
    if (fd_ < 0)
        return;
    // The object outlives us: leave it no larger than the last frame needs.
    const qint64 keep = std::max(kRegionSize, lastWanted_);
    if (objectSize_ > keep && soleExport(name_))
        resizeObject(keep);
    ::close(fd_);
    fd_ = -1;
    const std::lock_guard lock(openMutex);
    if (--openByName[name_] <= 0)
        openByName.erase(name_);
}

bool cSharedFrameExport::resizeObject(qint64 size)
{
    if (ftruncate(fd_, off_t(size)) != 0)
        return false;
    objectSize_ = size;
    return true;
}

void cSharedFrameExport::shrinkIfIdle(qint64 wanted)
{
    const qint64 now = nowMs();
    if (recentFrames_ == 0)
        windowStart_ = now;
    recentPeak_ = std::max(recentPeak_, wanted);
    ++recentFrames_;
    if (now - windowStart_ < shrinkAfterMs_ || recentFrames_ < kShrinkAfterFrames)
        return;
    const qint64 target = std::max(kRegionSize, recentPeak_);
    recentFrames_ = 0;
    recentPeak_ = 0;
    // Only a clear excess is given back, and never under another export of ours that maps the object.
    if (objectSize_ <= target + target / 4 || !soleExport(name_))
        return;
    unmapView();
    resizeObject(target);
}

bool cSharedFrameExport::openRegion(const QString& cameraName)
{
    const QByteArray path = "/" + name_.toUtf8();
    qint64 size = kRegionSize;
    int fd = shm_open(path.constData(), O_RDWR | O_CREAT | O_EXCL, 0770);
    if (fd >= 0) {
        if (ftruncate(fd, kRegionSize) != 0) {
            ::close(fd);
            fd = -1;
        }
    } else {
        fd = shm_open(path.constData(), O_RDWR, 0);
        // An object left by an earlier run keeps its size; asked once here, then known from our own resizes.
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) != 0) {
            ::close(fd);
            fd = -1;
        }
        size = st.st_size;
    }
    if (fd < 0) {
        if (!*errorLogged_) {
            *errorLogged_ = true;
            TessavaneSupport::writeLog(QStringLiteral("unable to create or open previous shared memory for ")
                                           + (OpenFailureSubject.isEmpty() ? cameraName : OpenFailureSubject),
                                       QStringLiteral("tlBl"), LogSource.isEmpty() ? cameraName : LogSource);
        }
        return false;
    }
    fd_ = fd;
    objectSize_ = size;
    recentFrames_ = 0;
    recentPeak_ = 0;
    const std::lock_guard lock(openMutex);
    ++openByName[name_];
    return true;
}

bool cSharedFrameExport::reserve(qint64 bytes)
{
    int rc;
    do
        rc = posix_fallocate(fd_, 0, off_t(bytes));
    while (rc == EINTR);
    return rc == 0;
}

unsigned char* cSharedFrameExport::prepare(qint64 width, qint64 height, const QString& cameraName,
                                           const QString& mapName, Result& result)
{
    unsigned char* pixels = map(width, height, cameraName, mapName, result);
    if (pixels) {
        ClearHeader(pixels);
        width_ = height_ = 0;
    }
    return pixels;
}

unsigned char* cSharedFrameExport::PixelArea(qint64 width, qint64 height, const QString& cameraName, Result& result)
{
    result = Result::Written;
    return map(width, height, cameraName, cameraName, result);
}

unsigned char* cSharedFrameExport::map(qint64 width, qint64 height, const QString& cameraName, const QString& mapName,
                                       Result& result)
{
    cameraName_ = cameraName;
    if (fd_ >= 0) {
        *errorLogged_ = false;
    } else if (!openRegion(cameraName)) {
        result = Result::NoRegion;
        return nullptr;
    }
    const qint64 need = width * 3 * height;

    auto mapFailed = [&]() -> unsigned char* {
        TessavaneSupport::writeLog(QStringLiteral("unable to map shared memory for  \"") + mapName
                                       + QStringLiteral("\""),
                                   QStringLiteral("tlBl"), LogSource.isEmpty() ? cameraName : LogSource);
        closeRegion(); // opened again at the next export
        result = Result::MapFailed;
        return nullptr;
    };

    const qint64 wanted = need + kViewSlack;
    lastWanted_ = wanted;
    // Called only while no frame is being decoded into the view (one frame in flight at a time), so the
    // view may change here.
    shrinkIfIdle(wanted);
    if (!view_ || qint64(viewSize_) < need + kMinSlack || qint64(viewSize_) > need + kMaxSlack) {
        unmapView();
        // Grow the object rather than map past its end: touching pages beyond it raises SIGBUS.
        if (objectSize_ < wanted) {
            if (!resizeObject(std::max<qint64>(kRegionSize, wanted)))
                return mapFailed();
        }
        // The object is sparse: a page that a full /dev/shm cannot back raises SIGBUS when first touched.
        // Back every page of the view now, so a full /dev/shm fails here instead.
        if (!reserve(wanted))
            return mapFailed();
        void* view = mmap(nullptr, size_t(wanted), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (view == MAP_FAILED)
            return mapFailed();
        view_ = view;
        viewSize_ = size_t(wanted);
    }

    return static_cast<unsigned char*>(view_) + kHeaderSize;
}

void cSharedFrameExport::WriteHeader(qint64 width, qint64 height, bool recording, double arrivalTotalSeconds)
{
    if (!view_ || qint64(viewSize_) < kHeaderSize + width * 3 * height)
        return;
    HeaderOf(static_cast<unsigned char*>(view_) + kHeaderSize, width, height, recording, arrivalTotalSeconds);
    width_ = width;
    height_ = height;
}

void cSharedFrameExport::Holds(qint64 width, qint64 height)
{
    if (!view_ || qint64(viewSize_) < kHeaderSize + width * 3 * height)
        return;
    width_ = width;
    height_ = height;
}

void cSharedFrameExport::ClearHeader(unsigned char* area)
{
    unsigned char* base = area - kHeaderSize;
    put32(base + 3, 0);
    put32(base + 7, 0);
    put32(base + 31, 0);
    // The pixels that follow are written after the cleared sizes, never before, whatever the compiler or
    // the processor would reorder.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void cSharedFrameExport::HeaderOf(unsigned char* area, qint64 width, qint64 height, bool recording,
                                  double arrivalTotalSeconds)
{
    unsigned char* base = area - kHeaderSize;
    // The pixels are in before any size that describes them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    put8(base + 0, 1);
    put16(base + 1, kHeaderSize);
    put32(base + 3, uint32_t(width));
    put32(base + 7, uint32_t(height));
    putDouble(base + 11, FrameClock::Microseconds());
    put8(base + 19, recording ? 1 : 0);
    base[20] = base[21] = base[22] = 0;
    putDouble(base + 23, arrivalTotalSeconds);
    put32(base + 31, uint32_t(width * 3 * height));
}

cSharedFrameExport::Result cSharedFrameExport::copyFailed()
{
    width_ = height_ = 0;
    TessavaneSupport::writeLog(QStringLiteral("unable to copy image data into shared memory for ") + cameraName_,
                               QStringLiteral("tlBl"), LogSource.isEmpty() ? cameraName_ : LogSource);
    return Result::CopyFailed;
}

cSharedFrameExport::Result cSharedFrameExport::Write(const QImage& picture, bool recording, double arrivalTotalSeconds,
                                                     const QString& cameraName, const QString& streamName)
{
    if (picture.isNull())
        return Result::NoRegion;
    Result result = Result::Written;
    unsigned char* dst = prepare(picture.width(), picture.height(), cameraName,
                                 streamName.isNull() ? cameraName : streamName, result);
    if (!dst)
        return result;
    if (!PackRGB(picture, dst))
        return copyFailed();
    WriteHeader(picture.width(), picture.height(), recording, arrivalTotalSeconds);
    return Result::Written;
}

bool cSharedFrameExport::PackRGB(const QImage& picture, unsigned char* dst)
{
    // Straight into the export, the one pass over the pixels, on this thread.
    return !picture.isNull() && dst && RGBPacking::Pack(picture, dst, qsizetype(picture.width()) * 3);
}

cSharedFrameExport::Result cSharedFrameExport::WriteJPEG(cJPEGCodec& codec, QByteArrayView jpeg, bool recording,
                                                         double arrivalTotalSeconds, const QString& cameraName)
{
    int width = 0, height = 0;
    if (!codec.Size(jpeg, width, height))
        return Result::NoRegion; // not a picture: nothing is opened or written
    Result result = Result::Written;
    unsigned char* dst = prepare(width, height, cameraName, cameraName, result);
    if (!dst)
        return result;
    if (!codec.DecodeInto(jpeg, dst, width * 3))
        return copyFailed();
    WriteHeader(width, height, recording, arrivalTotalSeconds);
    return Result::Written;
}

QImage cSharedFrameExport::ReadPicture(QImage* reuse) const
{
    if (!view_ || width_ <= 0 || height_ <= 0)
        return {};
    QImage picture;
    if (reuse && reuse->width() == width_ && reuse->height() == height_ && reuse->format() == QImage::Format_RGB888
        && reuse->isDetached())
        picture = *reuse;
    else
        picture = QImage(int(width_), int(height_), QImage::Format_RGB888);
    if (reuse)
        *reuse = QImage();
    const auto* src = static_cast<const unsigned char*>(view_) + kHeaderSize;
    const qint64 rowBytes = width_ * 3;
    for (qint64 y = 0; y < height_; ++y)
        std::memcpy(picture.scanLine(int(y)), src + y * rowBytes, size_t(rowBytes));
    return picture;
}
