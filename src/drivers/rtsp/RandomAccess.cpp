#include "drivers/rtsp/RandomAccess.h"

#include <cstring>

namespace RandomAccess
{

namespace {

// Where the next start code (00 00 01) begins at or after `from`, with a leading zero of a four-byte one;
// `size` when there is none.
size_t startCodeAt(const uint8_t* data, size_t from, size_t size)
{
    size_t at = from + 2;
    while (at < size) {
        const void* one = std::memchr(data + at, 1, size - at);
        if (!one)
            return size;
        at = size_t(static_cast<const uint8_t*>(one) - data);
        if (data[at - 1] == 0 && data[at - 2] == 0)
            return at - 2 > from && data[at - 3] == 0 ? at - 3 : at - 2;
        ++at;
    }
    return size;
}

// Reads the bits of a NAL unit's payload, its emulation prevention bytes (00 00 03) left out; past the end it
// reads as failed.
class Bits
{
public:
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Failed() const { return failed_; }

    unsigned Bit()
    {
        if (bit_ == 0 && !loadByte())
            return 0;
        --bit_;
        return (byte_ >> bit_) & 1u;
    }

    // ue(v): at most 32 bits' worth.
    uint32_t Golomb()
    {
        int zeros = 0;
        while (!failed_ && Bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        uint64_t value = 1;
        for (int i = 0; i < zeros; ++i)
            value = value << 1 | Bit();
        return failed_ ? 0 : uint32_t(value - 1);
    }

    // A whole byte, from a byte boundary.
    int Byte()
    {
        uint32_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 1 | Bit();
        return failed_ ? -1 : int(value);
    }

    // Whether payload bytes other than the trailing bits (0x80) are left, read at a byte boundary.
    bool MoreData() const
    {
        return !failed_ && (size_ - at_ > 1 || (size_ - at_ == 1 && data_[at_] != 0x80));
    }

private:
    bool loadByte()
    {
        if (at_ < size_ && zeros_ >= 2 && data_[at_] == 3) {
            zeros_ = 0;
            ++at_;
        }
        if (at_ >= size_) {
            failed_ = true;
            return false;
        }
        byte_ = data_[at_++];
        zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    int zeros_ = 0;
    uint8_t byte_ = 0;
    int bit_ = 0;
    bool failed_ = false;
};

// An H.264 SEI unit's payload (after its header byte): its recovery point's recovery_frame_cnt, or -1.
int recoveryFrames(const uint8_t* payload, size_t size)
{
    Bits bits(payload, size);
    while (bits.MoreData()) {
        size_t type = 0, length = 0;
        int b;
        while ((b = bits.Byte()) == 0xFF && type < 0x10000)
            type += 255;
        if (b < 0)
            return -1;
        type += size_t(b);
        while ((b = bits.Byte()) == 0xFF && length < size)
            length += 255;
        if (b < 0)
            return -1;
        length += size_t(b);
        if (length > size)
            return -1;
        if (type == 6) {
            const uint32_t count = bits.Golomb();
            // At most a stream's worth of pictures between a recovery point and its picture: more is noise.
            return bits.Failed() || count > 1024 ? -1 : int(count);
        }
        for (size_t i = 0; i < length; ++i)
            if (bits.Byte() < 0)
                return -1;
    }
    return -1;
}

// An H.264 slice's type (0-9), from its header; -1 when it cannot be read.
int sliceType(const uint8_t* payload, size_t size)
{
    Bits bits(payload, size);
    bits.Golomb(); // first_mb_in_slice
    const uint32_t type = bits.Golomb();
    return bits.Failed() || type > 9 ? -1 : int(type);
}

} // namespace

Unit Read(Codec codec, const uint8_t* data, size_t size, bool allSlices)
{
    Unit unit;
    if (!data)
        return unit;
    const bool h265 = codec == Codec::H265;
    const size_t headerSize = h265 ? 2 : 1;
    bool firstSlice = true;
    bool intra = true;
    for (size_t start = startCodeAt(data, 0, size); start < size;) {
        size_t payload = start + 2;
        while (payload < size && data[payload] != 1)
            ++payload;
        ++payload; // past the start code
        const size_t next = startCodeAt(data, payload, size);
        const size_t nalStart = start;
        start = next;
        if (payload + headerSize > next || (data[payload] & 0x80))
            continue; // empty, or with its forbidden bit set: noise
        const uint8_t* nal = data + payload + headerSize;
        const size_t nalSize = next - payload - headerSize;
        if (h265) {
            const int type = data[payload] >> 1 & 0x3F;
            const int layer = (data[payload] & 1) << 5 | data[payload + 1] >> 3;
            if (type >= 32 && type <= 34) {
                if (firstSlice && unit.setCount < Unit::kSpans) {
                    unit.sets[unit.setCount++] = {nalStart, next - nalStart};
                    unit.parameterSets = true;
                }
                continue;
            }
            if (type > 31 || layer != 0)
                continue;
            // Every picture's slices share its type: the first tells.
            unit.slices = true;
            unit.irap = type >= 16 && type <= 23;
            unit.idr = type >= 16 && type <= 20;
            unit.cra = unit.irap && !(type == 19 || type == 20);
            unit.rasl = type == 8 || type == 9;
            return unit;
        }
        const int type = data[payload] & 0x1F;
        if (type == 7 || type == 8) {
            if (firstSlice && unit.setCount < Unit::kSpans) {
                unit.sets[unit.setCount++] = {nalStart, next - nalStart};
                unit.parameterSets = true;
            }
            continue;
        }
        if (type == 6 && firstSlice) {
            const int frames = recoveryFrames(nal, nalSize);
            if (frames >= 0 && unit.recoveryFrames < 0)
                unit.recoveryFrames = frames;
            continue;
        }
        if (type != 1 && type != 2 && type != 5)
            continue;
        if (firstSlice) {
            unit.slices = true;
            unit.idr = type == 5;
            firstSlice = false;
            if (!allSlices)
                return unit;
        }
        const int slice = sliceType(nal, nalSize);
        intra = intra && (slice % 5 == 2 || slice % 5 == 4);
        if (!intra)
            break;
    }
    unit.intraOnly = allSlices && unit.slices && intra;
    return unit;
}

} // namespace RandomAccess
