#include "liveview/PictureManipulationClient.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/iCamInterface.h"
#include "drivers/common/JPEGCodec.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureBlocks.h"
#include "liveview/HelperShare.h"
#include "liveview/PictureManipulation.h"
#include "liveview/cPrismelShell.h"
#include "base/WorkerThreads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace PictureManipulation {

using namespace PrismelChannel;

// Every frame a camera driver accepts must fit the helper's region, request and reply.
static_assert(uint64_t(cJPEGCodec::kMaxPixels) <= kLargestFramePixels
              && uint64_t(cJPEGCodec::kMaxSide) <= kLargestFrameSide);

namespace {

void Log(const QString& message)
{
    TessavaneSupport::writeLog(message, QStringLiteral("tlBl"), QStringLiteral("prismel"));
}

// The thread that holds CICriticalSection, so that a call nested in a request on the same thread is
// turned away instead of waiting for itself.
std::atomic<Qt::HANDLE> gSectionOwner{nullptr};

// What large frames took, for giving it back once none has come for a while (under the section): when a
// request last used at least half of what the view and the region's backed pages hold (as it began and as
// it left the section), and the most any request has needed since.
struct WideUse
{
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    uint64_t neededSince = 0;
    bool inProgress = false;
};
WideUse gWideUse;

// One hold of CICriticalSection; left on every way out of the request.
class SectionHold
{
public:
    SectionHold() = default;
    SectionHold(const SectionHold&) = delete;
    SectionHold& operator=(const SectionHold&) = delete;
    ~SectionHold() { Leave(); }

    // False for a call nested in a request this thread is serving: that request owns the region until it
    // returns, and waiting for it here would never end. A worker simply waits its turn.
    bool Enter(bool worker = false)
    {
        if (!CICriticalSection)
            throw NilObjectException(QStringLiteral("the helper channel was never set up"));
        if (worker) {
            CICriticalSection->lock();
            gSectionOwner.store(QThread::currentThreadId());
            held_ = true;
            return true;
        }
        if (gSectionOwner.load() == QThread::currentThreadId()) {
            Log(QStringLiteral("CriticalSection failed to enter!"));
            return false;
        }
        if (!CICriticalSection->tryLock()) {
            Log(QStringLiteral("CriticalSection failed to enter!"));
            // Keeps the link's pending bytes moving while another thread's request runs.
            const auto& socket = TessavaneTargetModule::TessavaneSocket;
            if (socket && socket->thread() == QThread::currentThread())
                for (int i = 0; i < 3; ++i)
                    socket->Poll();
            CICriticalSection->lock();
        }
        gSectionOwner.store(QThread::currentThreadId());
        held_ = true;
        return true;
    }
    // Enters only when nobody holds the section; never for a call nested in a request of this thread.
    bool TryEnter()
    {
        if (gSectionOwner.load() == QThread::currentThreadId() || !CICriticalSection->tryLock())
            return false;
        gSectionOwner.store(QThread::currentThreadId());
        held_ = true;
        return true;
    }
    void Leave()
    {
        if (!held_)
            return;
        held_ = false;
        if (gWideUse.inProgress)
            gWideUse = {std::chrono::steady_clock::now(), 0, false};
        gSectionOwner.store(nullptr);
        CICriticalSection->unlock();
    }

private:
    bool held_ = false;
};

// Makes the current view at least `wanted` bytes long, held to the region's end when only that much fits;
// false when `required` bytes cannot be mapped. A view that cannot be made leaves the old one in place.
bool Widen(uint64_t wanted, uint64_t required)
{
    if (!CoreImageSharedMemory)
        throw NilObjectException(QStringLiteral("the helper's region is not open"));
    if (CIDataMapping && CIDataMapping->Size() >= required && CIDataMapping->Size() >= wanted)
        return true;
    const uint64_t limit = CoreImageSharedMemory->Size();
    if (required > limit)
        return false;
    auto view = CoreImageSharedMemory->MapReserved(std::min(wanted, limit));
    if (!view)
        return false;
    CIDataMapping = std::move(view);
    return true;
}

// The timer of GiveBackIdleMemory runs only while memory may be held that the last pass did not give back:
// a camera that is never adjusted costs the event loop no wake-up for it. Set when it is started, cleared
// when it stops (under the section), so a request that finds it resting starts it again.
std::atomic<bool> gGiveBackArmed{false};
// A request came since the last pass that gave memory back, or no pass has yet (a region taken over from an
// earlier run may hold pages). Under the section.
bool gUsedSinceGiveBack = false;

void ArmGiveBack();

// The session's wideMemoryKept (set on the event loop when the queue opens).
std::atomic<std::chrono::milliseconds::rep> gWideKeptMs{std::chrono::milliseconds(kWideViewKept).count()};

std::chrono::milliseconds WideMemoryKept()
{
    return std::chrono::milliseconds(gWideKeptMs.load());
}

// Notes what a request needs of the view and the region's pages, once they are backed (under the section).
void NoteNeed(uint64_t needed)
{
    gUsedSinceGiveBack = true;
    ArmGiveBack();
    const uint64_t held = std::max(CIDataMapping ? CIDataMapping->Size() : 0, CoreImageSharedMemory->Reserved());
    if (needed * 2 >= held)
        gWideUse = {std::chrono::steady_clock::now(), 0, true};
    else
        gWideUse.neededSince = std::max(gWideUse.neededSince, needed);
}

// Under the section: once no request has used what is held for the session's wideMemoryKept, the view goes back to
// its first size (or what the requests since needed) and the region's pages past that go back to /dev/shm.
// Not while a helper may still write an answer: a page given back reads zero.
void GiveBackWideMemory(std::chrono::steady_clock::time_point now)
{
    if (!CoreImageSharedMemory || !CIDataMapping || now - gWideUse.last < WideMemoryKept())
        return;
    const uint8_t state = LoadState(CIDataMapping->Memory());
    if (state == kPosted || state == kQuit)
        return;
    const uint64_t keep = gWideUse.neededSince;
    gWideUse = {now, 0, false};
    const uint64_t view = std::max(kClientFirstView, keep);
    if (CIDataMapping->Size() > view)
        if (auto narrower = CoreImageSharedMemory->MapReserved(view))
            CIDataMapping = std::move(narrower);
    CoreImageSharedMemory->GiveBack(std::max(kPagesAlwaysKept, keep));
    gUsedSinceGiveBack = false;
}

// Nothing is left for a later pass to give back (under the section): no request since the last pass, the view
// at its first size, no page of the region past those always kept and no picture block.
bool NothingHeld()
{
    if (gUsedSinceGiveBack || PictureBlocks::MappedCount() != 0)
        return false;
    if (!CoreImageSharedMemory || !CIDataMapping)
        return true;
    // A give-back keeps the pages up to the one kPagesAlwaysKept falls in.
    static const auto page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t alwaysKept = (kPagesAlwaysKept + page - 1) / page * page;
    return CIDataMapping->Size() <= kClientFirstView && CoreImageSharedMemory->Reserved() <= alwaysKept;
}

// Runs GiveBackIdleMemory while the channel is open and memory may be held (main thread).
QPointer<QTimer> gGiveBackTimer;

std::chrono::milliseconds GiveBackPeriod()
{
    return std::max(std::chrono::milliseconds(10), WideMemoryKept() / 20);
}

// The time-out line of a camera's request: which camera's frame the helper did not answer.
QString TimeoutLine(const QString& cameraName)
{
    return QStringLiteral("core image timeout: \"") + cameraName + QLatin1Char('"');
}

// Set by a worker that met a hung helper; the main thread replaces it.
std::atomic<bool> gHelperHung{false};
// A restart or the shut-down wants the section: requests stop waiting on the helper and none begins.
std::atomic<bool> gStopWaits{false};
// The running helper's process: its ID (0 when none was started) and whether it has been seen to end.
std::atomic<qint64> gHelperPid{0};
std::atomic<bool> gHelperGone{false};

// The helper's time among the cameras.
cHelperShare gShare;

// The two sets of cameras below.
std::mutex gCameraSetsLock;
// Cameras whose frames found /dev/shm unable to hold the region's pages: told once, until it can again.
std::set<const void*> gShortOfPages;
// Cameras deleted while requests they posted still wait on the helper's queue: those are never sent. A camera
// made later at the address posts behind the deleted one's last task, which lets the address go (once for each
// deletion).
std::multiset<const void*> gDeleted;

bool Deleted(const void* camera)
{
    const std::lock_guard hold(gCameraSetsLock);
    return gDeleted.count(camera) != 0;
}

// Wakes whoever sleeps on the state word (a request waiting for the helper) without changing it (main
// thread: the region object is the event loop's).
void WakeWaiters()
{
    if (!CoreImageSharedMemory)
        return;
    if (const auto bell = CoreImageSharedMemory->MapView(kHeaderLength))
        WakeStateWaiters(bell->Memory());
}

// Watches the helper's process while a request waits for it: its end is seen at once, whether or not the
// event loop has run since.
class HelperWatch
{
public:
    HelperWatch()
    {
        const qint64 pid = gHelperPid.load();
        if (pid <= 0) {
            gone_ = true;
            return;
        }
        fd_ = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
        gone_ = fd_ < 0 && errno == ESRCH;
    }
    ~HelperWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HelperWatch(const HelperWatch&) = delete;
    HelperWatch& operator=(const HelperWatch&) = delete;
    bool Gone()
    {
        if (!gone_ && gHelperGone)
            gone_ = true;
        if (!gone_ && fd_ >= 0) {
            pollfd ended{fd_, POLLIN, 0};
            gone_ = ::poll(&ended, 1, 0) > 0;
        }
        return gone_;
    }

private:
    int fd_ = -1;
    bool gone_ = false;
};

// A worker found the helper hung: the event loop, which owns its process, replaces it.
void MarkHung()
{
    if (gHelperHung.exchange(true))
        return;
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { ReplaceHungHelper(); }, Qt::QueuedConnection);
}

