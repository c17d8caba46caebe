// Feeds arbitrary bytes to the MJPEG stream parser (response head, chunked transfer coding, multipart
// cutting, pictures without their end marker) once whole and once split into arrivals as the input's first
// byte says, without pauses and with a pause after every arrival and silence after the last (pauses as long as
// the parser waits for, as the socket's are): both must hand out the same parts and fail
// alike, except that a picture without its end marker may go out early (at its length, or at a pause after
// fewer of its bytes), as the first bytes of what the whole run hands out, or, the last one, where the whole
// run's bytes make it none.
// Run: build/fuzz/fuzz/fuzz_mjpeg_stream -close_fd_mask=2 fuzz/corpus/mjpeg_stream
#include "drivers/common/JPEGCodec.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"

#include <cstdint>
#include <cstdlib>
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

Outcome run(const uint8_t* data, size_t size, size_t step, bool pauses)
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
        if (pauses) {
            parser.Paused();
            drain(parser, outcome);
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
    for (const bool pauses : {false, true})
        if (!agree(run(data, size, size ? size : 1, pauses), run(data, size, step, pauses)))
            std::abort();
    return 0;
}
