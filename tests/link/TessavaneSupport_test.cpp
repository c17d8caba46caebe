/*
 * Plays the server's side of the link and checks what the program sends back, logs, and does to
 * its cameras. A session test sets up globals and cameras, connects a LinkHarness, sends commands
 * through its fake server and then waits, because the replies come only while events run. Test
 * cameras record the calls made on them, so a command can be followed to the driver as well as to
 * the wire. The later tests follow log lines to both outputs, the server and standard error, and
 * drive the limiter that turns repeats into counts.
 */
#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/LogLimiterCounts.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "liveview/PictureManipulation.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "recording/MovieCapture.h"
#include "base/LogLimiter.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

using namespace TessavaneTargetModule;

namespace {

// Gives the XML payload of a command as a tree, the form in which the stream list, the unit list
// and the system information are compared below.
CXMLRef treeOf(const cTargetCommand& c)
{
    CXMLRef tree = CXML::Create();
    tree->loadFromString(c.ReadData());
    return tree;
}

// Keeps the order in which the node holds its keys, so a comparison with a list checks the order
// on the wire as well as the names.
QStringList valueKeys(const CXMLRef& node)
{
    QStringList keys;
    for (int i = 0; i < node->GetKeyCount(); ++i)
        keys << node->GetKeyByIndex(i);
    return keys;
}

// A camera that has lost its settings record.
class RecordlessCamera : public TestCamera
{
public:
    RecordlessCamera() : TestCamera(1) {}
    CXMLRef GetXML() override { return nullptr; }
    // Name, index and enabled state answer without the record, so a caller gets as far as asking
    // for the record and meets the null there.
    QString GetStreamName(double, int32_t& index) override
    {
        index = 0;
        return QStringLiteral("Lost");
    }
    bool GetStreamEnabled(double) override { return false; }
};

} // namespace

TEST(LinkSession, PasswordThenSessionDataInOrderAfterPsOKAndAgainAfterAsys)
{
    LinkHarness link;
    // Set before the session starts, because SVPt is sent only when there is a folder to tell.
    Globals::AutoCaptureRootFolder = "/srv/movies/orlamere";
    // Standard error is captured from before the connection until the second round of session
    // data, so a password written at any step between would be found.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(link.ConnectWithSession("s3cr3t pw"));
    ASSERT_TRUE(link.server.WaitForCommand("SVPt"));

    const auto sent = link.server.Commands();
    ASSERT_GE(sent.size(), 5u);
    const cTargetCommand& spas = sent[0];
    // The fields of the answer are checked one by one. The ID is a fraction, 12.5, so it would
    // show if the number were cut to an integer on its way through the link.
    EXPECT_EQ(spas.Command, QByteArray("Spas"));
    EXPECT_EQ(spas.TargetClassType, QByteArray("Sysm"));
    EXPECT_EQ(spas.PacketID, 7);
    EXPECT_EQ(spas.Header, QByteArray("T"));
    EXPECT_EQ(spas.TargetClassID, 12.5);
    EXPECT_EQ(spas.TargetNameForm, QByteArray("ID  "));
    EXPECT_EQ(spas.DataType, QByteArray("Stng"));
    EXPECT_EQ(spas.TheData.value(), QByteArray("s3cr3t pw"));
    EXPECT_EQ(link.server.CommandCodes(), (QStringList{"Spas", "Rsys", "SVls", "SULs", "SVPt"}));
    EXPECT_EQ(TessavaneSocket->ConnectionState, 3);
    // The folder goes out with colons for slashes, without the leading slash and with a colon at
    // the end: /srv/movies/orlamere becomes srv:movies:orlamere:.
    EXPECT_EQ(sent[4].TheData.value(), QByteArray("srv:movies:orlamere:"));

    const size_t before = link.server.Packets.size();
    link.server.Send(FakeTessavaneServer::Command("sysm", "ASYS")); // codes match without regard to case
    ASSERT_TRUE(link.server.WaitForCommand("SVPt", 2));
    // The same data in the same order, but no Spas: asking for the system again doesn't repeat the
    // password exchange.
    EXPECT_EQ(link.server.CommandCodes(before), (QStringList{"Rsys", "SVls", "SULs", "SVPt"}));

    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText.find("s3cr3t"), std::string::npos);
    for (const QString& line : link.server.LogLines)
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr3t")));
}

TEST(LinkSession, PasswordRequestMovesToStateTwoAndSendsAnEmptyPasswordWhenNoneIsStored)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // The last argument is the requester. It comes back as the target ID of the answer, 3 here, by
    // which the server can match the two.
    link.server.Send(FakeTessavaneServer::Command("Sysm", "Apas", 0, 3));
    ASSERT_TRUE(link.server.WaitForCommand("Spas"));
    EXPECT_EQ(TessavaneSocket->ConnectionState, 2);
    const cTargetCommand spas = link.server.Commands().back();
    EXPECT_EQ(spas.DataType, QByteArray("Stng"));
    // The payload is present with no bytes in it, and still typed Stng: a missing password is
    // answered, not passed over.
    EXPECT_TRUE(spas.TheData->isEmpty());
    EXPECT_EQ(spas.TargetClassID, 3);
}

