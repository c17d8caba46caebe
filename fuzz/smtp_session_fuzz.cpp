// Feeds arbitrary bytes, cut into reads at arbitrary points, to one connection's mail dialogue.
// Run: build/fuzz/fuzz/fuzz_smtp_session -close_fd_mask=2 fuzz/corpus/smtp_session
// Resident memory climbs towards a gigabyte over a long run with ASan's defaults: freed blocks wait in its
// quarantine and size-class caches, not in this code. For long runs add
// ASAN_OPTIONS=quarantine_size_mb=0:allocator_release_to_os_interval_ms=500 (stays under 100 MB).
#include "motion/SMTPSession.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses where the reads are cut.
    const size_t step = size_t(data[0] % 64) + 1;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    double counter = 0;
    SMTPSession session("127.0.0.1", [&counter] { return counter += 1; });
    for (qsizetype at = 0; at < bytes.size(); at += qsizetype(step)) {
        const SMTPSession::Output out = session.Feed(bytes.mid(at, qsizetype(step)));
        // Every reply is whole lines; nothing waits longer than one line.
        if (!out.replies.isEmpty() && !out.replies.endsWith("\r\n"))
            std::abort();
        if (session.buffer.size() > SMTPSession::MaxLineBytes || session.buffer.contains("\r\n"))
            std::abort();
        if (out.quit || out.overflow)
            break;
    }
    return 0;
}
