/*
 * Turns stored text into numbers, dates and bytes, and back, and folds or escapes text for keys
 * and paths. The functions keep no changeable state, so they can be called in any order. Reading a
 * number reports no error: text that holds none gives 0. LeadingInt32 passes the double from
 * LeadingNumber on to TruncateToInt32, and folding and comparing both rest on foldAscii, so they
 * agree on which letters are equal.
 */
#include "settings/TextForms.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace TextForms {

double LeadingNumber(const QByteArray& text)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    QByteArray number;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        number += text[i++];
    bool digits = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        number += text[i++];
        digits = true;
    }
    if (i < n && text[i] == '.') {
        number += text[i++];
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            number += text[i++];
            digits = true;
        }
    }
    // A lone sign or point leaves the buffer filled, so the test is on digits seen, not on an
    // empty buffer.
    if (!digits)
        return 0;
    if (number.endsWith('.'))
        number.chop(1);
    if (number.startsWith('.') || number.startsWith("-.") || number.startsWith("+."))
        number.insert(number.indexOf('.'), '0');
    // Parsed independently of the C locale, which the application may have set to a comma decimal.
    bool ok = false;
    // A digit run too large for a double comes back as an infinity, which TruncateToInt32 then
    // clamps.
    const double value = number.toDouble(&ok);
    return std::isnan(value) ? 0 : value;
}

int32_t TruncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    // Casting a double outside the int32 range is undefined, so both ends are settled before the
    // cast; 3e9 gives 2147483647.
    if (t <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (t >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return int32_t(t);
}

int32_t LeadingInt32(const QByteArray& text)
{
    return TruncateToInt32(LeadingNumber(text));
}

QByteArray FormatNumber(double value, int decimals)
{
    if (!std::isfinite(value))
        return QByteArray::number(value);
    // The magnitude is formatted first so that the sign can be decided after rounding: -0.04 at
    // one decimal leaves both parts empty and comes out as "." without a minus.
    const QByteArray fixed = QByteArray::number(std::fabs(value), 'f', decimals);
    const qsizetype point = fixed.indexOf('.');
    QByteArray integer = point < 0 ? fixed : fixed.left(point);
    QByteArray fraction = point < 0 ? QByteArray() : fixed.mid(point + 1);
    while (fraction.endsWith('0'))
        fraction.chop(1);
    if (integer == "0")
        integer.clear();
    QByteArray out;
    if (value < 0 && !(integer.isEmpty() && fraction.isEmpty()))
        out += '-';
    out += integer;
    if (decimals > 0)
        out += '.' + fraction;
    return out;
}

QByteArray EncodeBase64Lines(const QByteArray& bytes)
{
    const QByteArray plain = bytes.toBase64();
    QByteArray out;
    out.reserve(plain.size() + plain.size() / 76 * 2);
    for (qsizetype i = 0; i < plain.size(); i += 76) {
        // The break goes before a line, not after it, so the result never ends in CR LF; 100
        // characters give 76, the break, then 24.
        if (i > 0)
            out += "\r\n";
        out += plain.mid(i, 76);
    }
    return out;
}

QByteArray DecodeBase64(const QByteArray& text)
{
    // Qt's decoder skips characters outside the alphabet, line breaks among them.
    return QByteArray::fromBase64(text);
}

QDateTime MakeLocalDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    // Keep the arithmetic within the range QDate handles.
    const int64_t y = std::clamp<int64_t>(year, -1000000, 1000000);
    const int64_t months = std::clamp<int64_t>(int64_t(month) - 1, -12000000, 12000000);
    // Counting on from 1 January of year 1 lets the calendar do the carrying: 2024, month 14, day
    // 31 becomes 1 February 2025 plus 30 days, 3 March 2025.
    QDate date = QDate(1, 1, 1).addYears(int(y - 1)).addMonths(int(months)).addDays(int64_t(day) - 1);
    const int64_t seconds = int64_t(hour) * 3600 + int64_t(minute) * 60 + int64_t(second);
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // The remainder takes the sign of the dividend: minute -1 gives -60 seconds, so rest becomes
    // 86340 and the date steps back a day, to 23:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    date = date.addDays(days);
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(rest * 1000));
    const QDateTime result(date, time);
    // Valid and showing the time asked for: not in a gap.
    if (!date.isValid() || (result.isValid() && result.date() == date && result.time() == time))
        return result;
    // A wall-clock time the clocks skip (the hour lost to daylight saving) means the same moment as
    // under the offset before the change, i.e. that much later on the new clock.
    const QDateTime before(date.addDays(-1), time);
    if (!before.isValid())
        return result;
    // With an offset of one hour before the change, a skipped 02:30 is 01:30 UTC, which reads
    // 03:30 on the new clock.
    const qint64 utc = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - qint64(before.offsetFromUtc()) * 1000;
    return QDateTime::fromMSecsSinceEpoch(utc, Qt::LocalTime);
}

static inline char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

QByteArray FoldAsciiCase(const QByteArray& text)
{
    QByteArray out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') {
            char* p = out.data(); // detaches once, only when something changes
            // No capital was found before i, so folding starts there and the outer loop can end.
            for (qsizetype j = i; j < out.size(); ++j)
                p[j] = foldAscii(p[j]);
            break;
        }
    }
    return out;
}

bool EqualsIgnoringAsciiCase(const char* a, qsizetype aLength, const char* b, qsizetype bLength)
{
    if (aLength != bLength)
        return false;
    for (qsizetype i = 0; i < aLength; ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

QString ShellEscaped(const QString& path)
{
    static const QString special = QStringLiteral(" \t\n\r!\"#$&'()*;<>?[\\]^`{|}~");
    QString out;
    out.reserve(path.size() + 8);
    for (const QChar c : path) {
        if (special.contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

} // namespace TextForms