TEST(LinkSession, SystemInformationNamesTheProgram)
{
    // Null means that no Name is stored and gives the program's own name. An empty stored name is
    // a different case: it is sent empty, not replaced.
    for (const char* stored : {static_cast<const char*>(nullptr), "Den", ""}) {
        // A new harness for each name, so the setting is in place before the connection and the
        // packet list starts empty.
        LinkHarness link;
        if (stored)
            link.linkSettings->SetStringValue(QStringLiteral("Name"), QString::fromLatin1(stored));
        ASSERT_TRUE(link.Connect());
        // PsOK alone starts the session data. The server doesn't have to ask for a password first.
        link.server.Send(FakeTessavaneServer::Command("Sysm", "PsOK"));
        ASSERT_TRUE(link.server.WaitForCommand("Rsys"));
        const CXMLRef info = treeOf(link.server.Commands().front());
        EXPECT_EQ(valueKeys(info), (QStringList{"Name", "Sequence", "Version", "OSVersion"}));
        EXPECT_EQ(info->GetStringValue(QStringLiteral("Name")), stored ? QString::fromLatin1(stored) : QStringLiteral("Orlamere"));
        EXPECT_EQ(info->GetStringValue(QStringLiteral("Sequence")), QStringLiteral("0"));
        EXPECT_EQ(info->GetStringValue(QStringLiteral("Version")), QStringLiteral("0"));
        EXPECT_EQ(info->GetStringValue(QStringLiteral("OSVersion")), QStringLiteral("0"));
        EXPECT_EQ(link.server.CommandCodes(), (QStringList{"Rsys", "SVls", "SULs"})) << "no folder, no SVPt";
    }
}

TEST(LinkSession, StreamAndUnitListsDescribeEveryStream)
{
    LinkHarness link;
    // Stream 1000 with its recording unit 1500, both switched on. Per-stream settings carry the
    // stream's index at the end of the key, 0 for a camera with a single stream.
    CXMLRef yard = TestCamera::Record(QStringLiteral("Yard"), 1000);
    yard->SetStringValue(QStringLiteral("VFlip0"), QStringLiteral("True"));
    yard->SetStringValue(QStringLiteral("exposure0"), QStringLiteral("1.5"));
    yard->SetStringValue(QStringLiteral("brightness0"), QStringLiteral("0.2"));
    yard->SetBooleanValue(QStringLiteral("Enabled"), true);
    yard->SetDoubleValue(QStringLiteral("recUnitID0"), 1500);
    yard->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    auto yardCam = TestCamera::Create(yard);

    CXMLRef server = TestCamera::Record(QStringLiteral("Server"), 2000);
    for (int n = 1; n <= 4; ++n) {
        server->SetStringValue(QStringLiteral("Input%1Name").arg(n), QStringLiteral("In%1").arg(n));
        // Names count from 1 and unit IDs from 0, so In1 has recUnitID0 with the value 2501, and
        // In4 has recUnitID3 with 2504.
        server->SetDoubleValue(QStringLiteral("recUnitID%1").arg(n - 1), 2500 + n);
    }
    // Index 2 is the third input: In3, stream 2002.
    server->SetStringValue(QStringLiteral("blur2"), QStringLiteral("True"));
    auto serverCam = TestCamera::Create(server, 4);

    ASSERT_TRUE(link.Connect());
    link.server.Send(FakeTessavaneServer::Command("Sysm", "Asys"));
    ASSERT_TRUE(link.server.WaitForCommand("SULs"));
    // The packets arrive as Rsys, SVls, SULs, so index 1 below is the stream list and index 2 the
    // unit list. SULs is the last of them, which is why the wait is for that one.
    const auto sent = link.server.Commands();

    const CXMLRef streams = treeOf(sent[1]);
    ASSERT_EQ(streams->GetContainerCount(QStringLiteral("VideoStream")), 5);
    const CXMLRef first = streams->GetContainer(QStringLiteral("VideoStream"), 1);
    // VFlip0 and exposure0 appear without their index. The brightness set above is not in the
    // list, and the exact comparison would fail if it were.
    EXPECT_EQ(valueKeys(first), (QStringList{"Name", "UniqueID", "Enabled", "VFlip", "exposure"}));
    EXPECT_EQ(first->GetStringValue(QStringLiteral("Name")), QStringLiteral("Yard"));
    EXPECT_EQ(first->GetDoubleValue(QStringLiteral("UniqueID")), 1000);
    EXPECT_TRUE(first->GetBooleanValue(QStringLiteral("Enabled")));
    EXPECT_EQ(first->GetStringValue(QStringLiteral("exposure")), QStringLiteral("1.5"));
    // In3 is the fourth entry: Yard comes first, then In1 and In2.
    const CXMLRef third = streams->GetContainer(QStringLiteral("VideoStream"), 4);
    EXPECT_EQ(third->GetStringValue(QStringLiteral("Name")), QStringLiteral("In3"));
    EXPECT_EQ(third->GetDoubleValue(QStringLiteral("UniqueID")), 2002);
    EXPECT_EQ(third->GetStringValue(QStringLiteral("blur")), QStringLiteral("True"));

    const CXMLRef units = treeOf(sent[2]);
    // Two units for each of the five streams: one that switches the stream and one that switches
    // its recording.
    ASSERT_EQ(units->GetContainerCount(QStringLiteral("Unit")), 10);
    const CXMLRef streamUnit = units->GetContainer(QStringLiteral("Unit"), 1);
    const CXMLRef recordUnit = units->GetContainer(QStringLiteral("Unit"), 2);
    EXPECT_EQ(valueKeys(streamUnit), (QStringList{"Name", "UniqueID", "lockProperties", "Value"}));
    EXPECT_EQ(streamUnit->GetStringValue(QStringLiteral("Value")), QStringLiteral("100"));
    // The two kinds of unit hold the same four keys in a different order: Value comes last for the
    // stream and before lockProperties for the recording.
    EXPECT_EQ(valueKeys(recordUnit), (QStringList{"Name", "UniqueID", "Value", "lockProperties"}));
    EXPECT_EQ(recordUnit->GetStringValue(QStringLiteral("Name")), QStringLiteral("Yard record"));
    EXPECT_EQ(recordUnit->GetDoubleValue(QStringLiteral("UniqueID")), 1500);
    EXPECT_EQ(recordUnit->GetStringValue(QStringLiteral("Value")), QStringLiteral("100"));
    for (int n = 0; n < 4; ++n) {
        // Yard takes units 1 and 2, so input n has 3 + 2n and 4 + 2n. For n = 3 that is 9 and 10,
        // the end of the list.
        const CXMLRef input = units->GetContainer(QStringLiteral("Unit"), 3 + 2 * n);
        const CXMLRef recording = units->GetContainer(QStringLiteral("Unit"), 4 + 2 * n);
        EXPECT_EQ(input->GetStringValue(QStringLiteral("Name")), QStringLiteral("In%1").arg(n + 1));
        EXPECT_EQ(input->GetDoubleValue(QStringLiteral("UniqueID")), 2000 + n);
        EXPECT_EQ(input->GetStringValue(QStringLiteral("Value")), QStringLiteral("0"));
        EXPECT_EQ(recording->GetStringValue(QStringLiteral("Name")), QStringLiteral("In%1 record").arg(n + 1));
        EXPECT_EQ(recording->GetDoubleValue(QStringLiteral("UniqueID")), 2501 + n);
        EXPECT_EQ(recording->GetStringValue(QStringLiteral("Value")), QStringLiteral("0"));
    }

    // One stream again, by its index.
    const size_t before = link.server.Packets.size();
    // Sends an SVls with the single entry of input 2. The server gets the same kind of command as
    // for the full list, so this is the second one it sees.
    TessavaneSupport::TessavaneUpdateAStream(serverCam, 2);
    ASSERT_TRUE(link.server.WaitForCommand("SVls", 2));
    const CXMLRef one = treeOf(link.server.Commands(before).front());
    ASSERT_EQ(one->GetContainerCount(QStringLiteral("VideoStream")), 1);
    EXPECT_EQ(one->GetContainer(QStringLiteral("VideoStream"), 1)->GetStringValue(QStringLiteral("blur")),
              QStringLiteral("True"));
}

