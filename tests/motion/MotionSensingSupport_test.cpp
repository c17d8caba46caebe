#include "base/Exceptions.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "link/cTessavaneSocket.h"
#include "motion/FoscamScanners.h"
#include "motion/MotionSensingSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace MotionSensingSupport;

TEST(ParseURL, SplitsHostAndPort)
{
    const struct
    {
        const char* url;
        const char* host;
        int32_t port; // 99 = left as preset
    } cases[] = {
        {"http://192.168.1.20:8080/videostream.cgi", "192.168.1.20", 8080},
        {"http://192.168.1.20/videostream.cgi", "192.168.1.20", 99},
        {"192.168.1.20:8080", "", 99},
        {"http://192.168.1.20:/x", "192.168.1.20", 0},
        {"http://192.168.1.20:http/x", "192.168.1.20", 0},
        {"http://cam:554:9/x", "cam", 554},
        {"http://cam:99999999999/x", "cam", 0},
        {"rtsp://host//other:1", "host", 99},
        // User information is not the host.
        {"rtsp://admin:pa:ss@10.0.0.5:554/live", "10.0.0.5", 554},
        {"http://viewer@10.0.0.5/snap.jpg", "10.0.0.5", 99},
        {"http://u:p@ss@10.0.0.6:81/", "10.0.0.6", 81},
        // The host ends at the query or the fragment; an "@" behind them names no host.
        {"http://cam.local?user=me@evil.example:81/x", "cam.local", 99},
        {"http://cam.local:8080?a=b@evil.example:81", "cam.local", 8080},
        {"http://cam.local#frag@evil.example:81/x", "cam.local", 99},
        {"http://u:p@cam.local:82?next=@evil.example", "cam.local", 82},
        // IPv6 literals.
        {"http://[fe80::1]:8081/img", "fe80::1", 8081},
        {"http://[::1]/img", "::1", 99},
        {"rtsp://user:pw@[2001:db8::7]:554/s", "2001:db8::7", 554},
    };
    for (const auto& c : cases) {
        QString host = QStringLiteral("preset");
        int32_t port = 99;
        parseURL(QString::fromLatin1(c.url), host, port);
        EXPECT_EQ(host, QString::fromLatin1(c.host)) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

TEST(CameraAddress, ChosenByHowTheDriverClassKeepsIt)
{
    auto record = [](std::initializer_list<std::pair<const char*, const char*>> values, const char* foscamPort,
                     bool child) {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        for (const auto& [key, value] : values)
            r->SetStringValue(QString::fromLatin1(key), QString::fromLatin1(value));
        if (child) {
            CXMLRef foscam = CXML::Create(QStringLiteral("foscamMotion"));
            if (foscamPort)
                foscam->SetStringValue(QStringLiteral("foscamPort"), QString::fromLatin1(foscamPort));
            r->InsertContainer(foscam);
        }
        return r;
    };
    const struct
    {
        CXMLRef record;
        AddressSource source;
        const char* host;
        int32_t port;
    } cases[] = {
        {record({{"IPAddress", "10.0.0.7"}, {"Port", "8081"}}, nullptr, false), AddressSource::AddressAndPort, "10.0.0.7", 8081},
        {record({{"IPAddress", "10.0.0.7"}, {"Port", "8081"}}, "80", true), AddressSource::AddressAndPort, "10.0.0.7", 80},
        {record({{"IPAddress", "10.0.0.7"}, {"Port", "8081"}}, nullptr, true), AddressSource::AddressAndPort, "10.0.0.7", 88},
        {record({}, nullptr, false), AddressSource::AddressAndPort, "preset", 88},
        {record({{"URL", "http://10.0.0.8:8080/snap.jpg"}}, "88", true), AddressSource::URL, "10.0.0.8", 88},
        {record({{"URL", "http://10.0.0.8:8080/snap.jpg"}}, nullptr, false), AddressSource::URL, "10.0.0.8", 8080},
        {record({{"URL", "http://10.0.0.8/snap.jpg"}}, nullptr, false), AddressSource::URL, "10.0.0.8", 88},
        {record({}, "81", true), AddressSource::URL, "", 81},
        {record({{"Path", "rtsp://admin:pw@10.0.0.9:554/live"}}, nullptr, false), AddressSource::Path, "10.0.0.9", 554},
        {record({{"URL", "http://10.0.0.8:8080/"}, {"Path", "rtsp://10.0.0.9/"}}, nullptr, false), AddressSource::Path, "10.0.0.9", 88},
        {record({{"IPAddress", "10.0.0.7"}, {"Port", "8081"}}, "80", true), AddressSource::None, "preset", 88},
    };
    for (const auto& c : cases) {
        QString host = QStringLiteral("preset");
        int32_t port = 88;
        getFoscamPortAndAddressFromRecord(c.record, c.source, host, port);
        EXPECT_EQ(host, QString::fromLatin1(c.host)) << int(c.source) << " " << c.record->SaveToString().toHex().constData();
        EXPECT_EQ(port, c.port) << int(c.source);
    }
}

TEST(CameraAddress, CamerasOfOtherClassesKeepThePresetAndARecordIsRequired)
{
    ResetProgramState();
    CXMLRef r = TestCamera::Record(QStringLiteral("Other"), 10);
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("10.0.0.7"));
    auto camera = TestCamera::Create(r);
    QString host = QStringLiteral("h");
    int32_t port = 5;
    getFoscamPortAndAddressFromCam(camera, host, port);
    EXPECT_EQ(host, QStringLiteral("h"));
    EXPECT_EQ(port, 5);
    EXPECT_THROW(getFoscamPortAndAddressFromRecord(nullptr, AddressSource::None, host, port), NilObjectException);
    ResetProgramState();
}

// At quit the link is given at most 4 s to take what waits for it, and no longer than it needs.
TEST(QuitFlush, WaitsForTheLinkToTakeItsBytesAtMostFourSeconds)
{
    for (const bool serverReads : {false, true}) {
        LinkHarness link;
        ASSERT_TRUE(link.Connect());
        link.server.StopReading();
        cTargetCommand big;
        big.TargetClassType = "Vide";
        big.Command = "SFrm";
        big.SetDataFromJPEGData(QByteArray(1 << 20, 'x'));
        // More than the system's buffers take while the server reads nothing.
        for (int i = 0; i < 24 && TessavaneTargetModule::TessavaneSocket->BytesLeftToSend() < (8 << 20); ++i)
            TessavaneSupport::TessavaneSendCommand(big);
        RunEventsFor(200);
        ASSERT_GT(TessavaneTargetModule::TessavaneSocket->BytesLeftToSend(), 0);
        if (serverReads)
            link.server.ResumeReading();
        QElapsedTimer clock;
        clock.start();
        MotionSensingSupport::unloadFoscamScanners();
        const qint64 took = clock.elapsed();
        if (serverReads) {
            // Ended by the drain, not by the limit (how fast 8 MB drains depends on the machine's load).
            EXPECT_LT(took, MotionSensingSupport::FlushLimitMs);
            EXPECT_EQ(TessavaneTargetModule::TessavaneSocket->BytesLeftToSend(), 0);
        } else {
            EXPECT_GE(took, MotionSensingSupport::FlushLimitMs - 20);
            EXPECT_LT(took, AfterTimer(MotionSensingSupport::FlushLimitMs));
            EXPECT_GT(TessavaneTargetModule::TessavaneSocket->BytesLeftToSend(), 0);
        }
    }
}
