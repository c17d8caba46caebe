// Feeds arbitrary bytes to the MJPEG stream parser (response head, chunked transfer coding, multipart
// cutting) once whole and once split into arrivals as the input's first byte says: both must hand out
// the same parts and fail alike.
// Run: build/fuzz/fuzz/fuzz_mjpeg_stream -close_fd_mask=2 fuzz/corpus/mjpeg_stream
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Outcome
{
    std::vector<QByteArray> parts;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

void drain(cMJPEGStreamParser& parser, Outcome& outcome)
{
    QByteArrayView part;
    while (parser.NextPart(part))
        outcome.parts.push_back(part.toByteArray()); // empty where two boundaries overlap
}

Outcome run(const uint8_t* data, size_t size, size_t step)
{
    cMJPEGStreamParser parser;
    Outcome outcome;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        const bool ok = parser.Feed(reinterpret_cast<const char*>(data + at), qsizetype(n));
        drain(parser, outcome);
        if (!ok) {
            outcome.failed = true;
            break;
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0] % 64) + 1;
    ++data;
    --size;
    const Outcome whole = run(data, size, size ? size : 1);
    const Outcome split = run(data, size, step);
    if (!(whole == split))
        std::abort();
    return 0;
}
