#include "base/URLSecrets.h"

#include "base/KnownSecrets.h"
#include "base/URLCredentials.h"

#include <initializer_list>
#include <optional>
#include <utility>

namespace URLSecrets {

namespace {

bool isSchemeChar(QChar c, bool first)
{
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    return first ? letter : letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Where a URL ends in free text when nothing says otherwise: at white space, quotes and angle brackets, which
// no URL carries unencoded. Passwords do: where one may run on past them, the rest of the line goes.
bool endsURL(QChar c)
{
    return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('<')
           || c == QLatin1Char('>') || c == QLatin1Char('`');
}

bool isNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '.'
           || u == '-';
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// What every URL of a line needs to know of it, found once: a line of megabytes may quote thousands.
struct Line
{
    qsizetype end = 0;           // where it ends, at a line break or the text's end
    qsizetype lastAt = -1;       // its last "@"
    qsizetype lastEscapedAt = -1; // its last "%40"

    Line(const QString& text, qsizetype from)
    {
        end = from;
        while (end < text.size() && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
            ++end;
        for (qsizetype i = end - 1; i >= from && (lastAt < 0 || lastEscapedAt < 0); --i)
            if (text[i] == QLatin1Char('@') && lastAt < 0)
                lastAt = i;
            else if (text[i] == QLatin1Char('%') && lastEscapedAt < 0 && i + 2 < end && text[i + 1] == QLatin1Char('4')
                     && text[i + 2] == QLatin1Char('0'))
                lastEscapedAt = i;
    }
};

// The length of a URL's "://" at i, plain (3) or percent-encoded (9); 0 when none starts there.
int schemeSeparatorAt(const QString& text, qsizetype i)
{
    if (text[i] == QLatin1Char(':') && i + 2 < text.size() && text[i + 1] == QLatin1Char('/')
        && text[i + 2] == QLatin1Char('/'))
        return 3;
    if (text[i] == QLatin1Char('%') && i + 8 < text.size()
        && QStringView(text).mid(i, 9).compare(QLatin1String("%3A%2F%2F"), Qt::CaseInsensitive) == 0)
        return 9;
    return 0;
}

// Where the scheme before a "://" at i starts, no further back than from; i when there is none.
qsizetype schemeBefore(const QString& text, qsizetype i, qsizetype from)
{
    qsizetype scheme = i;
    while (scheme > from && isSchemeChar(text[scheme - 1], false))
        --scheme;
    while (scheme < i && !isSchemeChar(text[scheme], true))
        ++scheme;
    // The last digit of an escape ("%3Frtsp://") is no scheme's.
    if (scheme < i && scheme >= 2 && text[scheme - 2] == QLatin1Char('%') && isHexDigit(text[scheme - 1])
        && isHexDigit(text[scheme]))
        ++scheme;
    while (scheme < i && !isSchemeChar(text[scheme], true))
        ++scheme;
    return scheme;
}

// One URL in a text, its "scheme://" copied already.
class URL
{
public:
    URL(const QString& text, const Line& line, qsizetype start, bool encoded)
        : text_(text), start_(start), encoded_(encoded), line_(line)
    {
    }

    // What of the URL is shown goes to out; returns where the text goes on.
    qsizetype Hide(QString& out)
    {
        const qsizetype lineEnd = line_.end;
        // User information: up to the line's last "@", whatever comes before it; a password may hold any
        // character but a line break.
        qsizetype host = start_;
        if (line_.lastAt >= start_)
            host = line_.lastAt + 1;
        if (encoded_ && line_.lastEscapedAt >= host)
            host = line_.lastEscapedAt + 3;
        qsizetype end = host;
        while (end < lineEnd && !endsURL(text_[end]))
            ++end;
        end = std::min(end, nextURL(host, end)); // glued to it, a URL of its own
        // What came before the "@" may have been a query, a fragment or a path's "name=" rather than user
        // information ("rtsp://cam/x?password=ab@cd"): then what follows it may be the rest of a secret.
        for (const auto& [plain, escaped] :
             std::initializer_list<std::pair<char, const char*>>{{'?', "3F"}, {'#', "23"}, {'=', "3D"}})
            if (find(plain, escaped, start_, host) >= 0)
                return lineEnd;

        qsizetype query = find('?', "3F", host, end);
        qsizetype fragment = find('#', "23", host, end);
        if (query < 0)
            query = end;
        if (fragment < 0)
            fragment = end;
        const qsizetype pathEnd = std::min(query, fragment);
        // From the first credential on ("rtsp://cam/user=admin&password=S&channel=1", "?pwd=S&x=1", "?S"),
        // the rest of the URL goes, the credential's name too, and so does the rest of its line: a password may
        // hold "&", "=", "?", spaces, quotes and a sentence's punctuation, so nothing after one is known not to
        // be part of it. The fragment goes whole. What is shown never ends in "?" or "name=", so that a text
        // hidden once reads the same hidden again ("rtsp://cam/x: refused").
        qsizetype hidden = fragment;
        for (qsizetype i = host; i < pathEnd; ++i)
            if (delimiterAt(i, '=', "3D")) {
                qsizetype name = i;
                while (name > host && isNameChar(text_[name - 1]))
                    --name;
                if (encoded_ && name > host && text_[name - 1] == QLatin1Char('%') && name + 2 <= i)
                    name += 2; // "%2Fuser%3D": the name after its escaped "/"
                if (URLCredentials::IsCredentialName(QStringView(text_).mid(name, i - name))) {
                    hidden = name;
                    break;
                }
            }
        const int queryLength = query < end ? delimiterAt(query, '?', "3F") : 0;
        if (hidden > pathEnd && query < fragment)
            hidden = hiddenInQuery(query + queryLength, fragment);
        // A query whose next parameter would start where a space or a quote ends the URL: that parameter may be
        // a password holding them.
        const bool runsOn = hidden >= end && end < lineEnd && query < fragment && fragment == end
                            && (query + queryLength == end || (end > 0 && separatorAt(end - 1) == 1)
                                || (end >= 3 && separatorAt(end - 3) == 3));
        if (hidden < end || runsOn) {
            out += QStringView(text_).mid(host, std::min(hidden, pathEnd) - host);
            if (query < hidden) {
                // The names before it, without the separator before it.
                QString names;
                keepNames(query + queryLength, hidden, names);
                for (int n = 0; (n = trailingSeparator(names));)
                    names.chop(n);
                if (!names.isEmpty()) {
                    out += QStringView(text_).mid(query, queryLength);
                    out += names;
                }
            }
            return lineEnd;
        }
        // No secret: the values go, and the punctuation that ends a sentence or a clause after the URL is no
        // part of it ("rtsp://cam/x?a=1: refused").
        while (end > host && QStringView(u".,:;)]!").contains(text_[end - 1]))
            --end;
        query = std::min(query, end);
        out += QStringView(text_).mid(host, query - host);
        if (query < end) {
            out += QStringView(text_).mid(query, queryLength);
            keepNames(query + queryLength, end, out);
        }
        return end;
    }

private:
    // Where a URL within from..to starts, its scheme first; to when none does.
    qsizetype nextURL(qsizetype from, qsizetype to) const
    {
        for (qsizetype i = from; i < to; ++i)
            if (schemeSeparatorAt(text_, i)) {
                const qsizetype scheme = schemeBefore(text_, i, from);
                if (scheme < i)
                    return scheme;
            }
        return to;
    }

    // A URL's delimiter at i, as itself or (in a percent-encoded URL) as its escape: its length there, or 0.
    int delimiterAt(qsizetype i, char plain, const char* escaped) const { return delimiterAt(text_, i, plain, escaped); }
    int delimiterAt(const QString& text, qsizetype i, char plain, const char* escaped) const
    {
        if (text[i] == QLatin1Char(plain))
            return 1;
        if (encoded_ && i + 2 < text.size() && text[i] == QLatin1Char('%') && text[i + 1] == QLatin1Char(escaped[0])
            && text[i + 2].toUpper() == QLatin1Char(escaped[1]))
            return 3;
        return 0;
    }

    qsizetype find(char plain, const char* escaped, qsizetype from, qsizetype to) const
    {
        for (qsizetype i = from; i < to; ++i)
            if (delimiterAt(i, plain, escaped))
                return i;
        return -1;
    }

    int separatorAt(qsizetype i) const { return separatorAt(text_, i); }
    int separatorAt(const QString& text, qsizetype i) const
    {
        if (const int n = delimiterAt(text, i, '&', "26"))
            return n;
        return delimiterAt(text, i, ';', "3B");
    }
    // The length of the separator the text ends in, or 0.
    int trailingSeparator(const QString& text) const
    {
        if (!text.isEmpty() && separatorAt(text, text.size() - 1) == 1)
            return 1;
        return text.size() >= 3 && separatorAt(text, text.size() - 3) == 3 ? 3 : 0;
    }

    // Parameters between from and to, each as "name=" (its value gone) with the separators between them.
    void keepNames(qsizetype from, qsizetype to, QString& out) const
    {
        for (qsizetype at = from; at < to;) {
            const qsizetype next = separatorFrom(at, to);
            const qsizetype equals = find('=', "3D", at, next);
            out += QStringView(text_).mid(at, (equals < 0 ? next : equals + delimiterAt(equals, '=', "3D")) - at);
            if (next >= to)
                return;
            const int separator = separatorAt(next);
            out += QStringView(text_).mid(next, separator);
            at = next + separator;
        }
    }

    qsizetype separatorFrom(qsizetype from, qsizetype to) const
    {
        for (qsizetype i = from; i < to; ++i)
            if (separatorAt(i))
                return i;
        return to;
    }

    // Where the query's secrets start: at its first credential, or at its first parameter without "=", which
    // may be the secret itself. `to` when none.
    qsizetype hiddenInQuery(qsizetype from, qsizetype to) const
    {
        for (qsizetype at = from; at < to;) {
            const qsizetype next = separatorFrom(at, to);
            const qsizetype equals = find('=', "3D", at, next);
            if (equals < 0 && next > at)
                return at;
            if (equals >= 0 && URLCredentials::IsCredentialName(QStringView(text_).mid(at, equals - at)))
                return at;
            if (next >= to)
                break;
            at = next + separatorAt(next);
        }
        return to;
    }

    const QString& text_;
    const qsizetype start_;
    const bool encoded_;
    const Line& line_;
};

QString structurallyHidden(const QString& text)
{
    // Most text quotes no URL: found out at the library's speed, even in a line of megabytes.
    if (!text.contains(QLatin1String("://")) && !text.contains(QLatin1String("%3A%2F%2F"), Qt::CaseInsensitive))
        return text;
    QString result;
    qsizetype copied = 0; // text before this is in result already
    qsizetype i = 0;
    std::optional<Line> line;
    while (i < text.size()) {
        const int separator = schemeSeparatorAt(text, i);
        if (!separator) {
            ++i;
            continue;
        }
        if (schemeBefore(text, i, copied) == i) {
            i += separator;
            continue;
        }
        const qsizetype start = i + separator;
        if (!line || start > line->end)
            line.emplace(text, start);
        result += QStringView(text).mid(copied, start - copied);
        copied = i = URL(text, *line, start, separator == 9).Hide(result);
    }
    if (copied == 0)
        return text;
    result += QStringView(text).mid(copied);
    return result;
}

} // namespace

QString Hidden(const QString& text)
{
    // The cameras' own secrets first, whatever shape they have and wherever they stand; then every URL's.
    return structurallyHidden(KnownSecrets::Hidden(text));
}

} // namespace URLSecrets
