/*
 * Drives camera control end to end: a command sent from the link's server side names a camera by
 * id, becomes an HTTP request to a local fake camera, and its outcome is checked in the fake's
 * recorded requests and in the log lines the server receives. The tests share a fixture that
 * connects the link, builds camera records and sends the commands. Requests in flight sit in the
 * static CameraAPI::APIProcessorDIctionary, so a test waits for it to empty before it judges the
 * result or changes the fake for the next request.
 */
#include "fixtures/FakeHttpCamera.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogLimiterCounts.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/CameraAPI.h"
#include "link/cCameraAPIProcessor.h"
#include "motion/MotionSensingSupport.h"

#include <gtest/gtest.h>

#include <QNetworkReply>

#include <optional>

namespace {

// Each test gets a fresh link and id counter, but the CameraAPI and MotionSensingSupport statics
// outlive the fixture, so a test that changes one affects those that follow.
struct CameraControl : testing::Test
{
    LinkHarness link;
    // Raised by 10 before use, so the first camera of a test gets 9010 and the next 9020. Commands
    // find their camera by this id, so it must differ between cameras.
    double nextID = 9000;

    void SetUp() override
    {
        ASSERT_TRUE(link.Connect());
        // The test camera keeps its address like an MJPEG camera.
        MotionSensingSupport::OtherAddressSource = [](const iCamInterface&) {
            return MotionSensingSupport::AddressSource::AddressAndPort;
        };
    }

    // A null argument leaves its field out of the record altogether, which is not the same as
    // storing an empty one: a missing user is sent as admin, an empty user as empty.
    std::shared_ptr<TestCamera> camera(const char* protocol, quint16 port, const char* user = nullptr,
                                       const char* password = nullptr)
    {
        CXMLRef record = TestCamera::Record(QStringLiteral("Cam"), nextID += 10);
        if (protocol)
            record->SetStringValue(QStringLiteral("ControlAPI"), QString::fromLatin1(protocol));
        record->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        record->SetIntegervalue(QStringLiteral("Port"), port);
        if (user)
            record->SetStringValue(QStringLiteral("UserID"), QString::fromUtf8(user));
        if (password)
            record->SetStringValue(QStringLiteral("Password"), QString::fromUtf8(password));
        return TestCamera::Create(record);
    }

    // Leaving out the operation still attaches keyed data, only without a command entry, while
    // keyed = false attaches no keyed data at all. The two cases are logged differently.
    void send(double id, std::optional<QString> operation, std::optional<QString> value = std::nullopt,
              bool keyed = true)
    {
        cTargetCommand c;
        c.TargetClassType = "Vide";
        c.Command = "cAPI";
        c.TargetClassID = id;
        if (keyed) {
            c.keyedData = CXML::Create();
            if (operation)
                c.keyedData->SetStringValue(QStringLiteral("command"), *operation);
            if (value)
                c.keyedData->SetStringValue(QStringLiteral("Value"), *value);
        }
        link.server.Send(c);
    }

    bool allEnded(int timeoutMs = 5000)
    {
        // The command has to cross the link before a processor is registered. Without this pause
        // the dictionary could still be empty from before, and the wait would succeed before the
        // request had started.
        RunEventsFor(50);
        return WaitUntil([] { return CameraAPI::APIProcessorDIctionary.empty(); }, timeoutMs);
    }
};

} // namespace

