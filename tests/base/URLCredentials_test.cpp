// A camera's URL cut into what the client connects to and the user and password it authenticates with,
// whatever characters the password has; and the values of a URL that are its secrets.
#include "base/URLCredentials.h"

#include <gtest/gtest.h>

TEST(URLCredentials, TheUserInformationRunsToTheLastAtAHostFollows)
{
    const struct
    {
        const char* url;
        const char* location;
        const char* user;
        const char* password;
        bool userInfo;
    } cases[] = {
        {"rtsp://admin:S3cr@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live", "admin", "S3cr", true},
        {"RTSPS://admin:S3cr@[::1]:8554/a?b=c", "rtsps://[::1]:8554/a?b=c", "admin", "S3cr", true},
        {"rtsp://admin:pa/ss@w0rd@cam/stream", "rtsp://cam/stream", "admin", "pa/ss@w0rd", true},
        {"rtsp://admin:p?a#s/s@cam:554/x?y=1#z", "rtsp://cam:554/x?y=1#z", "admin", "p?a#s/s", true},
        {"rtsp://admin:pa'ss \"w`<>@cam/x", "rtsp://cam/x", "admin", "pa'ss \"w`<>", true},
        {"rtsp://admin:pässwörd@cam/x", "rtsp://cam/x", "admin", "pässwörd", true},
        // Percent escapes are the user's way to write any character: decoded; a "%" of none stays.
        {"rtsp://ad%6Din:pa%2Fss%40w%3Ard@cam/x", "rtsp://cam/x", "admin", "pa/ss@w:rd", true},
        {"rtsp://admin:100%sure@cam/x", "rtsp://cam/x", "admin", "100%sure", true},
        {"rtsp://admin:p%C3%A4ss@cam/x", "rtsp://cam/x", "admin", "päss", true},
        {"rtsp://admin@cam/x", "rtsp://cam/x", "admin", "", true},
        {"rtsp://@cam/x", "rtsp://cam/x", "", "", true},
        {"rtsp://admin:@cam/x", "rtsp://cam/x", "admin", "", true},
        // An "@" in the path or query, with no user information before it: a user name has no "/", "?", "#".
        {"rtsp://cam/live?mail=a@example", "rtsp://cam/live?mail=a@example", "", "", false},
        {"rtsp://cam/x@y", "rtsp://cam/x@y", "", "", false},
        {"rtsp://u:p@cam/live?mail=a@b c", "rtsp://cam/live?mail=a@b c", "u", "p", true},
        {"rtsp://cam/user=admin&password=S3cr&channel=1", "rtsp://cam/user=admin&password=S3cr&channel=1", "", "", false},
        {"not a url", "not a url", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const URLCredentials::Parts parts = URLCredentials::Split(QString::fromUtf8(c.url));
        EXPECT_EQ(parts.location.toStdString(), c.location);
        EXPECT_EQ(parts.user.toStdString(), c.user);
        EXPECT_EQ(parts.password.toStdString(), c.password);
        EXPECT_EQ(parts.hasUserInfo, c.userInfo);
    }
}

TEST(URLCredentials, TheSecretsOfAURLAreItsCredentialsAndValuesAsWrittenAndDecoded)
{
    const struct
    {
        const char* url;
        QStringList secrets;
    } cases[] = {
        {"rtsp://admin:pa%2Fss@cam/live?channel=1&pwd=S3%26cr#frag",
         {"admin", "pa%2Fss", "pa/ss", "frag", "1", "S3%26cr", "S3&cr"}},
        {"rtsp://cam/user=admin&password=S3/cr&channel=1&stream=0.sdp", {"admin", "S3/cr"}},
        {"rtsp://cam/live/Token=abc;x=1", {"abc"}},
        {"rtsp://cam/live?S3cr", {"S3cr"}},
        {"/videostream.cgi?user=admin&pwd=S3cr", {"admin", "S3cr"}},
        {"rtsp://10.0.0.5/live", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QStringList found = URLCredentials::SecretsOf(QString::fromUtf8(c.url));
        QStringList expected = c.secrets;
        found.sort();
        expected.sort();
        EXPECT_EQ(found, expected);
    }
    // An HTTP camera's path: its query's credentials alone ("resolution=640" would blank every "640").
    QStringList credentials = URLCredentials::SecretsOf(QStringLiteral("/video.cgi?resolution=640&user=admin&pwd=S3cr&x"), false);
    credentials.sort();
    EXPECT_EQ(credentials, QStringList({"S3cr", "admin", "x"}));
}

TEST(URLCredentials, PercentEscapesAreDecodedAsUTF8AndAnythingElseStays)
{
    EXPECT_EQ(URLCredentials::PercentDecoded(QStringLiteral("p%C3%A4ss%2f%40")), QStringLiteral("p\u00e4ss/@"));
    EXPECT_EQ(URLCredentials::PercentDecoded(QStringLiteral("100%sure%")), QStringLiteral("100%sure%"));
    EXPECT_EQ(URLCredentials::PercentDecoded(QStringLiteral("%4")), QStringLiteral("%4"));
}

TEST(URLCredentials, CredentialNamesAreKnownInAnyCaseAndInsideLongerNames)
{
    for (const char* name : {"user", "USER", "username", "password", "pwd", "passwd", "pass", "key", "apikey",
                             "token", "access_token", "auth", "loginpas", "secret"})
        EXPECT_TRUE(URLCredentials::IsCredentialName(QString::fromLatin1(name))) << name;
    for (const char* name : {"channel", "stream", "subtype", "resolution", ""})
        EXPECT_FALSE(URLCredentials::IsCredentialName(QString::fromLatin1(name))) << name;
}
