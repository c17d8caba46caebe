// Cuts arbitrary bytes into JPEGs (each from an FF D8 FF to the next) and runs every decode on one codec over all
// of them in turn, and on a fresh codec for each: the verdict and the pixels must agree, whatever picture came
// before (a codec keeps nothing from one picture to the next).
// Run: build/fuzz/fuzz/fuzz_jpeg_decode -close_fd_mask=2 fuzz/corpus/jpeg_decode
#include "drivers/common/JPEGCodec.h"

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Full-size decodes stay below this many pixels so that a run takes milliseconds; larger claims are decoded
// scaled only.
constexpr qint64 kFullPixels = 512 * 512;
constexpr uint64_t kScaledPixels = 64 * 64;
constexpr int kMostPictures = 8;

struct Outcome
{
    bool picture = false;
    bool sized = false;
    int width = 0, height = 0;
    QImage full, scaled;
    bool rowsDecoded = false;
    std::vector<unsigned char> rows;
    std::optional<bool> whole; // DecodeWhole's verdict, where it takes the layout
    bool operator==(const Outcome&) const = default;
};

Outcome run(cJPEGCodec& codec, QByteArrayView jpeg)
{
    Outcome out;
    out.picture = codec.IsPicture(jpeg);
    out.sized = codec.Size(jpeg, out.width, out.height);
    out.scaled = codec.DecodeWithin(jpeg, kScaledPixels);
    if (out.sized && qint64(out.width) * out.height <= kFullPixels) {
        out.full = codec.Decode(jpeg);
        out.rows.assign(size_t(out.width) * size_t(out.height) * 3, 0);
        out.rowsDecoded = codec.DecodeInto(jpeg, out.rows.data(), out.width * 3);
        // Written only once whole: the same pixels, or nothing at all.
        std::vector<unsigned char> whole(out.rows.size(), 0xA5);
        out.whole = codec.DecodeWhole(jpeg, whole.data(), out.width * 3, out.width, out.height);
        if (out.whole && *out.whole && out.rowsDecoded && whole != out.rows)
            std::abort();
        if (out.whole && !*out.whole && std::count(whole.begin(), whole.end(), 0xA5) != qsizetype(whole.size()))
            std::abort();
        if (!out.rowsDecoded)
            out.rows.clear(); // rows of no picture may hold anything
    }
    return out;
}

void check(bool agrees)
{
    if (!agrees)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    static const char kStart[] = "\xFF\xD8\xFF";
    std::vector<QByteArrayView> jpegs;
    qsizetype at = bytes.indexOf(QByteArrayView(kStart, 3));
    while (at >= 0 && int(jpegs.size()) < kMostPictures) {
        const qsizetype next = bytes.indexOf(QByteArrayView(kStart, 3), at + 3);
        jpegs.push_back(bytes.sliced(at, (next < 0 ? bytes.size() : next) - at));
        at = next;
    }
    cJPEGCodec reused;
    for (const QByteArrayView jpeg : jpegs) {
        cJPEGCodec fresh;
        const Outcome alone = run(fresh, jpeg);
        const Outcome after = run(reused, jpeg);
        check(after == alone);
        // One verdict, whichever decode gives it.
        if (!alone.full.isNull() || alone.rowsDecoded || (alone.sized && qint64(alone.width) * alone.height <= kFullPixels))
            check(alone.picture == !alone.full.isNull() && alone.picture == alone.rowsDecoded
                  && (!alone.whole || *alone.whole == alone.picture));
    }
    return 0;
}