// Each row is one command and the exact request target it must give. The rows also show that
// protocol and operation names match in any letter case, and that spaces, ampersands and slashes
// in values and credentials are percent-encoded.
TEST_F(CameraControl, RequestsOfAllThreeProtocols)
{
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    const struct
    {
        const char* protocol;
        const char* operation;
        const char* value;
        // For FoscamMJPEG presets the expected command number is 29 plus twice the preset: 1 gives
        // 31, 4 gives 37, and a missing value counts as 0 and gives 29. Airsight passes the preset
        // through unchanged.
        const char* target;
    } cases[] = {
        {"FoscamH264", "vCBr", "5", "/cgi-bin/CGIProxy.fcgi?cmd=setBrightness&brightness=5&usr=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamH264", "vCCn", "-3", "/cgi-bin/CGIProxy.fcgi?cmd=setContrast&constrast=-3&usr=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamH264", "vCPs", "Front door", "/cgi-bin/CGIProxy.fcgi?cmd=ptzGotoPresetPoint&name=Front%20door&usr=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamH264", "vCSp", "2", "/cgi-bin/CGIProxy.fcgi?cmd=setPTZSpeed&speed=2&usr=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamMJPEG", "vCBr", "128", "/camera_control.cgi?param=1&value=128&user=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamMJPEG", "vCCn", "4", "/camera_control.cgi?param=2&value=4&user=cam%20user&pwd=p%26ss%2Fw"},
        {"foscammjpeg", "VCPS", "1", "/decoder_control.cgi?param=2&command=31&user=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamMJPEG", "vCPs", "4", "/decoder_control.cgi?param=2&command=37&user=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamMJPEG", "vCPs", nullptr, "/decoder_control.cgi?param=2&command=29&user=cam%20user&pwd=p%26ss%2Fw"},
        {"FoscamMJPEG", "vCSp", "3", "/set_misc.cgi?ptz_patrol_rate=3&user=cam%20user&pwd=p%26ss%2Fw"},
        {"Airsight", "vCBr", "7", "/cgi-bin/set_camera_vars.cgi?type=2&value=7&user=cam%20user&pwd=p%26ss%2Fw"},
        {"Airsight", "vCCn", "8", "/cgi-bin/set_camera_vars.cgi?type=3&value=8&user=cam%20user&pwd=p%26ss%2Fw"},
        {"Airsight", "vCPs", "2", "/cgi-bin/decoder_control.cgi?type=2&cmd=2&user=cam%20user&pwd=p%26ss%2Fw"},
        {"AIRSIGHT", "vCSp", nullptr, "/cgi-bin/set_camera_vars.cgi?type=6&value=0&user=cam%20user&pwd=p%26ss%2Fw"},
    };
    for (const auto& c : cases) {
        auto cam = camera(c.protocol, http.Port(), "cam user", "p&ss/w");
        send(cam->uniqueID(), QString::fromLatin1(c.operation),
             c.value ? std::optional<QString>(QString::fromUtf8(c.value)) : std::nullopt);
        ASSERT_TRUE(WaitUntil([&] { return http.Requests.size() == 1; })) << c.target;
        // Taking the request out empties the list again, so the wait for a size of 1 works for the
        // next row too.
        EXPECT_EQ(http.Requests.takeFirst(), QString::fromLatin1(c.target));
        ASSERT_TRUE(allEnded());
    }
    EXPECT_TRUE(link.server.LogLines.isEmpty()) << link.server.LogLines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CameraControl, DefaultCredentialsAndPort)
{
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    auto cam = camera("FoscamMJPEG", http.Port());
    send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    ASSERT_TRUE(WaitUntil([&] { return http.Requests.size() == 1; }));
    EXPECT_TRUE(http.Requests.first().endsWith(QStringLiteral("&user=admin&pwd="))) << http.Requests.first().toStdString();
    ASSERT_TRUE(allEnded());

    // A record whose user is stored empty sends an empty user.
    cam->GetXML()->SetStringValue(QStringLiteral("UserID"), QString());
    send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    // The first request is still in the list, so the second one brings the size to 2.
    ASSERT_TRUE(WaitUntil([&] { return http.Requests.size() == 2; }));
    EXPECT_TRUE(http.Requests.last().endsWith(QStringLiteral("&user=&pwd=")));
    ASSERT_TRUE(allEnded());
}

