// The channel between Orlamere and Prismel: one named shared-memory region holding a header, the stream's
// adjustment parameters and one payload, handed back and forth by the state byte at offset 0.
// Both programs include this header, so the layout and the byte order are written down once:
// every multi-byte field, the parameter block's 16-bit values included, is little-endian.
// The state byte is stored with release ordering (after every other field of the message) and loaded with
// acquire ordering (before any field of the other side's message is read); the helper's answer only ever
// replaces the posted state. Every store of the state wakes whoever sleeps on the region's first word, so
// both sides wait for a change without polling.
#pragma once

#include <linux/falloc.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace PrismelChannel {

// --- the region ---
inline constexpr const char* kRegionName = "PrismelMem";
// The largest frame a camera may send (8K UHD, either way round); the region is sized for it, below.
inline constexpr uint64_t kLargestFrameSide = 7'680;
inline constexpr uint64_t kLargestFramePixels = kLargestFrameSide * 4'320;
// First views: Orlamere's after set-up, the temporary one of a helper start, Prismel's first poll.
inline constexpr uint64_t kClientFirstView = 1'500'000;
inline constexpr uint64_t kTemporaryView = 1'024;
inline constexpr uint64_t kHelperFirstView = 2'000'000;
// A view grown for frames far larger than any of this long goes back to its first size: the pages it reaches
// count in its program's memory while it is mapped. The region's pages taken for them go back to /dev/shm too.
inline constexpr std::chrono::seconds kWideViewKept{20};
// The region's pages below this are never given back: both sides' first views lie there, every header with them.
inline constexpr uint64_t kPagesAlwaysKept = std::max(kClientFirstView, kHelperFirstView);
// Slack added when a view grows.
inline constexpr uint64_t kHelperRequestSlack = 16'384;
inline constexpr uint64_t kReplySlack = 16'404;     // also written into a reply's "view size needed"
inline constexpr uint64_t kClientRequestSlack = 16'384;
inline constexpr uint64_t kClientReplySlack = 25'600;
inline constexpr uint64_t kClientJPEGSlack = 25'600;
inline constexpr uint64_t kClientJPEGMinView = 100'000;

// The region's POSIX name. Shared-memory names are machine-wide, so each user's copy gets its own:
// "PrismelMem." and the numeric user ID. ORLAMERE_PRISMEL_REGION replaces it so that several test programs can
// each run their own pair at once. The child inherits the variable.
inline std::string PosixRegionName()
{
    const char* over = std::getenv("ORLAMERE_PRISMEL_REGION");
    if (over && *over)
        return std::string("/") + over;
    return std::string("/") + kRegionName + "." + std::to_string(::getuid());
}

// --- states ---
enum State : uint8_t {
    kIdle = 0,       // Orlamere: set up, before each helper start, after a restart
    kPosted = 1,     // Orlamere: a request is in the region
    kReplyReady = 2, // Prismel: the reply is in the region
    kQuit = 3,       // Orlamere: the helper is to end
    kFailed = 4,     // Prismel: the request failed; no other reply field was written
};

enum Kind : uint8_t {
    kJPEG = 1,      // payload: JPEG bytes as received
    kRawBitmap = 2, // payload: rows of a bitmap described by the header
};

// --- header offsets ---
inline constexpr size_t kStateOffset = 0;           // u8
inline constexpr size_t kKindOffset = 1;            // u8
inline constexpr size_t kDataStartOffset = 2;       // u16
inline constexpr size_t kLengthOffset = 4;          // u32: payload length / reply pixel length
inline constexpr size_t kViewSizeNeededOffset = 8;  // u32
inline constexpr size_t kWidthOffset = 12;          // u16
inline constexpr size_t kHeightOffset = 14;         // u16
inline constexpr size_t kBitsPerComponentOffset = 16; // u8
inline constexpr size_t kAlphaInfoOffset = 17;      // u8: Quartz alpha-info code
inline constexpr size_t kBytesPerRowOffset = 18;    // u16
inline constexpr size_t kParametersOffset = 20;
inline constexpr size_t kParametersLength = 29;
inline constexpr uint16_t kDataStart = kParametersOffset + kParametersLength; // 49
inline constexpr size_t kHeaderLength = kDataStart;

// The largest frame's reply (or raw request: 4 bytes a pixel either way; its JPEG is smaller) after the header,
// with the slack either side adds, in whole pages. Views map only what a frame needs and a page of the region
// takes memory only once touched, so smaller frames cost no more than they would in a smaller region.
inline constexpr uint64_t kRegionSize =
    (kDataStart + 4 * kLargestFramePixels + kReplySlack + kClientReplySlack + 4095) / 4096 * 4096;
