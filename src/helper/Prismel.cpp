#include "helper/Prismel.h"

#include "helper/FilterChain.h"

#include <cxxabi.h>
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

// Largest frame a JPEG payload may decode to; a small, highly compressed file can claim any size.
constexpr int64_t kMaxDecodedPixels = 10'000'000;

std::string N(uint64_t v)
{
    return std::to_string(v);
}

// One TurboJPEG decompressor for the helper's life. A decompressor that failed on a damaged header can be
// left unable to read any later frame, so it is replaced by a fresh one after every failure.
class JPEGDecoder
{
public:
    // The picture's size from the header; false when the bytes do not parse or claim too many pixels.
    bool Size(const uint8_t* data, uint32_t length, int& width, int& height)
    {
        int subsampling = 0, colorspace = 0;
        if (length == 0 || !handle() ||
            tjDecompressHeader3(handle_.get(), data, length, &width, &height, &subsampling, &colorspace) != 0) {
            handle_.reset();
            return false;
        }
        return width >= 1 && height >= 1 && int64_t(width) * height <= kMaxDecodedPixels;
    }
    // Decodes the picture Size gave, rows 4 x width bytes apart; damaged data is accepted as far as the
    // decoder gets.
    bool Decode(const uint8_t* data, uint32_t length, uint8_t* out, int width, int height, int pixelFormat)
    {
        if (tjDecompress2(handle_.get(), data, length, out, width, width * 4, height, pixelFormat, 0) == 0)
            return true;
        const bool warning = tjGetErrorCode(handle_.get()) == TJERR_WARNING;
        handle_.reset();
        return warning;
    }

private:
    struct Destroy
    {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    tjhandle handle()
    {
        if (!handle_)
            handle_.reset(tjInitDecompress());
        return handle_.get();
    }
    std::unique_ptr<void, Destroy> handle_;
};

JPEGDecoder gDecoder;

// Decodes the JPEG bytes into a working picture; an empty picture when they do not decode.
cv::Mat DecodeJPEG(const uint8_t* data, uint32_t length)
{
    int width = 0, height = 0;
    if (!gDecoder.Size(data, length, width, height))
        return {};
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    if (!gDecoder.Decode(data, length, rgba.data(), width, height, TJPF_RGBA))
        return {};
    return FilterChain::FromRGBA8(rgba.data(), width, height);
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

void Reset()
{
    CIDataMapping.reset();
    sharedMemory.reset();
    workImageMemory.clear();
    workImageMemory.shrink_to_fit();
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
        CIDataMapping = sharedMemory->MapView(size);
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

void Fail(const std::string& line)
{
    Print(line);
    AnswerState(CIDataMapping->Memory(), kFailed);
    CIDataMapping->Flush();
}

// A view of at least `wanted` bytes, never past the region's end; null when `required` bytes cannot be covered.
std::unique_ptr<View> Widen(uint64_t wanted, uint64_t required)
{
    if (required > sharedMemory->Size())
        return nullptr;
    return sharedMemory->MapView(std::min(std::max(wanted, required), sharedMemory->Size()));
}

bool NoFilter(const PrismelChannel::Parameters& p)
{
    return !p.DoScale && !p.doExposure && !p.DoShadows && !p.DoLevels && !p.DoDenoise && !p.blur;
}

// Writes the reply's header fields and hands the reply over.
void Answer(uint16_t width, uint16_t height, uint32_t replyLength, std::chrono::steady_clock::time_point start)
{
    uint8_t* out = CIDataMapping->Memory();
    Put16(out, kHeightOffset, height);
    Put16(out, kWidthOffset, width);
    Put32(out, kViewSizeNeededOffset, uint32_t(replyLength + kReplySlack));
    Put32(out, kLengthOffset, replyLength);
    out[kAlphaInfoOffset] = kPremultipliedFirst;
    out[kBitsPerComponentOffset] = 8;
    Put16(out, kBytesPerRowOffset, uint16_t(uint32_t(width) * 4));
    AnswerState(out, kReplyReady);
    CIDataMapping->Flush();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (micros > 1'000'000)
        Print("processing took " + std::to_string(std::llround(micros / 1000.0)) + "ms.");
}

} // namespace

// A JPEG with every filter off: the picture as decoded is the reply, so it is decoded straight into the
// reply's place in the region, as opaque A,R,G,B pixels (the same bytes the filter path renders).
void ServeUnfiltered(uint16_t dataStart, uint32_t length, std::chrono::steady_clock::time_point start)
{
    int width = 0, height = 0;
    if (!gDecoder.Size(workImageMemory.data(), length, width, height))
        return Fail("failed to make image with nil return, no exception.");
    const uint64_t replyBytes = uint64_t(width) * uint64_t(height) * 4;
    if (uint64_t(width) * 4 > 0xFFFF || height > 0xFFFF || uint64_t(dataStart) + replyBytes > sharedMemory->Size()) {
        if (CIDataMapping->Size() < uint64_t(dataStart) + replyBytes)
            Print("remapping to size: " + N(replyBytes));
        return Fail("unable to remap data.\n");
    }
    if (CIDataMapping->Size() < uint64_t(dataStart) + replyBytes) {
        Print("remapping to size: " + N(replyBytes));
        auto view = Widen(replyBytes + kReplySlack, uint64_t(dataStart) + replyBytes);
        if (!view)
            return Fail("unable to remap data.\n");
        CIDataMapping = std::move(view);
    }
    if (!gDecoder.Decode(workImageMemory.data(), length, CIDataMapping->Memory() + dataStart, width, height, TJPF_ARGB))
        return Fail("failed to make image with nil return, no exception.");
    Answer(uint16_t(width), uint16_t(height), uint32_t(replyBytes), start);
}

// Bitmap rows with every filter off: converted straight into the reply's place in the region, to the bytes
// the filter path renders (A,R,G,B, colour held to its alpha, skipped alpha opaque).
void ServeUnfilteredRows(uint16_t dataStart, uint16_t width, uint16_t height, uint16_t bytesPerRow, uint8_t alphaInfo,
                         std::chrono::steady_clock::time_point start)
{
    const uint64_t replyBytes = uint64_t(width) * uint64_t(height) * 4;
    if (uint64_t(width) * 4 > 0xFFFF || uint64_t(dataStart) + replyBytes > CIDataMapping->Size())
        return Fail("unable to remap data.\n"); // the rows themselves are longer, and they fit the view
    int alpha = -1, first = 1;
    switch (alphaInfo) {
    case kPremultipliedLast: alpha = 3, first = 0; break;
    case kPremultipliedFirst: alpha = 0, first = 1; break;
    case kNoneSkipLast: first = 0; break;
    default: first = 1; break; // kNoneSkipFirst
    }
    uint8_t* out = CIDataMapping->Memory() + dataStart;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = workImageMemory.data() + size_t(y) * bytesPerRow;
        uint8_t* to = out + size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + 4 * x;
            const uint8_t a = alpha >= 0 ? p[alpha] : 255;
            to[4 * x] = a;
            to[4 * x + 1] = std::min(p[first], a);
            to[4 * x + 2] = std::min(p[first + 1], a);
            to[4 * x + 3] = std::min(p[first + 2], a);
        }
    }
    Answer(width, height, uint32_t(replyBytes), start);
}

