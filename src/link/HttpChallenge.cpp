#include "link/HttpChallenge.h"

#include <QCryptographicHash>
#include <QMap>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace {

struct Challenge
{
    QByteArray scheme; // lower case
    QMap<QByteArray, QByteArray> parameters; // names in lower case, values unquoted
};

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken68Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || QByteArrayView("-._~+/").contains(c);
}

// NUL, the other C0 controls but the tab (whitespace in a header) and DEL.
bool holdsControlBytes(const QByteArray& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f; });
}

// A list of challenges, as one WWW-Authenticate header holds it (RFC 7235): each a scheme, then either a
// token68 or name=value parameters (token or quoted string), all comma separated, empty elements allowed.
// Parsing stops at the first element out of that form; the challenges complete before it are kept.
class ChallengeList
{
public:
    explicit ChallengeList(const QByteArray& text) : text_(text) {}

    QList<Challenge> Parse()
    {
        QList<Challenge> out;
        for (;;) {
            skipSeparators();
            if (atEnd())
                return out;
            Challenge challenge;
            challenge.scheme = token().toLower();
            if (challenge.scheme.isEmpty())
                return out;
            const bool spaced = skipSpace();
            if (!atEnd() && peek() != ',') {
                if (!spaced || !(token68() || parameters(challenge.parameters)))
                    return out;
            }
            out << challenge;
        }
    }

private:
    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }
    bool skipSpace()
    {
        const qsizetype from = at_;
        while (!atEnd() && (peek() == ' ' || peek() == '\t'))
            ++at_;
        return at_ > from;
    }
    void skipSeparators()
    {
        for (skipSpace(); !atEnd() && peek() == ','; skipSpace())
            ++at_;
    }
    QByteArray token()
    {
        const qsizetype from = at_;
        while (!atEnd() && isTokenChar(peek()))
            ++at_;
        return text_.mid(from, at_ - from);
    }
    // A token68 that is the challenge's whole rest (taken and dropped: no scheme answered here has one).
    bool token68()
    {
        const qsizetype from = at_;
        while (!atEnd() && isToken68Char(peek()))
            ++at_;
        const bool some = at_ > from;
        while (!atEnd() && peek() == '=')
            ++at_;
        skipSpace();
        if (some && (atEnd() || peek() == ','))
            return true;
        at_ = from;
        return false;
    }
    std::optional<QByteArray> quotedString()
    {
        QByteArray value;
        for (++at_; !atEnd(); ++at_) {
            char c = peek();
            if (c == '"') {
                ++at_;
                return value;
            }
            if (c == '\\') {
                if (++at_ >= text_.size())
                    break;
                c = peek();
            }
            value += c;
        }
        return std::nullopt; // never closed
    }
    // name=value, ... up to the next challenge (a token not followed by "=") or the end.
    bool parameters(QMap<QByteArray, QByteArray>& out)
    {
        for (;;) {
            const qsizetype item = at_;
            const QByteArray name = token().toLower();
            skipSpace();
            if (name.isEmpty() || atEnd() || peek() != '=') {
                at_ = item;
                return !out.isEmpty(); // the next challenge starts here
            }
            ++at_;
            skipSpace();
            std::optional<QByteArray> value;
            if (!atEnd() && peek() == '"')
                value = quotedString();
            else if (const QByteArray plain = token(); !plain.isEmpty())
                value = plain;
            if (!value || out.contains(name))
                return false; // a parameter named twice is ambiguous: the challenge is not taken
            out.insert(name, *value);
            skipSpace();
            if (atEnd())
                return true;
            if (peek() != ',')
                return false;
            skipSeparators();
            if (atEnd())
                return true;
        }
    }

    const QByteArray& text_;
    qsizetype at_ = 0;
};

QByteArray quoted(const QByteArray& text)
{
    QByteArray out = text;
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

// The Digest algorithm named, as it is written back; empty for one not answered here.
QByteArray digestAlgorithm(const QByteArray& named)
{
    for (const char* known : {"MD5", "MD5-sess", "SHA-256", "SHA-256-sess"})
        if (named.compare(known, Qt::CaseInsensitive) == 0)
            return known;
    return QByteArray();
}

} // namespace

