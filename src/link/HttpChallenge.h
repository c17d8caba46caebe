// A camera's HTTP authentication challenge (Basic, or Digest with MD5) and the answers to it, made here
// rather than by Qt's client: Qt answers a challenge that names a new realm by itself, again and again,
// and on a kept-alive connection a header set by hand takes the place of its Digest answer. With the
// answers made here, a request answers at most the one challenge it is given, and a Digest camera gets
// its answer with every request.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class cHttpChallenge
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Takes the challenge of a 401 answer's headers (Digest preferred); false when it offers neither
    // scheme (or a Digest algorithm other than MD5), which leaves the challenge taken before.
    bool Take(const Headers& headers);
    bool Known() const { return !scheme_.isEmpty(); }
    bool IsDigest() const { return scheme_ == "digest"; }
    // The "Authorization" header for a request with this method and target (path and query, as sent).
    // Each Digest answer counts one more use of the camera's nonce.
    QByteArray Answer(const QString& user, const QString& password, const QByteArray& method,
                      const QByteArray& target);
    // The target of a request for url, as it goes in the request line.
    static QByteArray TargetOf(const class QUrl& url);

private:
    QByteArray scheme_; // "basic" or "digest"; empty until a challenge is taken
    QByteArray realm_, nonce_, opaque_;
    bool qopAuth_ = false;
    quint32 nonceCount_ = 0;
};