TEST(LinkSession, SnapshotRequests)
{
    LinkHarness link;
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Porch"), 3000));
    // Not a picture that could be decoded. Because the reply must equal these bytes, the test also
    // shows that the stored JPEG goes out without being encoded again.
    camera->jpeg = QByteArrayLiteral("\xFF\xD8 picture \xFF\xD9");
    ASSERT_TRUE(link.Connect());

    // The unknown stream is asked for first and its log line awaited. Had it brought a reply, that
    // reply would be among those counted at the end.
    link.server.Send(FakeTessavaneServer::Command("Sysm", "ASnp", 4444, 77));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlRdID for requested snap was not found")));

    link.server.Send(FakeTessavaneServer::Command("Sysm", "ASnp", 3000, 77));
    // The command code of a snapshot reply is four spaces. What ties it to the request is the type
    // Queu with the requester, 77, as its target ID.
    ASSERT_TRUE(link.server.WaitForCommand("    "));
    const cTargetCommand reply = link.server.Commands().back();
    EXPECT_EQ(reply.TargetClassType, QByteArray("Queu"));
    EXPECT_EQ(reply.TargetClassID, 77);
    EXPECT_EQ(reply.DataType, QByteArray("jpeg"));
    EXPECT_EQ(reply.TheData.value(), camera->jpeg);
    EXPECT_EQ(link.server.CountOf("    "), 1) << "no reply for the unknown stream";
}

TEST(LinkSession, UnitSwitching)
{
    LinkHarness link;
    CXMLRef record = TestCamera::Record(QStringLiteral("Gate"), 5000);
    // Two IDs for one camera: 5000 switches the stream, 5100 its automatic recording.
    record->SetDoubleValue(QStringLiteral("recUnitID0"), 5100);
    auto camera = TestCamera::Create(record);
    ASSERT_TRUE(link.Connect());

    link.server.Send(FakeTessavaneServer::Command("Unit", "UCof", 5000));
    ASSERT_TRUE(link.server.WaitForCommand("UCof"));
    // The switch reaches both the driver and the settings record, so the state of the stream is
    // also what would be saved.
    EXPECT_EQ(camera->enabledCalls, std::vector<bool>{false});
    EXPECT_FALSE(record->GetBooleanValue(QStringLiteral("Enabled")));
    cTargetCommand echo = link.server.Commands().back();
    EXPECT_EQ(echo.TargetClassType, QByteArray("Unit"));
    EXPECT_EQ(echo.TargetClassID, 5000);

    link.server.Send(FakeTessavaneServer::Command("Unit", "ucon", 5000));
    ASSERT_TRUE(link.server.WaitForCommand("ucon"));
    // Codes are matched without regard to case, but the echo keeps the letters that came. An echo
    // rebuilt from a constant would fail here.
    EXPECT_EQ(link.server.Commands().back().Command, QByteArray("ucon")) << "echoed exactly as received";
    EXPECT_EQ(camera->enabledCalls, (std::vector<bool>{false, true}));

    // The recording unit: the driver reports it, the link sends nothing of its own.
    const size_t before = link.server.Packets.size();
    link.server.Send(FakeTessavaneServer::Command("Unit", "UCof", 5100));
    ASSERT_TRUE(WaitUntil([&] { return camera->autoRecordCalls.size() == 1; }));
    // The driver is told which unit was meant and that the cause was manual, in a single call with
    // the new state first.
    EXPECT_EQ(camera->autoRecordCalls[0], std::make_tuple(false, 5100.0, QStringLiteral("manual")));
    // The stream's echo was the first UCof, so this is the second. The next check allows just one
    // packet since the command, which rules out an echo by the link besides the driver's report.
    ASSERT_TRUE(link.server.WaitForCommand("UCof", 2));
    EXPECT_EQ(link.server.Commands(before).size(), 1u);
    EXPECT_EQ(link.server.Commands(before).front().TargetClassID, 5100);

    // An ID in both registries switches the stream; other commands and unknown IDs do nothing.
    MovieCapture::recordingUnitIndex[5000] = camera;
    link.server.Send(FakeTessavaneServer::Command("Unit", "UCon", 5000));
    link.server.Send(FakeTessavaneServer::Command("Unit", "UCxx", 5000));
    link.server.Send(FakeTessavaneServer::Command("Unit", "UCon", 9999));
    link.server.Send(FakeTessavaneServer::Command("Sysm", "SULs", 5000));
    // Counts the commands handled so far: three in the steps above and the four just sent.
    // Commands without effect leave nothing else to wait for.
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == 7; }));
    // Only one call was added, for the ID found in both registries. The recording count below
    // stays at 1, so the stream took the command and the recording unit didn't get it too.
    EXPECT_EQ(camera->enabledCalls, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(camera->autoRecordCalls.size(), 1u);
}

