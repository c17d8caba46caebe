// The text forms the settings tree stores its values in, shared with the utilities that format and parse
// numbers and dates the same way.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace TextForms {

// The leading number of a text: optional blanks, an optional sign, digits, optionally "." and digits;
// everything after it is ignored. Text without a digit reads 0.
double LeadingNumber(const QByteArray& text);
inline double LeadingNumber(const QString& text) { return LeadingNumber(text.toUtf8()); }
// The leading number truncated toward zero and clamped to the Int32 range.
int32_t LeadingInt32(const QByteArray& text);
inline int32_t LeadingInt32(const QString& text) { return LeadingInt32(text.toUtf8()); }
int32_t TruncateToInt32(double value);

// A number by the patterns "-#.##########" (decimals 10), "#.#" (decimals 1) or "#" (decimals 0):
// no leading zero (nothing for a zero integer part), a "." whenever decimals > 0, the fraction rounded to
// that many places with trailing zeros dropped; a "-" for a negative value that does not round to zero.
QByteArray FormatNumber(double value, int decimals);
// The Double text form, "-#.##########".
inline QByteArray FormatDouble(double value) { return FormatNumber(value, 10); }

// Base64 (standard alphabet and padding) broken into lines of 76 characters joined by CR LF.
QByteArray EncodeBase64Lines(const QByteArray& bytes);
// Decodes Base64, skipping line breaks and any other character outside the alphabet.
QByteArray DecodeBase64(const QByteArray& text);

// A local date from six fields; fields out of their ranges carry into the next larger one (month 0 is
// December of the year before, minute 75 is 1:15), so any six numbers give a date.
QDateTime MakeLocalDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// ASCII-only case folding and comparison, the rule for keys, container names and the magic.
QByteArray FoldAsciiCase(const QByteArray& text);
bool EqualsIgnoringAsciiCase(const char* a, qsizetype aLength, const char* b, qsizetype bLength);
inline bool EqualsIgnoringAsciiCase(const QByteArray& a, const QByteArray& b)
{
    return EqualsIgnoringAsciiCase(a.constData(), a.size(), b.constData(), b.size());
}

// A path as a shell would need it typed: every character a shell treats specially escaped with "\".
QString ShellEscaped(const QString& path);

} // namespace TextForms
