// Feeds arbitrary bytes to the reading of a Foscam camera's event-log reply, in both forms.
// Run: build/fuzz/fuzz/fuzz_foscam_log_reply -close_fd_mask=2 fuzz/corpus/foscam_log_reply
#include "motion/FoscamLogReply.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    for (int pass = 0; pass < 2; ++pass) {
        FoscamLogReply::Watermarks marks{pass * 1e9, pass * 1e9};
        const auto before = marks;
        const auto newer = FoscamLogReply::Newer(bytes, marks);
        // Watermarks only grow (or are set once from 0), and a reply holds at most ten entries.
        if ((before.lastMotion != 0 && marks.lastMotion < before.lastMotion) ||
            (before.lastSound != 0 && marks.lastSound < before.lastSound))
            std::abort();
        if (newer.alarms.size() > size_t(FoscamLogReply::MaxEntries))
            std::abort();
        // Older-form alarms only move the watermarks up.
        const auto middle = marks;
        const auto older = FoscamLogReply::Older(bytes, marks);
        if ((middle.lastMotion != 0 && marks.lastMotion < middle.lastMotion) ||
            (middle.lastSound != 0 && marks.lastSound < middle.lastSound))
            std::abort();
        (void)older;
    }
    return 0;
}
