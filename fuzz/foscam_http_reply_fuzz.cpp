// Feeds arbitrary bytes, cut into reads at arbitrary points, to the reading of a Foscam camera's HTTP
// answer (status line and headers, Content-Length, chunked, to the close), and checks that the cut
// changes nothing.
// Run: build/fuzz/fuzz/fuzz_foscam_http_reply -close_fd_mask=2 fuzz/corpus/foscam_http_reply
#include "motion/HTTPResponseReader.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    HTTPResponseReader::State state;
    int32_t status;
    QByteArray body;
};

Outcome read(const QByteArray& bytes, qsizetype step, bool close)
{
    HTTPResponseReader reader;
    HTTPResponseReader::State state = HTTPResponseReader::State::Reading;
    for (qsizetype at = 0; at < bytes.size() && state == HTTPResponseReader::State::Reading; at += step) {
        state = reader.Feed(bytes.mid(at, step));
        if (reader.Body().size() > HTTPResponseReader::MaxBodyBytes)
            std::abort();
    }
    if (close)
        state = reader.Closed();
    if (state == HTTPResponseReader::State::Complete && reader.ContentLength() >= 0 &&
        reader.Body().size() != reader.ContentLength())
        std::abort(); // a stated length is exactly what is handed on
    if (state != HTTPResponseReader::State::Complete && state != HTTPResponseReader::State::Reading &&
        !reader.Body().isEmpty())
        std::abort(); // a refused answer keeps nothing
    return {state, reader.Status(), reader.TakeBody()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses where the reads are cut and whether the connection ends after them.
    const qsizetype step = qsizetype(data[0] % 128) + 1;
    const bool close = data[0] & 0x80;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Outcome cut = read(bytes, step, close);
    const Outcome whole = read(bytes, bytes.size(), close);
    // The same answer whichever way the reads were cut. An oversized head is seen as soon as it is too long,
    // so only the state is compared for it.
    if (cut.state != whole.state)
        std::abort();
    if (cut.state == HTTPResponseReader::State::Complete && (cut.status != whole.status || cut.body != whole.body))
        std::abort();
    return 0;
}
