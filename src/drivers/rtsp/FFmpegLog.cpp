#include "drivers/rtsp/FFmpegLog.h"

#include "drivers/rtsp/RTSPGlobals.h"
#include "link/TessavaneSupport.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

namespace FFmpegLog {

namespace {

thread_local const std::atomic<bool>* tMute = nullptr;

void callback(void* context, int level, const char* format, va_list args)
{
    if (level > AV_LOG_ERROR || (tMute && tMute->load()))
        return;
    // FFmpeg writes a line in pieces; each thread gathers its own until the line ends.
    thread_local QByteArray pending;
    thread_local int prefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &prefix);
    va_end(copy);
    pending += piece;
    if (!pending.endsWith('\n') && pending.size() < 4096)
        return;
    const QString line = LineToLog(level, QString::fromUtf8(pending));
    pending.clear();
    if (!line.isEmpty())
        TessavaneSupport::writeLog(line, QStringLiteral("tlBl"), QStringLiteral("FFmpeg")); // thread-safe: sent from the main thread
}

} // namespace

void MuteThisThread(const std::atomic<bool>* mute)
{
    tMute = mute;
}

QString LineToLog(int level, const QString& line)
{
    if (level > AV_LOG_ERROR)
        return {};
    return RTSPGlobals::WithoutUserInfo(line.trimmed());
}

void Route()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&callback); });
}

} // namespace FFmpegLog
