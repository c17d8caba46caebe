#include "base/URLSecrets.h"

namespace URLSecrets {

namespace {

bool isSchemeChar(QChar c, bool first)
{
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    return first ? letter : letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Where a URL ends in free text: at white space, quotes and angle brackets, which no URL carries unencoded.
bool endsURL(QChar c)
{
    return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('<')
           || c == QLatin1Char('>') || c == QLatin1Char('`');
}

// A URL's delimiter at i, as itself or (in a percent-encoded URL) as its escape: its length there, or 0.
int delimiterAt(const QString& url, qsizetype i, char plain, const char* escaped, bool encoded)
{
    if (url[i] == QLatin1Char(plain))
        return 1;
    if (encoded && i + 2 < url.size() && url[i] == QLatin1Char('%') && url[i + 1] == QLatin1Char(escaped[0])
        && url[i + 2].toUpper() == QLatin1Char(escaped[1]))
        return 3;
    return 0;
}

// One URL's rest after "://": its secrets out.
QString hiddenRest(const QString& rest, bool encoded)
{
    const auto find = [&](char plain, const char* escaped, qsizetype from, qsizetype to, bool last) {
        qsizetype found = -1;
        int length = 0;
        for (qsizetype i = from; i < to; ++i)
            if (const int n = delimiterAt(rest, i, plain, escaped, encoded)) {
                found = i;
                length = n;
                if (!last)
                    break;
                i += n - 1;
            }
        return std::pair{found, length};
    };
    qsizetype end = rest.size();
    auto [query, queryLength] = find('?', "3F", 0, end, false);
    auto [fragment, fragmentLength] = find('#', "23", 0, end, false);
    (void)fragmentLength;
    const qsizetype before = std::min(query < 0 ? end : query, fragment < 0 ? end : fragment);
    // User information: up to the last "@" before the query, whatever it holds ("/" and "@" are typed raw in
    // passwords). A "?" or "#" with an "@" after it and no "/" before it lies in a password too: no host has one.
    auto [at, atLength] = find('@', "40", 0, before, true);
    if (at < 0 && before < end && find('/', "2F", 0, before, false).first < 0) {
        std::tie(at, atLength) = find('@', "40", 0, end, true);
        if (at >= 0) {
            const QString tail = rest.mid(at + atLength);
            return hiddenRest(tail, encoded);
        }
    }
    const QString head = at >= 0 ? rest.mid(at + atLength, before - at - atLength) : rest.left(before);
    QString result = head;
    if (query >= 0 && query == before) {
        const qsizetype queryEnd = fragment > query ? fragment : end;
        result += rest.mid(query, queryLength);
        // Each parameter keeps its name; its value goes. One without a value may be the secret itself.
        qsizetype from = query + queryLength;
        QString separatorText; // before the parameter, as the URL wrote it
        while (from <= queryEnd) {
            qsizetype next = queryEnd;
            int separator = 0;
            for (qsizetype i = from; i < queryEnd; ++i)
                if ((separator = delimiterAt(rest, i, '&', "26", encoded))
                    || (separator = delimiterAt(rest, i, ';', "3B", encoded))) {
                    next = i;
                    break;
                }
            const QString parameter = rest.mid(from, next - from);
            qsizetype equals = -1;
            int equalsLength = 0;
            for (qsizetype i = 0; i < parameter.size(); ++i)
                if ((equalsLength = delimiterAt(parameter, i, '=', "3D", encoded))) {
                    equals = i;
                    break;
                }
            result += separatorText;
            if (equals >= 0)
                result += parameter.left(equals + equalsLength);
            if (next >= queryEnd)
                break;
            separatorText = rest.mid(next, separator);
            from = next + separator;
        }
    }
    return result; // the fragment goes whole
}

} // namespace

QString Hidden(const QString& text)
{
    // Most text quotes no URL: found out at the library's speed, even in a line of megabytes.
    if (!text.contains(QLatin1String("://")) && !text.contains(QLatin1String("%3A%2F%2F"), Qt::CaseInsensitive))
        return text;
    QString result;
    qsizetype copied = 0; // text before this is in result already
    qsizetype i = 0;
    while (i < text.size()) {
        int separator = 0;
        if (text[i] == QLatin1Char(':') && i + 2 < text.size() && text[i + 1] == QLatin1Char('/')
            && text[i + 2] == QLatin1Char('/'))
            separator = 3;
        else if (text[i] == QLatin1Char('%') && i + 8 < text.size()
                 && text.mid(i, 9).compare(QLatin1String("%3A%2F%2F"), Qt::CaseInsensitive) == 0)
            separator = 9;
        if (!separator) {
            ++i;
            continue;
        }
        qsizetype scheme = i;
        while (scheme > copied && isSchemeChar(text[scheme - 1], false))
            --scheme;
        while (scheme < i && !isSchemeChar(text[scheme], true))
            ++scheme;
        if (scheme == i) {
            i += separator;
            continue;
        }
        const qsizetype start = i + separator;
        qsizetype end = start;
        while (end < text.size() && !endsURL(text[end]))
            ++end;
        // Punctuation that ends a sentence or a clause after the URL is not part of it ("rtsp://cam/x?a=1: refused").
        while (end > start && QStringView(u".,:;)]!").contains(text[end - 1])
               && (end == text.size() || endsURL(text[end])))
            --end;
        result += QStringView(text).mid(copied, start - copied);
        result += hiddenRest(text.mid(start, end - start), separator == 9);
        copied = i = end;
    }
    if (copied == 0)
        return text;
    result += QStringView(text).mid(copied);
    return result;
}

} // namespace URLSecrets
