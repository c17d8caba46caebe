/*
 * Checks the camera registries and the stream subscriptions that Globals keeps as shared state.
 * The registry tests create cameras, which enter themselves by ID and by name, and then look them
 * up or delete them. The subscription tests mostly run a fake server on a live link: a subscribe
 * command is answered at once, later pictures cause notices, and a history of unsent byte counts
 * decides whether a notice is skipped. As all of this state is global, it has to be reset between
 * tests.
 */
#include "app/Globals.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "recording/MovieCapture.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>


namespace {

struct RegistryTest : testing::Test
{
    void SetUp() override { ResetProgramState(); }
    void TearDown() override
    {
        // A factory set by a test may refer to that test's local variables, so it must not stay
        // registered after the test. Passing null drops it.
        for (const char* type : {"IP9100", "HNC210", "MJPEG", "JPEGRefresh", "RTSP"})
            Globals::RegisterCameraFactory(QString::fromLatin1(type), nullptr);
        ResetProgramState();
    }
};

cTargetCommand videoCommand(const char* code, double id)
{
    cTargetCommand c;
    c.TargetClassType = "Vide";
    c.Command = code;
    c.TargetClassID = id;
    return c;
}

} // namespace

TEST_F(RegistryTest, LoadCamerasCreatesKnownTypesAndLeavesOthersAlone)
{
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    for (const char* type : {"MJPEG", "mjpeg", "Toaster", "RTSP"}) {
        CXMLRef record = TestCamera::Record(QString::fromLatin1(type));
        record->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(type));
        Globals::CamXML->InsertContainer(record);
    }
    // The record's text is kept from before the load, since a record of an unknown type has to
    // come through unchanged.
    const QByteArray before = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 3)->SaveToString();
    std::vector<QString> created;
    // One registration serves both "MJPEG" and "mjpeg", as the type is matched without regard to
    // case.
    Globals::RegisterCameraFactory(QStringLiteral("MJPEG"), [&](const CXMLRef& record) -> CamRef {
        created.push_back(record->GetStringValue(QStringLiteral("Name")));
        return TestCamera::Create(record);
    });
    Globals::LoadCameras();
    EXPECT_EQ(created, (std::vector<QString>{"MJPEG", "mjpeg"})) << "RTSP is made by its own factory";
    EXPECT_TRUE(dynamic_cast<RTSPSocket*>(Globals::CamIndexByName.Value(QStringLiteral("RTSP")).get()));
    // Four records give three cameras, since "Toaster" has no factory. Counting by ID is needed
    // here: two of the names differ only in case and share one name entry.
    EXPECT_EQ(Globals::CamIndexByID.size(), 3u) << "the registries keep the cameras";
    EXPECT_EQ(Globals::CamXML->GetContainer(QStringLiteral("Camera"), 3)->SaveToString(), before);
    EXPECT_TRUE(Globals::resavePreferencesAfterLoad) << "new recording-unit IDs were made";
}

TEST_F(RegistryTest, FindsStreamsByNameWithoutRegardToCase)
{
    auto porch = TestCamera::Create(TestCamera::Record(QStringLiteral("Porch"), 100));
    CXMLRef serverRecord = TestCamera::Record(QStringLiteral("Server"), 200);
    serverRecord->SetStringValue(QStringLiteral("Input3Name"), QStringLiteral("Garage"));
    auto server = TestCamera::Create(serverRecord, 4);
    // Porch gives one name and the server one for each of its four inputs: 1 + 4 = 5.
    EXPECT_EQ(Globals::CamIndexByName.Count(), 5);

    int32_t index = -1;
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("pORCH"), index), porch);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("garage"), index), server);
    // Inputs are numbered from 1 in the settings but the index counts from 0, so Input3Name is
    // found at 2.
    EXPECT_EQ(index, 2);

    // A stale name entry: the camera no longer bears the name.
    porch->GetXML()->SetStringValue(QStringLiteral("Name"), QStringLiteral("Front"));
    // A stale entry has to fail silently, unlike a name that was never known, which is logged.
    testing::internal::CaptureStderr();
    index = -1;
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("Porch"), index), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RegistryTest, UnknownStreamNameListsTheKnownOnes)
{
    TestCamera::Create(TestCamera::Record(QStringLiteral("One"), 100));
    TestCamera::Create(TestCamera::Record(QStringLiteral("Two"), 200));
    Fixtures::LogCapture log;
    // An arbitrary value that shows a failed lookup leaves the caller's index alone.
    int32_t index = 42;
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("Three"), index), nullptr);
    EXPECT_EQ(index, 42);
    EXPECT_EQ(log.Lines(), (QStringList{"tlBl: cam index by name has no entry for (Three)", "tlBl: One", "tlBl: Two"}));
}

