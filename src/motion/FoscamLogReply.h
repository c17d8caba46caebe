// Reading a Foscam camera's event-log reply, without the socket: the tagged text of the newer firmware's
// CGI proxy and the script text of the older firmware's log script. Entries newer than the watermarks
// become alarms; the first entry of a kind only sets its watermark.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace FoscamLogReply {

// A newer reply's entries examined at most (the request asks for ten).
constexpr int MaxEntries = 10;

struct Watermarks
{
    double lastMotion = 0;
    double lastSound = 0;
};

enum class Alarm { Motion, Sound };

struct Outcome
{
    enum End {
        Handled,    // entries read (alarms may be empty)
        Status,     // the camera answered with a status instead of entries: see status
        ParseError, // the reply is not what it must be; alarms before the fault stand
    };
    End end = Handled;
    int32_t status = 0;
    // In the order they are raised.
    std::vector<Alarm> alarms;
};

// The newer form: "<result>" with the camera's result, "<curCnt>" and "<log0>" ... entries of fields
// joined by "%2B" (time, ..., ..., type: 1 motion, 2 sound). A result other than 0 gives status
// result - 9; no entries give -4.
Outcome Newer(const QByteArray& content, Watermarks& marks);
// The older form: 14 bytes of script head, then lines separated by the two characters backslash and n,
// examined from the newest (the one before the last separator) back until a motion and a sound line have
// been seen.
Outcome Older(const QByteArray& content, Watermarks& marks);

// The local date and time of an older-form line ("<day> YYYY-MM-DD hh:mm:ss ...") in seconds since
// 1904; 0 when the date or time has fewer than three parts. Throws RuntimeException for a line of fewer
// than two words, or of a full date and fewer than three words.
double parseMJPEGEventDate(const QByteArray& line);

} // namespace FoscamLogReply
