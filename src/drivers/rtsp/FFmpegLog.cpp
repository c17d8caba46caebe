#include "drivers/rtsp/FFmpegLog.h"

#include "base/URLSecrets.h"
#include "link/TessavaneSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

namespace FFmpegLog {

namespace {

thread_local const Speaker* tSpeaker = nullptr;

// The speaker a line about the context goes under. Only the movie's own contexts carry an opaque in this
// program.
const Speaker* speakerOf(void* context)
{
    if (context) {
        const AVClass* kind = *static_cast<const AVClass* const*>(context);
        void* opaque = nullptr;
        if (kind == avcodec_get_class())
            opaque = static_cast<AVCodecContext*>(context)->opaque;
        else if (kind == avformat_get_class())
            opaque = static_cast<AVFormatContext*>(context)->opaque;
        if (opaque)
            return static_cast<const Speaker*>(opaque);
    }
    return tSpeaker;
}

// "h264", "rtsp", "tcp": what FFmpeg itself names the context by, without its address.
QString componentOf(void* context)
{
    if (!context)
        return {};
    const AVClass* kind = *static_cast<const AVClass* const*>(context);
    if (!kind)
        return {};
    // A parser's context has no codec opened, which FFmpeg names "NULL": its codec's name says more.
    if (kind == avcodec_get_class() && !static_cast<AVCodecContext*>(context)->codec)
        return QString::fromUtf8(avcodec_get_name(static_cast<AVCodecContext*>(context)->codec_id));
    const char* name = kind->item_name ? kind->item_name(context) : kind->class_name;
    return name ? QString::fromUtf8(name) : QString();
}

void callback(void* context, int level, const char* format, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    // FFmpeg writes a line in pieces; each thread gathers its own until the line ends. Whom it is told
    // for is settled by its first piece and copied: nothing of a speaker's is kept past the call.
    thread_local QByteArray pending;
    thread_local QString camera, source, component;
    thread_local bool counted = false; // the line in pieces was counted under a loss: its rest goes too
    if (counted) {
        counted = !QByteArray(format ? format : "").endsWith('\n');
        return;
    }
    if (pending.isEmpty()) {
        const Speaker* speaker = speakerOf(context);
        if (!speaker || speaker->mute.load())
            return;
        if (speaker->holding.load()) {
            speaker->held.fetch_add(1);
            counted = !QByteArray(format ? format : "").endsWith('\n');
            return;
        }
        camera = speaker->camera;
        source = speaker->source;
        component = componentOf(context);
    }
    char piece[1024];
    int prefix = 0; // the component is named without FFmpeg's "[name @ address]"
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &prefix);
    va_end(copy);
    pending += piece;
    if (!pending.endsWith('\n') && pending.size() < 4096)
        return;
    const QString line = LineToLog(level, camera, component, QString::fromUtf8(pending));
    pending.clear();
    if (!line.isEmpty())
        TessavaneSupport::writeLog(line, QStringLiteral("tlBl"), source); // thread-safe: sent from the main thread
}

} // namespace

void SpeakOnThisThread(const Speaker* speaker)
{
    tSpeaker = speaker;
}

QString LineToLog(int level, const QString& camera, const QString& component, const QString& text)
{
    const QString said = text.trimmed();
    if (level > AV_LOG_ERROR || camera.isEmpty() || said.isEmpty())
        return {};
    const QString clean = URLSecrets::Hidden(said);
    return camera + QStringLiteral(": ") + (component.isEmpty() ? clean : component + QStringLiteral(": ") + clean);
}

void Route()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&callback); });
}

} // namespace FFmpegLog