TEST_F(RegistryTest, UnregisteringACameraRemovesEveryEntryItMade)
{
    CXMLRef serverRecord = TestCamera::Record(QStringLiteral("Server"), 300);
    auto server = TestCamera::Create(serverRecord, 4);
    auto other = TestCamera::Create(TestCamera::Record(QStringLiteral("Other"), 400));
    // The four inputs of the server and the single one of the other camera make 4 + 1 = 5 entries,
    // in this index and in that of the recording units.
    EXPECT_EQ(Globals::CamIndexByID.size(), 5u);
    EXPECT_EQ(MovieCapture::recordingUnitIndex.size(), 5u);
    Globals::gStreamSubscribers.insert(302);

    std::weak_ptr<TestCamera> watch = server;
    server->Delete();
    // The test's own reference has to go first, or the camera would stay alive whatever the
    // registries do.
    server.reset();
    EXPECT_TRUE(watch.expired()) << "nothing keeps the deleted camera";
    EXPECT_EQ(Globals::CamIndexByID.size(), 1u);
    EXPECT_EQ(Globals::CamIndexByName.Keys(), QStringList{"Other"});
    EXPECT_EQ(MovieCapture::recordingUnitIndex.size(), 1u);
    EXPECT_TRUE(Globals::gStreamSubscribers.contains(302)) << "subscriptions outlive the camera";
}

TEST_F(RegistryTest, NameEntriesDifferingOnlyInCaseShareOneEntry)
{
    auto first = TestCamera::Create(TestCamera::Record(QStringLiteral("Yard"), 100));
    auto second = TestCamera::Create(TestCamera::Record(QStringLiteral("YARD"), 200));
    EXPECT_EQ(Globals::CamIndexByName.Count(), 1);
    // The camera registered last takes over the shared entry.
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("yard")), second);
}

TEST(StreamSubscriptions, CongestionFilterNeedsFiveHighSamples)
{
    // These tests have no fixture, so the state left by earlier tests is cleared here.
    ResetProgramState();
    // The history starts as zeros: the first four notices always go.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(Globals::RecordLatencySample(1000000));
    EXPECT_TRUE(Globals::RecordLatencySample(1000000));

    // The limit itself does not count as high: with four high samples before it, 75001 completes
    // the five and 75000 does not.
    const struct { int64_t fifth; bool skipped; } cases[] = {{75001, true}, {75000, false}};
    for (const auto& c : cases) {
        // Clearing the history keeps the samples of one case from counting in the next.
        Globals::latencyTest.fill(0);
        for (const int64_t sample : {80000, 90000, 76000, 100000})
            EXPECT_FALSE(Globals::RecordLatencySample(sample));
        EXPECT_EQ(Globals::RecordLatencySample(c.fifth), c.skipped) << c.fifth;
        // The newest sample is at index 0 and the oldest of the five at index 4, here the 80000
        // that went in first.
        EXPECT_EQ(Globals::latencyTest[0], c.fifth);
        EXPECT_EQ(Globals::latencyTest[4], 80000);
    }
}

TEST(StreamSubscriptions, AServerOnAnotherMachineGetsThePictureInTheReply)
{
    LinkHarness link;
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Gate"), 7100));
    camera->jpeg = QByteArrayLiteral("\xFF\xD8 the picture");
    ASSERT_TRUE(link.Connect());
    QStringList asked;
    // The fake server listens on loopback only; here it stands for one elsewhere.
    Globals::ServerAddressIsLocal = [&asked](const QString& address) {
        asked << address;
        return false;
    };
    // Puts the hook back even when an ASSERT leaves the test early. It is declared after the list
    // that the hook refers to, so the hook is gone before the list is destroyed.
    struct Restore
    {
        ~Restore() { Globals::ServerAddressIsLocal = nullptr; }
    } restore;

    link.server.Send(videoCommand("SVid", 7100));
    link.server.Send(videoCommand("SVid", 7199)); // no camera: no picture to give
    ASSERT_TRUE(link.server.WaitForCommand("SFrm", 2));
    const std::vector<cTargetCommand> replies = link.server.Commands();
    EXPECT_EQ(replies[0].TargetClassID, 7100);
    EXPECT_EQ(replies[0].DataType, QByteArray("jpeg"));
    EXPECT_EQ(replies[0].ReadData(), camera->jpeg);
    // A request for a camera that does not exist is still answered, only without data.
    EXPECT_TRUE(replies[1].ReadData().isEmpty());
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.front(), QStringLiteral("127.0.0.1")) << "asked about the server's own address";
}