// Requests off the event loop go through one thread of their own, made when first needed (main thread).
// It draws captions, so Qt keeps font state for it: the thread ends at Release, while Qt can still clean
// that up, rather than with the program's static objects. When it frees, of the cameras with a frame
// waiting the one that has used the least of its part goes first (the oldest frame among equals).
std::unique_ptr<cWorkerThreads> gHelperQueue;
// The program's own work on the pictures the helper made (the caption band, the re-encode), off the helper's
// queue and in parallel across cameras, a thread per core. Made with the helper's queue, and only its requests
// post to it; these threads draw text too, so they end with it.
std::unique_ptr<cWorkerThreads> gFinishing;
cWorkerThreads& HelperQueue()
{
    if (!gFinishing)
        gFinishing = std::make_unique<cWorkerThreads>(std::max(1, QThread::idealThreadCount()), "picture finish");
    if (!gHelperQueue)
        gHelperQueue = std::make_unique<cWorkerThreads>(1, "picture helper", [](const std::vector<const void*>& cameras) {
            return gShare.Next(cameras, cHelperShare::Clock::now());
        });
    return *gHelperQueue;
}
// Shut-down has begun: requests off the event loop do nothing.
std::atomic<bool> gQueueClosed{false};

// Starts the timer when it rests (any thread: the start is posted to the event loop).
void ArmGiveBack()
{
    if (gGiveBackArmed.exchange(true))
        return;
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [] {
                if (gGiveBackTimer && !gQueueClosed && !gGiveBackTimer->isActive())
                    gGiveBackTimer->start(GiveBackPeriod());
            },
            Qt::QueuedConnection);
}

// A helper that still holds a request (timed out, or hung) is ended before anything is written to the
// region again; then a new one is started. False when the old process could not be ended. Main thread only.
bool ReplaceHelper()
{
    gHelperHung = false;
    if (Globals::PrismelShell && Globals::PrismelShell->IsRunning() && !Globals::PrismelShell->Close())
        return false;
    Globals::PrismelShell.reset();
    Globals::PrismelShell = std::make_unique<cPrismelShell>();
    return true;
}

// The largest frame (in pixels) the running helper has answered.
std::atomic<uint64_t> gServedPixels{0};

