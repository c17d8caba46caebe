// Feeds arbitrary bytes to the IP9100 stream parser, whole and in pieces of a size the input chooses.
// Run: build/fuzz/fuzz/fuzz_ip9100_stream -close_fd_mask=2 fuzz/corpus/ip9100_stream
#include "drivers/ip9100/IP9100StreamParser.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Part = cIP9100StreamParser::Part;

// Every part of the bytes, fed in pieces of at most `piece` bytes (0: all at once). Input 2 is inside its
// ignore window throughout.
std::vector<Part> partsOf(const uint8_t* data, size_t size, size_t piece)
{
    cIP9100StreamParser parser;
    std::vector<Part> parts;
    const auto ignored = [](int input) { return input == 2; };
    size_t at = 0;
    while (at < size) {
        const size_t n = piece == 0 ? size - at : std::min(piece, size - at);
        parser.Append(reinterpret_cast<const char*>(data + at), qsizetype(n));
        at += n;
        Part part;
        while (parser.NextPart(part, ignored)) {
            if (part.kind == Part::Kind::Picture) {
                // A picture is always of input 0..3 and carries that number in its 15th byte.
                if (part.input < 0 || part.input > 3 || part.input == 2 || part.data.size() <= 14
                    || static_cast<unsigned char>(part.data[14]) != part.input)
                    std::abort();
            }
            if (part.kind == Part::Kind::Status && part.data.size() > 5)
                std::abort();
            parts.push_back(part);
        }
        if (parser.OverCap())
            parser.Reset(); // what the driver does: drop everything and connect again
    }
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0] % 64) + 1;
    const std::vector<Part> whole = partsOf(data + 1, size - 1, 0);
    const std::vector<Part> split = partsOf(data + 1, size - 1, piece);
    // However the bytes arrive, the same parts come out (below the cap, which only a huge input reaches).
    if (size < size_t(cIP9100StreamParser::kMaxPending)) {
        if (whole.size() != split.size())
            std::abort();
        for (size_t i = 0; i < whole.size(); ++i)
            if (whole[i].kind != split[i].kind || whole[i].input != split[i].input || whole[i].data != split[i].data)
                std::abort();
    }
    return 0;
}