TEST(LinkSession, LogLinesGoOutAsSoonAsTheConnectionStands)
{
    LinkHarness link;
    // Written while there is no connection. The exact list of lines compared below shows that it
    // is neither kept nor sent later.
    TessavaneSupport::writeLog(QStringLiteral("before the link"));
    ASSERT_TRUE(link.Connect());
    // State 1 is a connection without any password exchange, and log lines already go out in it.
    ASSERT_EQ(TessavaneSocket->ConnectionState, 1);
    const int32_t out = TessavaneSocket->outCOunt;
    TessavaneSupport::writeLog(QStringLiteral("hello"));
    TessavaneSupport::writeLog(QStringLiteral("disk missing"), QStringLiteral("tlRd"));
    TessavaneSupport::TessavaneWriteRemoteLog(QStringLiteral("remote"));
    // No events run between the three calls and this check, so each line must have been handed to
    // the socket within its own call.
    EXPECT_EQ(TessavaneSocket->outCOunt, out + 3);
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlremote")));
    // On the server a line is the four-letter code followed directly by the text. Without a given
    // code it is tlBl.
    EXPECT_EQ(link.server.LogLines, (QStringList{"tlBlhello", "tlRddisk missing", "tlBlremote"}));
    const cTargetCommand line = link.server.Packets.front().command;
    EXPECT_EQ(line.TargetClassType, QByteArray("Sysm"));
    EXPECT_EQ(line.DataType, QByteArray("Stng"));

    // From another thread the line is sent by the main thread.
    QThread* worker = QThread::create([] { TessavaneSupport::writeLog(QStringLiteral("from a thread")); });
    worker->start();
    // The main thread blocks here without running events. The worker must therefore finish without
    // waiting for the main thread to send its line, or neither would go on.
    worker->wait();
    delete worker;
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlfrom a thread")));

    TessavaneStopTarget();
    TessavaneSupport::writeLog(QStringLiteral("while down")); // dropped, nothing fails
}

TEST(LinkSession, ServerSetsPictureAdjustments)
{
    LinkHarness link;
    QTemporaryDir folder;
    // The settings file lies in a fresh folder and doesn't exist yet, so finding it at the end
    // proves that the command led to a save.
    Globals::gPreferencesFolderitem = std::filesystem::path(folder.path().toStdString()) / "settings.bxml";
    CXMLRef record = TestCamera::Record(QStringLiteral("Hall"), 6000);
    auto camera = TestCamera::Create(record);
    ASSERT_TRUE(link.Connect());

    cTargetCommand set = FakeTessavaneServer::Command("Vide", "SKDt", 6000);
    set.keyedData = CXML::Create();
    set.keyedData->SetStringValue(QStringLiteral("DoScale"), QStringLiteral("True"));
    set.keyedData->SetStringValue(QStringLiteral("scaleValue"), QStringLiteral("80"));
    // A key that is no picture adjustment, sent along with two that are. It must neither be stored
    // with an index nor change the camera's own name.
    set.keyedData->SetStringValue(QStringLiteral("Name"), QStringLiteral("other"));
    link.server.Send(set);
    // No session was started, so the first SVls is the answer to this command. By then the record
    // must hold the new values under the index of the stream: DoScale becomes DoScale0.
    ASSERT_TRUE(link.server.WaitForCommand("SVls"));
    EXPECT_EQ(record->GetStringValue(QStringLiteral("DoScale0")), QStringLiteral("True"));
    EXPECT_EQ(record->GetStringValue(QStringLiteral("scaleValue0")), QStringLiteral("80"));
    EXPECT_FALSE(record->ObjectExists(QStringLiteral("Name0"))) << "only adjustment settings are taken";
    EXPECT_EQ(record->GetStringValue(QStringLiteral("Name")), QStringLiteral("Hall"));
    const CXMLRef entry = treeOf(link.server.Commands().back())->GetContainer(QStringLiteral("VideoStream"), 1);
    EXPECT_EQ(entry->GetStringValue(QStringLiteral("scaleValue")), QStringLiteral("80"));
    // A single call for the whole set of keys, with stream index 0, and not one for each key.
    EXPECT_EQ(camera->monitorCalls, (std::vector<std::pair<int32_t, bool>>{{0, true}}));
    EXPECT_TRUE(std::filesystem::exists(Globals::gPreferencesFolderitem)) << "the settings were saved";

    // Two ways to fail, each with its own log line: a known stream without keyed data, and keyed
    // data for an ID that no stream has. Neither gets an answer on the link.
    link.server.Send(FakeTessavaneServer::Command("Vide", "SKDt", 6000));
    cTargetCommand unknown = FakeTessavaneServer::Command("Vide", "SKDt", 12.5);
    unknown.keyedData = CXML::Create();
    link.server.Send(unknown);
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlno keyed data in command")));
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlunable to find a stream with id: 12.5")));
}

TEST(LinkSession, RecordCommandWithoutDataOrStream)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // The two failures again for a recording: first no data at all, then an empty tree with an ID
    // that no stream has.
    link.server.Send(FakeTessavaneServer::Command("Vide", "VRcd", 13));
    cTargetCommand unknown = FakeTessavaneServer::Command("Vide", "VRcd", 13);
    unknown.keyedData = CXML::Create();
    link.server.Send(unknown);
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlrecord from command received with no data")));
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlno stream could be found at id: 13")));
}