static_assert(4 * kLargestFrameSide <= 0xFFFF, "a row of the largest frame fits the 16-bit bytes per row");

// Quartz alpha-info codes used on the channel. Pixels are 8-bit components in memory order: "first" puts the
// alpha byte before R,G,B, "last" after them. A reply is always kPremultipliedFirst: A,R,G,B bytes.
enum AlphaInfo : uint8_t {
    kAlphaNone = 0,
    kPremultipliedLast = 1,
    kPremultipliedFirst = 2,
    kAlphaLast = 3,
    kAlphaFirst = 4,
    kNoneSkipLast = 5,
    kNoneSkipFirst = 6,
    kAlphaOnly = 7,
};

// --- little-endian fields and the state byte ---
inline uint16_t Get16(const uint8_t* base, size_t offset)
{
    return uint16_t(base[offset] | (base[offset + 1] << 8));
}
inline uint32_t Get32(const uint8_t* base, size_t offset)
{
    return uint32_t(base[offset]) | (uint32_t(base[offset + 1]) << 8) | (uint32_t(base[offset + 2]) << 16) |
           (uint32_t(base[offset + 3]) << 24);
}
inline void Put16(uint8_t* base, size_t offset, uint16_t v)
{
    base[offset] = uint8_t(v);
    base[offset + 1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* base, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        base[offset + i] = uint8_t(v >> (8 * i));
}
inline uint8_t LoadState(const uint8_t* base)
{
    return __atomic_load_n(base + kStateOffset, __ATOMIC_ACQUIRE);
}

// --- waiting for the other side ---
// The futex word is the region's first four bytes (state, kind, dataStart): a view starts on a page, so it
// is aligned. The futex is a shared one (no private flag): the two processes map the same object.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the state byte is the futex word's low byte");
inline uint32_t LoadStateWord(const uint8_t* base)
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(base), __ATOMIC_ACQUIRE);
}
inline void WakeStateWaiters(uint8_t* base)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(base), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
// Sleeps while keepWaiting(state byte) holds, at most `timeout`; returns the state byte read last. A store
// of the state by the other side ends the sleep at once; any other change of the word just re-checks.
template <class Pred>
uint8_t WaitWhileState(const uint8_t* base, Pred keepWaiting, std::chrono::nanoseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const uint32_t word = LoadStateWord(base);
        const auto state = uint8_t(word & 0xFF); // little-endian: offset 0 is the low byte
        if (!keepWaiting(state))
            return state;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return state;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec rel{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        syscall(SYS_futex, reinterpret_cast<const uint32_t*>(base), FUTEX_WAIT, word, &rel, nullptr, 0);
    }
}

inline void StoreState(uint8_t* base, uint8_t state)
{
    __atomic_store_n(base + kStateOffset, state, __ATOMIC_RELEASE);
    WakeStateWaiters(base);
}
// The helper's answer (2 or 4) replaces only the posted state: a quit (3) that Orlamere wrote while the
// request was being served stays, so the helper still quits at its next poll.
inline bool AnswerState(uint8_t* base, uint8_t state)
{
    uint8_t posted = kPosted;
    const bool answered = __atomic_compare_exchange_n(base + kStateOffset, &posted, state, false, __ATOMIC_RELEASE,
                                                      __ATOMIC_RELAXED);
    WakeStateWaiters(base);
    return answered;
}

// --- the parameter block: the stream's 18 adjustment settings, in this order ---
struct Parameters
{
    bool DoScale = false;
    int16_t scaleValue = 100;
    bool VFlip = false;
    bool doExposure = false;
    int16_t exposure = 100;
    bool DoShadows = false;
    int16_t highlightAmount = 100;
    int16_t shadowAmount = 100;
    int16_t shadowRadiusAmount = 0;
    bool DoLevels = false;
    int16_t brightness = 100;
    int16_t contrast = 100;
    int16_t saturation = 100;
    bool DoDenoise = false;
    int16_t NoiseLevel = 20;
    int16_t noiseSharpness = 40;
    bool blur = false;
    int16_t blurRadius = 50;
};

// Writes the 29 bytes: a switch is one byte (1 on, 0 off), a value two bytes, signed, little-endian.
inline void WriteParameters(uint8_t* out, const Parameters& p)
{
    size_t at = 0;
    auto flag = [&](bool v) { out[at++] = v ? 1 : 0; };
    auto value = [&](int16_t v) {
        Put16(out, at, uint16_t(v));
        at += 2;
    };
    flag(p.DoScale), value(p.scaleValue), flag(p.VFlip), flag(p.doExposure), value(p.exposure);
    flag(p.DoShadows), value(p.highlightAmount), value(p.shadowAmount), value(p.shadowRadiusAmount);
    flag(p.DoLevels), value(p.brightness), value(p.contrast), value(p.saturation);
    flag(p.DoDenoise), value(p.NoiseLevel), value(p.noiseSharpness), flag(p.blur), value(p.blurRadius);
}

