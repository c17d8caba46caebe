// Feeds arbitrary bytes to the MJPEG stream parser (response head, chunked transfer coding, multipart
// cutting, pictures without their end marker) once whole and once split into arrivals as the input's first
// byte says, without pauses and with a gap after every arrival (short, a little longer than the long pause, or as long
// as the parser waits for) and silence after the last, as long as the parser waits for: both must hand out the same
// parts and fail
// alike, except that a picture without its end marker may go out early (at its length, or at a pause after
// fewer of its bytes), as the first bytes of what the whole run hands out, or, the last one, where the whole
// run's bytes make it none.
// Run: build/fuzz/fuzz/fuzz_mjpeg_stream -close_fd_mask=2 fuzz/corpus/mjpeg_stream
#include "drivers/common/JPEGCodec.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

struct Outcome
{
    std::vector<QByteArray> parts;
    std::vector<bool> endless; // the part's picture ended inside its scan
    bool failed = false;
};

// Every part, the looks the parser asks for made at once, as the decode workers would.
void drain(cMJPEGStreamParser& parser, Outcome& outcome)
{
    QByteArrayView part;
    for (;;) {
        if (parser.NextPart(part)) {
            outcome.parts.push_back(part.toByteArray()); // empty where two boundaries overlap
            outcome.endless.push_back(parser.LastPartEndless());
            continue;
        }
        cMJPEGStreamParser::Look look;
        if (!parser.TakeLook(look))
            return;
        parser.LookedAt(look.id, cJPEGCodec().IsPicture(look.jpeg));
    }
}

// No pauses (gapMs < 0), or after every arrival a gap of gapMs: the short pause, and the long one the parser waits
// for when the gap lasts it.
Outcome run(const uint8_t* data, size_t size, size_t step, int gapMs)
{
    const bool pauses = gapMs >= 0;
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
        if (pauses) {
            parser.Paused();
            drain(parser, outcome);
            for (int i = 0; i < 64 && parser.WaitsLongPause() && parser.LongPauseMs() <= gapMs; ++i) {
                parser.Paused(true);
                drain(parser, outcome);
            }
        }
    }
    // Then silence, as long as the parser waits for: a split run ends its last picture as the whole run's pause does.
    for (int i = 0; pauses && !outcome.failed && i < 64 && parser.WaitsLongPause(); ++i) {
        parser.Paused(true);
        drain(parser, outcome);
    }
    return outcome;
}

bool agree(const Outcome& whole, const Outcome& split)
{
    // A pause may end the last picture while bytes that would make it none (a bogus marker after it) are still
    // to come: the split run then has that one more.
    const bool lastEndedEarly = split.parts.size() == whole.parts.size() + 1 && split.endless.back();
    if (whole.failed != split.failed || (whole.parts.size() != split.parts.size() && !lastEndedEarly))
        return false;
    for (size_t i = 0; i < whole.parts.size(); ++i)
        if (split.parts[i] != whole.parts[i] && !(split.endless[i] && whole.parts[i].startsWith(split.parts[i])))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0] % 64) + 1;
    ++data;
    --size;
    // Gaps shorter than the long pause, a little longer, and as long as the parser waits for.
    for (const int gapMs : {-1, 0, 2 * cMJPEGStreamParser::kLongPauseMs, std::numeric_limits<int>::max()})
        if (!agree(run(data, size, size ? size : 1, gapMs), run(data, size, step, gapMs)))
            std::abort();
    return 0;
}