// The session's waits (set on the event loop when the queue opens, read by its requests).
std::atomic<std::chrono::microseconds::rep> gReplyWaitUs{kReplyTimeout.count()};
std::atomic<std::chrono::nanoseconds::rep> gPerPixelNs{kFirstLargeFramePerPixel.count()};

HelperWaits SessionWaits()
{
    return {std::chrono::microseconds(gReplyWaitUs.load()), std::chrono::nanoseconds(gPerPixelNs.load())};
}

// How a wait for the helper ended.
enum class Waited { Answered, TimedOut, Stopped, Gone };

// Sleeps until the helper takes the posted state away, the time is up, the helper's process ends or a restart
// or the shut-down wants the section; `state` is the state it left. poll: the helper's output is delivered
// between slices of the wait (main thread).
Waited AwaitAnswer(bool poll, std::chrono::microseconds timeout, uint8_t& state)
{
    QElapsedTimer waited;
    waited.start();
    HelperWatch helper;
    state = kPosted;
    for (;;) {
        const auto left = timeout - std::chrono::microseconds(waited.nsecsElapsed() / 1000);
        if (left <= std::chrono::microseconds::zero())
            return Waited::TimedOut;
        state = WaitWhileState(
            CIDataMapping->Memory(), [poll](uint8_t s) { return s == kPosted && (poll || !gStopWaits) && !gHelperGone; },
            std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
        if (poll && Globals::PrismelShell)
            Globals::PrismelShell->Poll();
        if (state != kPosted)
            return Waited::Answered;
        if (helper.Gone())
            return Waited::Gone;
        if (!poll && gStopWaits)
            return Waited::Stopped;
    }
}

int16_t Field(int32_t value)
{
    return int16_t(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

} // namespace

namespace {

// Each pixel read as a little-endian word is B,G,R,A; byte-swapped it is Qt's 0xAARRGGBB. Turned, the row's
// pixels go in reverse order.
template <bool Turned>
void ConvertRow(const uint8_t* in, uint32_t* out, int width, int from)
{
    for (int x = from; x < width; ++x) {
        uint32_t word;
        std::memcpy(&word, in + 4 * size_t(x), 4);
        out[Turned ? width - 1 - x : x] = __builtin_bswap32(word);
    }
}

#if defined(__x86_64__)
// Four pixels a step: the plain loop is not vectorised (a 720p reply took half a millisecond). Turned, all
// sixteen bytes go in reverse order, which also reverses the four pixels.
template <bool Turned>
__attribute__((target("ssse3"))) void ConvertRowSsse3(const uint8_t* in, uint32_t* out, int width)
{
    const __m128i order = Turned ? _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
                                 : _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (Turned ? width - 4 - x : x)), _mm_shuffle_epi8(pixels, order));
    }
    ConvertRow<Turned>(in, out, width, x);
}
#endif

} // namespace

// The reply rows (A,R,G,B bytes, premultiplied) as a picture that owns its pixels, in a kept block: a fresh
// frame-sized allocation faults in all its pages again at every reply. The copy out of the region is made
// anyway; turning the picture in the same pass costs nothing more, and rows left above it for a caption band
// spare the band a copy of the whole frame.
QImage PictureFromReply(const uint8_t* rows, int width, int height, int bytesPerRow, bool turned, int bandRows)
{
    QImage picture = PictureBlocks::Take(width, height + std::max(0, bandRows), QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        throw RuntimeException(QStringLiteral("no memory for the adjusted picture"));
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
    uchar* bits = picture.bits() + qsizetype(std::max(0, bandRows)) * picture.bytesPerLine();
    const qsizetype stride = picture.bytesPerLine();
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = rows + size_t(y) * size_t(bytesPerRow);
        auto* out = reinterpret_cast<uint32_t*>(bits + (turned ? height - 1 - y : y) * stride);
#if defined(__x86_64__)
        if (ssse3) {
            turned ? ConvertRowSsse3<true>(in, out, width) : ConvertRowSsse3<false>(in, out, width);
            continue;
        }
#endif
        turned ? ConvertRow<true>(in, out, width, 0) : ConvertRow<false>(in, out, width, 0);
    }
    return picture;
}

bool ManipulationRequired(const CXMLRef& settings, int32_t index)
{
    const QString n = QString::number(index);
    for (const char* flag : {"DoScale", "DoLevels", "DoDenoise", "blur", "VFlip"})
        if (settings->GetBooleanValue(QString::fromLatin1(flag) + n))
            return true;
    if (settings->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"))
            .compare(QLatin1String("none"), Qt::CaseInsensitive)
        != 0)
        return true;
    return settings->GetBooleanValue(QStringLiteral("DoShadows") + n)
           || settings->GetBooleanValue(QStringLiteral("doExposure") + n);
}

Parameters StreamParameters(const CXMLRef& settings, int32_t index)
{
    const QString n = QString::number(index);
    auto flag = [&](const char* key) { return settings->GetBooleanValue(QString::fromLatin1(key) + n); };
    auto value = [&](const char* key, int32_t def) {
        return Field(settings->GetIntegerValue(QString::fromLatin1(key) + n, def));
    };
    Parameters p;
    p.DoScale = flag("DoScale");
    p.scaleValue = value("scaleValue", 100);
    p.VFlip = flag("VFlip");
    p.doExposure = flag("doExposure");
    p.exposure = value("exposure", 100);
    p.DoShadows = flag("DoShadows");
    p.highlightAmount = value("highlightAmount", 100);
    p.shadowAmount = value("shadowAmount", 100);
    p.shadowRadiusAmount = value("shadowRadiusAmount", 0);
    p.DoLevels = flag("DoLevels");
    p.brightness = value("brightness", 100);
    p.contrast = value("contrast", 100);
    p.saturation = value("saturation", 100);
    p.DoDenoise = flag("DoDenoise");
    p.NoiseLevel = value("NoiseLevel", 20);
    p.noiseSharpness = value("noiseSharpness", 40);
    p.blur = flag("blur");
    p.blurRadius = value("blurRadius", 50);
    return p;
}

