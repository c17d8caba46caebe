// One connection's side of the motion listener's mail dialogue, without the socket: cuts received bytes
// into lines and answers each. No greeting; one reply line per command line; mail data is read and dropped.
#pragma once

#include <QByteArray>

#include <functional>

class SMTPSession
{
public:
    // Bytes without a line end the session keeps at most; more means the peer is not speaking in lines.
    static constexpr int MaxLineBytes = 4096;

    // localAddress names this machine in the replies; counter gives the microsecond counter.
    SMTPSession(QByteArray localAddress, std::function<double()> counter);

    struct Output
    {
        QByteArray replies; // every reply line with its CR LF, in order
        bool quit = false;  // "QUIT" was answered: disconnect; what followed it is dropped
        bool overflow = false; // an unterminated line grew past MaxLineBytes: close without a reply
    };

    // One read's bytes: their line ends (CR LF, lone CR, lone LF) are made CR LF for this read alone,
    // then every complete line is answered.
    Output Feed(const QByteArray& bytes);
    // The reply to one line (without CR LF); sets quit on "QUIT".
    QByteArray ProcessSMTPLine(const QByteArray& line, bool& quit);
    // The line written when the connection is closed for time.
    QByteArray CloseLine() const;

    // State as the dialogue leaves it.
    QByteArray buffer;
    bool readingData = false;
    QByteArray mailFrom;
    QByteArray mailTo;

    // Line ends made CR LF.
    static QByteArray NormaliseLineEnds(const QByteArray& bytes);

private:
    QByteArray local_;
    std::function<double()> counter_;
};