TEST_F(CameraControl, AnswersBasicAndDigestChallengesWithTheCamerasCredentials)
{
    for (const auto auth : {FakeHttpCamera::Auth::Basic, FakeHttpCamera::Auth::Digest}) {
        FakeHttpCamera http(auth, QStringLiteral("operator"), QStringLiteral("s3cret"));
        ASSERT_TRUE(http.Listen());
        auto cam = camera("FoscamH264", http.Port(), "operator", "s3cret");
        send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("9"));
        ASSERT_TRUE(allEnded());
        // One challenge and one authorised request: the camera first refuses, then accepts the
        // repeat that carries credentials.
        EXPECT_EQ(http.Challenges, 1);
        EXPECT_EQ(http.Authorised, 1);
        EXPECT_TRUE(link.server.LogLines.isEmpty()) << link.server.LogLines.join(QLatin1Char('\n')).toStdString();

        // Wrong credentials: the camera's refusal ends the request and is logged with its body.
        cam->GetXML()->SetStringValue(QStringLiteral("Password"), QStringLiteral("wrong"));
        // The password was changed in the record of the existing camera, so this request shows
        // that a changed record counts without building the camera again.
        send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("9"));
        ASSERT_TRUE(allEnded());
        EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: Camera API Error: 401 content: unauthorised")));
        EXPECT_EQ(http.Authorised, 1);
        // The next step waits for the very same text, so a line left over from here would satisfy
        // it at once.
        link.server.LogLines.clear();

        // A camera that asks again with a new realm each time: one challenge is answered, the next ends it.
        cam->GetXML()->SetStringValue(QStringLiteral("Password"), QStringLiteral("s3cret"));
        http.EndlessRealms = true;
        // Requests keeps growing over the steps, so only the difference counts: the first attempt
        // plus one answered challenge makes 2.
        const qsizetype before = http.Requests.size();
        send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("9"));
        ASSERT_TRUE(allEnded());
        EXPECT_EQ(http.Requests.size() - before, 2);
        EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: Camera API Error: 401 content: unauthorised")));
        // The next round of the loop expects an empty log after its successful request.
        link.server.LogLines.clear();
    }
}

