/*
 * Parses H.264 and H.265 byte streams just far enough to tell whether a picture is intra only and
 * which pictures it refers to. Read walks the NAL units from start code to start code, stores
 * parameter sets in the stream's State by id, and parses slice headers against them into a Unit.
 * Data must therefore come in stream order: a slice whose sets are not known leaves Unit::header
 * false, and an H.265 order count builds on the one kept in State. Bits does the reading, and its
 * failure sticks, so a parser can read several fields before checking.
 */
#include "drivers/rtsp/RandomAccess.h"

#include <algorithm>
#include <cstring>

namespace RandomAccess
{

namespace {

// Where the next start code (00 00 01) begins at or after `from`, with a leading zero of a four-byte one;
// `size` when there is none.
size_t startCodeAt(const uint8_t* data, size_t from, size_t size)
{
    // The search looks for the 01 byte, which needs two bytes before it, so it begins two past
    // `from` and the look-back never leaves the range.
    size_t at = from + 2;
    while (at < size) {
        const void* one = std::memchr(data + at, 1, size - at);
        if (!one)
            return size;
        at = size_t(static_cast<const uint8_t*>(one) - data);
        // For 00 00 00 01 read from 0, the 01 is at 3 and the result is 0, the four-byte form. The
        // test against `from` comes first, so that data[at - 3] is not read before the range.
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
    // Keeps only the pointer, so the data must outlive the reader.
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Failed() const { return failed_; }

    unsigned Bit()
    {
        // Returns 0 once the data has run out. A loop that waits for a 1 bit must therefore also
        // test Failed(), as Golomb does.
        if (bit_ == 0 && !loadByte())
            return 0;
        --bit_;
        return (byte_ >> bit_) & 1u;
    }

    // ue(v): at most 32 bits' worth.
    uint32_t Golomb()
    {
        // Counts the zeros before the first 1, then reads as many bits after it. 00101 has two
        // zeros, builds the binary value 101, which is 5, and returns 4.
        int zeros = 0;
        while (!failed_ && Bit() == 0) {
            // More than 31 zeros would not fit the 32-bit result, so it counts as a failure; this
            // also ends a long run of zeros in noise.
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

    // u(n), n at most 32.
    uint32_t Read(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value = value << 1 | Bit();
        return failed_ ? 0 : value;
    }

    // se(v).
    int32_t SignedGolomb()
    {
        // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2. The
        // sum is taken in 64 bits so that adding 1 cannot wrap.
        const uint32_t code = Golomb();
        return code & 1 ? int32_t((uint64_t(code) + 1) / 2) : -int32_t(code / 2);
    }

    // Fails the reading unless the value is at most `most`; the value, or 0.
    uint32_t Bounded(uint32_t value, uint32_t most)
    {
        // The failure sticks, so a value out of range spoils the whole header, not just this
        // field. The 0 returned meanwhile keeps array indexes and loop counts in range until the
        // caller checks.
        if (value > most)
            failed_ = true;
        return failed_ ? 0 : value;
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
        // After two zero bytes a 03 is only padding: 00 00 03 01 reads as 00 00 01. The zero count
        // restarts here, since the padding byte breaks the run.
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
    // Walks the SEI messages one after another; each has a type, a length and that many payload
    // bytes.
    while (bits.MoreData()) {
        size_t type = 0, length = 0;
        int b;
        // A type or length is a run of FF bytes, each adding 255, and a last byte that is less: FF
        // 05 gives 260. The limits in both loops stop a long run of FF from counting on.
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
        // `size` still counts the emulation prevention bytes, so no real message can be longer
        // than it.
        if (length > size)
            return -1;
        // Type 6 is the recovery point message, and its first field is the frame count.
        if (type == 6) {
            const uint32_t count = bits.Golomb();
            // At most a stream's worth of pictures between a recovery point and its picture: more is noise.
            return bits.Failed() || count > 1024 ? -1 : int(count);
        }
        // Other messages are skipped byte by byte through Bits, because their length does not
        // count emulation prevention bytes.
        for (size_t i = 0; i < length; ++i)
            if (bits.Byte() < 0)
                return -1;
    }
    return -1;
}

// An H.264 slice's type (0-9), from its header; -1 when it cannot be read.
int sliceType(const uint8_t* payload, size_t size)
{
    // Needs no parameter set, as both fields come before anything that depends on one. That makes
    // it the fallback when readH264Slice fails.
    Bits bits(payload, size);
    bits.Golomb(); // first_mb_in_slice
    const uint32_t type = bits.Golomb();
    return bits.Failed() || type > 9 ? -1 : int(type);
}

// Bits that tell one of `count` values: Ceil(Log2(count)).
int bitsFor(uint32_t count)
{
    int n = 0;
    // Five values need 3 bits, four need 2 and one needs none. The shift is done in 64 bits so
    // that counts above 2^31 still end the loop.
    while (n < 32 && (uint64_t(1) << n) < count)
        ++n;
    return n;
}

// The sequence parameter set fields that readH264Slice needs, either to find its way through a
// slice header or to pass on to the Unit. They mean something only when `known` is true.
struct H264Sps
{
    bool known = false;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
    bool deltaAlwaysZero = false;
    int maxRefFrames = 0;
    bool gapsAllowed = false;
    bool frameMbsOnly = true;
    bool separateColour = false;
    // 1 stands for the profiles whose set carries no chroma format; 0 means slices have no chroma
    // weights to read.
    int chromaArrayType = 1;
};

// The picture parameter set fields that decide which optional parts a slice header has. `sps` is
// the id of the sequence set it builds on, looked up only when a slice is read, so the two sets
// may arrive in either order.
struct H264Pps
{
    bool known = false;
    uint32_t sps = 0;
    bool bottomFieldPoc = false;
    // Default number of active references for each list, already raised by one from the coded
    // value; a slice may override it.
    int refIdx[2] = {1, 1};
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    bool redundantPicCnt = false;
};

// An H.265 short-term reference set: its negative entries first (nearest first), then its positive ones.
struct ShortTermSet
{
    static constexpr int kMost = 16;
    int negative = 0, positive = 0;
    // Order count distances from the current picture: below zero in the negative part, above zero
    // in the positive part, which starts at index `negative`.
    int delta[2 * kMost]{};
    bool used[2 * kMost]{};
};

// The H.265 sequence set fields needed by slice headers. It holds the reference sets itself,
// because a slice may name one by index or code its own as a difference from one.
struct H265Sps
{
    bool known = false;
    int log2MaxPocLsb = 4;
    bool separateColour = false;
    uint32_t ctbs = 1; // coding tree blocks a picture
    int setCount = 0;
    ShortTermSet sets[64];
    bool longTermPresent = false;
    int longTermCount = 0;
    uint32_t longTermLsb[32]{};
    bool longTermUsed[32]{};
};

// The H.265 picture set, read only up to the fields that shape the start of a slice segment
// header.
struct H265Pps
{
    bool known = false;
    uint32_t sps = 0;
    bool dependentSlices = false;
    bool outputFlag = false;
    int extraBits = 0;
};

} // namespace

// What one stream has told so far. The array sizes match the id limits checked by the parsers (31,
// 255, 15 and 63), so an id that passed Bounded is a valid index.
struct Stream::State
{
    H264Sps sps264[32];
    H264Pps pps264[256];
    H265Sps sps265[16];
    H265Pps pps265[64];
    bool tid0Known = false; // H.265: a picture of the lowest layer was read
    // The full order count of the last lowest-layer picture that others may refer to;
    // readH265Slice extends the next picture's low bits from it.
    int tid0Poc = 0;
};

Stream::Stream(Codec codec) : codec_(codec), state_(std::make_unique<State>()) {}
// Defined below State, since destroying state_ needs the complete type.
Stream::~Stream() = default;

namespace {

// Moves past one H.264 scaling list without keeping it. The fields vary in length, so they have to
// be read to find where the next one starts.
void skipScalingList(Bits& bits, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !bits.Failed(); ++j) {
        // Once `next` is 0 the rest of the list repeats `last` and has no more bits in the stream.
        // With last 8 and a delta of -8, next becomes 0 and reading stops after that entry.
        if (next != 0)
            next = (last + int(bits.Bounded(uint32_t(bits.SignedGolomb() + 128), 255)) - 128 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void readH264Sps(const uint8_t* nal, size_t size, Stream::State& state)
{
    Bits bits(nal, size);
    const uint32_t profile = bits.Read(8);
    bits.Read(16); // constraint flags, level
    // Without a valid id there is nowhere to store the set, so State stays as it was. A failure
    // after this point replaces the old set with an unknown one.
    const uint32_t id = bits.Bounded(bits.Golomb(), 31);
    if (bits.Failed())
        return;
    H264Sps sps;
    // Only these profiles carry the chroma format, bit depths and scaling lists; reading them for
    // another profile would shift every later field.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
        const uint32_t chroma = bits.Bounded(bits.Golomb(), 3);
        if (chroma == 3)
            sps.separateColour = bits.Bit();
        // Separately coded colour planes are handled like monochrome, so their slices carry no
        // chroma weights.
        sps.chromaArrayType = sps.separateColour ? 0 : int(chroma);
        bits.Bounded(bits.Golomb(), 6); // bit depths
        bits.Bounded(bits.Golomb(), 6);
        bits.Bit();
        // Eight lists, or twelve for 4:4:4. The first six have 16 entries and the others 64.
        if (bits.Bit())
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (bits.Bit())
                    skipScalingList(bits, i < 6 ? 16 : 64);
        break;
    }
    default:
        break;
    }
    // Coded as the value less 4, so the frame number has 4 to 16 bits.
    sps.log2MaxFrameNum = int(bits.Bounded(bits.Golomb(), 12)) + 4;
    sps.pocType = int(bits.Bounded(bits.Golomb(), 2));
    // The order count type decides which fields follow here and in each slice header. Type 2 adds
    // none in either place.
    if (sps.pocType == 0) {
        sps.log2MaxPocLsb = int(bits.Bounded(bits.Golomb(), 12)) + 4;
    } else if (sps.pocType == 1) {
        sps.deltaAlwaysZero = bits.Bit();
        bits.SignedGolomb();
        bits.SignedGolomb();
        const uint32_t cycle = bits.Bounded(bits.Golomb(), 255);
        for (uint32_t i = 0; i < cycle && !bits.Failed(); ++i)
            bits.SignedGolomb();
    }
    sps.maxRefFrames = int(bits.Bounded(bits.Golomb(), 16));
    sps.gapsAllowed = bits.Bit();
    bits.Golomb(); // the picture's width and height, in macroblocks
    bits.Golomb();
    sps.frameMbsOnly = bits.Bit();
    // A set that cannot be read leaves its number unknown: slices that name it tell nothing.
    sps.known = !bits.Failed();
    state.sps264[id] = sps;
}

void readH264Pps(const uint8_t* nal, size_t size, Stream::State& state)
{
    // A picture set is parsed without looking at its sequence set, whose presence is checked when
    // a slice uses it.
    Bits bits(nal, size);
    const uint32_t id = bits.Bounded(bits.Golomb(), 255);
    if (bits.Failed())
        return;
    H264Pps pps;
    pps.sps = bits.Bounded(bits.Golomb(), 31);
    bits.Bit(); // entropy_coding_mode_flag
    pps.bottomFieldPoc = bits.Bit();
    // Slice groups are left unread: their slices tell nothing.
    const bool groups = bits.Golomb() != 0;
    // With slice groups present these reads land on the wrong fields, which does no harm because
    // `known` is then false.
    pps.refIdx[0] = int(bits.Bounded(bits.Golomb(), 31)) + 1;
    pps.refIdx[1] = int(bits.Bounded(bits.Golomb(), 31)) + 1;
    pps.weightedPred = bits.Bit();
    pps.weightedBipred = bits.Read(2);
    bits.SignedGolomb(); // pic_init_qp, pic_init_qs, chroma_qp_index_offset
    bits.SignedGolomb();
    bits.SignedGolomb();
    bits.Bit(); // deblocking_filter_control_present_flag
    bits.Bit(); // constrained_intra_pred_flag
    pps.redundantPicCnt = bits.Bit();
    pps.known = !bits.Failed() && !groups;
    state.pps264[id] = pps;
}

// An H.264 slice header, up to its reference marking: the unit's picture fields from the first slice. The
// slice's type (0-9), or -1 when it cannot be read whole.
int readH264Slice(Bits& bits, int type, int refIdc, const Stream::State& state, Unit& unit)
{
    bits.Golomb(); // first_mb_in_slice
    const uint32_t sliceType = bits.Bounded(bits.Golomb(), 9);
    const uint32_t ppsId = bits.Bounded(bits.Golomb(), 255);
    if (bits.Failed())
        return -1;
    // Looks up the picture set first and then the sequence set it names. Both must have been read
    // whole, since their fields fix the widths and presence of nearly everything below.
    const H264Pps& pps = state.pps264[ppsId];
    if (!pps.known || !state.sps264[pps.sps].known)
        return -1;
    const H264Sps& sps = state.sps264[pps.sps];
    if (sps.separateColour)
        bits.Read(2);
    unit.frameNum = int(bits.Read(sps.log2MaxFrameNum));
    bool field = false;
    // A stream that may hold fields has a flag for it, and a field picture has one more bit to
    // tell which field it is.
    if (!sps.frameMbsOnly) {
        field = bits.Bit();
        if (field)
            bits.Bit();
    }
    // `type` is the NAL unit's type, where 5 is an IDR picture; the slice's own type is in
    // `sliceType`.
    if (type == 5)
        bits.Golomb(); // idr_pic_id
    if (sps.pocType == 0) {
        bits.Read(sps.log2MaxPocLsb);
        // The bottom field's order count difference is coded only for whole frames, so `field` has
        // to be known by now.
        if (pps.bottomFieldPoc && !field)
            bits.SignedGolomb();
    }
    if (sps.pocType == 1 && !sps.deltaAlwaysZero) {
        bits.SignedGolomb();
        if (pps.bottomFieldPoc && !field)
            bits.SignedGolomb();
    }
    if (pps.redundantPicCnt)
        unit.redundant = bits.Golomb() > 0;
    const uint32_t kind = sliceType % 5; // P, B, I, SP, SI
    const bool b = kind == 1, p = kind == 0 || kind == 3;
    if (b)
        bits.Bit(); // direct_spatial_mv_pred_flag
    int active[2] = {pps.refIdx[0], pps.refIdx[1]};
    // The override flag exists only in P, SP and B slices; the order of the test keeps its bit
    // from being read for others.
    if ((p || b) && bits.Bit()) {
        active[0] = int(bits.Bounded(bits.Golomb(), 31)) + 1;
        if (b)
            active[1] = int(bits.Bounded(bits.Golomb(), 31)) + 1;
    }
    // Merged rather than assigned, so that a value already in the unit is not lost.
    unit.bidirectional = unit.bidirectional || b;
    if (p)
        unit.activeRefs = std::max(unit.activeRefs, active[0]);
    // ref_pic_list_modification
    for (int list = 0; list < (b ? 2 : p ? 1 : 0); ++list) {
        if (!bits.Bit())
            continue;
        unit.reordersLists = true;
        for (int n = 0;; ++n) {
            const uint32_t idc = bits.Golomb();
            // The failure test matters for more than the result: a failed Golomb returns 0, which
            // is a valid command, and the loop would go on. The limit on `n` ends a list that has
            // no end mark.
            if (bits.Failed() || idc > 5 || n > 64)
                return -1;
            if (idc == 3)
                break;
            // Command 2 picks a long-term reference, so the picture depends on one.
            unit.longTerm = unit.longTerm || idc == 2;
            bits.Golomb();
        }
    }
    // Explicit weights come for P and SP slices when the picture set asks for them, and for B
    // slices only in mode 1. They are skipped to reach the reference marking, which is why the
    // active counts had to be worked out.
    if ((pps.weightedPred && p) || (pps.weightedBipred == 1 && b)) {
        bits.Golomb(); // luma_log2_weight_denom
        if (sps.chromaArrayType != 0)
            bits.Golomb();
        for (int list = 0; list < (b ? 2 : 1); ++list)
            for (int i = 0; i < active[list] && !bits.Failed(); ++i) {
                if (bits.Bit()) {
                    bits.SignedGolomb();
                    bits.SignedGolomb();
                }
                // Two chroma planes with a weight and an offset each make four values.
                if (sps.chromaArrayType != 0 && bits.Bit())
                    for (int c = 0; c < 4; ++c)
                        bits.SignedGolomb();
            }
    }
    // Reference marking is present only in pictures that are kept as references, that is with a
    // nonzero `refIdc`.
    if (refIdc != 0) {
        if (type == 5) {
            bits.Bit(); // no_output_of_prior_pics_flag
            // The bit must be read even if longTerm is already true, so it stands on the left of
            // the "or".
            unit.longTerm = bits.Bit() || unit.longTerm;
        } else if (bits.Bit()) {
            for (int n = 0;; ++n) {
                const uint32_t operation = bits.Golomb();
                if (bits.Failed() || operation > 6 || n > 64)
                    return -1;
                if (operation == 0)
                    break;
                // Operation 3 takes two operands, 5 takes none and the others one. A wrong count
                // here would misread the operations that follow.
                if (operation == 1 || operation == 2 || operation == 3 || operation == 4 || operation == 6)
                    bits.Golomb();
                if (operation == 3)
                    bits.Golomb();
                unit.longTerm = unit.longTerm || operation == 3 || operation == 6;
                // Operation 5 drops all references and starts the frame numbers again, so later
                // numbers cannot be compared with earlier ones.
                unit.resetsFrameNum = unit.resetsFrameNum || operation == 5;
            }
        }
    }
    if (bits.Failed())
        return -1;
    // Filled in last, when the header has been read whole. The fields set earlier may hold partial
    // values after a -1, so `header` must be checked before using them.
    unit.reference = refIdc != 0;
    // The frame number wraps at this value: 4 bits give 16, and the limit of 16 bits gives 65536.
    unit.maxFrameNum = 1 << sps.log2MaxFrameNum;
    unit.gapsAllowed = sps.gapsAllowed;
    unit.maxRefFrames = sps.maxRefFrames;
    return int(sliceType);
}

// Passes the fixed 96 bits of the general part, then the parts of the sub-layers, whose size
// depends on the flags read first.
void skipProfileTierLevel(Bits& bits, int subLayers)
{
    bits.Read(32); // general profile space, tier, profile, compatibility flags
    bits.Read(32); // constraint flags
    bits.Read(32); // more of them, the level
    bool profile[8]{}, level[8]{};
    for (int i = 0; i < subLayers; ++i) {
        profile[i] = bits.Bit();
        level[i] = bits.Bit();
    }
    // With sub-layers present, the flag pairs are padded to eight: two sub-layers have 2 pairs of
    // flags and 6 of padding, 16 bits in all.
    if (subLayers > 0)
        for (int i = subLayers; i < 8; ++i)
            bits.Read(2);
    for (int i = 0; i < subLayers; ++i) {
        if (profile[i]) {
            bits.Read(32);
            bits.Read(32);
            bits.Read(24);
        }
        if (level[i])
            bits.Read(8);
    }
}

void skipScalingListData(Bits& bits)
{
    // The largest size has only matrices 0 and 3, hence the step of 3.
    for (int size = 0; size < 4; ++size)
        for (int matrix = 0; matrix < 6 && !bits.Failed(); matrix += size == 3 ? 3 : 1) {
            // A clear flag means the matrix is copied from another, and only the distance to that
            // one is coded.
            if (!bits.Bit()) {
                bits.Golomb();
                continue;
            }
            // Gives 16, 64, 64 and 64: the larger sizes code an 8x8 matrix and add a separate DC
            // value, read just below.
            const int coefficients = std::min(64, 1 << (4 + (size << 1)));
            if (size > 1)
                bits.SignedGolomb();
            for (int i = 0; i < coefficients && !bits.Failed(); ++i)
                bits.SignedGolomb();
        }
}

// st_ref_pic_set(index): sets are the SPS's, of which there are `count`; an index of `count` is a slice's own.
bool readShortTermSet(Bits& bits, int index, int count, const ShortTermSet* sets, ShortTermSet& out)
{
    constexpr int kMost = ShortTermSet::kMost;
    out = ShortTermSet();
    // A set may be coded as a change to an earlier one. The first has none before it, so it has no
    // flag.
    if (index != 0 && bits.Bit()) {
        uint32_t back = 1;
        // A set in the SPS always builds on the one just before it; a slice's own set says how far
        // back to go.
        if (index == count)
            back = bits.Bounded(bits.Golomb(), uint32_t(index - 1)) + 1;
        const bool negative = bits.Bit();
        const int size = int(bits.Bounded(bits.Golomb(), (1u << 15) - 1)) + 1;
        // `back` must not pass set 0, or the index below would be negative.
        if (bits.Failed() || back > uint32_t(index))
            return false;
        const ShortTermSet& from = sets[index - int(back)];
        const int deltaRps = negative ? -size : size;
        const int total = from.negative + from.positive;
        bool used[2 * kMost + 1]{}, useDelta[2 * kMost + 1]{};
        // One entry more than the source set has: index `total` stands for the source picture
        // itself, at distance deltaRps. The second flag is coded only when the first is 0.
        for (int j = 0; j <= total; ++j) {
            used[j] = bits.Bit();
            useDelta[j] = used[j] || bits.Bit();
        }
        if (bits.Failed())
            return false;
        int s0[2 * kMost + 1], s1[2 * kMost + 1];
        bool u0[2 * kMost + 1], u1[2 * kMost + 1];
        int i = 0;
        // Shifts each distance by deltaRps and keeps those below zero, nearest first. The source's
        // positive entries run from the farthest back, as those land closest to zero. With deltas
        // -1, -2 and +1 and deltaRps -1, the +1 becomes 0 and drops out, the source picture gives
        // -1, and the others become -2 and -3.
        for (int j = from.positive - 1; j >= 0; --j) {
            const int poc = from.delta[from.negative + j] + deltaRps;
            if (poc < 0 && useDelta[from.negative + j]) {
                s0[i] = poc;
                u0[i++] = used[from.negative + j];
            }
        }
        if (deltaRps < 0 && useDelta[total]) {
            s0[i] = deltaRps;
            u0[i++] = used[total];
        }
        for (int j = 0; j < from.negative; ++j) {
            const int poc = from.delta[j] + deltaRps;
            if (poc < 0 && useDelta[j]) {
                s0[i] = poc;
                u0[i++] = used[j];
            }
        }
        const int negatives = i;
        i = 0;
        // The mirror image for distances above zero: the source's negative entries from the
        // farthest, then the source picture, then its positive ones.
        for (int j = from.negative - 1; j >= 0; --j) {
            const int poc = from.delta[j] + deltaRps;
            if (poc > 0 && useDelta[j]) {
                s1[i] = poc;
                u1[i++] = used[j];
            }
        }
        if (deltaRps > 0 && useDelta[total]) {
            s1[i] = deltaRps;
            u1[i++] = used[total];
        }
        for (int j = 0; j < from.positive; ++j) {
            const int poc = from.delta[from.negative + j] + deltaRps;
            if (poc > 0 && useDelta[from.negative + j]) {
                s1[i] = poc;
                u1[i++] = used[from.negative + j];
            }
        }
        // The working arrays have room for every source entry plus one, but `out` takes at most
        // kMost on each side.
        if (negatives > kMost || i > kMost)
            return false;
        out.negative = negatives;
        out.positive = i;
        for (int j = 0; j < negatives; ++j) {
            out.delta[j] = s0[j];
            out.used[j] = u0[j];
        }
        for (int j = 0; j < i; ++j) {
            out.delta[negatives + j] = s1[j];
            out.used[negatives + j] = u1[j];
        }
        return true;
    }
    out.negative = int(bits.Bounded(bits.Golomb(), kMost));
    out.positive = int(bits.Bounded(bits.Golomb(), kMost));
    int poc = 0;
    for (int i = 0; i < out.negative && !bits.Failed(); ++i) {
        // Each step is coded less 1 and counted from the entry before: coded 0 and 1 give -1 and
        // -3. Distances are therefore never 0 and always move away from the picture.
        poc -= int(bits.Bounded(bits.Golomb(), (1u << 15) - 1)) + 1;
        out.delta[i] = poc;
        out.used[i] = bits.Bit();
    }
    poc = 0;
    for (int i = 0; i < out.positive && !bits.Failed(); ++i) {
        poc += int(bits.Bounded(bits.Golomb(), (1u << 15) - 1)) + 1;
        out.delta[out.negative + i] = poc;
        out.used[out.negative + i] = bits.Bit();
    }
    return !bits.Failed();
}

void readH265Sps(const uint8_t* nal, size_t size, Stream::State& state)
{
    Bits bits(nal, size);
    bits.Read(4); // sps_video_parameter_set_id
    const int subLayers = int(bits.Read(3));
    bits.Bit();
    if (subLayers > 6)
        return;
    skipProfileTierLevel(bits, subLayers);
    const uint32_t id = bits.Bounded(bits.Golomb(), 15);
    if (bits.Failed())
        return;
    H265Sps& sps = state.sps265[id];
    // Cleared in place before the rest is read, so any return from here on leaves this id unknown
    // instead of holding the old set.
    sps = H265Sps();
    if (bits.Bounded(bits.Golomb(), 3) == 3)
        sps.separateColour = bits.Bit();
    const uint32_t width = bits.Bounded(bits.Golomb(), 1u << 16);
    const uint32_t height = bits.Bounded(bits.Golomb(), 1u << 16);
    if (bits.Bit())
        for (int i = 0; i < 4; ++i)
            bits.Golomb(); // conformance window
    bits.Golomb(); // bit depths
    bits.Golomb();
    sps.log2MaxPocLsb = int(bits.Bounded(bits.Golomb(), 12)) + 4;
    const bool everyLayer = bits.Bit();
    // The three values come for each sub-layer, or once for all when the flag is clear; starting
    // at `subLayers` makes the loop run once.
    for (int i = everyLayer ? 0 : subLayers; i <= subLayers; ++i)
        for (int n = 0; n < 3; ++n)
            bits.Golomb(); // decoded picture buffering, reordering, latency
    const uint32_t minBlock = bits.Bounded(bits.Golomb(), 3) + 3;
    // Both sizes are base 2 logarithms, the smallest coding block from 3 and the tree block as a
    // difference from it.
    const uint32_t ctb = minBlock + bits.Bounded(bits.Golomb(), 3);
    for (int n = 0; n < 4; ++n)
        bits.Golomb(); // transform block sizes and depths
    // The second flag is in the stream only when the first is set, and the lists only when both
    // are.
    if (bits.Bit() && bits.Bit())
        skipScalingListData(bits);
    bits.Bit(); // amp_enabled_flag
    bits.Bit(); // sample_adaptive_offset_enabled_flag
    // These fields describe PCM blocks and are present only if the flag is set.
    if (bits.Bit()) {
        bits.Read(8);
        bits.Golomb();
        bits.Golomb();
        bits.Bit();
    }
    sps.setCount = int(bits.Bounded(bits.Golomb(), 64));
    // Read straight into sps.sets, since each set may be predicted from the one before it.
    for (int i = 0; i < sps.setCount && !bits.Failed(); ++i)
        if (!readShortTermSet(bits, i, sps.setCount, sps.sets, sps.sets[i]))
            return;
    sps.longTermPresent = bits.Bit();
    if (sps.longTermPresent) {
        sps.longTermCount = int(bits.Bounded(bits.Golomb(), 32));
        for (int i = 0; i < sps.longTermCount && !bits.Failed(); ++i) {
            sps.longTermLsb[i] = bits.Read(sps.log2MaxPocLsb);
            sps.longTermUsed[i] = bits.Bit();
        }
    }
    // Tree blocks are at most 64 wide, so a larger exponent marks a misread set.
    if (bits.Failed() || ctb > 6)
        return;
    const uint32_t side = 1u << ctb;
    // Rounds up to whole tree blocks, since partial ones at the edges count too: 1920x1080 with
    // ctb 6 is 30 by 17, or 510. Slice headers take the width of their address field from this.
    sps.ctbs = ((width + side - 1) >> ctb) * ((height + side - 1) >> ctb);
    sps.known = true;
}

void readH265Pps(const uint8_t* nal, size_t size, Stream::State& state)
{
    Bits bits(nal, size);
    const uint32_t id = bits.Bounded(bits.Golomb(), 63);
    if (bits.Failed())
        return;
    H265Pps pps;
    // As in H.264, the sequence set is only named here and looked up when a slice arrives.
    pps.sps = bits.Bounded(bits.Golomb(), 15);
    pps.dependentSlices = bits.Bit();
    pps.outputFlag = bits.Bit();
    pps.extraBits = int(bits.Read(3));
    pps.known = !bits.Failed();
    state.pps265[id] = pps;
}

// An H.265 slice segment's header, up to its reference sets: its slice type (0 B, 1 P, 2 I), -2 for a
// dependent segment (its slice's type), -1 when it cannot be read. The first segment of a picture gives the
// unit's order count and references.
int readH265Slice(Bits& bits, int type, int temporalId, Stream::State& state, Unit& unit)
{
    // Only the first segment goes on to the order count and references, and only it changes State.
    const bool firstInPicture = bits.Bit();
    if (type >= 16 && type <= 23)
        bits.Bit(); // no_output_of_prior_pics_flag
    const uint32_t ppsId = bits.Bounded(bits.Golomb(), 63);
    if (bits.Failed())
        return -1;
    const H265Pps& pps = state.pps265[ppsId];
    if (!pps.known || !state.sps265[pps.sps].known)
        return -1;
    const H265Sps& sps = state.sps265[pps.sps];
    if (!firstInPicture) {
        // The dependent flag comes before the address, and a dependent segment ends here because
        // it has no slice type of its own.
        const bool dependent = pps.dependentSlices && bits.Bit();
        // The address has just enough bits to number all tree blocks: 510 need 9.
        bits.Read(bitsFor(sps.ctbs)); // slice_segment_address
        if (dependent)
            return bits.Failed() ? -1 : -2;
    }
    // Reserved bits whose number the picture set gives; they have to be skipped to reach the slice
    // type.
    bits.Read(pps.extraBits);
    const int sliceType = int(bits.Bounded(bits.Golomb(), 2));
    if (bits.Failed())
        return -1;
    if (!firstInPicture)
        return sliceType;
    if (pps.outputFlag)
        bits.Bit();
    if (sps.separateColour)
        bits.Read(2);
    const int maxLsb = 1 << sps.log2MaxPocLsb;
    const bool idr = type == 19 || type == 20;
    const bool bla = type >= 16 && type <= 18;
    int lsb = 0;
    ShortTermSet set;
    struct LongTerm
    {
        uint32_t lsb;
        bool used, msbPresent;
        // How many whole turns of the low bits the reference lies behind the current picture.
        int msbCycle;
    } longTerms[64];
    int longTermCount = 0;
    // An IDR picture has neither order count bits nor reference sets in its header. A BLA has
    // them, so they are read and its references left out later.
    if (!idr) {
        lsb = int(bits.Read(sps.log2MaxPocLsb));
        if (!bits.Bit()) {
            if (!readShortTermSet(bits, sps.setCount, sps.setCount, sps.sets, set))
                return -1;
        } else {
            // The index is coded only when there is a choice. With no sets in the SPS the check
            // below fails, as 0 is not less than 0.
            const uint32_t index = sps.setCount > 1 ? bits.Read(bitsFor(uint32_t(sps.setCount))) : 0;
            if (bits.Failed() || index >= uint32_t(sps.setCount))
                return -1;
            set = sps.sets[index];
        }
        if (sps.longTermPresent) {
            const uint32_t fromSps = sps.longTermCount > 0 ? bits.Bounded(bits.Golomb(), uint32_t(sps.longTermCount)) : 0;
            const uint32_t own = bits.Bounded(bits.Golomb(), 32);
            if (bits.Failed())
                return -1;
            // Both parts are limited to 32, so their sum fits longTerms.
            longTermCount = int(fromSps + own);
            int cycle = 0;
            for (int i = 0; i < longTermCount && !bits.Failed(); ++i) {
                LongTerm& entry = longTerms[i];
                if (i < int(fromSps)) {
                    const uint32_t index = sps.longTermCount > 1 ? bits.Read(bitsFor(uint32_t(sps.longTermCount))) : 0;
                    if (index >= uint32_t(sps.longTermCount))
                        return -1;
                    entry.lsb = sps.longTermLsb[index];
                    entry.used = sps.longTermUsed[index];
                } else {
                    entry.lsb = bits.Read(sps.log2MaxPocLsb);
                    entry.used = bits.Bit();
                }
                entry.msbPresent = bits.Bit();
                const int delta = entry.msbPresent ? int(bits.Bounded(bits.Golomb(), 1u << 16)) : 0;
                // Cycles are coded as differences from the entry before, and the sum starts again
                // at the first of the slice's own entries: 1 and 2 in one part give 1 and 3.
                cycle = i == 0 || i == int(fromSps) ? delta : cycle + delta;
                entry.msbCycle = cycle;
            }
        }
    }
    if (bits.Failed())
        return -1;
    // The order count, from the last picture of the lowest layer; an IDR or BLA starts it again.
    int msb = 0;
    if (!idr && !bla && state.tid0Known) {
        const int previousLsb = state.tid0Poc & (maxLsb - 1), previousMsb = state.tid0Poc - previousLsb;
        msb = previousMsb;
        // Only the low bits are coded, so a jump of half their range or more means they wrapped.
        // With maxLsb 16 and a previous count of 14, low bits 2 give 18; after 18, low bits 14
        // give 14 again.
        if (lsb < previousLsb && previousLsb - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > previousLsb && lsb - previousLsb > maxLsb / 2)
            msb -= maxLsb;
    }
    unit.poc = msb + lsb;
    unit.maxPocLsb = maxLsb;
    // Up to type 14 the even types are pictures that others in the same sub-layer do not refer to.
    const bool subLayerNonReference = type <= 14 && type % 2 == 0;
    // Leading pictures (6 to 9) and non-reference ones may be dropped before decoding, so the next
    // order count must not be built on them.
    if (temporalId == 0 && !subLayerNonReference && !(type >= 6 && type <= 9)) {
        state.tid0Known = true;
        state.tid0Poc = unit.poc;
    }
    unit.reference = !subLayerNonReference;
    // An IDR or BLA keeps no picture before it.
    if (idr || bla)
        return sliceType;
    // The distances become full order counts here, which is why unit.poc is worked out first.
    // Entries beyond kRefs are left out.
    for (int i = 0; i < set.negative + set.positive && unit.refCount < Unit::kRefs; ++i)
        unit.refs[unit.refCount++] = {unit.poc + set.delta[i], false, set.used[i]};
    for (int i = 0; i < longTermCount && unit.refCount < Unit::kRefs; ++i) {
        const LongTerm& entry = longTerms[i];
        // With its high part coded, a long-term reference has a full order count: poc 18, maxLsb
        // 16, cycle 1, lsb 2 and entry lsb 5 give 5. Otherwise only the low bits are known, and
        // the second member says so.
        if (entry.msbPresent)
            unit.refs[unit.refCount++] = {unit.poc - entry.msbCycle * maxLsb - lsb + int(entry.lsb), false, entry.used};
        else
            unit.refs[unit.refCount++] = {int(entry.lsb), true, entry.used};
    }
    return sliceType;
}

} // namespace

Unit Read(Codec codec, const uint8_t* data, size_t size, bool allSlices)
{
    // Starts with an empty State, so slice headers can be read only if their parameter sets are in
    // the same data.
    Stream none(codec);
    return Read(none, data, size, allSlices);
}

Unit Read(Stream& stream, const uint8_t* data, size_t size, bool allSlices)
{
    const Codec codec = stream.codec();
    Stream::State& state = *stream.state_;
    Unit unit;
    if (!data)
        return unit;
    const bool h265 = codec == Codec::H265;
    const size_t headerSize = h265 ? 2 : 1;
    bool firstSlice = true;
    // Starts as true and is only ever cleared, so it needs unit.slices beside it at the end.
    bool intra = true;
    // Bytes before the first start code are passed over, and a NAL unit runs to the next start
    // code or the end of the data.
    for (size_t start = startCodeAt(data, 0, size); start < size;) {
        size_t payload = start + 2;
        // The start code has three or four bytes, so its 01 is looked for instead of assumed.
        while (payload < size && data[payload] != 1)
            ++payload;
        ++payload; // past the start code
        const size_t next = startCodeAt(data, payload, size);
        const size_t nalStart = start;
        // Moved on before anything else, so that each `continue` below goes to the next unit.
        start = next;
        if (payload + headerSize > next || (data[payload] & 0x80))
            continue; // empty, or with its forbidden bit set: noise
        const uint8_t* nal = data + payload + headerSize;
        const size_t nalSize = next - payload - headerSize;
        if (h265) {
            // The two header bytes hold the type, layer and temporal id plus one: 26 01 is type
            // 19, layer 0, temporal id 0.
            const int type = data[payload] >> 1 & 0x3F;
            const int layer = (data[payload] & 1) << 5 | data[payload + 1] >> 3;
            const int temporalId = (data[payload + 1] & 7) - 1;
            if (type >= 32 && type <= 34) {
                // The spans cover the start code too, so they can be copied as they stand. Only
                // sets ahead of the first slice are listed, but later ones and those beyond kSpans
                // are still parsed into State.
                if (firstSlice && unit.setCount < Unit::kSpans) {
                    unit.sets[unit.setCount++] = {nalStart, next - nalStart};
                    unit.parameterSets = true;
                }
                if (layer == 0 && type == 33)
                    readH265Sps(nal, nalSize, state);
                if (layer == 0 && type == 34)
                    readH265Pps(nal, nalSize, state);
                continue;
            }
            if (type > 31 || layer != 0 || temporalId < 0)
                continue;
            Bits bits(nal, nalSize);
            if (firstSlice) {
                // Every picture's slices share its type: the first tells.
                unit.slices = true;
                unit.irap = type >= 16 && type <= 23;
                // Types 16 to 18 (BLA) set both `idr` and `cra`; 19 and 20 set only `idr`, and 21
                // to 23 only `cra`.
                unit.idr = type >= 16 && type <= 20;
                unit.cra = unit.irap && !(type == 19 || type == 20);
                unit.rasl = type == 8 || type == 9;
                firstSlice = false;
                const int slice = readH265Slice(bits, type, temporalId, state, unit);
                unit.header = slice >= 0;
                if (!unit.header)
                    unit.refCount = 0;
                intra = slice == 2;
                // One slice that is not intra, or not readable, settles the question, so the
                // remaining units need not be looked at.
                if (!allSlices || !intra)
                    break;
                continue;
            }
            // Read into a scratch unit, since only the slice type is wanted from the later
            // segments.
            Unit other;
            const int slice = readH265Slice(bits, type, temporalId, state, other);
            if (slice == -2)
                continue;
            intra = intra && slice == 2;
            if (!intra)
                break;
            continue;
        }
        // The single header byte holds the type in its low five bits and the reference level in
        // the two above: 65 is type 5 with level 3.
        const int type = data[payload] & 0x1F;
        if (type == 7 || type == 8) {
            if (firstSlice && unit.setCount < Unit::kSpans) {
                unit.sets[unit.setCount++] = {nalStart, next - nalStart};
                unit.parameterSets = true;
            }
            if (type == 7)
                readH264Sps(nal, nalSize, state);
            else
                readH264Pps(nal, nalSize, state);
            continue;
        }
        if (type == 6 && firstSlice) {
            const int frames = recoveryFrames(nal, nalSize);
            // The first recovery point found is kept.
            if (frames >= 0 && unit.recoveryFrames < 0)
                unit.recoveryFrames = frames;
            continue;
        }
        // Of the slice data only types 1, 2 and 5 begin with a slice header.
        if (type != 1 && type != 2 && type != 5)
            continue;
        int slice = -1;
        if (firstSlice) {
            unit.slices = true;
            unit.idr = type == 5;
            firstSlice = false;
            Bits bits(nal, nalSize);
            slice = readH264Slice(bits, type, data[payload] >> 5 & 3, state, unit);
            unit.header = slice >= 0;
            // Without usable parameter sets the slice type can still be read, so intraOnly can be
            // told even when `header` is false.
            if (slice < 0)
                slice = sliceType(nal, nalSize);
            if (!allSlices)
                break;
        } else {
            // The picture's other slices may refer otherwise.
            Unit other;
            Bits bits(nal, nalSize);
            // Once one header of the picture has failed, the rest give only their types, because
            // the merged fields would be incomplete anyway.
            slice = unit.header ? readH264Slice(bits, type, data[payload] >> 5 & 3, state, other) : -1;
            if (slice < 0) {
                unit.header = false;
                slice = sliceType(nal, nalSize);
            } else {
                unit.bidirectional = unit.bidirectional || other.bidirectional;
                unit.activeRefs = std::max(unit.activeRefs, other.activeRefs);
                unit.reordersLists = unit.reordersLists || other.reordersLists;
                unit.longTerm = unit.longTerm || other.longTerm;
            }
        }
        intra = intra && (slice % 5 == 2 || slice % 5 == 4);
        // Unlike H.265, a readable picture is followed to its last slice even when it is not
        // intra, since later slices may add to the merged fields.
        if (!intra && !unit.header)
            break;
    }
    // With allSlices off only the first slice was seen, which cannot vouch for the whole picture,
    // so the answer is then false.
    unit.intraOnly = allSlices && unit.slices && intra;
    return unit;
}

} // namespace RandomAccess
