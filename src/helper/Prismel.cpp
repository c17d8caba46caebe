#include "helper/Prismel.h"

#include "helper/FilterChain.h"
#include "helper/JPEGDecoder.h"

#include <cxxabi.h>
#include <malloc.h>
#if defined(__x86_64__)
#include <immintrin.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#endif
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <typeinfo>

namespace Prismel {

using namespace PrismelChannel;

void Print(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

// Largest frame a JPEG payload may decode to, the largest a camera may send; a small, highly compressed file
// can claim any size.
constexpr int64_t kMaxDecodedPixels = int64_t(kLargestFramePixels);

std::string N(uint64_t v)
{
    return std::to_string(v);
}

const JPEGDecoder gDecoder(kMaxDecodedPixels);
// The pictures the filters work in, kept from request to request.
cv::Mat gFrame, gFrameStore; // the frame lies in the store, kept at the largest size since the last let-go
FilterChain::Workspace gWork;

// The largest request (bytes of its payload or of its pictures) since the buffers were last let go, and when
// the last request of at least half that size came: buffers sized for a few huge frames are not kept for ever.
uint64_t gPeakBytes = 0;
std::chrono::steady_clock::time_point gLastLarge;

void NoteRequestBytes(uint64_t bytes)
{
    if (bytes > gPeakBytes)
        gPeakBytes = bytes;
    if (bytes >= gPeakBytes / 2)
        gLastLarge = std::chrono::steady_clock::now();
}

} // namespace

namespace Globals {

std::unique_ptr<Region> sharedMemory;
std::unique_ptr<View> CIDataMapping;
std::vector<uint8_t> workImageMemory;

std::string describeException(const std::exception& e)
{
    int status = 0;
    const char* mangled = typeid(e).name();
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

namespace {
// Lets go of every buffer a request grew.
void ReleaseWorkBuffers()
{
    workImageMemory.clear();
    workImageMemory.shrink_to_fit();
    gFrame.release();
    gFrameStore.release();
    gWork = {};
    gPeakBytes = 0;
}
} // namespace

void Reset()
{
    CIDataMapping.reset();
    sharedMemory.reset();
    ReleaseWorkBuffers();
}

bool OpenSharedMemory()
{
    if (!sharedMemory) {
        sharedMemory = Region::Open(PosixRegionName());
        if (!sharedMemory)
            return false;
    }
    return true;
}

Work checkForWork()
{
    if (!CIDataMapping) {
        // The first view, never past the region's end.
        const uint64_t size = std::min(kHelperFirstView, sharedMemory->Size());
        if (size < kHeaderLength)
            return Work::None;
        CIDataMapping = sharedMemory->MapReserved(size);
        if (!CIDataMapping)
            return Work::None;
    }
    switch (LoadState(CIDataMapping->Memory())) {
    case kPosted: return Work::Request;
    case kQuit: return Work::Quit;
    default: return Work::None;
    }
}

namespace {

// Ends the request: the line, then state 4.
void Fail(const std::string& line)
{
    Print(line);
    AnswerState(CIDataMapping->Memory(), kFailed);
    CIDataMapping->Flush();
}

// A view of at least `wanted` bytes, never past the region's end; null when `required` bytes cannot be covered.
std::unique_ptr<View> Widen(uint64_t wanted, uint64_t required)
{
    // Measured afresh: a view past the object's end would fault at the first touch of its last pages.
    if (!sharedMemory->RefreshSize() || required > sharedMemory->Size())
        return nullptr;
    return sharedMemory->MapReserved(std::min(std::max(wanted, required), sharedMemory->Size()));
}

// The reply's pixels, width x height A,R,G,B from dataStart, with the view widened when it is too short.
// Null, the request failed, when the reply fits neither the region nor the header's 16-bit fields (bytes
// per row is 4 x width, so a row holds at most 16,383 pixels).
uint8_t* ReplyPixels(uint16_t dataStart, int64_t width, int64_t height)
{
    const uint64_t replyBytes = uint64_t(width) * uint64_t(height) * 4;
    const uint64_t end = uint64_t(dataStart) + replyBytes;
    const bool widen = CIDataMapping->Size() < end;
    if (widen)
        Print("remapping to size: " + N(replyBytes));
    std::unique_ptr<View> view;
    if (width * 4 > 0xFFFF || height > 0xFFFF || (widen && !(view = Widen(replyBytes + kReplySlack, end)))) {
        Fail("unable to remap data.\n");
        return nullptr;
    }
    if (view)
        CIDataMapping = std::move(view);
    // Orlamere gives the region's pages back while the helper is idle, this view still mapping them: those the
    // reply reaches are backed again first, since a page /dev/shm cannot back would fault at the first write.
    if (end > kPagesAlwaysKept && !CIDataMapping->Backed(kPagesAlwaysKept, end)
        && ReservePages(sharedMemory->Descriptor(), end) != 0) {
        Fail("unable to remap data.\n");
        return nullptr;
    }
    return CIDataMapping->Memory() + dataStart;
}

// Takes the lines of the reply's place out of every cache before the new pixels are written there. The client
// has just read the last reply from them, and each line written while the client's core still shares it waits
// for that copy to be invalidated: the decode into the region ran about a third slower than into memory of its
// own. Flushed first, many lines at a time, they are written as fresh misses.
#if defined(__x86_64__)
__attribute__((target("clflushopt"))) void FlushLines(const uint8_t* from, size_t length)
{
    // Asked of the processor itself (leaf 7, EBX bit 23): not every compiler knows the feature by name.
    static const bool optimised = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_CLFLUSHOPT) != 0;
    }();
    auto line = uintptr_t(from) & ~uintptr_t(63);
    const auto end = uintptr_t(from) + length;
    if (optimised) {
        for (; line < end; line += 64)
            _mm_clflushopt(reinterpret_cast<void*>(line));
    } else {
        for (; line < end; line += 64)
            _mm_clflush(reinterpret_cast<const void*>(line));
    }
    _mm_sfence();
}
#else
void FlushLines(const uint8_t*, size_t) {}
#endif

// Writes the reply's header fields and hands the reply over; its pixels are already in place.
void Answer(int64_t width, int64_t height, std::chrono::steady_clock::time_point start)
{
    const auto replyLength = uint32_t(width * height * 4);
    uint8_t* out = CIDataMapping->Memory();
    Put16(out, kHeightOffset, uint16_t(height));
    Put16(out, kWidthOffset, uint16_t(width));
    Put32(out, kViewSizeNeededOffset, uint32_t(replyLength + kReplySlack));
    Put32(out, kLengthOffset, replyLength);
    out[kAlphaInfoOffset] = kPremultipliedFirst;
    out[kBitsPerComponentOffset] = 8;
    Put16(out, kBytesPerRowOffset, uint16_t(width * 4));
    AnswerState(out, kReplyReady);
    CIDataMapping->Flush();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (micros > 1'000'000)
        Print("processing took " + std::to_string(std::llround(micros / 1000.0)) + "ms.");
}

} // namespace

void ProcessImage()
{
    const auto start = std::chrono::steady_clock::now();
    try {
        // Widen for the request.
        const uint32_t needed = Get32(CIDataMapping->Memory(), kViewSizeNeededOffset);
        NoteRequestBytes(needed); // a view widened for a request that then fails is let go all the same
        if (CIDataMapping->Size() < needed) {
            Print("remapping memory from " + N(CIDataMapping->Size()) + " to " + N(needed + kHelperRequestSlack));
            auto view = Widen(needed + kHelperRequestSlack, needed);
            if (!view)
                return Fail("unable to remap data.\n");
            CIDataMapping = std::move(view);
        }
        const uint8_t* base = CIDataMapping->Memory();
        const uint8_t kind = base[kKindOffset];
        const uint16_t dataStart = Get16(base, kDataStartOffset);
        uint16_t width = Get16(base, kWidthOffset);
        uint16_t height = Get16(base, kHeightOffset);
        const uint32_t length = Get32(base, kLengthOffset);
        const PrismelChannel::Parameters params = ReadParameters(base + kParametersOffset);

        if (width < 10 || height < 10 || length < 5000)
            Print("strange image size: " + N(width) + "x" + N(height) + " size=" + N(length));

        // The payload must lie after the parameter block and inside both the region and the view.
        // An absent buffer is made even for an empty payload; a buffer too small is replaced.
        auto growWorkBuffer = [&] {
            if (uint64_t(kDataStart) + length > sharedMemory->Size())
                throw OutOfBoundsException("payload larger than the region");
            if (workImageMemory.empty() || workImageMemory.size() < length)
                workImageMemory.assign(size_t(length) + 4096, 0);
        };
        auto copyPayload = [&] {
            if (dataStart < kDataStart || uint64_t(dataStart) + length > CIDataMapping->Size())
                throw OutOfBoundsException("payload outside the region");
            std::copy_n(base + dataStart, length, workImageMemory.data());
        };

        const uint8_t bitsPerComponent = base[kBitsPerComponentOffset];
        const uint8_t alphaInfo = base[kAlphaInfoOffset];
        const uint16_t bytesPerRow = Get16(base, kBytesPerRowOffset);
        if (kind == kJPEG) {
            try {
                growWorkBuffer();
            } catch (const std::exception& e) {
                return Fail("exception (" + describeException(e) + ") while allocation workImageMemory( " +
                            N(length) + " + 4096)");
            }
            if (workImageMemory.empty())
                return Fail("failed to allocate workImageMemory");
            try {
                copyPayload();
            } catch (const std::exception& e) {
                return Fail("exception (" + describeException(e) +
                            ") in copyBytes from shared data to workImageMemory. dataStart=" + N(dataStart) +
                            " imageSize=" + N(length));
            }
            int w = 0, h = 0;
            bool parsed = false;
            try {
                parsed = gDecoder.Size(workImageMemory.data(), length, w, h);
            } catch (const std::exception& e) {
                return Fail("failed to parse JPEG image with caught exception (" + describeException(e) + ")");
            }
            if (!parsed || w > 0xFFFF || h > 0xFFFF)
                return Fail("failed to make image with nil return, no exception.");
            width = uint16_t(w), height = uint16_t(h);
        } else if (kind == kRawBitmap) {
            try {
                growWorkBuffer();
            } catch (const std::exception& e) {
                return Fail("exception (" + describeException(e) + ") while allocating workImageMemory(" +
                            N(length) + "+4096)");
            }
            if (workImageMemory.empty())
                return Fail("failed to allocate workImageMemory(" + N(length) + "+4096)");
            try {
                copyPayload();
            } catch (const std::exception& e) {
                return Fail("copyBytes to workImageMemory failed with exception (" + describeException(e) +
                            ") with datastart=" + N(dataStart) + " imageSize=" + N(length));
            }
            // A bitmap context takes the rows only when they describe width x height pixels of a layout it
            // supports and all of them lie in the payload.
            const bool fits = bitsPerComponent == 8 && FilterChain::RowsLayoutSupported(alphaInfo) && width > 0 &&
                              height > 0 && uint64_t(bytesPerRow) >= uint64_t(width) * 4 &&
                              uint64_t(bytesPerRow) * height <= length;
            if (!fits)
                return Fail("create CGContext returns nil from workImageMemory. width=" + N(width) +
                            " height=" + N(height) + " bitsPerComponent=" + N(bitsPerComponent) +
                            " bytesPerRow=" + N(bytesPerRow));
        } else {
            return Fail("invalid data type in shared memory( " + N(kind) + ") no image processing attempted");
        }

        // The reply's place is known before any pixel is made, so a huge scale fails here instead of
        // allocating the picture. Without the scale the frame is made in that place and the filters work there;
        // the input already left it for the work buffer.
        int64_t outW = 0, outH = 0;
        FilterChain::OutputSize(width, height, params, outW, outH);
        NoteRequestBytes(std::max({uint64_t(length), 4 * uint64_t(width) * height, 4 * uint64_t(outW) * uint64_t(outH)}));
        uint8_t* out = ReplyPixels(dataStart, outW, outH);
        if (!out)
            return;
        FlushLines(out, size_t(outW) * size_t(outH) * 4);
        cv::Mat reply(int(outH), int(outW), CV_8UC4, out);
        cv::Mat& frame = params.DoScale ? gFrame : reply;
        if (params.DoScale)
            FilterChain::Fit(gFrame, gFrameStore, height, width, CV_8UC4);
        else
            frame.create(height, width, CV_8UC4);
        if (kind == kJPEG) {
            if (!gDecoder.Decode(workImageMemory.data(), length, frame.data, width, height, TJPF_ARGB))
                return Fail("failed to make image with nil return, no exception.");
        } else {
            bool made = false;
            try {
                made = FilterChain::RowsToARGB(workImageMemory.data(), width, height, bytesPerRow, alphaInfo,
                                               frame.data);
            } catch (const std::exception& e) {
                return Fail("exception (" + describeException(e) +
                            ") while creating CIImage from context in generic RGB workspace");
            }
            if (!made)
                return Fail("failed to create final CIImage returned nil");
        }
        FilterChain::Apply(frame, params, gWork, reply);
        Answer(outW, outH, start);
    } catch (const std::exception& e) {
        Fail("an unhandled exception (" + describeException(e) + ") was trapped in ProcessImage");
    }
}

void TrimIdleMemory(std::chrono::steady_clock::time_point now)
{
    if (gPeakBytes <= kTrimFloorBytes || now - gLastLarge < kTrimAfter)
        return;
    ReleaseWorkBuffers();
    // The view goes back to its first size; a large frame widens it again.
    if (CIDataMapping && CIDataMapping->Size() > kHelperFirstView)
        CIDataMapping.reset();
    malloc_trim(0);
}

} // namespace Globals

int App::Event_Run(const std::vector<std::string>&)
{
    // Process activities have no counterpart here; nothing throttles a polling console program.
    Print(std::string("Core Image Ready ") + kVersion + " (64bit)");
    if (!Globals::OpenSharedMemory()) {
        Print("unable to open the shared memory space\n");
        return 1;
    }
    for (;;) {
        Globals::TrimIdleMemory(std::chrono::steady_clock::now());
        const Globals::Work work = Globals::checkForWork();
        if (work == Globals::Work::Quit)
            return 0;
        if (work == Globals::Work::Request) {
            Globals::ProcessImage();
            continue;
        }
        if (!Globals::CIDataMapping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Idle: sleep until Orlamere stores a new state (it wakes the word with every store). The bound only
        // covers a writer that changes the byte without waking; an idle helper then looks once a second.
        WaitWhileState(
            Globals::CIDataMapping->Memory(), [](uint8_t s) { return s != kPosted && s != kQuit; },
            std::chrono::seconds(1));
    }
}

} // namespace Prismel