TEST_F(CameraControl, ACameraOfferingBasicAndDigestGetsADigest)
{
    // Basic named first, in one header and in two: the password never goes in the clear.
    for (const bool joined : {false, true}) {
        FakeHttpCamera http(FakeHttpCamera::Auth::Digest, QStringLiteral("operator"), QStringLiteral("s3cret"));
        ASSERT_TRUE(http.Listen());
        http.DigestAlgorithm = "MD5-sess";
        const QList<QByteArray> offered{FakeHttpCamera::BasicChallenge(), http.DigestChallenge()};
        // Unjoined, the two challenges go out as separate headers. Joined, they form one header
        // with a comma between them, which the client has to split into schemes itself.
        http.ChallengeHeaders = joined ? QList<QByteArray>{offered.join(", ")} : offered;
        auto cam = camera("FoscamH264", http.Port(), "operator", "s3cret");
        send(cam->uniqueID(), QStringLiteral("vCPs"), QStringLiteral("home"));
        ASSERT_TRUE(allEnded());
        EXPECT_EQ(http.Authorised, 1) << joined;
        // There is one entry per request, the first attempt included, so index 1 is the answer to
        // the challenge. The size is asserted first because the next line indexes into the list.
        ASSERT_EQ(http.Authorizations.size(), 2) << joined;
        EXPECT_TRUE(http.Authorizations[1].startsWith("Digest ")) << joined;
        EXPECT_TRUE(link.server.LogLines.isEmpty()) << link.server.LogLines.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(CameraControl, FailuresAreLogged)
{
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    http.Status = 500;
    http.Body = QByteArrayLiteral("boom");
    auto cam = camera("Airsight", http.Port());
    send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: Camera API Error: 500 content: boom")));

    // A redirect is not followed, to another host least of all.
    FakeHttpCamera elsewhere;
    ASSERT_TRUE(elsewhere.Listen());
    http.Status = 302;
    http.Body = QByteArrayLiteral("moved");
    http.Location = "http://localhost:" + QByteArray::number(elsewhere.Port()) + "/steal";
    send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: Camera API Error: 302 content: moved")));
    // Only after the request has ended does an empty list prove that nothing went to the other
    // host.
    ASSERT_TRUE(allEnded());
    EXPECT_TRUE(elsewhere.Requests.isEmpty());

    // A reply body beyond the limit is not taken in.
    http.Status = 200;
    // The fake goes back to a plain 200, so the size of the body is the only thing left that can
    // fail.
    http.Location.clear();
    http.Body = QByteArray(CameraAPI::MaxReplyBytes + 4096, 'b');
    send(cam->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    // 5 is QNetworkReply::OperationCanceledError: the reply is aborted although its status was
    // 200.
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: camera API socket error: 5")));
    ASSERT_TRUE(allEnded());

    // Nobody listening.
    quint16 closedPort = 0;
    {
        // Listening briefly yields a port number that was free. The fake is destroyed at the end
        // of the block, so the later connection finds no listener there.
        FakeHttpCamera closed;
        ASSERT_TRUE(closed.Listen());
        closedPort = closed.Port();
    }
    auto gone = camera("Airsight", closedPort);
    send(gone->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    // 1 is QNetworkReply::ConnectionRefusedError.
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: camera API socket error: 1")));
    ASSERT_TRUE(allEnded());
}

// A camera-control failure is a line of the camera's own source and names the camera: once the camera has
// spent its lines it is held with them, while another camera's failure passes.
TEST_F(CameraControl, AFailureIsALineOfTheCamerasOwnSource)
{
    const Fixtures::LogWindow window(120000);
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    http.Status = 500;
    http.Body = QByteArrayLiteral("boom");
    auto spent = camera("Airsight", http.Port());
    // The new name makes this camera's line start differently from the other's, which keeps the
    // default name Cam, so the two can be told apart in the log.
    spent->GetXML()->SetStringValue(QStringLiteral("Name"), QStringLiteral("Porch"));
    auto other = camera("Airsight", http.Port());
    Fixtures::UseUpSource(spent->LogSource());
    send(spent->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    // The held camera's request must be over before the other's is sent. Once the other's line has
    // arrived, a missing Porch line means it was held and not merely late.
    ASSERT_TRUE(allEnded());
    send(other->uniqueID(), QStringLiteral("vCBr"), QStringLiteral("1"));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCam: Camera API Error: 500 content: boom")));
    EXPECT_FALSE(link.server.HasLog(QStringLiteral("tlBlPorch: Camera API Error: 500 content: boom")));
}

TEST_F(CameraControl, ARequestThatGetsNoAnswerEndsAfterTheTimeOut)
{
    // Shortened so that the test need not sit through the usual time-out. The value is static, so
    // it is set back to 10000 below for the tests that follow.
    CameraAPI::RequestTimeoutMs = 300;
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    http.NeverAnswer = true;
    auto cam = camera("FoscamH264", http.Port());
    send(cam->uniqueID(), QStringLiteral("vCSp"), QStringLiteral("1"));
    send(cam->uniqueID(), QStringLiteral("vCSp"), QStringLiteral("2"));
    // Two requests to the same camera run side by side, each with its own dictionary entry and,
    // later, its own log line.
    ASSERT_TRUE(WaitUntil([] { return CameraAPI::APIProcessorDIctionary.size() == 2; }));
    EXPECT_TRUE(allEnded(AfterTimer(CameraAPI::RequestTimeoutMs)));
    CameraAPI::RequestTimeoutMs = 10000;
    EXPECT_TRUE(WaitUntil([&] { return link.server.LogLines.size() == 2; }));
    // Only the start of the line is compared, which leaves the error number open.
    for (const QString& line : link.server.LogLines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("tlBlCam: camera API socket error: "))) << line.toStdString();
}

TEST_F(CameraControl, CommandsThatBuildNoRequest)
{
    auto none = camera(nullptr, 80);
    auto named = camera("None", 80);
    send(none->uniqueID(), std::nullopt, std::nullopt, false);
    // The cameras here have ids 9010 and 9020, so 4242 matches neither.
    send(4242, QStringLiteral("vCBr"));
    // This camera has no protocol either, yet the log complains about the command: the operation
    // is checked before the protocol is chosen.
    send(none->uniqueID(), QStringLiteral("vXXX"));
    send(none->uniqueID(), std::nullopt);
    send(none->uniqueID(), QStringLiteral("vCBr"));
    // In lower case the operation is still recognised, so the command gets as far as the protocol
    // and fails there.
    send(named->uniqueID(), QStringLiteral("vcbr"));
    // This is the answer to the last command sent, so once it is there the whole list can be
    // compared, order included.
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlunimplemented API type selected (None)")));
    EXPECT_EQ(link.server.LogLines, (QStringList{
                                        "tlBlcamera api command received without keyed data",
                                        "tlBlunable to find a stream with the passed id",
                                        "tlBlunknown API command: vXXX",
                                        "tlBlunknown API command: ",
                                        "tlBlunimplemented API type selected ()",
                                        "tlBlunimplemented API type selected (None)",
                                    }));
    EXPECT_TRUE(CameraAPI::APIProcessorDIctionary.empty());
}

TEST_F(CameraControl, RequestsShareOneManagerAndEachCameraHasOnlySoManyInFlight)
{
    FakeHttpCamera http;
    ASSERT_TRUE(http.Listen());
    http.NeverAnswer = true;
    auto busy = camera("FoscamH264", http.Port());
    auto other = camera("FoscamMJPEG", http.Port());
    const int cap = CameraAPI::MaxRequestsPerCamera;
    // Two more than the cap: the first ones fill it and the last two are refused, each with a log
    // line of its own.
    for (int i = 0; i < cap + 2; ++i)
        send(busy->uniqueID(), QStringLiteral("vCSp"), QString::number(i));
    send(other->uniqueID(), QStringLiteral("vCSp"), QStringLiteral("1"));
    ASSERT_TRUE(link.server.WaitForLog(
        QStringLiteral("tlBlcamera API request refused: %1 requests already in flight for Cam").arg(cap)));
    // The busy camera holds its cap and the other camera one more, which shows that the limit is
    // counted per camera and not over all of them.
    ASSERT_TRUE(WaitUntil([&] { return CameraAPI::APIProcessorDIctionary.size() == size_t(cap + 1); }));
    // Gives a late extra request time to show up before the size is checked again.
    RunEventsFor(200);
    EXPECT_EQ(CameraAPI::APIProcessorDIctionary.size(), size_t(cap + 1)) << "the other camera is not held up";
    EXPECT_EQ(link.server.LogLines.count(
                  QStringLiteral("tlBlcamera API request refused: %1 requests already in flight for Cam").arg(cap)),
              2);
    // One manager serves them all: its thread and descriptors are not made per request.
    const QNetworkAccessManager* manager = cCameraAPIProcessor::SharedManager();
    EXPECT_EQ(manager, cCameraAPIProcessor::SharedManager());
    int inFlight = 0;
    for (const auto& [key, processor] : CameraAPI::APIProcessorDIctionary)
        inFlight += processor->CameraID == busy->uniqueID() ? 1 : 0;
    EXPECT_EQ(inFlight, cap);
    // Qt makes a reply the child of the manager that created it, so the open replies can be
    // counted here. Finding all cap + 1 of them shows that both cameras went through this one
    // manager.
    EXPECT_EQ(manager->findChildren<QNetworkReply*>().size(), cap + 1);

    // Once they end, the camera may ask again.
    CameraAPI::APIProcessorDIctionary.clear();
    // Objects released with deleteLater only go when the event loop handles them, so this finishes
    // the clean-up before the camera is used again.
    DrainDeferredDeletes();
    http.NeverAnswer = false;
    // The cap was reached before the dictionary was cleared, so this request shows that the places
    // have been given back.
    send(busy->uniqueID(), QStringLiteral("vCSp"), QStringLiteral("9"));
    EXPECT_TRUE(allEnded());
}