namespace {

// The size of the helper's reply to a frame: scaled when asked, the fraction dropped.
QSize HelperOutputSize(const Parameters& params, QSize frame)
{
    qint64 width = frame.width(), height = frame.height();
    if (params.DoScale) {
        width = qint64(std::trunc(std::abs(double(frame.width()) * params.scaleValue) / 100.0));
        height = qint64(std::trunc(std::abs(double(frame.height()) * params.scaleValue) / 100.0));
    }
    return QSize(int(width), int(height));
}

// The request under the section. A main-thread request reads the camera's record and name while it holds
// the section and replaces a hung helper itself; a worker's (order given) uses the order and leaves the
// helper's process alone.
struct Answer
{
    QImage picture;
    AdjustOutcome outcome;
    bool bandPending = false; // the picture's top rows wait for the caption band
};
// QueueTimeSoFar's figures.
std::atomic<int64_t> gQueueTotalNs{0}, gQueueOwnNs{0};

// The pitch of a frame's RGBA rows written straight into the region: whole 64-pixel blocks for the converters
// (which write a row in blocks, past its width) when the region holds them, else packed rows.
int RowsPitch(const FrameRows& rows, uint64_t regionBytes)
{
    const int blocks = (rows.size.width() + 63) / 64 * 64 * 4;
    const bool fits = kDataStart + uint64_t(blocks) * uint64_t(rows.size.height()) + uint64_t(rows.spare) <= regionBytes;
    return fits ? blocks : rows.size.width() * 4;
}

Answer Request(const QByteArray& jpeg, const QImage& picture, int32_t index, iCamInterface* camera,
               const AdjustmentOrder* order, QVariantMap* stats, QImage& work, const FrameRows* frameRows = nullptr)
{
    if (frameRows && (!frameRows->write || frameRows->size.width() < 1 || frameRows->size.height() < 1))
        return {QImage(), AdjustOutcome::Failed};
    if (jpeg.isEmpty() && picture.isNull() && !frameRows)
        return {QImage(), AdjustOutcome::Failed};
    // Short bytes are sent only when they can be a JPEG: a small picture must not vanish.
    if (!jpeg.isEmpty() && jpeg.size() < 2048 && picture.isNull()
        && !(uchar(jpeg[0]) == 0xFF && jpeg.size() > 1 && uchar(jpeg[1]) == 0xD8))
        return {QImage(), AdjustOutcome::Failed};

    QElapsedTimer clock;
    clock.start();
    SectionHold section;
    try {
        if (!section.Enter(order != nullptr))
            return {QImage(), AdjustOutcome::Failed};
        const qint64 entered = clock.nsecsElapsed();
        if (!order && !camera)
            throw NilObjectException(QStringLiteral("no camera for the adjustment"));
        const CXMLRef settings = order ? CXMLRef() : camera->GetXML();
        if (!order && !settings)
            throw NilObjectException(QStringLiteral("camera without a record"));
        if (!CIDataMapping)
            throw NilObjectException(QStringLiteral("no view of the helper's region"));

        // A restart or the shut-down waits for the section: this frame is held back.
        if (order && gStopWaits)
            return {QImage(), AdjustOutcome::HeldBack};
        const void* source = order ? order->camera : camera;
        if (order && gShare.OnSpell(source, cHelperShare::Clock::now()))
            return {QImage(), AdjustOutcome::HelperUnavailable}; // it timed the helper out lately

        // A request that timed out may still be in a helper's hands: that helper goes first. A worker
        // cannot replace it: it gives the helper just started in its place the time to clear the request,
        // unless it is known hung or gone; this frame is then held back until the new helper serves.
        if (LoadState(CIDataMapping->Memory()) == kPosted) {
            if (!order && !ReplaceHelper()) {
                Log(QStringLiteral("core image timeout"));
                return {TimeoutPicture(), AdjustOutcome::TimedOut};
            }
            uint8_t left = kPosted;
            const Waited earlier = order && !gHelperHung ? AwaitAnswer(false, ReplyWait(), left) : Waited::Answered;
            if (order && (gHelperHung || earlier != Waited::Answered)) {
                if (earlier == Waited::TimedOut)
                    Log(TimeoutLine(order->cameraName));
                if (earlier != Waited::Stopped)
                    MarkHung();
                // Its replacement comes within moments: the frame is caught by it as by a restart.
                return {QImage(), AdjustOutcome::HeldBack};
            }
        }

        const Parameters params = order ? order->params : StreamParameters(settings, index);

        // The pixels the frame claims, and those it is believed to have: a JPEG's header can claim any size.
        uint64_t pixels = 0, believed = 0, replyView = 0;
        if (!jpeg.isEmpty()) {
            thread_local cJPEGCodec header;
            int width = 0, height = 0;
            if (header.Size(jpeg, width, height)) {
                pixels = uint64_t(width) * uint64_t(height);
                const QSize out = HelperOutputSize(params, QSize(width, height));
                replyView = kDataStart + 4 * uint64_t(out.width()) * uint64_t(out.height()) + kReplySlack
                            + kClientReplySlack;
            }
            if (pixels > uint64_t(jpeg.size()) * kImpossiblePixelsPerJPEGByte)
                return {QImage(), AdjustOutcome::Failed};
            believed = BelievedPixels(pixels, uint64_t(jpeg.size()));
        } else {
            const QSize size = frameRows ? frameRows->size : picture.size();
            pixels = believed = uint64_t(size.width()) * uint64_t(size.height());
            const QSize out = HelperOutputSize(params, size);
            replyView = kDataStart + std::max(4 * uint64_t(out.width()) * uint64_t(out.height()), 4 * pixels)
                        + kReplySlack + kClientReplySlack;
        }
        // Both sides' views of this request and its reply are backed before either is written: a /dev/shm
        // that cannot hold them fails here, once told for the camera, instead of faulting in either program.
        if (!CoreImageSharedMemory)
            throw NilObjectException(QStringLiteral("the helper's region is not open"));
        GiveBackWideMemory(std::chrono::steady_clock::now()); // before this request's pages are backed
        const uint64_t requestView = std::max<uint64_t>(uint64_t(jpeg.size()) + kClientJPEGSlack, kClientJPEGMinView);
        if (!CoreImageSharedMemory->Reserve(std::min(std::max(requestView, replyView), CoreImageSharedMemory->Size()))) {
            const QString name = order ? order->cameraName : settings->GetStringValue(QStringLiteral("Name"));
            const std::lock_guard hold(gCameraSetsLock);
            if (gShortOfPages.insert(source).second)
                Log(QStringLiteral("not enough shared memory for the picture helper: \"") + name
                    + QStringLiteral("\" is shown without its adjustments"));
            return {QImage(), AdjustOutcome::HelperUnavailable};
        }
        {
            const std::lock_guard hold(gCameraSetsLock);
            gShortOfPages.erase(source);
        }
        NoteNeed(std::max(requestView, replyView));

        if (!jpeg.isEmpty()) {
            const auto length = uint32_t(jpeg.size());
            const uint64_t needed = std::max<uint64_t>(uint64_t(length) + kClientJPEGSlack, kClientJPEGMinView);
            if (!Widen(needed, JPEGRequestSize(length)))
                throw OutOfBoundsException(QStringLiteral("unable to map a view for a JPEG of ") + QString::number(length)
                                           + QStringLiteral(" bytes"));
            WriteJPEGRequest(CIDataMapping->Memory(), reinterpret_cast<const uint8_t*>(jpeg.constData()), length,
                             params);
        } else if (frameRows) {
            // The frame's pixels go straight into the region: no picture is made of them on the way.
            const int width = frameRows->size.width(), height = frameRows->size.height();
            const int pitch = RowsPitch(*frameRows, CoreImageSharedMemory->Size());
            if (width > 0xFFFF || height > 0xFFFF || pitch > 0xFFFF)
                throw OutOfBoundsException(QStringLiteral("picture too large for the helper"));
            const uint64_t needed = kDataStart + uint64_t(pitch) * uint64_t(height);
            if (!CIDataMapping || CIDataMapping->Size() < needed + uint64_t(frameRows->spare)) {
                Log(QStringLiteral("remapping to size: ") + QString::number(needed) + QLatin1Char('\n'));
                if (!Widen(needed + kClientRequestSlack, needed + uint64_t(frameRows->spare))) {
                    Log(QStringLiteral("unable to remap data.\n"));
                    return {QImage(), AdjustOutcome::Failed};
                }
            }
            WriteRawRequestHeader(CIDataMapping->Memory(), uint16_t(width), uint16_t(height), uint16_t(pitch),
                                  kPremultipliedLast, params);
            if (!frameRows->write(CIDataMapping->Memory() + kDataStart, pitch))
                return {QImage(), AdjustOutcome::Failed};
        } else {
            const QImage rows = picture.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
            if (rows.isNull() || rows.width() > 0xFFFF || rows.height() > 0xFFFF || rows.bytesPerLine() > 0xFFFF)
                throw OutOfBoundsException(QStringLiteral("picture too large for the helper"));
            const uint64_t pixelLength = uint64_t(rows.bytesPerLine()) * uint64_t(rows.height());
            const uint64_t needed = kDataStart + pixelLength;
            if (!CIDataMapping || CIDataMapping->Size() < needed) {
                Log(QStringLiteral("remapping to size: ") + QString::number(needed) + QLatin1Char('\n'));
                if (!Widen(needed + kClientRequestSlack, needed)) {
                    Log(QStringLiteral("unable to remap data.\n"));
                    return {picture, AdjustOutcome::Failed};
                }
            }
            WriteRawRequest(CIDataMapping->Memory(), rows.constBits(), uint16_t(rows.width()), uint16_t(rows.height()),
                            uint16_t(rows.bytesPerLine()), kPremultipliedLast, params);
        }

        // The first-large-frame allowance goes by the size the frame is believed to have, and not again to a
        // camera whose frame of that size already timed out with it (a new helper would grant it afresh).
        const HelperWaits waits = SessionWaits();
        auto timeout = ReplyTimeoutFor(believed, gServedPixels, waits);
        const bool allowance = timeout > waits.reply;
        if (allowance && order && !gShare.AllowanceAllowed(source, believed))
            timeout = waits.reply;

        // Post, and sleep until the helper stores its answer or the time is up. The helper's output is
        // delivered between slices of the wait.
        const qint64 posted = clock.nsecsElapsed();
        StoreState(CIDataMapping->Memory(), kPosted);
        CIDataMapping->Flush();
        uint8_t state = kPosted;
        const Waited waited = AwaitAnswer(!order, timeout, state);
        const qint64 answered = clock.nsecsElapsed();

        if (waited == Waited::Stopped)
            return {QImage(), AdjustOutcome::HeldBack};
        if (waited == Waited::Gone) {
            // Its replacement comes from the event loop within moments; this frame is held back meanwhile.
            if (order)
                MarkHung();
            else
                ReplaceHelper();
            return {QImage(), order ? AdjustOutcome::HeldBack : AdjustOutcome::HelperUnavailable};
        }
        if (waited == Waited::TimedOut) {
            if (!order) {
                Log(QStringLiteral("core image timeout"));
                ReplaceHelper();
                return {TimeoutPicture(), AdjustOutcome::TimedOut};
            }
            Log(TimeoutLine(order->cameraName));
            const auto spell = gShare.Outcome(source, cHelperShare::Served::TimedOut, believed,
                                              allowance && timeout > waits.reply, cHelperShare::Clock::now());
            if (spell.count() > 0) {
                Log(QStringLiteral("\"") + order->cameraName
                    + QStringLiteral("\" took the picture helper too long: shown without its adjustments for ")
                    + QString::number(spell.count()) + QStringLiteral(" s"));
            }
            // A helper that still holds the request is ended before anything is written to the region again,
            // so that its late answer never lands in the next one; the frame is caught by the replacement as
            // by a helper killed, and never gets the time-out picture into a movie or an export.
            MarkHung();
            return {QImage(), AdjustOutcome::HeldBack};
        }
        if (state != kReplyReady)
            return {QImage(), AdjustOutcome::Failed}; // the helper failed the request (its own line says why)
        if (pixels > gServedPixels)
            gServedPixels = pixels;
        if (order) {
            const bool ordinary = std::chrono::nanoseconds(answered - posted) <= waits.reply;
            gShare.Outcome(source, ordinary ? cHelperShare::Served::InTime : cHelperShare::Served::InAllowance,
                           believed, false, cHelperShare::Clock::now());
        }

        const uint32_t needed = Get32(CIDataMapping->Memory(), kViewSizeNeededOffset);
        if (CIDataMapping->Size() < needed) {
            Log(QStringLiteral("remapping for reply to ") + QString::number(needed));
            const uint32_t length = Get32(CIDataMapping->Memory(), kLengthOffset);
            const uint16_t start = Get16(CIDataMapping->Memory(), kDataStartOffset);
            if (!Widen(uint64_t(needed) + kClientReplySlack, uint64_t(start) + length))
                throw OutOfBoundsException(QStringLiteral("unable to map a view for the reply"));
        }
        const uint8_t* base = CIDataMapping->Memory();
        const int height = Get16(base, kHeightOffset);
        const int width = Get16(base, kWidthOffset);
        const uint16_t dataStart = Get16(base, kDataStartOffset);
        const uint8_t bitsPerComponent = base[kBitsPerComponentOffset];
        const uint8_t alphaInfo = base[kAlphaInfoOffset];
        const int bytesPerRow = Get16(base, kBytesPerRowOffset);
        const uint32_t length = Get32(base, kLengthOffset);
        // The reply must describe the one bitmap layout the helper writes, inside the view.
        if (bitsPerComponent != 8 || alphaInfo != kPremultipliedFirst || width < 1 || height < 1
            || bytesPerRow < width * 4 || uint64_t(bytesPerRow) * uint64_t(height) > length
            || dataStart < kDataStart || uint64_t(dataStart) + length > CIDataMapping->Size())
            throw OutOfBoundsException(QStringLiteral("the helper's reply describes no picture"));
        const QString stamp
            = order ? order->stamp : settings->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
        const int bandRows = BandSizeFor(stamp).height;
        // Turned in the copy out of the region, with the band's rows left above it.
        QImage result = PictureFromReply(base + dataStart, width, height, bytesPerRow, params.VFlip, bandRows);
        if (order) {
            gQueueOwnNs += (posted - entered) + (clock.nsecsElapsed() - answered);
            // The band is drawn off the helper's queue, with the re-encode (FinishAdjusted).
            if (stats)
                stats->insert(QStringLiteral("total"), double(clock.nsecsElapsed() / 1000));
            section.Leave();
            return {result, AdjustOutcome::Adjusted, bandRows > 0};
        }
        if (bandRows > 0) {
            int32_t streamIndex = index;
            const QString name = camera->GetStreamName(index, streamIndex);
            DrawBand(result, stamp, name, BandExtrasFor(name));
            work = result;
        }
        if (stats)
            stats->insert(QStringLiteral("total"), double(clock.nsecsElapsed() / 1000));
        section.Leave();
        return {result, AdjustOutcome::Adjusted};
    } catch (const std::exception& error) {
        Globals::DescribeError(error, QStringLiteral("in DoPictureManipulation"));
        return {QImage(), AdjustOutcome::Failed};
    }
}

} // namespace