TEST(LinkSession, ACameraWithoutItsRecordRaisesInsteadOfCrashing)
{
    LinkHarness link;
    const CamRef camera = std::make_shared<RecordlessCamera>();
    // Put into the index by hand, since the usual way of making a test camera starts from a record
    // and this one has none.
    Globals::CamIndexByID[7000] = camera;
    cTargetCommand adjust = FakeTessavaneServer::Command("Vide", "SKDt", 7000);
    adjust.keyedData = CXML::Create();
    // There must be a real adjustment in the data: the record is needed only when a value is to be
    // stored in it.
    adjust.keyedData->SetStringValue(QStringLiteral("VFlip"), QStringLiteral("True"));

    // Called directly and not through the server, so the exception reaches the check. No
    // connection is needed, because the camera's record is missing before there is anything to
    // send.
    EXPECT_THROW(TessavaneSupport::TessavaneRegisterStreams(), NilObjectException);
    EXPECT_THROW(TessavaneSupport::TessavaneSendUnits(), NilObjectException);
    EXPECT_THROW(TessavaneSupport::TessavaneUpdateAStream(camera, 0), NilObjectException);
    EXPECT_THROW(PictureManipulation::HandleSetKeyedData(adjust), NilObjectException);
}

TEST(LinkSession, AdjustmentForAnUnknownStreamLogsTheIDByTheOneDecimalPattern)
{
    const struct
    {
        double id;
        // One decimal, rounded, with zeros left out on both sides of the point: 2000 keeps a bare
        // point, 0.04 rounds to 0.0 and leaves nothing but the point, and -7.26 becomes -7.3. The
        // value 1e20 is beyond a 64-bit integer, so it would show a conversion by way of one.
        const char* text;
    } cases[] = {{12.5, "12.5"}, {2000, "2000."}, {0.04, "."}, {-7.26, "-7.3"}, {1e20, "100000000000000000000."}};
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    for (const auto& c : cases) {
        cTargetCommand unknown = FakeTessavaneServer::Command("Vide", "SKDt", c.id);
        unknown.keyedData = CXML::Create();
        // The data is an empty tree, not a missing one: without it the handler would complain
        // about the data and never get to the ID.
        PictureManipulation::HandleSetKeyedData(unknown);
        EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlunable to find a stream with id: ") + QLatin1String(c.text)))
            << c.text;
    }
}

TEST(LinkSession, ATargetIDThatIsNoNumberNamesNoStreamOrUnit)
{
    LinkHarness link;
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Shed"), 8000));
    // A subscription that the UVid below would end if its ID were taken for 8000.
    Globals::gStreamSubscribers.insert(8000);
    ASSERT_TRUE(link.Connect());
    // A NaN is neither less than nor greater than any number. An ordered lookup that takes
    // "neither is less" for "equal" would find some entry for it, so the ID has to be refused
    // before the lookup.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [type, code] : {std::pair{"Unit", "UCof"}, {"Vide", "UVid"}, {"Sysm", "ASnp"}})
        link.server.Send(FakeTessavaneServer::Command(type, code, nan, 5));
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == 3; }));
    // The three commands are handled by now. The extra time is for a reply that should not exist,
    // so that its absence means something.
    RunEventsFor(100);
    EXPECT_TRUE(camera->enabledCalls.empty());
    EXPECT_TRUE(Globals::gStreamSubscribers.contains(8000));
    EXPECT_EQ(link.server.CountOf("UCof"), 0);
    EXPECT_EQ(link.server.CountOf("    "), 0) << "no snapshot of whichever camera comes first";
}

// The standard-error copy of a log line: local time first, and no control character a server or camera
// put in the text reaches the terminal.
TEST(RemoteLog, StandardErrorLineIsStampedAndCleaned)
{
    // 89 milliseconds, so the stamp must be padded to three digits, .089, to be read correctly.
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
    // A line break inside the text becomes a question mark, while breaks at its end are dropped.
    // The escape character is replaced and the harmless rest, [2J, stays readable. U+009B is a
    // control character although it lies above ASCII, but U+00A0, just past that range, and the
    // accented letter are kept.
    const struct
    {
        QString message;
        QString expected;
    } cases[] = {
        {QStringLiteral("plain"), QStringLiteral("2026-03-04T05:06:07.089 tlBl: plain\n")},
        {QStringLiteral("two\nlines\r\n"), QStringLiteral("2026-03-04T05:06:07.089 tlBl: two?lines\n")},
        {QStringLiteral("esc\x1b[2J bell\x07 del\x7f c1\u009b"),
         QStringLiteral("2026-03-04T05:06:07.089 tlBl: esc?[2J bell? del? c1?\n")},
        {QStringLiteral("caf\u00e9 \u00a0"), QStringLiteral("2026-03-04T05:06:07.089 tlBl: caf\u00e9 \u00a0\n")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TessavaneSupport::StandardErrorLine(when, c.message, QStringLiteral("tlBl")), c.expected)
            << c.message.toStdString();
}

namespace {

using ShortLogWindow = Fixtures::LogWindow;

int countStartingWith(const QStringList& lines, const QString& start)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(start) ? 1 : 0;
    return n;
}

} // namespace

