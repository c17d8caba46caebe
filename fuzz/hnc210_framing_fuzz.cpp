// Feeds arbitrary bytes to the HNC210 reply framing, once whole and once in pieces whose sizes the input
// itself picks: both must give the same replies, each as long as its header says, and every byte must be
// either in a reply or still waiting (never more than one incomplete reply).
// Run: build/fuzz/fuzz/fuzz_hnc210_framing -close_fd_mask=2 fuzz/corpus/hnc210_framing
#include "drivers/hnc210/HNC210ReplyFramer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Taken
{
    int32_t userCount;
    QByteArray picture;
    bool operator==(const Taken&) const = default;
};

void drain(cHNC210ReplyFramer& framer, std::vector<Taken>& out)
{
    cHNC210ReplyFramer::Reply reply;
    while (framer.Next(reply)) {
        if (reply.userCount < 0 || reply.userCount > 255 || reply.picture.size() > 0xFFFF)
            std::abort();
        out.push_back({reply.userCount, reply.picture});
    }
    if (framer.Buffered() >= cHNC210ReplyFramer::kMaxReplySize)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the piece sizes; the rest is the stream.
    const unsigned step = 1u + data[0];
    const QByteArray stream = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    cHNC210ReplyFramer whole;
    std::vector<Taken> a;
    whole.Feed(stream);
    drain(whole, a);

    cHNC210ReplyFramer pieces;
    std::vector<Taken> b;
    qsizetype at = 0;
    unsigned n = step;
    while (at < stream.size()) {
        const qsizetype len = std::min<qsizetype>(n, stream.size() - at);
        pieces.Feed(QByteArrayView(stream.constData() + at, len));
        drain(pieces, b);
        at += len;
        n = 1 + (n * 7 + 3) % 300; // varying sizes, including single bytes
    }
    if (a != b || whole.Buffered() != pieces.Buffered())
        std::abort();

    qsizetype consumed = 0;
    for (const Taken& t : a)
        consumed += cHNC210ReplyFramer::kHeaderSize + t.picture.size();
    if (consumed + whole.Buffered() != stream.size())
        std::abort();
    return 0;
}