// Reads them back in the same order; any non-zero switch byte counts as on.
inline Parameters ReadParameters(const uint8_t* in)
{
    Parameters p;
    size_t at = 0;
    auto flag = [&](bool& v) { v = in[at++] != 0; };
    auto value = [&](int16_t& v) {
        v = int16_t(Get16(in, at));
        at += 2;
    };
    flag(p.DoScale), value(p.scaleValue), flag(p.VFlip), flag(p.doExposure), value(p.exposure);
    flag(p.DoShadows), value(p.highlightAmount), value(p.shadowAmount), value(p.shadowRadiusAmount);
    flag(p.DoLevels), value(p.brightness), value(p.contrast), value(p.saturation);
    flag(p.DoDenoise), value(p.NoiseLevel), value(p.noiseSharpness), flag(p.blur), value(p.blurRadius);
    return p;
}

// --- the region and its views (POSIX named shared memory) ---

// Backs the region's first `length` bytes with pages; 0 or the error number. The region is sparse: a page a
// full /dev/shm cannot back raises SIGBUS at its first touch, so every view is backed before it is mapped.
// Tests replace it to stand for a full /dev/shm.
inline int (*ReservePages)(int fd, uint64_t length) = [](int fd, uint64_t length) {
    int rc;
    do
        rc = posix_fallocate(fd, 0, off_t(length));
    while (rc == EINTR);
    return rc;
};

// One view of the region from offset 0; unmapped when destroyed.
class View
{
public:
    View(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    ~View() { munmap(data_, size_); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    uint8_t* Memory() const { return data_; }
    uint64_t Size() const { return size_; }
    void Flush() const { msync(data_, size_, MS_ASYNC); }

    // True when every page of [from, to) (held to the view) has memory, whichever process backed or touched
    // it. A page swapped out reads as not backed: backing it again costs nothing.
    bool Backed(uint64_t from, uint64_t to) const
    {
        const auto page = uint64_t(sysconf(_SC_PAGESIZE));
        from = from / page * page;
        to = std::min(to, size_);
        if (from >= to)
            return true;
        std::vector<unsigned char> pages(size_t((to - from + page - 1) / page));
        if (mincore(data_ + from, size_t(to - from), pages.data()) != 0)
            return false;
        return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
    }

private:
    uint8_t* data_;
    uint64_t size_;
};

// An open region: the descriptor and the region's real size, taken when it was opened or created.
class Region
{
public:
    ~Region()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // Opens an existing region read-write; null when there is none (Prismel never creates it).
    static std::unique_ptr<Region> Open(const std::string& posixName)
    {
        const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
        if (fd < 0)
            return nullptr;
        std::unique_ptr<Region> region(new Region(fd, posixName));
        if (!region->RefreshSize())
            return nullptr;
        return region;
    }

    // Creates the region for this user only (mode 0600), or opens the one an earlier run left behind;
    // `created` tells which. Null when neither works (errno tells why).
    static std::unique_ptr<Region> CreateOrOpen(const std::string& posixName, bool& created)
    {
        created = true;
        int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = shm_open(posixName.c_str(), O_RDWR, 0);
        }
        if (fd < 0)
            return nullptr;
        return std::unique_ptr<Region>(new Region(fd, posixName));
    }

    // Takes the region for this process alone; false when another process holds it.
    bool TryLockExclusive() { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

    // Gives the region its size and owner-only mode (only while holding the lock).
    bool Prepare(uint64_t size)
    {
        fchmod(fd_, 0600);
        struct stat st {};
        if (fstat(fd_, &st) != 0)
            return false;
        if (uint64_t(st.st_size) != size && ftruncate(fd_, off_t(size)) != 0)
            return false;
        return RefreshSize();
    }

    // Maps `size` bytes from offset 0; null when that reaches past the region's end or mapping fails
    // (touching a page past the end of a shared-memory object raises SIGBUS).
    std::unique_ptr<View> MapView(uint64_t size) const
    {
        if (size == 0 || size > size_)
            return nullptr;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            return nullptr;
        return std::make_unique<View>(static_cast<uint8_t*>(p), size);
    }

    // Backs the first `length` bytes with pages (never past the region's end); false when /dev/shm cannot
    // hold them. Pages once backed stay so until this side gives them back; what the other side gave back is
    // not seen here (View::Backed tells).
    bool Reserve(uint64_t length)
    {
        if (length > size_)
            return false;
        if (length <= reserved_)
            return true;
        if (ReservePages(fd_, length) != 0)
            return false;
        reserved_ = length;
        return true;
    }

    // A view of `size` bytes whose pages are backed first; null when they cannot be, or as MapView.
    std::unique_ptr<View> MapReserved(uint64_t size)
    {
        return Reserve(size) ? MapView(size) : nullptr;
    }

    // Gives the pages from `from` (rounded up to a page) to the region's end back to /dev/shm. Every view stays
    // valid: a page given back reads zero and takes memory again when touched. So only while neither side
    // uses those pages (no request posted), and each side backs them again before it next writes there.
    bool GiveBack(uint64_t from)
    {
        const auto page = uint64_t(sysconf(_SC_PAGESIZE));
        from = (from + page - 1) / page * page;
        if (from >= size_)
            return true;
        if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(size_ - from)) != 0)
            return false;
        reserved_ = std::min(reserved_, from);
        return true;
    }
    // The bytes this side has backed from the start.
    uint64_t Reserved() const { return reserved_; }