bool cHttpChallenge::Take(const Headers& headers)
{
    QList<Challenge> offered;
    for (const auto& [name, value] : headers) {
        if (name.compare("WWW-Authenticate", Qt::CaseInsensitive) != 0)
            continue;
        if (holdsControlBytes(value))
            return false; // refused whole: what it says cannot be trusted to be written back
        offered += ChallengeList(value).Parse();
    }
    const Challenge* basic = nullptr;
    for (const Challenge& challenge : offered) {
        if (challenge.scheme == "basic" && !basic)
            basic = &challenge;
        if (challenge.scheme != "digest")
            continue;
        const auto& p = challenge.parameters;
        const QByteArray algorithm = digestAlgorithm(p.value("algorithm", "MD5"));
        bool qopAuth = false;
        for (const QByteArray& qop : p.value("qop").split(','))
            qopAuth = qopAuth || qop.trimmed().compare("auth", Qt::CaseInsensitive) == 0;
        const bool session = algorithm.endsWith("-sess");
        // A session algorithm's key takes our cnonce, which only goes with a qop.
        if (algorithm.isEmpty() || p.value("nonce").isEmpty() || (p.contains("qop") && !qopAuth)
            || (session && !qopAuth))
            continue;
        scheme_ = "digest";
        realm_ = p.value("realm");
        if (nonce_ != p.value("nonce")) {
            nonceCount_ = 0;
            cnonce_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        }
        nonce_ = p.value("nonce");
        opaque_ = p.value("opaque");
        algorithm_ = algorithm;
        qopAuth_ = qopAuth;
        return true;
    }
    if (!basic)
        return false;
    scheme_ = "basic";
    realm_ = basic->parameters.value("realm");
    return true;
}

QByteArray cHttpChallenge::Basic(const QString& user, const QString& password)
{
    return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64(); // one line, however long
}

QByteArray cHttpChallenge::Answer(const QString& user, const QString& password, const QByteArray& method,
                                  const QByteArray& target)
{
    if (!IsDigest())
        return Basic(user, password);
    const auto hash = [sha = algorithm_.startsWith("SHA")](const QByteArray& text) {
        return QCryptographicHash::hash(text, sha ? QCryptographicHash::Sha256 : QCryptographicHash::Md5).toHex();
    };
    const QByteArray name = user.toUtf8();
    QByteArray ha1 = hash(name + ':' + realm_ + ':' + password.toUtf8());
    if (algorithm_.endsWith("-sess"))
        ha1 = hash(ha1 + ':' + nonce_ + ':' + cnonce_);
    const QByteArray ha2 = hash(method + ':' + target);
    // A name a quoted string cannot carry goes in its encoded form, never raw into the header.
    QByteArray header = holdsControlBytes(name)
                            ? "Digest username*=UTF-8''" + name.toPercentEncoding()
                            : "Digest username=" + quoted(name);
    header += ", realm=" + quoted(realm_) + ", nonce=" + quoted(nonce_) + ", uri=" + quoted(target)
              + ", algorithm=" + algorithm_;
    if (qopAuth_) {
        const QByteArray nc = QByteArray::number(++nonceCount_, 16).rightJustified(8, '0');
        header += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce_) + ", response="
                  + quoted(hash(ha1 + ':' + nonce_ + ':' + nc + ':' + cnonce_ + ":auth:" + ha2));
    } else {
        header += ", response=" + quoted(hash(ha1 + ':' + nonce_ + ':' + ha2));
    }
    if (!opaque_.isEmpty())
        header += ", opaque=" + quoted(opaque_);
    return header;
}

QByteArray cHttpChallenge::TargetOf(const QUrl& url)
{
    // Qt's client writes the request line from the URL after this same normalisation (quirks included:
    // "/a/./b/../c" goes out as "/a//c"), so the uri named here is always the one the camera reads.
    QUrl sent = url.adjusted(QUrl::NormalizePathSegments);
    if (sent.path().isEmpty())
        sent.setPath(QStringLiteral("/"));
    return sent.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded);
}
