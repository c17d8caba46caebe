/*
 * Turns a camera's log reply into a list of alarms, moving the caller's watermarks as it goes.
 * Newer and Older each cut one reply form into entries, take a time and a kind from each, and pass
 * them to consider, the one place where a watermark is compared and raised. The watermarks must
 * outlive the call: with fresh ones the first entry of a kind raises no alarm. On a ParseError the
 * alarms and watermark moves made before the fault remain.
 */
#include "motion/FoscamLogReply.h"

#include "base/Exceptions.h"
#include "drivers/common/FrameClock.h"
#include "settings/TextForms.h"

#include <algorithm>
#include <limits>

namespace FoscamLogReply {

namespace {

// The text after the first `open` up to the next `close`; empty when `open` is absent, the rest when
// `close` is.
QByteArray enclosed(const QByteArray& text, const QByteArray& open, const QByteArray& close)
{
    const qsizetype start = text.indexOf(open);
    if (start < 0)
        return QByteArray();
    const qsizetype from = start + open.size();
    const qsizetype end = text.indexOf(close, from);
    return end < 0 ? text.mid(from) : text.mid(from, end - from);
}

int32_t clampInt32(double value)
{
    return int32_t(std::clamp(value, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

// The first entry of a kind sets the watermark; later ones raise an alarm when newer than it.
void consider(double time, double& mark, Alarm alarm, Outcome& out)
{
    // A mark of 0 means no entry yet. Times 100, 105 and 105 in turn set the mark, raise one
    // alarm, then raise none. A time of 0, as parseMJPEGEventDate returns for a short date, leaves
    // an unset mark unset.
    if (mark == 0)
        mark = time;
    if (time > mark) {
        out.alarms.push_back(alarm);
        mark = time;
    }
}

bool containsWord(const QByteArray& line, const char* word)
{
    return TextForms::FoldAsciiCase(line).contains(word);
}

} // namespace

Outcome Newer(const QByteArray& content, Watermarks& marks)
{
    Outcome out;
    if (!content.contains("<result>0</result>")) {
        const qsizetype end = content.indexOf("</result>");
        const QByteArray before = end < 0 ? content : content.left(end);
        const qsizetype start = before.indexOf("<result>");
        const QByteArray result = start < 0 ? QByteArray() : before.mid(start + 8);
        out.end = Outcome::Status;
        // The subtraction is done in double, so a result near the lower int32 limit is clamped and
        // does not wrap; a result of 2 gives -7.
        out.status = clampInt32(double(TextForms::LeadingInt32(result)) - 9);
        return out;
    }
    const int32_t count = TextForms::LeadingInt32(enclosed(content, "<curCnt>", "</curCnt>"));
    if (count < 1) {
        out.end = Outcome::Status;
        out.status = -4;
        return out;
    }
    for (int32_t i = 0; i < std::min(count, int32_t(MaxEntries)); ++i) {
        const QByteArray n = QByteArray::number(i);
        // An entry announced by the count but absent from the text comes back empty, splits into a
        // single part and ends below as a ParseError.
        const QByteArray entry = enclosed(content, "<log" + n + ">", "</log" + n + ">");
        // Fields are joined by "%2B" (an encoded "+").
        QList<QByteArray> parts;
        qsizetype from = 0;
        for (;;) {
            const qsizetype at = entry.indexOf("%2B", from);
            if (at < 0) {
                parts << entry.mid(from);
                break;
            }
            parts << entry.mid(from, at - from);
            from = at + 3;
        }
        if (parts.size() < 4) {
            out.end = Outcome::ParseError;
            return out;
        }
        const double time = TextForms::LeadingNumber(parts[0]);
        if (parts[3] == "1")
            consider(time, marks.lastMotion, Alarm::Motion, out);
        else if (parts[3] == "2")
            consider(time, marks.lastSound, Alarm::Sound, out);
    }
    return out;
}

Outcome Older(const QByteArray& content, Watermarks& marks)
{
    Outcome out;
    const QByteArray body = content.size() > 14 ? content.mid(14) : QByteArray();
    // Lines are separated by a backslash followed by "n", as the script writes its line breaks.
    QList<QByteArray> pieces;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = body.indexOf("\\n", from);
        if (at < 0) {
            pieces << body.mid(from);
            break;
        }
        pieces << body.mid(from, at - from);
        from = at + 2;
    }
    bool sawSound = false;
    bool sawMotion = false;
    try {
        // The text after the last separator is left out: three pieces A, B and tail start the walk
        // at B. With no separator the index starts at -1 and nothing is read, which still counts
        // as Handled.
        for (qsizetype i = pieces.size() - 2; i >= 0; --i) {
            const QByteArray& line = pieces[i];
            if (line.size() <= 5)
                continue;
            // The date is read before the kind is known, so a line of six bytes or more without a
            // second word ends the walk even if it names neither sound nor motion.
            const double time = parseMJPEGEventDate(line);
            if (containsWord(line, "sound")) {
                consider(time, marks.lastSound, Alarm::Sound, out);
                sawSound = true;
            }
            if (containsWord(line, "motion")) {
                consider(time, marks.lastMotion, Alarm::Motion, out);
                sawMotion = true;
            }
            if (sawSound && sawMotion)
                break;
        }
    } catch (const RuntimeException&) {
        out.end = Outcome::ParseError;
    }
    return out;
}

double parseMJPEGEventDate(const QByteArray& line)
{
    // Every single space separates, so a doubled space before the date yields an empty words[1]
    // and the result is 0.
    const QList<QByteArray> words = line.split(' ');
    if (words.size() < 2)
        throw RuntimeException(QStringLiteral("log line without a date"));
    const QList<QByteArray> date = words[1].split('-');
    if (date.size() < 3)
        return 0;
    if (words.size() < 3)
        throw RuntimeException(QStringLiteral("log line without a time"));
    const QList<QByteArray> time = words[2].split(':');
    if (time.size() < 3)
        return 0;
    auto whole = [](const QByteArray& text) { return TextForms::LeadingInt32(text); };
    return FrameClock::TotalSeconds(TextForms::MakeLocalDate(whole(date[0]), whole(date[1]), whole(date[2]),
                                                             whole(time[0]), whole(time[1]), whole(time[2])));
}

} // namespace FoscamLogReply