QImage DoPictureManipulation(const QByteArray& jpeg, const QImage& picture, int32_t index, iCamInterface* camera,
                             QVariantMap* stats, QImage& work)
{
    return Request(jpeg, picture, index, camera, nullptr, stats, work).picture;
}

AdjustmentOrder OrderFor(iCamInterface& camera, int32_t index, bool profile, OrderSettings* kept)
{
    AdjustmentOrder order;
    order.index = index;
    order.profile = profile;
    const CXMLRef settings = camera.GetXML();
    if (!settings)
        return order;
    OrderSettings read;
    OrderSettings& from = kept ? *kept : read;
    if (!kept || from.record != settings.get() || from.revision != settings->Revision() || from.index != index) {
        from.record = settings.get();
        from.revision = settings->Revision();
        from.index = index;
        from.params = StreamParameters(settings, index);
        from.stamp = settings->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
        from.quality = settings->GetIntegerValue(QStringLiteral("ReEncodeQuality") + QString::number(index), 40);
        from.name = settings->GetStringValue(QStringLiteral("Name"));
    }
    order.camera = &camera;
    order.cameraName = from.name;
    order.params = from.params;
    order.stamp = from.stamp;
    order.quality = from.quality;
    if (BandSizeFor(order.stamp).height > 0) {
        int32_t streamIndex = index;
        order.streamName = camera.GetStreamName(index, streamIndex);
        order.band = BandExtrasFor(order.streamName);
    }
    order.reencode = !TessavaneTargetModule::TessavaneIsLocalConnection;
    return order;
}

