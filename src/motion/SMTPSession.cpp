/*
 * Turns received bytes into reply lines. Feed normalises the new bytes, appends them to the buffer
 * and hands each complete line to ProcessSMTPLine; a line without its end waits for the next read.
 * DATA switches to a mode that swallows lines until a single ".". That mode and the buffer outlive
 * the call, so reads have to be fed in order.
 */
#include "motion/SMTPSession.h"

#include "settings/TextForms.h"

#include <cmath>
#include <utility>

namespace {

const QByteArray CRLF = QByteArrayLiteral("\r\n");

// The part after the first marker up to a second one or the end; empty without the marker.
QByteArray between(const QByteArray& line, const QByteArray& marker)
{
    const qsizetype start = line.indexOf(marker);
    if (start < 0)
        return QByteArray();
    const qsizetype from = start + marker.size();
    const qsizetype next = line.indexOf(marker, from);
    return next < 0 ? line.mid(from) : line.mid(from, next - from);
}

bool verbIs(const QByteArray& verb, const char* word)
{
    return TextForms::EqualsIgnoringAsciiCase(verb, QByteArray(word));
}

} // namespace

SMTPSession::SMTPSession(QByteArray localAddress, std::function<double()> counter)
    : local_(std::move(localAddress)), counter_(std::move(counter))
{
}

// A CR takes a directly following LF with it, so "a\r\nb\rc\n" holds three line ends, not four.
// The result can be longer than the input, hence the extra reserve.
QByteArray SMTPSession::NormaliseLineEnds(const QByteArray& bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            out += CRLF;
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += CRLF;
        } else {
            out += c;
        }
    }
    return out;
}

SMTPSession::Output SMTPSession::Feed(const QByteArray& bytes)
{
    Output out;
    buffer += NormaliseLineEnds(bytes);
    qsizetype start = 0;
    qsizetype end;
    // A read of "HELO a\r\nMAI" gives one reply and leaves "MAI" in the buffer.
    while ((end = buffer.indexOf(CRLF, start)) >= 0) {
        const QByteArray line = buffer.mid(start, end - start);
        start = end + 2;
        out.replies += ProcessSMTPLine(line, out.quit);
        if (out.quit) {
            buffer.clear();
            return out;
        }
    }
    buffer.remove(0, start);
    // Measured after the complete lines are gone, so a large read of short lines is no overflow.
    // Replies to those lines stay in the output.
    if (buffer.size() > MaxLineBytes) {
        buffer.clear();
        out.overflow = true;
    }
    return out;
}

QByteArray SMTPSession::ProcessSMTPLine(const QByteArray& line, bool& quit)
{
    // Tested before the verbs: inside mail data a line "QUIT" is content and gets no reply.
    if (readingData) {
        if (line != ".")
            return QByteArray();
        readingData = false;
        const QByteArray n1 = TextForms::FormatNumber(std::floor(counter_()), 0);
        const QByteArray n2 = TextForms::FormatNumber(std::floor(counter_()), 0);
        return "250 Message received: " + n1 + '.' + n2 + '.' + local_ + CRLF;
    }
    // Four characters decide. A shorter or unknown command reaches the last line and is accepted,
    // so the peer can go on with its dialogue.
    const QByteArray verb = line.left(4);
    if (verbIs(verb, "HELO") || verbIs(verb, "EHLO"))
        return "250 " + local_ + CRLF;
    if (verbIs(verb, "MAIL")) {
        mailFrom = between(line, QByteArrayLiteral("from: "));
        return "250 Sender " + mailFrom + " Ok" + CRLF;
    }
    if (verbIs(verb, "RCPT")) {
        mailTo = between(line, QByteArrayLiteral("to: "));
        return "250 Sender " + mailTo + " Ok" + CRLF;
    }
    if (verbIs(verb, "DATA")) {
        readingData = true;
        return QByteArrayLiteral("354 Ok Send data ending with <CRLF>.<CRLF>\r\n");
    }
    if (verbIs(verb, "QUIT")) {
        quit = true;
        return CloseLine();
    }
    return QByteArrayLiteral("250 Ok\r\n");
}

QByteArray SMTPSession::CloseLine() const
{
    return "221 " + local_ + " ESMTP server closing connection" + CRLF;
}