    // Removes the name; views and descriptors already open stay valid.
    void Unlink() const { shm_unlink(name_.c_str()); }

    // The size taken when the region was opened, prepared or last refreshed.
    uint64_t Size() const { return size_; }
    int Descriptor() const { return fd_; }

    // Reads the region's real size again: another process may have resized it since.
    bool RefreshSize()
    {
        struct stat st {};
        if (fstat(fd_, &st) != 0)
            return false;
        size_ = uint64_t(st.st_size);
        reserved_ = std::min(reserved_, size_); // a region made smaller and grown again is sparse there
        return true;
    }

private:
    Region(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    int fd_ = -1;
    std::string name_;
    uint64_t size_ = 0;
    uint64_t reserved_ = 0;
};

// --- writing a request (the client's side of the layout) ---

// Bytes a JPEG request needs in the region: dataStart + payload.
inline uint64_t JPEGRequestSize(uint32_t jpegLength)
{
    return uint64_t(kDataStart) + jpegLength;
}

// Writes a JPEG request, all but the state byte, into a view of at least JPEGRequestSize bytes.
inline void WriteJPEGRequest(uint8_t* base, const uint8_t* jpeg, uint32_t length, const Parameters& p)
{
    WriteParameters(base + kParametersOffset, p);
    Put16(base, kDataStartOffset, kDataStart);
    std::memcpy(base + kDataStart, jpeg, length);
    Put32(base, kLengthOffset, length);
    Put32(base, kViewSizeNeededOffset, uint32_t(JPEGRequestSize(length)));
    base[kKindOffset] = kJPEG;
}

inline void PostJPEGRequest(uint8_t* base, const uint8_t* jpeg, uint32_t length, const Parameters& p)
{
    WriteJPEGRequest(base, jpeg, length, p);
    StoreState(base, kPosted);
}

// Writes a raw-bitmap request's header (8-bit components, `bytesPerRow` x `height` bytes of rows from
// kDataStart on, which the caller writes), all but the state.
inline void WriteRawRequestHeader(uint8_t* base, uint16_t width, uint16_t height, uint16_t bytesPerRow,
                                  uint8_t alphaInfo, const Parameters& p)
{
    const uint32_t length = uint32_t(bytesPerRow) * height;
    WriteParameters(base + kParametersOffset, p);
    Put16(base, kDataStartOffset, kDataStart);
    Put16(base, kHeightOffset, height);
    Put16(base, kWidthOffset, width);
    Put32(base, kViewSizeNeededOffset, kDataStart + length);
    Put32(base, kLengthOffset, length);
    base[kAlphaInfoOffset] = alphaInfo;
    base[kBitsPerComponentOffset] = 8;
    Put16(base, kBytesPerRowOffset, bytesPerRow);
    base[kKindOffset] = kRawBitmap;
}

// Writes a raw-bitmap request (8-bit components, `bytesPerRow` x `height` bytes of rows), all but the state.
inline void WriteRawRequest(uint8_t* base, const uint8_t* rows, uint16_t width, uint16_t height,
                           uint16_t bytesPerRow, uint8_t alphaInfo, const Parameters& p)
{
    WriteRawRequestHeader(base, width, height, bytesPerRow, alphaInfo, p);
    std::memcpy(base + kDataStart, rows, uint32_t(bytesPerRow) * height);
}

inline void PostRawRequest(uint8_t* base, const uint8_t* rows, uint16_t width, uint16_t height,
                           uint16_t bytesPerRow, uint8_t alphaInfo, const Parameters& p)
{
    WriteRawRequest(base, rows, width, height, bytesPerRow, alphaInfo, p);
    StoreState(base, kPosted);
}

} // namespace PrismelChannel
