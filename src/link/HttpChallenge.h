// A camera's HTTP authentication challenge (Basic, or Digest) and the answers to it, made here rather than
// by Qt's client: Qt answers a challenge that names a new realm by itself, again and again, and on a
// kept-alive connection a header set by hand takes the place of its Digest answer. With the answers made
// here, a request answers at most the one challenge it is given, and a Digest camera gets its answer with
// every request.
//
// Digest is answered with MD5, MD5-sess, SHA-256 or SHA-256-sess, with qop "auth" or none; Basic only when
// no Digest the camera offers can be answered, so a password never goes in the clear to a camera that
// takes a digest. Other schemes (NTLM, Negotiate among them) are not answered: their login is a handshake
// of several challenges bound to one connection, and a request here answers one challenge only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QUrl;

class cHttpChallenge
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Takes the challenge of a 401 answer's headers: its WWW-Authenticate headers, given one by one or
    // joined with commas into one, each a list of challenges. A Digest that can be answered wins over
    // Basic, in whatever order they come. False when none can be answered, or when a challenge holds
    // control bytes (it would be sent back as it came): the challenge taken before is then kept.
    bool Take(const Headers& headers);
    bool Known() const { return !scheme_.isEmpty(); }
    bool IsDigest() const { return scheme_ == "digest"; }
    // The "Authorization" header for a request with this method and target (TargetOf its URL).
    // Each Digest answer counts one more use of the camera's nonce.
    QByteArray Answer(const QString& user, const QString& password, const QByteArray& method,
                      const QByteArray& target);
    // The Basic "Authorization" header: sent ahead, it spares a Basic camera its challenge.
    static QByteArray Basic(const QString& user, const QString& password);
    // The target of a GET for url exactly as Qt's client writes it in the request line (dot segments
    // removed, "/" for an empty path): a Digest answer names it, and a strict camera compares the two.
    static QByteArray TargetOf(const QUrl& url);

private:
    QByteArray scheme_; // "basic" or "digest"; empty until a challenge is taken
    QByteArray realm_, nonce_, opaque_;
    QByteArray algorithm_; // "MD5", "MD5-sess", "SHA-256" or "SHA-256-sess"
    bool qopAuth_ = false;
    QByteArray cnonce_; // ours, one per nonce of the camera's
    quint32 nonceCount_ = 0;
};
