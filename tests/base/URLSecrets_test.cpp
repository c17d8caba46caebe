// Every URL any line quotes loses its secrets: user information, query values, fragment, plain or
// percent-encoded, wherever in the line and however the password is typed; text without a URL is untouched.
#include "base/LogSink.h"
#include "base/URLSecrets.h"

#include <gtest/gtest.h>

TEST(URLSecrets, EveryFormOfASecretInAURLGoesAndTheRestStays)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtsp://admin:S3cr@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
        {"rtsp://admin:pa/ss@w0rd@cam/stream", "rtsp://cam/stream"},
        {"rtsp://admin:pa?ss=S3cr@cam/stream", "rtsp://cam/stream"},
        {"rtsp://cam/live?user=admin&password=S3cr", "rtsp://cam/live?user=&password="},
        {"rtsp://cam/live?pwd=S3cr;channel=1", "rtsp://cam/live?pwd=;channel="},
        {"rtsp://cam/live?passwd=S3cr&pass=S3cr&key=S3cr&token=S3cr&auth=S3cr",
         "rtsp://cam/live?passwd=&pass=&key=&token=&auth="},
        {"rtsp://cam/live?S3cr", "rtsp://cam/live?"},
        {"rtsp://cam/live?mail=a@S3cr", "rtsp://cam/live?mail="},
        {"rtsp://u:S3cr@cam/live?password=S3cr#S3cr", "rtsp://cam/live?password="},
        {"rtsp://cam/live#token=S3cr", "rtsp://cam/live"},
        {"RTSPS://admin:S3cr@[::1]:8554/a", "RTSPS://[::1]:8554/a"},
        {"rtsp://admin%3AS3cr@cam/x?password=S3cr%26more", "rtsp://cam/x?password="},
        {"rtsp%3A%2F%2Fadmin%3AS3cr%40cam%2Fx%3Fpassword%3DS3cr", "rtsp%3A%2F%2Fcam%2Fx%3Fpassword%3D"},
        {"next=rtsp%3a%2f%2fcam%2fx%3ftoken%3dS3cr%26a%3d1", "next=rtsp%3a%2f%2fcam%2fx%3ftoken%3d%26a%3d"},
        {"Could not open \"rtsp://u:S3cr@h/x?key=S3cr\" (rtsp://v:S3cr@h2/y).", "Could not open \"rtsp://h/x?key=\" (rtsp://h2/y)."},
        {"DESCRIBE rtsp://cam/live?password=S3cr RTSP/1.0", "DESCRIBE rtsp://cam/live?password= RTSP/1.0"},
        {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live"},
        {"no address here: a=b?c@d", "no address here: a=b?c@d"},
        {"IP9100 control request /SetChannel.cgi?Channel=2 not sent", "IP9100 control request /SetChannel.cgi?Channel=2 not sent"},
        {"://x@y", "://x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const QString hidden = URLSecrets::Hidden(QString::fromLatin1(c.in));
        EXPECT_EQ(hidden.toStdString(), c.out);
        EXPECT_FALSE(hidden.contains(QStringLiteral("S3cr")));
        // Every log line, on both its outputs, passes the same way, also one cut for its length.
        EXPECT_EQ(LogSink::Clean(QString::fromLatin1(c.in)).toStdString(), c.out);
        const QString longLine = QString(LogSink::LineLength - 10, QLatin1Char('x')) + QLatin1Char(' ')
                                 + QString::fromLatin1(c.in);
        EXPECT_FALSE(LogSink::Clean(longLine).contains(QStringLiteral("S3c")));
    }
}