namespace {
// The sides of the largest picture an order may make of a frame: the frame or its scaled size, whichever is
// larger, and the caption band. Unbounded: the helper takes at most 0xFFFF a side.
std::pair<uint64_t, uint64_t> AdjustedSides(const AdjustmentOrder& order, QSize frame)
{
    const QSize scaled = HelperOutputSize(order.params, frame);
    return {uint64_t(std::max({frame.width(), scaled.width(), 0})),
            uint64_t(std::max({frame.height(), scaled.height(), 0})) + uint64_t(BandSizeFor(order.stamp).height)};
}
} // namespace

QSize LargestAdjustedSize(const AdjustmentOrder& order, QSize frame)
{
    const auto [width, height] = AdjustedSides(order, frame);
    if (width > 0xFFFF || height > 0xFFFF)
        return {};
    return QSize(int(width), int(height));
}

uint64_t AnswerBytes(const AdjustmentOrder& order, QSize frame)
{
    const auto [width, height] = AdjustedSides(order, frame);
    return width * height * 4;
}

namespace {

// The round trip of a frame given as JPEG bytes, a picture or rows written straight into the region.
AdjustedPicture RoundTrip(const AdjustmentOrder& order, const QByteArray& jpeg, const QImage& picture,
                          const FrameRows* rows)
{
    AdjustedPicture adjusted;
    if (gQueueClosed) {
        adjusted.outcome = AdjustOutcome::HelperUnavailable;
        return adjusted;
    }
    // Nobody wants the frame any more: it neither waits on the helper nor can time it out.
    if (Deleted(order.camera)) {
        adjusted.outcome = AdjustOutcome::HeldBack;
        return adjusted;
    }
    QImage work; // an order's band is FinishAdjusted's: the request leaves this alone
    try {
        if (order.profile) {
            adjusted.profile.emplace();
            if (!jpeg.isEmpty())
                adjusted.profile->insert(QStringLiteral("origsize"), int32_t(jpeg.size()));
        }
        Answer answer = Request(jpeg, picture, order.index, nullptr, &order,
                                adjusted.profile ? &*adjusted.profile : nullptr, work, rows);
        adjusted.outcome = answer.outcome;
        // Only a picture the helper's answer made is handed on; what stands in for any other is the caller's.
        if (answer.outcome == AdjustOutcome::Adjusted) {
            adjusted.picture = std::move(answer.picture);
            adjusted.bandPending = answer.bandPending;
        }
    } catch (const std::exception& error) {
        Globals::DescribeError(error, QStringLiteral("in DoPictureManipulation"));
        adjusted = {};
        adjusted.outcome = AdjustOutcome::Failed;
    }
    return adjusted;
}

} // namespace

