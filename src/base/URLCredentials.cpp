/*
 * Takes URLs apart to separate credentials from the address, and lists the secrets a URL carries.
 * Split finds the user information by testing each "@" from the right, and returns decoded names
 * with a location free of them. SecretsOf builds on Split, then works through fragment, query and
 * path in turn, cutting each part off before the next is searched. It lists values both as written
 * and percent-decoded.
 */
#include "base/URLCredentials.h"

#include "base/HexDigit.h"

#include <QRegularExpression>

namespace URLCredentials {

namespace {

bool isDigits(QStringView text)
{
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// "host", "host:554", "[::1]:8554", "10.0.0.5": what may follow user information.
bool isHostAndPort(QStringView text)
{
    qsizetype hostEnd = 0;
    if (text.startsWith(QLatin1Char('['))) {
        hostEnd = text.indexOf(QLatin1Char(']'));
        // Covers both a missing "]" (-1) and empty brackets (1).
        if (hostEnd < 2)
            return false;
        for (const QChar c : text.mid(1, hostEnd - 1))
            if (!(c.isLetterOrNumber() || c == QLatin1Char(':') || c == QLatin1Char('.')))
                return false;
        ++hostEnd;
    } else {
        while (hostEnd < text.size()) {
            const QChar c = text[hostEnd];
            if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_')
                  || c == QLatin1Char('~') || c == QLatin1Char('%')))
                break;
            ++hostEnd;
        }
        if (hostEnd == 0)
            return false;
    }
    if (hostEnd == text.size())
        return true;
    // An empty port passes too, as in "cam:", since isDigits holds for empty text.
    return text[hostEnd] == QLatin1Char(':') && isDigits(text.mid(hostEnd + 1));
}

// Returns the text's size when nothing is found, so callers can use the result as an end position.
qsizetype firstOf(QStringView text, QStringView characters, qsizetype from = 0)
{
    for (qsizetype i = from; i < text.size(); ++i)
        if (characters.contains(text[i]))
            return i;
    return text.size();
}

QString decoded(const QString& text)
{
    return PercentDecoded(text);
}

const QRegularExpression& schemeExpression()
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme;
}

// "p%40w" adds "p%40w" and "p@w"; a value that decoding leaves alone is added once.
void addBothForms(QStringList& list, const QString& written)
{
    if (written.isEmpty())
        return;
    list << written;
    const QString plain = decoded(written);
    if (plain != written)
        list << plain;
}

} // namespace

// Decodes bytes rather than characters, so that "%C3%A9" joins into one "é". A "%" without two hex
// digits after it stays as it is.
QString PercentDecoded(const QString& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        int high = 0, low = 0;
        if (bytes[i] == '%' && i + 2 < bytes.size() && (high = HexDigitValue(bytes[i + 1])) >= 0
            && (low = HexDigitValue(bytes[i + 2])) >= 0) {
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += bytes[i];
        }
    }
    return QString::fromUtf8(out);
}

Parts Split(const QString& url)
{
    Parts parts;
    const QRegularExpressionMatch scheme = schemeExpression().match(url);
    if (!scheme.hasMatch()) {
        parts.location = url;
        return parts;
    }
    const QString rest = url.mid(scheme.capturedEnd());
    parts.location = scheme.captured().toLower() + rest;
    // Going from the right lets a password hold a raw "@": "bob:p@ss@cam" splits before "cam". The
    // test for at > 0 is needed because lastIndexOf takes -1 as the last character, which would
    // restart the search without end.
    for (qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0;
         at = at > 0 ? rest.lastIndexOf(QLatin1Char('@'), at - 1) : -1) {
        const qsizetype hostEnd = firstOf(rest, u"/?#", at + 1);
        if (!isHostAndPort(QStringView(rest).mid(at + 1, hostEnd - at - 1)))
            continue;
        const QString userInfo = rest.left(at);
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        const QString user = colon < 0 ? userInfo : userInfo.left(colon);
        if (firstOf(user, u"/?#") < user.size())
            continue;
        parts.hasUserInfo = true;
        // Decoded only after the split at the colon, so "a%3Ab:c" gives user "a:b" and password
        // "c".
        parts.user = decoded(user);
        parts.password = colon < 0 ? QString() : decoded(userInfo.mid(colon + 1));
        parts.location = scheme.captured().toLower() + rest.mid(at + 1);
        break;
    }
    return parts;
}

bool IsCredentialName(QStringView name)
{
    // A name that merely looks like one ("keyframe") is hidden too: the safe way to be wrong.
    static const char* const words[] = {"user", "usr", "login", "account", "pass", "pwd", "psw",
                                        "key",  "token", "auth", "secret", "sign"};
    for (const char* word : words)
        if (name.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

QStringList SecretsOf(const QString& url, bool queryValues)
{
    QStringList secrets;
    const QRegularExpressionMatch scheme = schemeExpression().match(url);
    QString rest = url;
    if (scheme.hasMatch()) {
        const Parts parts = Split(url);
        if (parts.hasUserInfo) {
            const QString written = url.mid(scheme.capturedEnd()).chopped(parts.location.size() - scheme.capturedLength());
            const QString userInfo = written.chopped(1); // its "@"
            const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
            addBothForms(secrets, colon < 0 ? userInfo : userInfo.left(colon));
            if (colon >= 0)
                addBothForms(secrets, userInfo.mid(colon + 1));
        }
        rest = parts.location.mid(scheme.capturedLength());
        rest = rest.mid(firstOf(rest, u"/?#")); // the host is no secret
    }
    // The fragment goes first, since a "?" behind the "#" is part of it. All of its text counts as
    // a secret.
    const qsizetype fragment = rest.indexOf(QLatin1Char('#'));
    if (fragment >= 0) {
        addBothForms(secrets, rest.mid(fragment + 1));
        rest.truncate(fragment);
    }
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0) {
        static const QRegularExpression separators(QStringLiteral("[&;]"));
        for (const QString& parameter : rest.mid(query + 1).split(separators, Qt::SkipEmptyParts)) {
            const qsizetype equals = parameter.indexOf(QLatin1Char('='));
            // A parameter without "=" has no name to judge by, so it is listed whole. With
            // queryValues set, the name no longer matters.
            if (queryValues || equals < 0 || IsCredentialName(QStringView(parameter).left(equals)))
                addBothForms(secrets, equals < 0 ? parameter : parameter.mid(equals + 1));
        }
        rest.truncate(query);
    }
    // Credentials in the path: "name=value" after "/", "&" or ";", the value up to the next "&" or ";".
    static const QRegularExpression pathPair(QStringLiteral("(?:^|[/&;])([A-Za-z0-9_.-]+)=([^&;]*)"));
    // "/user=admin&password=x1&channel=1" yields "admin" and "x1"; "channel" is no credential
    // name. A value runs on through "/", so "/token=ab/cd" yields "ab/cd".
    for (auto match = pathPair.globalMatch(rest); match.hasNext();) {
        const QRegularExpressionMatch pair = match.next();
        if (IsCredentialName(pair.capturedView(1)))
            addBothForms(secrets, pair.captured(2));
    }
    return secrets;
}

} // namespace URLCredentials