// A camera that repeats one complaint reaches the server's log and standard error as a burst and one
// count per window; another camera's line passes at once, and no line goes untold.
TEST(RemoteLog, RepeatsOfOneSourceAreCountedNotWrittenAndOtherSourcesPassAtOnce)
{
    constexpr int windowMs = 2000;
    // Shortens the limiter's window so that the test needn't wait ten seconds. The text of the
    // count lines still says 10 s, and the pattern below expects that. Declared before the link,
    // it stays in force until the link is gone.
    ShortLogWindow window(windowMs);
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    Fixtures::LogCapture log;
    const QString gate1 = QStringLiteral("tlBlGate 1Sane image size validation rejects image of size: ");
    // The two outputs write the same line differently, the server without and standard error with
    // a colon and space after the code, so both beginnings are accepted.
    auto gate1Lines = [&](const QStringList& lines) {
        QStringList out;
        for (const QString& line : lines)
            if (line.startsWith(gate1) || line.startsWith(QStringLiteral("tlBl: Gate 1Sane")))
                out << line;
        return out;
    };
    QElapsedTimer clock;
    clock.start();
    // The two remainders give each of the 10,000 lines its own pair of numbers, so no text comes
    // twice. What makes them repeats is only that they are alike once their numbers are masked.
    for (int i = 0; i < 10000; ++i)
        TessavaneSupport::writeLog(QStringLiteral("Gate 1Sane image size validation rejects image of size: %1 x %2")
                                       .arg(i % 7919)
                                       .arg(i % 4391));
    // Taken right after the loop, because the number of windows the flood touched, and so the
    // number of count lines allowed, follows from it.
    const qint64 flood = clock.elapsed();
    TessavaneSupport::writeLog(QStringLiteral("Gate 2Sane image size validation rejects image of size: 9 x 9"));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlGate 2Sane image size validation rejects image of size: 9 x 9")));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Gate 2Sane image size validation rejects image of size: 9 x 9")));

    // Once every window of the flood has ended (the last within a window of the flood's end): the burst, then
    // one count per window, on both roads.
    const QRegularExpression count(QStringLiteral(" \\.\\.\\. \\((\\d+) more like this in the last 10 s\\)$"));
    // Adds up how many lines an output accounts for: a count line stands for the number in it, any
    // other for itself. A full burst and one count of the rest make 10,000.
    const auto toldIn = [&](const QStringList& lines) {
        qint64 told = 0;
        for (const QString& line : lines) {
            const auto match = count.match(line);
            told += match.hasMatch() ? match.captured(1).toLongLong() : 1;
        }
        return told;
    };
    EXPECT_TRUE(WaitUntil([&] { return toldIn(gate1Lines(link.server.LogLines)) >= 10000 && toldIn(gate1Lines(log.Lines())) >= 10000; },
                          AfterTimer(windowMs)));
    // The most windows that can have ended with a count. A flood of 500 ms lies in one window of
    // 2000 ms, and one of 4500 ms gives 4500 / 2000 + 1 = 3.
    const qint64 windows = flood / windowMs + 1;
    for (const QStringList& lines : {gate1Lines(link.server.LogLines), gate1Lines(log.Lines())}) {
        // Stops the test if there are too few lines, since the last line of the burst is read by
        // its index below.
        ASSERT_GE(lines.size(), LogLimiter::Burst + 1);
        EXPECT_LE(lines.size(), LogLimiter::Burst + windows) << "a handful, not thousands: " << lines.size();
        qint64 counts = 0;
        for (const QString& line : lines)
            counts += count.match(line).hasMatch() ? 1 : 0;
        EXPECT_EQ(toldIn(lines), 10000) << "every line is written or counted";
        EXPECT_GE(counts, 1);
        EXPECT_FALSE(count.match(lines[LogLimiter::Burst - 1]).hasMatch()) << "the burst comes first";
    }

    // After a quiet window the camera is heard again at once.
    RunEventsFor(2 * windowMs + 200);
    TessavaneSupport::writeLog(QStringLiteral("Gate 1Sane image size validation rejects image of size: 4 x 4"));
    EXPECT_TRUE(link.server.WaitForLog(gate1 + QStringLiteral("4 x 4")));
}

// The limiter's windows on its own clock: a burst, then one count per window while the repeats go on,
// no count for an empty window, and the burst again after a quiet one.
TEST(RemoteLog, EachWindowOfRepeatsEndsInOneCount)
{
    using Clock = LogLimiter::Clock;
    LogLimiter limiter;
    // Time is an argument of the limiter, so the test moves it by hand: no waiting, and the edges
    // of a window can be hit to the millisecond.
    const Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    std::vector<LogLimiter::Line> told;
    Clock::time_point next;
    // Offers n lines at one moment and returns how many were let through. The status runs from 400
    // to 406, so neighbouring lines differ in text but are alike to the limiter. Counts that fall
    // due on the way are collected in told.
    auto line = [&](int ms, int n) {
        int passed = 0;
        for (int i = 0; i < n; ++i)
            passed += limiter.Admit(QStringLiteral("Porch: refused page, status %1").arg(400 + i % 7), QStringLiteral("tlBl"),
                                    at(ms), told)
                          ? 1
                          : 0;
        return passed;
    };
    EXPECT_EQ(line(0, 1000), LogLimiter::Burst);
    EXPECT_TRUE(told.empty());
    // One millisecond before the end of the window nothing is due, and next says when to ask
    // again.
    EXPECT_TRUE(limiter.Due(at(9999), next).empty());
    EXPECT_EQ(next, at(10000));
    auto due = limiter.Due(at(10000), next);
    ASSERT_EQ(due.size(), 1u);
    // The count line carries the text of the last repeat, i = 999, with status 400 + 999 % 7 =
    // 405. It leaves out the lines of the burst, which were written.
    EXPECT_EQ(due[0].message, QStringLiteral("Porch: refused page, status %1 ... (%2 more like this in the last 10 s)")
                                  .arg(400 + 999 % 7)
                                  .arg(1000 - LogLimiter::Burst));
    // With no repeats outstanding there is no window to wait for, and the largest time stands for
    // "never".
    EXPECT_EQ(next, Clock::time_point::max());
    // Still going: no burst, one count at the window's end.
    EXPECT_EQ(line(12000, 50), 0);
    due = limiter.Due(at(20000), next);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_TRUE(due[0].message.endsWith(QStringLiteral(" ... (50 more like this in the last 10 s)")));
    // A line after an empty window ends the quiet.
    EXPECT_TRUE(limiter.Due(at(30000), next).empty());
    EXPECT_EQ(line(31000, 1), 1);
    // A line arriving after its window's end brings that window's count first.
    EXPECT_EQ(line(31000, 20), LogLimiter::Burst - 1);
    told.clear();
    // The line itself is held back, and the count it brings is for the window from 31000 to 41000.
    // Were Burst 5, four of the 20 would have passed and the count would say 16, which is 20 - 5 +
    // 1.
    EXPECT_EQ(line(41000, 1), 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].message.endsWith(QStringLiteral(" ... (%1 more like this in the last 10 s)").arg(20 - LogLimiter::Burst + 1)));
}