AdjustedPicture HelperRoundTrip(const AdjustmentOrder& order, const QByteArray& jpeg, const QImage& picture)
{
    return RoundTrip(order, jpeg, picture, nullptr);
}

AdjustedPicture HelperRoundTrip(const AdjustmentOrder& order, const FrameRows& rows)
{
    return RoundTrip(order, QByteArray(), QImage(), &rows);
}

QueueTime QueueTimeSoFar()
{
    return {std::chrono::nanoseconds(gQueueTotalNs.load()), std::chrono::nanoseconds(gQueueOwnNs.load())};
}

void FinishAdjusted(const AdjustmentOrder& order, AdjustedPicture& adjusted)
{
    // Each thread keeps its own encoder.
    thread_local cJPEGCodec codec;
    try {
        if (std::exchange(adjusted.bandPending, false) && !adjusted.picture.isNull())
            DrawBand(adjusted.picture, order.stamp, order.streamName, order.band);
        if (!adjusted.picture.isNull() && order.reencode) {
            adjusted.data = codec.Encode(adjusted.picture, order.quality);
            if (adjusted.profile)
                adjusted.profile->insert(QStringLiteral("finalsize"), int32_t(adjusted.data.size()));
        }
    } catch (const std::exception& error) {
        Globals::DescribeError(error, QStringLiteral("in DoPictureManipulation"));
        adjusted.picture = QImage();
        adjusted.data.clear();
        adjusted.outcome = AdjustOutcome::Failed;
    }
}

AdjustedPicture AdjustOnWorker(const AdjustmentOrder& order, const QByteArray& jpeg, const QImage& picture)
{
    AdjustedPicture adjusted = HelperRoundTrip(order, jpeg, picture);
    FinishAdjusted(order, adjusted);
    return adjusted;
}

void RunOnHelperQueue(std::function<void()> request, const void* camera)
{
    // The camera is charged every moment its request holds the queue, whatever it spends it on.
    HelperQueue().Post(
        [request = std::move(request), camera]() mutable {
            const auto began = cHelperShare::Clock::now();
            request();
            request = nullptr;
            const auto now = cHelperShare::Clock::now();
            gShare.Charge(camera, now - began, now);
            gQueueTotalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count();
        },
        camera);
}

void ForgetCamera(const iCamInterface* camera)
{
    const void* key = camera;
    const bool queued = gHelperQueue && !gQueueClosed;
    if (queued) {
        const std::lock_guard hold(gCameraSetsLock);
        gDeleted.insert(key);
    }
    const auto forget = [key, queued] {
        gShare.Forget(key);
        const std::lock_guard hold(gCameraSetsLock);
        gShortOfPages.erase(key);
        if (const auto it = gDeleted.find(key); queued && it != gDeleted.end())
            gDeleted.erase(it);
    };
    // Among one camera's tasks the oldest goes first: this one follows every request it posted before.
    if (queued)
        gHelperQueue->Post(forget, key);
    else
        forget();
}

std::shared_ptr<RoundTripAhead> RoundTripAhead::Post(AdjustmentOrder order, QByteArray jpeg, QImage picture)
{
    return Post(std::move(order), [jpeg = std::move(jpeg), picture = std::move(picture)](const AdjustmentOrder& asked) {
        return HelperRoundTrip(asked, jpeg, picture);
    });
}

std::shared_ptr<RoundTripAhead> RoundTripAhead::Post(AdjustmentOrder order,
                                                     std::function<AdjustedPicture(const AdjustmentOrder&)> roundTrip)
{
    auto ahead = std::make_shared<RoundTripAhead>();
    ahead->order_ = std::move(order);
    ahead->roundTrip_ = std::move(roundTrip);
    RunOnHelperQueue(
        [ahead] {
            std::function<AdjustedPicture(const AdjustmentOrder&)> roundTrip;
            {
                const std::lock_guard hold(ahead->lock_);
                if (ahead->cancelled_) {
                    ahead->done_ = true;
                    return;
                }
                ahead->begun_ = true;
                roundTrip = std::move(ahead->roundTrip_);
            }
            AdjustedPicture answer = roundTrip(ahead->order_);
            roundTrip = nullptr; // the frame it was made of goes now, before the steps that follow
            std::function<void()> next;
            {
                const std::lock_guard hold(ahead->lock_);
                ahead->done_ = true;
                if (!ahead->cancelled_)
                    ahead->answer_ = std::move(answer);
                next = std::move(ahead->next_);
            }
            if (next)
                next();
        },
        ahead->order_.camera);
    return ahead;
}

void RoundTripAhead::Cancel()
{
    // Let go of after the lock, and now rather than when the queue reaches the task: the frame a round trip
    // not begun holds, the answer, the next step.
    AdjustedPicture dropped;
    std::function<AdjustedPicture(const AdjustmentOrder&)> unmade;
    std::function<void()> next;
    const std::lock_guard hold(lock_);
    cancelled_ = true;
    dropped = std::exchange(answer_, {});
    unmade = std::move(roundTrip_);
    next = std::move(next_);
}

