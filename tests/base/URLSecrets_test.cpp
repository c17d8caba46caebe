// Every URL any line quotes loses its secrets: user information, query values, path credentials, fragment,
// plain or percent-encoded, wherever in the line and however the password is typed; text without a URL is
// untouched. Where a password may run on past what ends a URL, more goes rather than less.
#include "base/LogSink.h"
#include "base/URLSecrets.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Whether any piece of `secret` of four characters is in `text` and not in `without`, what the text shows with
// no password ("%2F%" of an escaped "/" is in any percent-encoded URL).
bool showsAPieceOf(const QString& text, const QString& secret, const QString& without = QString())
{
    for (qsizetype i = 0; i + 4 <= secret.size(); ++i)
        if (text.contains(QStringView(secret).mid(i, 4)) && !without.contains(QStringView(secret).mid(i, 4)))
            return true;
    return false;
}

} // namespace

TEST(URLSecrets, EveryFormOfASecretInAURLGoesAndTheRestStays)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtsp://admin:S3cr@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
        {"rtsp://admin:pa/ss@w0rd@cam/stream", "rtsp://cam/stream"},
        {"rtsp://admin:pa'S3cr@cam/live: Could not connect", "rtsp://cam/live: Could not connect"},
        {"rtsp://admin:pa S3cr\"x`<y>@cam/live", "rtsp://cam/live"},
        {"RTSPS://admin:S3cr@[::1]:8554/a", "RTSPS://[::1]:8554/a"},
        {"rtsp://admin%3AS3cr@cam/x?password=S3cr%26more", "rtsp://cam/x"},
        // Parameters keep their names, up to the first credential: from there on, nothing is known not to be
        // part of the password ("&", "=" and "?" are typed in them).
        {"rtsp://cam/live?user=admin&password=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?channel=1;pwd=S3cr&x=1", "rtsp://cam/live?channel="},
        {"rtsp://cam/live?passwd=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?Pass=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?api_key=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?access_token=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?auth=S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live?a=1&S3cr&b=2", "rtsp://cam/live?a="},
        {"rtsp://u:S3cr@cam/live?password=S3cr#S3cr", "rtsp://cam/live"},
        {"rtsp://cam/live#token=S3cr", "rtsp://cam/live"},
        {"rtsp%3A%2F%2Fadmin%3AS3cr%40cam%2Fx%3Fpassword%3DS3cr", "rtsp%3A%2F%2Fcam%2Fx"},
        {"next=rtsp%3a%2f%2fcam%2fx%3fa%3d1%26token%3dS3cr", "next=rtsp%3a%2f%2fcam%2fx%3fa%3d"},
        // Credentials in the path, as recorders take them.
        {"rtsp://cam/user=admin&password=S3cr&channel=1&stream=0.sdp", "rtsp://cam/"},
        {"rtsp://cam:554/live/ch1/pwd=S3cr", "rtsp://cam:554/live/ch1/"},
        {"rtsp://cam/ch=1/Password=S3cr?x=1", "rtsp://cam/ch=1/"},
        {"rtsp%3A%2F%2Fcam%2Fuser%3Dadmin%26password%3DS3cr", "rtsp%3A%2F%2Fcam%2F"},
        // A URL before a clause, in quotes, in brackets, in a request line.
        {"Porch: rtsp://cam/x?channel=1: Could not connect", "Porch: rtsp://cam/x?channel=: Could not connect"},
        {"Porch: rtsp://cam/x: Could not connect", "Porch: rtsp://cam/x: Could not connect"},
        {"DESCRIBE rtsp://cam/live?channel=2 RTSP/1.0", "DESCRIBE rtsp://cam/live?channel= RTSP/1.0"},
        {"open 'rtsp://u:S3cr@cam/x' failed", "open 'rtsp://cam/x' failed"},
        {"(rtsp://cam/x).", "(rtsp://cam/x)."},
        // Where a password may have run on past a space or a quote, the rest of the line goes; the next stays.
        {"DESCRIBE rtsp://cam/live?password=S3cr RTSP/1.0", "DESCRIBE rtsp://cam/live"},
        {"rtsp://cam/x?password=S3 cr\nnext line", "rtsp://cam/x\nnext line"},
        {"rtsp://cam/user=admin&password=S3 cr&channel=1: refused", "rtsp://cam/"},
        {"rtsp://cam/live#S3 cr", "rtsp://cam/live"},
        // What came before the line's last "@" may have been a query, a fragment or a "name=" rather than user
        // information: what follows it may be the rest of a password, and the URL goes with its line.
        {"rtsp://cam/live?mail=a@S3cr", "rtsp://"},
        {"rtsp://cam/password=ab@S3cr/x: refused", "rtsp://"},
        {"rtsp://admin:pa?ss=S3cr@cam/stream", "rtsp://"},
        {"Could not open \"rtsp://u:S3cr@h/x?key=S3cr\" (rtsp://v:S3cr@h2/y).", "Could not open \"rtsp://"},
        // Text without a URL, and URLs without secrets, are left as they are.
        {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live"},
        {"no address here: a=b?c@d", "no address here: a=b?c@d"},
        {"IP9100 control request /SetChannel.cgi?Channel=2 not sent", "IP9100 control request /SetChannel.cgi?Channel=2 not sent"},
        {"://x@y", "://x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const QString hidden = URLSecrets::Hidden(QString::fromLatin1(c.in));
        EXPECT_EQ(hidden.toStdString(), c.out);
        EXPECT_FALSE(hidden.contains(QStringLiteral("S3")));
        // What was hidden once reads the same hidden again: a status or a message goes on into the log.
        EXPECT_EQ(URLSecrets::Hidden(hidden), hidden);
        // Every log line, on both its outputs, passes the same way, also one cut for its length.
        const QString longLine = QString(LogSink::LineLength - 10, QLatin1Char('x')) + QLatin1Char(' ')
                                 + QString::fromLatin1(c.in);
        EXPECT_FALSE(LogSink::Clean(longLine).contains(QStringLiteral("S3")));
    }
}

