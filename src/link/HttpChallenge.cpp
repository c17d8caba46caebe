#include "link/HttpChallenge.h"

#include <QCryptographicHash>
#include <QMap>
#include <QRandomGenerator>
#include <QUrl>

namespace {

// The parameters of one challenge: name=token or name="quoted", comma separated.
QMap<QByteArray, QByteArray> parameters(const QByteArray& text)
{
    QMap<QByteArray, QByteArray> out;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '\t'))
            ++i;
        const qsizetype nameStart = i;
        while (i < n && text[i] != '=' && text[i] != ',')
            ++i;
        const QByteArray name = text.mid(nameStart, i - nameStart).trimmed().toLower();
        if (i >= n || text[i] != '=')
            continue;
        ++i;
        while (i < n && text[i] == ' ')
            ++i;
        QByteArray value;
        if (i < n && text[i] == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < n)
                    ++i;
                value += text[i];
            }
            ++i; // the closing quote
        } else {
            const qsizetype valueStart = i;
            while (i < n && text[i] != ',')
                ++i;
            value = text.mid(valueStart, i - valueStart).trimmed();
        }
        if (!name.isEmpty())
            out.insert(name, value);
    }
    return out;
}

QByteArray md5Hex(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

QByteArray quoted(const QByteArray& text)
{
    QByteArray out = text;
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

} // namespace

bool cHttpChallenge::Take(const Headers& headers)
{
    bool basic = false;
    QByteArray basicRealm;
    for (const auto& [name, value] : headers) {
        if (name.compare("WWW-Authenticate", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray text = value.trimmed();
        const qsizetype space = text.indexOf(' ');
        const QByteArray scheme = text.left(space < 0 ? text.size() : space).toLower();
        const auto p = parameters(space < 0 ? QByteArray() : text.mid(space + 1));
        if (scheme == "digest") {
            const QByteArray algorithm = p.value("algorithm", "MD5").toUpper();
            if (algorithm != "MD5" || !p.contains("nonce"))
                continue;
            scheme_ = scheme;
            realm_ = p.value("realm");
            if (nonce_ != p.value("nonce"))
                nonceCount_ = 0;
            nonce_ = p.value("nonce");
            opaque_ = p.value("opaque");
            qopAuth_ = false;
            for (const QByteArray& qop : p.value("qop").split(','))
                qopAuth_ = qopAuth_ || qop.trimmed().toLower() == "auth";
            return true;
        }
        if (scheme == "basic") {
            basic = true;
            basicRealm = p.value("realm");
        }
    }
    if (!basic)
        return false;
    scheme_ = "basic";
    realm_ = basicRealm;
    return true;
}

QByteArray cHttpChallenge::Answer(const QString& user, const QString& password, const QByteArray& method,
                                  const QByteArray& target)
{
    if (!IsDigest())
        return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
    const QByteArray ha1 = md5Hex(user.toUtf8() + ':' + realm_ + ':' + password.toUtf8());
    const QByteArray ha2 = md5Hex(method + ':' + target);
    QByteArray header = "Digest username=" + quoted(user.toUtf8()) + ", realm=" + quoted(realm_)
                        + ", nonce=" + quoted(nonce_) + ", uri=" + quoted(target) + ", algorithm=MD5";
    if (qopAuth_) {
        const QByteArray nc = QByteArray::number(++nonceCount_, 16).rightJustified(8, '0');
        const QByteArray cnonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        header += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce) + ", response="
                  + quoted(md5Hex(ha1 + ':' + nonce_ + ':' + nc + ':' + cnonce + ":auth:" + ha2));
    } else {
        header += ", response=" + quoted(md5Hex(ha1 + ':' + nonce_ + ':' + ha2));
    }
    if (!opaque_.isEmpty())
        header += ", opaque=" + quoted(opaque_);
    return header;
}

QByteArray cHttpChallenge::TargetOf(const QUrl& url)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    return target.isEmpty() ? QByteArray("/") : target;
}