bool RoundTripAhead::Withdraw()
{
    std::function<AdjustedPicture(const AdjustmentOrder&)> unmade;
    const std::lock_guard hold(lock_);
    if (begun_)
        return false;
    // Not begun: there is neither an answer nor a next step, and the frame it was to be made of goes now
    // rather than when the queue reaches the task.
    cancelled_ = true;
    unmade = std::move(roundTrip_);
    return true;
}

void RoundTripAhead::Then(std::function<void()> next)
{
    {
        const std::lock_guard hold(lock_);
        if (!done_) {
            next_ = std::move(next);
            return;
        }
    }
    next();
}

AdjustedPicture RoundTripAhead::Take()
{
    const std::lock_guard hold(lock_);
    AdjustedPicture answer = std::exchange(answer_, {});
    if (cancelled_)
        answer.outcome = AdjustOutcome::HeldBack;
    return answer;
}

bool CloseHelperQueue(std::chrono::milliseconds wait)
{
    gQueueClosed = true;
    if (gGiveBackTimer)
        gGiveBackTimer->stop();
    return !gHelperQueue || gHelperQueue->WaitForIdle(wait);
}

void EndHelperQueue()
{
    delete gGiveBackTimer;
    if (gHelperQueue && !gHelperQueue->WaitForIdle(std::chrono::milliseconds::zero())) {
        // A request still runs on it: it finishes on its own, the queues stay.
        (void)gHelperQueue.release();
        (void)gFinishing.release();
        return;
    }
    gHelperQueue.reset();
    // Nothing posts to it any more; what it still holds ends soon (a picture's band and encode).
    if (gFinishing && !gFinishing->WaitForIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyTimeout))) {
        (void)gFinishing.release();
        return;
    }
    gFinishing.reset();
}

void RunFinishing(std::function<void()> work)
{
    if (gFinishing)
        gFinishing->Post(std::move(work));
    else
        work();
}

void OpenHelperQueue(const HelperWaits& waits)
{
    gReplyWaitUs = waits.reply.count();
    gPerPixelNs = waits.firstLargeFramePerPixel.count();
    gWideKeptMs = waits.wideMemoryKept.count();
    gQueueClosed = false;
    gStopWaits = false;
    gShare.Clear();
    {
        const std::lock_guard hold(gCameraSetsLock);
        gShortOfPages.clear();
        gDeleted.clear(); // the tasks that would let them go went with the old queue
    }
    // A helper found hung before the channel was released is gone with it; a replacement it asked for may
    // have found no channel and left the mark, which would keep this helper from ever being replaced.
    gHelperHung = false;
    // What large frames take is given back on a timer, whether frames come or not; it rests once nothing
    // is left to give back.
    gWideUse = {};
    gUsedSinceGiveBack = true;
    if (!gGiveBackTimer && QCoreApplication::instance()) {
        gGiveBackTimer = new QTimer(QCoreApplication::instance());
        QObject::connect(gGiveBackTimer, &QTimer::timeout, gGiveBackTimer, [] { GiveBackIdleMemory(); });
    }
    gGiveBackArmed = true;
    if (gGiveBackTimer)
        gGiveBackTimer->start(GiveBackPeriod());
}

void GiveBackIdleMemory()
{
    const auto now = std::chrono::steady_clock::now();
    PictureBlocks::GiveBackUnused(now - WideMemoryKept());
    if (!CICriticalSection)
        return;
    // A request in progress gives back itself, once it is done with the helper.
    SectionHold section;
    if (!section.TryEnter())
        return;
    GiveBackWideMemory(now);
    if (gGiveBackTimer && NothingHeld()) {
        gGiveBackArmed = false;
        gGiveBackTimer->stop();
    }
}

bool GiveBackTimerRuns()
{
    return gGiveBackTimer && gGiveBackTimer->isActive();
}

void ReplaceHungHelper()
{
    if (!gHelperHung || !CICriticalSection)
        return;
    SectionHold section;
    // A request on the helper's queue holds the section only a moment while the helper is flagged hung
    // (it leaves with the time-out picture at once); the event loop tries again shortly instead of waiting.
    if (!section.TryEnter()) {
        if (auto* app = QCoreApplication::instance())
            QTimer::singleShot(20, app, [] { ReplaceHungHelper(); });
        return;
    }
    // Still hung: no request since has found the helper answering again.
    if (gHelperHung && CIDataMapping && LoadState(CIDataMapping->Memory()) == kPosted)
        ReplaceHelper();
    gHelperHung = false;
}

std::chrono::microseconds ReplyTimeoutFor(uint64_t pixels, uint64_t servedPixels, const HelperWaits& waits)
{
    if (pixels <= kWarmFreePixels || pixels <= servedPixels)
        return waits.reply;
    return waits.reply + std::chrono::duration_cast<std::chrono::microseconds>(waits.firstLargeFramePerPixel * pixels);
}

std::chrono::microseconds ReplyWait()
{
    return std::chrono::microseconds(gReplyWaitUs.load());
}

void HelperStarted(qint64 pid)
{
    gShare.ForgetUse(); // no camera pays on the new helper for what it used of the old one
    gServedPixels = 0;
    gHelperGone = false;
    gHelperPid = pid;
}

void HelperEnded()
{
    gHelperGone = true;
    WakeWaiters();
}

SectionTaken::SectionTaken(std::chrono::milliseconds wait)
{
    if (!CICriticalSection || gSectionOwner.load() == QThread::currentThreadId())
        return;
    held_ = CICriticalSection->tryLock();
    if (!held_) {
        gStopWaits = true;
        WakeWaiters();
        held_ = CICriticalSection->tryLock(int(wait.count()));
    }
    if (held_) {
        gSectionOwner.store(QThread::currentThreadId());
        gStopWaits = false;
    }
}

SectionTaken::~SectionTaken()
{
    if (!held_)
        return;
    gSectionOwner.store(nullptr);
    CICriticalSection->unlock();
}

} // namespace PictureManipulation