TEST(StreamSubscriptions, SubscribeReplyNoticesAndUnsubscribe)
{
    LinkHarness link;
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Drive"), 7000));
    camera->jpeg = QByteArrayLiteral("jpegbytes");
    ASSERT_TRUE(link.Connect());

    // Subscribing twice gives two replies but a single entry, which is why one unsubscribe is
    // enough further down.
    link.server.Send(videoCommand("SVid", 7000));
    link.server.Send(videoCommand("SVid", 7000));
    link.server.Send(videoCommand("SVid", 7777)); // no camera: recorded all the same
    ASSERT_TRUE(link.server.WaitForCommand("SFrm", 3));
    for (const cTargetCommand& reply : link.server.Commands()) {
        EXPECT_EQ(reply.TargetClassType, QByteArray("Vide"));
        EXPECT_EQ(reply.DataType, QByteArray("jpeg"));
        EXPECT_TRUE(reply.TheData->isEmpty()) << "the server runs on this machine";
    }
    EXPECT_EQ(link.server.Commands()[0].TargetClassID, 7000);
    EXPECT_EQ(link.server.Commands()[2].TargetClassID, 7777);
    // The test camera is no driver class: the first subscription says so, once.
    EXPECT_EQ(link.server.LogLines, QStringList{"tlBlunknown connection type in subscribeToStream."});
    EXPECT_TRUE(Globals::gStreamSubscribers.contains(7777));

    Globals::manageStreamSubscriptions(7000, QByteArray());
    Globals::manageStreamSubscriptions(6999, QByteArray()); // not subscribed: no notice, no sample
    ASSERT_TRUE(link.server.WaitForCommand("SFrm", 4));
    // Samples enter at index 0 and push the older ones along, so a 0 at index 1 fits one sample
    // having been taken.
    EXPECT_EQ(Globals::latencyTest[1], 0);
    EXPECT_EQ(link.server.Commands().back().TargetClassID, 7000);

    link.server.Send(videoCommand("UVid", 7000));
    link.server.Send(videoCommand("UVid", 1234)); // not subscribed: nothing changes
    ASSERT_TRUE(WaitUntil([] { return !Globals::gStreamSubscribers.contains(7000); }));
    // The entry left is 7777, which never had a camera.
    EXPECT_EQ(Globals::gStreamSubscribers.size(), 1u);
    Globals::manageStreamSubscriptions(7000, QByteArray());
    // A notice that must not come can only be shown by letting events run for a while and counting
    // again.
    RunEventsFor(100);
    EXPECT_EQ(link.server.CountOf("SFrm"), 4);
}

TEST(StreamSubscriptions, NoticesAreSkippedWhileTheLinkHoldsUnsentBytes)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // No camera has this ID; the notices need only the subscription.
    Globals::gStreamSubscribers.insert(1);
    // A large packet that does not compress stays in the socket's buffer until the event loop runs again.
    // (Not a log line: those are cut to a few kilobytes.)
    QByteArray noise(200000, '\0');
    // Fifty equally likely characters carry about 5.6 bits each, so 200000 of them cannot be
    // packed much below 141000 bytes, well over the limit of 75000.
    for (char& byte : noise)
        byte = char('A' + QRandomGenerator::global()->bounded(50));
    cTargetCommand big;
    big.TargetClassType = "Sysm";
    big.Command = "WLog";
    big.SetDataFromString(QString::fromLatin1(noise));
    TessavaneSupport::TessavaneSendCommand(big);
    // The rest depends on this backlog. Running the event loop before the notices below could
    // drain it.
    ASSERT_GT(TessavaneTargetModule::TessavaneSocket->BytesLeftToSend(), 75000);
    // All six samples are high, but the zeros in the history let the first four through: 4 sent
    // and 2 skipped.
    for (int i = 0; i < 6; ++i)
        Globals::manageStreamSubscriptions(1, QByteArray());
    EXPECT_EQ(Globals::SkippedFrames, 2) << "the fifth and sixth notices are skipped";
    ASSERT_TRUE(link.server.WaitForCommand("SFrm", 4));
    RunEventsFor(100);
    EXPECT_EQ(link.server.CountOf("SFrm"), 4);

    // Without a link socket nothing is sampled.
    TessavaneTargetModule::TessavaneStopTarget();
    // Copied by value, so that the comparison shows whether the call below changed the history.
    const auto history = Globals::latencyTest;
    Globals::manageStreamSubscriptions(1, QByteArray());
    EXPECT_EQ(Globals::latencyTest, history);
}