void ProcessImage()
{
    const auto start = std::chrono::steady_clock::now();
    auto fail = [](const std::string& line) {
        Print(line);
        AnswerState(CIDataMapping->Memory(), kFailed);
        CIDataMapping->Flush();
    };
    // A wider view: never past the region's end; null when `required` bytes cannot be covered.
    auto widen = [](uint64_t wanted, uint64_t required) -> std::unique_ptr<View> {
        if (required > sharedMemory->Size())
            return nullptr;
        return sharedMemory->MapView(std::min(std::max(wanted, required), sharedMemory->Size()));
    };

    try {
        // Widen for the request.
        const uint32_t needed = Get32(CIDataMapping->Memory(), kViewSizeNeededOffset);
        if (CIDataMapping->Size() < needed) {
            Print("remapping memory from " + N(CIDataMapping->Size()) + " to " + N(needed + kHelperRequestSlack));
            auto view = widen(needed + kHelperRequestSlack, needed);
            if (!view)
                return fail("unable to remap data.\n");
            CIDataMapping = std::move(view);
        }
        const uint8_t* base = CIDataMapping->Memory();
        const uint8_t kind = base[kKindOffset];
        const uint16_t dataStart = Get16(base, kDataStartOffset);
        const uint16_t width = Get16(base, kWidthOffset);
        const uint16_t height = Get16(base, kHeightOffset);
        const uint32_t length = Get32(base, kLengthOffset);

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

        cv::Mat frame;
        if (kind == kJPEG) {
            try {
                growWorkBuffer();
            } catch (const std::exception& e) {
                return fail("exception (" + describeException(e) + ") while allocation workImageMemory( " +
                            N(length) + " + 4096)");
            }
            if (workImageMemory.empty())
                return fail("failed to allocate workImageMemory");
            try {
                copyPayload();
            } catch (const std::exception& e) {
                return fail("exception (" + describeException(e) +
                            ") in copyBytes from shared data to workImageMemory. dataStart=" + N(dataStart) +
                            " imageSize=" + N(length));
            }
            const PrismelChannel::Parameters wanted = ReadParameters(base + kParametersOffset);
            if (NoFilter(wanted))
                return ServeUnfiltered(dataStart, length, start);
            try {
                frame = DecodeJPEG(workImageMemory.data(), length);
            } catch (const std::exception& e) {
                return fail("failed to parse JPEG image with caught exception (" + describeException(e) + ")");
            }
            if (frame.empty())
                return fail("failed to make image with nil return, no exception.");
        } else if (kind == kRawBitmap) {
            try {
                growWorkBuffer();
            } catch (const std::exception& e) {
                return fail("exception (" + describeException(e) + ") while allocating workImageMemory(" +
                            N(length) + "+4096)");
            }
            if (workImageMemory.empty())
                return fail("failed to allocate workImageMemory(" + N(length) + "+4096)");
            const uint8_t bitsPerComponent = base[kBitsPerComponentOffset];
            const uint8_t alphaInfo = base[kAlphaInfoOffset];
            const uint16_t bytesPerRow = Get16(base, kBytesPerRowOffset);
            try {
                copyPayload();
            } catch (const std::exception& e) {
                return fail("copyBytes to workImageMemory failed with exception (" + describeException(e) +
                            ") with datastart=" + N(dataStart) + " imageSize=" + N(length));
            }
            // A bitmap context takes the rows only when they describe width x height pixels of a layout it
            // supports and all of them lie in the payload.
            const bool fits = bitsPerComponent == 8 && FilterChain::RowsLayoutSupported(alphaInfo) && width > 0 &&
                              height > 0 && uint64_t(bytesPerRow) >= uint64_t(width) * 4 &&
                              uint64_t(bytesPerRow) * height <= length;
            cv::Mat context;
            try {
                if (fits)
                    context = cv::Mat(height, width, CV_8UC4, workImageMemory.data(), bytesPerRow);
            } catch (const std::exception& e) {
                return fail("failed with exception (" + describeException(e) +
                            ") to create CGContext from workImageMemory. width=" + N(width) + " height=" + N(height) +
                            " bitsPerComponent=" + N(bitsPerComponent) + " bytesPerRow=" + N(bytesPerRow));
            }
            if (context.empty())
                return fail("create CGContext returns nil from workImageMemory. width=" + N(width) +
                            " height=" + N(height) + " bitsPerComponent=" + N(bitsPerComponent) +
                            " bytesPerRow=" + N(bytesPerRow));
            const PrismelChannel::Parameters wanted = ReadParameters(base + kParametersOffset);
            if (NoFilter(wanted))
                return ServeUnfilteredRows(dataStart, width, height, bytesPerRow, alphaInfo, start);
            try {
                FilterChain::FromRows(context.data, width, height, bytesPerRow, alphaInfo, frame);
            } catch (const std::exception& e) {
                return fail("exception (" + describeException(e) +
                            ") while creating CIImage from context in generic RGB workspace");
            }
            if (frame.empty())
                return fail("failed to create final CIImage returned nil");
        } else {
            return fail("invalid data type in shared memory( " + N(kind) + ") no image processing attempted");
        }

        // The reply must fit the region and the 16-bit header fields (bytes per row is 4 x width, so a row
        // holds at most 16,383 pixels); known before any filter runs, so a huge scale fails here instead of
        // allocating the picture.
        const PrismelChannel::Parameters params = ReadParameters(base + kParametersOffset);
        int64_t outW = 0, outH = 0;
        FilterChain::OutputSize(frame.cols, frame.rows, params, outW, outH);
        const uint64_t replyBytes = uint64_t(outW) * uint64_t(outH) * 4;
        if (outW * 4 > 0xFFFF || outH > 0xFFFF || uint64_t(dataStart) + replyBytes > sharedMemory->Size()) {
            if (CIDataMapping->Size() < uint64_t(dataStart) + replyBytes)
                Print("remapping to size: " + N(replyBytes));
            return fail("unable to remap data.\n");
        }

        const cv::Mat picture = FilterChain::Apply(frame, params);
        const uint32_t bytesPerRow = uint32_t(picture.cols) * 4;
        const uint32_t replyLength = bytesPerRow * uint32_t(picture.rows);
        // Every output byte is written, so nothing of an earlier request reaches the reply.
        if (workImageMemory.size() < size_t(replyLength) + 4096)
            workImageMemory.assign(size_t(replyLength) + 4096, 0);
        FilterChain::RenderARGB(picture, workImageMemory.data());

        // Widen for the reply.
        if (CIDataMapping->Size() < uint64_t(dataStart) + replyLength) {
            Print("remapping to size: " + N(replyLength));
            auto view = widen(uint64_t(replyLength) + kReplySlack, uint64_t(dataStart) + replyLength);
            if (!view)
                return fail("unable to remap data.\n");
            CIDataMapping = std::move(view);
        }
        uint8_t* out = CIDataMapping->Memory();
        Put16(out, kHeightOffset, uint16_t(picture.rows));
        Put16(out, kWidthOffset, uint16_t(picture.cols));
        Put32(out, kViewSizeNeededOffset, uint32_t(replyLength + kReplySlack));
        Put32(out, kLengthOffset, replyLength);
        out[kAlphaInfoOffset] = kPremultipliedFirst;
        out[kBitsPerComponentOffset] = 8;
        Put16(out, kBytesPerRowOffset, uint16_t(bytesPerRow));
        std::copy_n(workImageMemory.data(), replyLength, out + dataStart);
        AnswerState(out, kReplyReady);
        CIDataMapping->Flush();

        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        if (micros > 1'000'000)
            Print("processing took " + std::to_string(std::llround(micros / 1000.0)) + "ms.");
    } catch (const std::exception& e) {
        fail("an unhandled exception (" + describeException(e) + ") was trapped in ProcessImage");
    }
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