// Every shape of password a user may type, in every place a URL carries one, raw and percent-encoded, with the
// URL in every place a line may quote it: no piece of four characters is left, and the text before the URL is.
TEST(URLSecrets, NoPieceOfAPasswordOfAnyShapeInAnyPlaceIsLeft)
{
    const QString passwords[] = {
        QStringLiteral("pa/ss?w0rd"),   QStringLiteral("pa@ss#w0rd"),  QStringLiteral("pa#ss/w0rd"),
        QStringLiteral("pa?ss@w0rd"),   QStringLiteral("pa'ss w0rd"),  QStringLiteral("pa\"ss`w0rd"),
        QStringLiteral("pa<ss>w0rd"),   QStringLiteral("pässwörd€"),   QStringLiteral("pa ss:w0rd&x=1"),
        QStringLiteral("pa%ss%2Fw0rd"), QStringLiteral("p;a=s&s/w?0#r@d"), QStringLiteral("a://b@c d"),
    };
    const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    const struct
    {
        const char* place;
        QString (*url)(const QString& password);
    } places[] = {
        {"user information", [](const QString& p) { return QStringLiteral("rtsp://admin:") + p + QStringLiteral("@cam.local:554/live"); }},
        {"query", [](const QString& p) { return QStringLiteral("rtsp://cam.local:554/live?user=admin&password=") + p; }},
        {"query, not last", [](const QString& p) { return QStringLiteral("rtsp://cam.local/live?pwd=") + p + QStringLiteral("&channel=1"); }},
        {"path", [](const QString& p) { return QStringLiteral("rtsp://cam.local/user=admin&password=") + p + QStringLiteral("&channel=1&stream=0.sdp"); }},
        {"path, last", [](const QString& p) { return QStringLiteral("rtsp://cam.local/live/token=") + p; }},
        {"fragment", [](const QString& p) { return QStringLiteral("rtsp://cam.local/live#") + p; }},
    };
    const char* lines[] = {"%1", "Porch: %1: Could not connect", "Could not open \"%1\".", "open '%1' failed",
                           "(%1).", "<%1>", "`%1`", "DESCRIBE %1 RTSP/1.0", "x %1\nnext line"};
    for (const QString& password : passwords)
        for (const auto& place : places)
            for (const bool percentEncoded : {false, true})
                for (const char* line : lines) {
                    const QString url = place.url(percentEncoded ? encoded(password) : password);
                    const QString text = QString::fromLatin1(line).arg(url);
                    SCOPED_TRACE(text.toStdString());
                    const QString hidden = URLSecrets::Hidden(text);
                    EXPECT_FALSE(showsAPieceOf(hidden, password)) << hidden.toStdString();
                    EXPECT_FALSE(showsAPieceOf(hidden, encoded(password))) << hidden.toStdString();
                    EXPECT_TRUE(hidden.startsWith(QString::fromLatin1(line).section(QStringLiteral("%1"), 0, 0)))
                        << hidden.toStdString();
                    if (text.contains(QLatin1Char('\n')))
                        EXPECT_TRUE(hidden.endsWith(QStringLiteral("\nnext line"))) << hidden.toStdString();
                    // The whole URL percent-encoded, as a parameter of another.
                    const QString inner = QStringLiteral("next=") + encoded(url);
                    const QString none = URLSecrets::Hidden(QStringLiteral("next=") + encoded(place.url(QStringLiteral("x"))));
                    EXPECT_FALSE(showsAPieceOf(URLSecrets::Hidden(inner), encoded(password), none))
                        << URLSecrets::Hidden(inner).toStdString();
                }
}