// What makes lines alike: numbers that vary are masked, names and the library's instance tag are kept.
TEST(RemoteLog, LinesAreAlikeWhenOnlyTheirNumbersDiffer)
{
    // Digits that touch a name keep two cameras apart, as in Cam1 and Cam 1Sane, while a number
    // before a unit, as in 120ms, is masked. A hexadecimal address is masked too, except after
    // "[h264 @", where it tells one decoder from another.
    const struct
    {
        const char* a;
        const char* b;
        bool alike;
    } cases[] = {
        {"PorchSane image size validation rejects image of size: 7680 x 4320",
         "PorchSane image size validation rejects image of size: 1 x 2", true},
        {"Cam1Sane image size: 5", "Cam2Sane image size: 5", false},
        {"Cam 1Sane image size: 5", "Cam 2Sane image size: 5", false},
        {"[h264 @ 0x55d0c1a2b3c0] error while decoding MB 12 3, bytestream -5",
         "[h264 @ 0x55d0c1a2b3c0] error while decoding MB 7 40, bytestream -11", true},
        {"[h264 @ 0x55d0c1a2b3c0] error while decoding MB 12 3", "[h264 @ 0x55d0c1a2ffff] error while decoding MB 12 3",
         false},
        {"buffer at 0x7ffd12 of 100 bytes", "buffer at 0xdeadbeef of 2 bytes", true},
        {"Porch: refused page, status 404", "Porch: refused page, status 500", true},
        {"Porch: refused page, status 404", "Drive: refused page, status 404", false},
        {"waited 120ms for stream to write out preroll: \"Porch\"",
         "waited 1000ms for stream to write out preroll: \"Porch\"", true},
    };
    // Compares the two kinds with each other and not with a fixed text, so the form of the mask
    // can change without touching this table.
    for (const auto& c : cases)
        EXPECT_EQ(LogLimiter::Kind(QString::fromLatin1(c.a)) == LogLimiter::Kind(QString::fromLatin1(c.b)), c.alike)
            << c.a << " / " << c.b;
}

namespace {

// The lines of both outputs that came from one writer: the server's "code + message" and standard error's
// "code: message".
QStringList linesStarting(const QStringList& lines, const QString& codeAndStart)
{
    QStringList out;
    // The first four characters are the code: "tlBlCI Message: " is looked for as "tlBl: CI
    // Message: " as well, and one call serves either output.
    const QString stderrForm = codeAndStart.left(4) + QStringLiteral(": ") + codeAndStart.mid(4);
    for (const QString& line : lines)
        if (line.startsWith(codeAndStart) || line.startsWith(stderrForm))
            out << line;
    return out;
}

} // namespace

// A peer's line breaks never start a line of their own, on the server or on standard error, and no
// caller can send a line of megabytes.
TEST(RemoteLog, PeerTextCannotForgeLinesOrFloodOneLine)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    Fixtures::LogCapture log;
    // The text after the line break is shaped like a whole line of standard error, stamp and code
    // included. Replacing the break keeps it inside the line it came in.
    TessavaneSupport::writeLog(QStringLiteral("IP9100a status: \n2030-01-01T00:00:00.000 tlRd: FORGED one\r"),
                               QStringLiteral("tlBl"), QStringLiteral("Porch (camera 7)"));
    // This road goes around the limiter, so the cleaning has to hold here too. CR and LF become a
    // question mark each, and so does U+2028, the line separator, even at the end of the text.
    LogSink::WriteUnlimited(QStringLiteral("Camera API Error: 500 content: \r\n2030-01-01T00:00:00.000 tlRd: FORGED two\u2028"),
                            QStringLiteral("tlBl"));
    // 3 * 1024 * 1024 letters and the 12 characters of "CI Message: " make 3145740, the length
    // that the cut line has to report below.
    TessavaneSupport::writeLog(QStringLiteral("CI Message: ") + QString(3 * 1024 * 1024, QLatin1Char('z')),
                               QStringLiteral("tlBl"), QStringLiteral("prismel"));
    // Text that reorders or hides itself reaches neither output as such.
    TessavaneSupport::writeLog(QStringLiteral("Porch: page title \u202Etxt.exe\u202C \u2066x\u2069\u200B\uFEFF"),
                               QStringLiteral("tlBl"), QStringLiteral("Porch (camera 7)"));
    // Six invisible characters, six question marks: one on each side of txt.exe, one before the x
    // and three after it.
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlPorch: page title ?txt.exe? ?x???")));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Porch: page title ?txt.exe? ?x???")));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlIP9100a status: ?2030-01-01T00:00:00.000 tlRd: FORGED one")));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCamera API Error: 500 content: ??2030-01-01T00:00:00.000 tlRd: FORGED two?")));
    ASSERT_TRUE(WaitUntil([&] { return !linesStarting(link.server.LogLines, QStringLiteral("tlBlCI Message: ")).isEmpty(); }));
    for (const QStringList& lines : {link.server.LogLines, log.Lines()}) {
        for (const QString& line : lines) {
            EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) << line.left(80).toStdString();
            EXPECT_FALSE(line.startsWith(QStringLiteral("2030")) || line.startsWith(QStringLiteral("tlRd"))) << line.toStdString();
            // The longest line allowed plus what goes before it on standard error, four letters of
            // code, a colon and a space. The server's form has only the four letters.
            EXPECT_LE(line.size(), LogSink::LineLength + 6);
        }
        const QStringList big = linesStarting(lines, QStringLiteral("tlBlCI Message: "));
        // One line, not several pieces: the rest of the text is cut off and doesn't follow in
        // further lines. The check must stop the test, as the next one reads the first entry.
        ASSERT_EQ(big.size(), 1);
        EXPECT_TRUE(big[0].endsWith(QStringLiteral(" [cut, 3145740 characters in all]")));
    }
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: IP9100a status: ?2030-01-01T00:00:00.000 tlRd: FORGED one")));
}

// Twelve cameras lose their connections at once, and the registry lists sixteen names: every camera is
// named on both outputs, however alike their names and addresses are.
TEST(RemoteLog, EveryCameraIsNamedWhateverItsName)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    for (int i = 1; i <= 16; ++i)
        TestCamera::Create(TestCamera::Record(QStringLiteral("Camera %1").arg(i), 1000 * i));
    Fixtures::LogCapture log;
    // The lines differ only in numbers, the one in the camera's name and those in its address.
    // They would pass for repeats if the names were masked or the sources ignored.
    for (int i = 1; i <= 12; ++i)
        TessavaneSupport::writeLog(QStringLiteral("Camera %1: connection to 10.0.0.%2:80 lost").arg(i).arg(4 + i),
                                   QStringLiteral("tlBl"), QStringLiteral("Camera %1 (camera %2)").arg(i).arg(1000 * i));
    int32_t index = 0;
    // A search that fails logs the names of the registered cameras, one line each, and the loops
    // below look for those sixteen lines.
    EXPECT_EQ(Globals::getCamByStreamName(QStringLiteral("Camera 17"), index), nullptr);
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlCamera 16")));
    for (int i = 1; i <= 12; ++i) {
        const QString line = QStringLiteral("Camera %1: connection to 10.0.0.%2:80 lost").arg(i).arg(4 + i);
        EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBl") + line)) << i;
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: ") + line)) << i;
    }
    for (int i = 1; i <= 16; ++i) {
        EXPECT_TRUE(link.server.HasLog(QStringLiteral("tlBlCamera %1").arg(i))) << i;
        // The list is searched for a whole line, so "Camera 1" can't be found in "Camera 16" or in
        // a line about a lost connection.
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Camera %1").arg(i))) << i;
    }
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("more like this"))) << line.toStdString();
}

// 10,000 different lines from one camera in one second: a few dozen reach each output, then one count for
// the rest; the limiter's tables stay under a megabyte, and another camera is heard at once.
TEST(RemoteLog, AFloodFromOneSourceReachesNeitherOutput)
{
    constexpr int windowMs = 2000;
    ShortLogWindow window(windowMs);
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    Fixtures::LogCapture log;
    const QString porch = QStringLiteral("Porch (camera 7)");
    QElapsedTimer clock;
    clock.start();
    size_t most = 0;
    for (int i = 0; i < 10000; ++i) {
        // Words that differ, not only numbers: each line is a kind of its own.
        QString word;
        // Spells i in base 26 with the lowest digit first: 0 gives "a", 26 gives "ab" and 27 gives
        // "bb". No two values share a word, so masking the numbers can't make two of these lines
        // alike.
        for (int n = i; n > 0 || word.isEmpty(); n /= 26)
            word += QChar(u'a' + char16_t(n % 26));
        // The source is passed along with each line. It is the only thing these lines have in
        // common for the limiter, and the count at the end is given under its name.
        TessavaneSupport::writeLog(QStringLiteral("Porch: stream said ") + word + QStringLiteral(" at byte %1").arg(i),
                                   QStringLiteral("tlBl"), porch);
        // Measured after each line, because the peak during the flood is what matters and the
        // tables may have shrunk by its end.
        most = std::max(most, LogSink::LimiterBytes());
    }
    const qint64 flood = clock.elapsed();
    EXPECT_LT(most, size_t(1) << 20);
    // A different source in the middle of the flood's last window: what the first has used up must
    // not hold this line back.
    TessavaneSupport::writeLog(QStringLiteral("Drive: connection to 10.0.0.6:80 lost"), QStringLiteral("tlBl"),
                               QStringLiteral("Drive (camera 8)"));
    ASSERT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlDrive: connection to 10.0.0.6:80 lost")));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Drive: connection to 10.0.0.6:80 lost")));

    // Every window of the flood ends within a window of the flood's end, with its count.
    const QString count = QStringLiteral("Porch (camera 7) ... (");
    static const QRegularExpression n(QStringLiteral("\\((\\d+) more lines held back in the last 10 s\\)$"));
    // Here the lines let through count one each and the held ones are read from the count lines,
    // which name the source and not a text. Together they must give 10,000 on either output.
    const auto toldIn = [&](const QStringList& lines) {
        qint64 told = linesStarting(lines, QStringLiteral("tlBlPorch: stream said ")).size();
        for (const QString& line : linesStarting(lines, QStringLiteral("tlBl") + count))
            told += n.match(line).captured(1).toLongLong();
        return told;
    };
    EXPECT_TRUE(WaitUntil([&] { return toldIn(link.server.LogLines) >= 10000 && toldIn(log.Lines()) >= 10000; },
                          AfterTimer(windowMs)));
    // As in the test of repeats, one more than the full windows that fit into the flood.
    const qint64 windows = flood / windowMs + 1;
    for (const QStringList& lines : {link.server.LogLines, log.Lines()}) {
        const QStringList through = linesStarting(lines, QStringLiteral("tlBlPorch: stream said "));
        const QStringList counts = linesStarting(lines, QStringLiteral("tlBl") + count);
        EXPECT_GE(through.size(), LogLimiter::Burst);
        // A new kind gets through as a first line of its own, so the burst of a kind can't bound
        // this flood. The cap for each source in each window does.
        EXPECT_LE(through.size(), LogLimiter::SourceCap * windows);
        ASSERT_GE(counts.size(), 1);
        EXPECT_EQ(toldIn(lines), 10000) << "every line is written or counted";
        // Leaves the measured figures in the test output, since the checks above only bound them
        // and the time depends on the machine.
        std::printf("flood of 10000 lines in %lld ms: %lld through, %lld count lines, tables at most %zu bytes\n",
                    qint64(flood), qint64(through.size()), qint64(counts.size()), most);
    }
}
