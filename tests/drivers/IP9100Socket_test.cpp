// The IP9100 device against the scripted video server: the stream request, pictures sorted to their
// inputs and announced, status lines, reconnection after a cut, a stall and a stream without boundaries,
// and the control requests (channel mask, resolution, read-back) with their failures.
#include "IP9100Harness.h"

#include "base/LogLimiter.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulationClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

int unitCommands(FakeTessavaneServer& server, const char* code, double id, size_t from = 0)
{
    int n = 0;
    for (const cTargetCommand& c : server.Commands(from))
        if (c.TargetClassType == "Unit" && c.Command == code && c.TargetClassID == id)
            ++n;
    return n;
}

} // namespace

class IP9100SocketTest : public IP9100Test
{
};

TEST_F(IP9100SocketTest, SortsEachInputsPicturesAndAnnouncesEachInputOnce)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeIP9100 fake;
    const CXMLRef r = deviceRecord(fake.StreamPort());
    const auto device = loadDevice(r, fake.ControlPort());
    InputFrames frames(device.get());
    const size_t from = server().Packets.size();
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    EXPECT_EQ(fake.Requests[0], QByteArray("GET /GetData.cgi?Status=0\r\n\r\n"));

    fake.SendRound(1); // the first part of a connection is never a frame
    fake.SendRound(2);
    fake.Send(FakeIP9100::StatusPart("IP9100 status line with sixty or so characters: 12345678"));
    fake.SendRound(3);
    ASSERT_TRUE(WaitUntil([&] { return frames[0] == 2 && frames[1] == 3 && frames[2] == 3 && frames[3] == 3; }));
    ASSERT_TRUE(server().WaitForLog(QStringLiteral("tlBlIP9100a status: ") + QStringLiteral("IP9100 status line with sixty or so characters: 12345678").mid(35, 5)));

    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(device->RawJPEGData[size_t(i)], FakeIP9100::MakePicture(i, 176, 144, 3) + "\r\n") << i;
        EXPECT_TRUE(device->GetStreamEnabled(device->UniqueID + i)) << i;
        EXPECT_EQ(device->GetImage(device->UniqueID + i).size(), QSize(176, 144)) << i;
        EXPECT_EQ(device->GetImage(i).constBits(), device->GetImage(device->UniqueID + i).constBits()) << i;
        ASSERT_TRUE(server().WaitForCommand("UCon", 4));
        EXPECT_EQ(unitCommands(server(), "UCon", device->UniqueID + i, from), 1) << i;
    }
}

// An input whose frame waits on a helper that never answers holds up no other input: the round trip is
// not made on the event loop. Caught by the hang with no adjusted picture to stand in, the frame is skipped:
// neither its plain picture nor the time-out picture is shown.
TEST_F(IP9100SocketTest, AnAdjustedInputWaitingOnAHungHelperHoldsUpNoOtherInput)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    FakeIP9100 fake;
    const CXMLRef r = deviceRecord(fake.StreamPort());
    r->SetBooleanValue(QStringLiteral("VFlip1"), true);
    const auto device = loadDevice(r, fake.ControlPort());
    device->ShowMonitorWindow(0, false);
    device->ShowMonitorWindow(1, false);
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));

    // The connection's first part is never a frame: input 1 gets exactly one, and its count and picture
    // cannot be overtaken by a second one timed out right behind it.
    fake.Send(FakeIP9100::PicturePart(FakeIP9100::MakePicture(0, 176, 144, 1)));
    fake.SendRound(2);
    // Sooner than the helper's time-out: nothing queues behind the hung helper.
    ASSERT_TRUE(WaitUntil([&] { return frames[0] == 1; }, Fixtures::HelperReplyTimeoutMs()));
    EXPECT_EQ(frames[1], 0) << "still waiting on the helper";
    ASSERT_TRUE(WaitUntil([&] { return frames[1] == 1; }));
    EXPECT_TRUE(device->GetImage(1).isNull());
    EXPECT_TRUE(device->MonitorWindows[1]->CurrentImage.isNull());
    EXPECT_EQ(device->GetImage(0).size(), QSize(176, 144));
}

// An adjusted input's frames that wait while another request holds the helper have their round trips posted
// ahead only within the bytes their answers may take: one at a time when each answer is 40 MB, and as well when
// the order makes a picture over 65535 px wide (far more than the helper's reply can describe).
TEST_F(IP9100SocketTest, AnAdjustedInputsFramesPostedAheadCountTheBytesOfTheirAnswers)
{
    const Fixtures::HelperSession helper;
    struct Case
    {
        const char* what;
        int width, height, scale;
    };
    for (const Case& c : {Case{"answers of 40 MB", 176, 144, 2000}, Case{"over 65535 px wide", 704, 576, 10000}}) {
        SCOPED_TRACE(c.what);
        FakeIP9100 fake;
        const CXMLRef r = deviceRecord(fake.StreamPort());
        r->SetBooleanValue(QStringLiteral("DoScale0"), true);
        r->SetIntegervalue(QStringLiteral("scaleValue0"), c.scale);
        const auto device = loadDevice(r, fake.ControlPort());
        device->ShowMonitorWindow(0, false);
        device->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
        auto held = std::make_shared<std::atomic<bool>>(true);
        PictureManipulation::RunOnHelperQueue([held] {
            for (QDeadlineTimer limit(60'000); *held && !limit.hasExpired();)
                QThread::msleep(2);
        });
        // The connection's first part is never a frame, and a part ends where the next begins: one frame on
        // its way to the helper, three waiting.
        for (int n = 0; n < 6; ++n)
            fake.Send(FakeIP9100::PicturePart(FakeIP9100::MakePicture(0, c.width, c.height, n)));
        const cDecodeLane& lane = device->Lane(0);
        EXPECT_TRUE(WaitUntil([&] { return lane.Waiting() == 3; }));
        EXPECT_EQ(lane.PostedAhead(), 1u);
        device->SetEnabled(false); // the waiting frames go, their round trips with them
        *held = false;
        device->Delete();
    }
}

TEST_F(IP9100SocketTest, ACutMidPartIsRetriedAndNeverBecomesAFrame)
{
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort());
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    fake.SendRound();
    ASSERT_TRUE(WaitUntil([&] { return frames.total() == 3; }));

    // Half of a picture of input 1, then the device drops the connection.
    const QByteArray part = FakeIP9100::PicturePart(FakeIP9100::MakePicture(1, 176, 144, 9));
    fake.Send(part.left(part.size() / 2));
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 2; }));
    EXPECT_EQ(fake.Connections, 2);
    fake.ChannelMask = 256 + 4;
    fake.SendRound(5); // its first part (input 2) is the connection's first and dropped
    fake.SendRound(6);
    ASSERT_TRUE(WaitUntil([&] { return frames[2] == 2; }));
    RunEventsFor(50);
    EXPECT_EQ(frames[1], 1);
    EXPECT_EQ(device->RawJPEGData[1], FakeIP9100::MakePicture(1, 176, 144, 0) + "\r\n"); // the last whole one
}

TEST_F(IP9100SocketTest, AStreamWithoutBoundariesIsDroppedAtFourMebibytes)
{
    Fixtures::LogCapture log;
    FakeIP9100 fake;
    fake.Head.clear();
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort());
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    const QByteArray junk(1 << 20, 'j');
    for (int i = 0; i < 5; ++i)
        fake.Send(junk);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 2; }, 10000));
    EXPECT_EQ(frames.total(), 0);
    EXPECT_EQ(device->Parser().Pending(), 0);
    bool logged = false;
    for (const QString& line : log.Lines())
        logged = logged || line.contains(QLatin1String("without a boundary; connecting again"));
    EXPECT_TRUE(logged);
}

TEST_F(IP9100SocketTest, AnErrorReconnectsFiveSecondsLaterAndASwitchedOffDeviceNever)
{
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort(), {});
    ASSERT_EQ(device->RetryPeriod, 5000);
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    ASSERT_TRUE(device->StallTimer);
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return !device->MyRetryTimer.isNull(); }));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(device->StallTimer);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 2; }, AfterTimer(device->RetryPeriod)));
    EXPECT_GE(clock.elapsed(), 4500);

    device->SetEnabled(false);
    EXPECT_FALSE(device->GetEnabled());
    RunEventsFor(300);
    EXPECT_EQ(fake.Connections, 2);
}

TEST_F(IP9100SocketTest, ConnectionsWithoutAPictureAreNeitherLostNorRestored)
{
    // A device that answers the stream request with an HTTP error and closes: back only with a picture.
    FakeIP9100 fake;
    fake.Head = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nnot found";
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort());
    const QString connection = QStringLiteral("Gate: connection to 127.0.0.1:%1").arg(fake.StreamPort());
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    device->SetEnabled(true);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return int(fake.Requests.size()) == i; }));
        RunEventsFor(50);
        fake.CloseClient();
    }
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 4; }));
    EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << log.Lines().join(QLatin1Char('\n')).toStdString();

    // Pictures again: a loss after them is logged.
    fake.Head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=WINBONDBOUDARY\r\n\r\n";
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 5; }));
    RunEventsFor(50);
    fake.SendRound();
    ASSERT_TRUE(WaitUntil([&] {
        return std::any_of(device->RawJPEGData.begin(), device->RawJPEGData.end(),
                           [](const QByteArray& frame) { return !frame.isEmpty(); });
    }));
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().filter(connection).size() == 1; }))
        << log.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log.Lines().filter(connection).first().endsWith(connection + QStringLiteral(" lost")));
}

TEST_F(IP9100SocketTest, ASilentConnectionIsReconnectedFifteenSecondsLater)
{
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort(), {});
    ASSERT_EQ(device->StallPeriod, 15000);
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 2; }, AfterTimer(device->StallPeriod)));
    EXPECT_GE(clock.elapsed(), 14000);
}

TEST_F(IP9100SocketTest, TheServersSwitchesBecomeChannelRequests)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeIP9100 fake;
    const CXMLRef r = deviceRecord(fake.StreamPort());
    r->SetIntegervalue(QStringLiteral("Port"), fake.StreamPort()); // the stream's port; control stays apart
    const auto device = loadDevice(r, fake.ControlPort());
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    fake.ChannelMask = 256 + 1 + 8;
    fake.SendRound(1);
    fake.SendRound(2);
    ASSERT_TRUE(WaitUntil([&] { return frames[0] == 1 && frames[3] == 2; }));
    const size_t from = server().Packets.size();

    // Off for input 1, which never delivered: inputs 0 and 3 stay.
    device->SetStreamEnabled(device->UniqueID + 1, false);
    ASSERT_TRUE(controlDone(*device));
    ASSERT_EQ(fake.ControlRequests, QStringList{QStringLiteral("/SetChannel.cgi?Channel=265")});
    // On for input 2 before it delivers, then off for input 3: input 2 stays asked for.
    device->SetStreamEnabled(device->UniqueID + 2, true);
    device->SetStreamEnabled(device->UniqueID + 3, false);
    device->SetResolution(3);
    int32_t reported = -1;
    device->GetActiveChannels([&](int32_t channels) { reported = channels; });
    ASSERT_TRUE(controlDone(*device));
    EXPECT_EQ(fake.ControlRequests.mid(1),
              (QStringList{QStringLiteral("/SetChannel.cgi?Channel=269"), QStringLiteral("/SetChannel.cgi?Channel=261"),
                           QStringLiteral("/ChangeResolution.cgi?ResType=3"), QStringLiteral("/GetChannel.cgi")}));
    EXPECT_EQ(reported, 261);
    EXPECT_EQ(fake.ResType, 3);
    EXPECT_FALSE(device->GetStreamEnabled(3));
    EXPECT_TRUE(device->getPreRollImages(3).empty());
    for (const QByteArray& head : fake.ControlHeads)
        EXPECT_FALSE(head.toLower().contains("authorization")) << head.toStdString();
    RunEventsFor(50);
    EXPECT_EQ(unitCommands(server(), "UCon", device->UniqueID + 2, from), 0); // nothing goes to the server

    // The device now sends inputs 0 and 2 at 640*480; input 2 announces itself with its first frame.
    fake.SendRound(3);
    fake.SendRound(4);
    ASSERT_TRUE(WaitUntil([&] { return frames[2] == 2; }));
    EXPECT_EQ(device->GetImage(2).size(), QSize(640, 480));
    ASSERT_TRUE(WaitUntil([&] { return unitCommands(server(), "UCon", device->UniqueID + 2, from) == 1; }));
}

TEST_F(IP9100SocketTest, FramesOfAnInputSwitchedOffAreDroppedForFiveSeconds)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort());
    double now = 1e9;
    device->Microseconds = [&] { return now; };
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    fake.SendRound(1);
    fake.SendRound(2);
    // An input counts as on by its picture, and inputs are judged apart: every input's picture is in.
    ASSERT_TRUE(WaitUntil([&] {
        return frames[3] == 2 && !device->RawJPEGData[0].isEmpty() && !device->RawJPEGData[1].isEmpty() &&
               !device->RawJPEGData[2].isEmpty();
    }));

    device->SetStreamEnabled(device->UniqueID + 3, false);
    EXPECT_EQ(device->ignoreFramesAfterStreamClose[3], 1e9);
    ASSERT_TRUE(controlDone(*device));
    EXPECT_EQ(fake.ControlRequests.last(), QStringLiteral("/SetChannel.cgi?Channel=263"));
    fake.ChannelMask = 271; // the device has not switched yet
    // The input's first "UCon" has reached the server before counting starts.
    ASSERT_TRUE(WaitUntil([&] { return unitCommands(server(), "UCon", device->UniqueID + 3) == 1; }));
    const size_t from = server().Packets.size();
    now += 5'000'000; // still inside
    fake.SendRound(3);
    ASSERT_TRUE(WaitUntil([&] { return frames[2] == 3; }));
    EXPECT_EQ(frames[3], 2);
    EXPECT_TRUE(device->RawJPEGData[3].isEmpty());
    now += 1;
    fake.SendRound(4);
    ASSERT_TRUE(WaitUntil([&] { return frames[3] == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return unitCommands(server(), "UCon", device->UniqueID + 3, from) == 1; }));
}

TEST_F(IP9100SocketTest, AControlRequestForAnAddressThatIsNoHostIsNotSent)
{
    Fixtures::LogCapture log;
    FakeIP9100 fake;
    const QString marker = QDir::temp().filePath(QStringLiteral("ip9100-shell-marker"));
    QFile::remove(marker);
    const QString addresses[] = {
        QStringLiteral("127.0.0.1\"; touch ") + marker + QStringLiteral(" #"),
        QStringLiteral("$(touch ") + marker + QStringLiteral(")"),
        QStringLiteral("`touch ") + marker + QStringLiteral("`"),
        QStringLiteral("127.0.0.1/evil?x="),
        QString(),
    };
    for (const QString& address : addresses) {
        const CXMLRef r = deviceRecord(fake.StreamPort());
        r->SetStringValue(QStringLiteral("IPAddress"), address);
        const auto device = loadDevice(r, fake.ControlPort()); // the record still loads
        ASSERT_EQ(Globals::CamIndexByID.count(device->UniqueID + 3), 1u);
        device->SetActiveChannels(true, true, false, false);
        device->SetResolution(1);
        ASSERT_TRUE(controlDone(*device));
        device->Delete();
    }
    RunEventsFor(100);
    EXPECT_TRUE(fake.ControlRequests.isEmpty());
    EXPECT_FALSE(QFile::exists(marker));
    int refused = 0;
    for (const QString& line : log.Lines())
        if (line.contains(QLatin1String("not sent: the address is not a valid host")))
            ++refused;
    EXPECT_EQ(refused, 10);
    EXPECT_TRUE(cIP9100Control::IsValidHost(QStringLiteral("ip9100.local")));
    EXPECT_TRUE(cIP9100Control::IsValidHost(QStringLiteral("::1")));
}

TEST(IP9100Control, ReadsTheSelectionFromTheReply)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"Channel=263", 263}, {"a=263=7", 263}, {"no equals sign", 0}, {"x= 12.9\r\n", 12}, {"x=", 0}};
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(cIP9100Control::ParseChannelReply(reply), expected) << reply;
    EXPECT_EQ(IP9100Socket::ChannelMask(true, false, true, false), 261);
    EXPECT_EQ(IP9100Socket::ChannelMask(false, false, false, false), 256);
    EXPECT_EQ(IP9100Socket::ChannelMask(true, true, true, true), 271);
}

TEST_F(IP9100SocketTest, ControlRequestsEndTenSecondsInHoweverTheAnswerTrickles)
{
    // A peer that answers one byte of its body every 300 ms, for far longer than a request may take.
    QTcpServer trickling;
    ASSERT_TRUE(trickling.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QTimer drip;
    std::vector<QPointer<QTcpSocket>> clients;
    QObject::connect(&trickling, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* client = trickling.nextPendingConnection()) {
            client->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
            clients.emplace_back(client);
        }
    });
    QObject::connect(&drip, &QTimer::timeout, [&] {
        for (const auto& client : clients)
            if (client)
                client->write("x");
    });
    drip.start(300);
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), trickling.serverPort());
    QElapsedTimer clock;
    clock.start();
    QByteArray answer = "not yet";
    device->Control().Send(QStringLiteral("127.0.0.1"), QStringLiteral("/GetChannel.cgi"),
                           [&](const QByteArray& body) { answer = body; });
    device->SetResolution(2);
    // A caller that waited would wait out the request's time-out; both requests still run.
    EXPECT_LT(clock.elapsed(), cIP9100Control::kTimeoutMs) << "the caller never waits";
    EXPECT_EQ(device->Control().Busy(), 2);
    // Cut off at the time-out after the send, however the bytes trickle in.
    ASSERT_TRUE(WaitUntil([&] { return device->Control().Busy() == 1; }, AfterTimer(cIP9100Control::kTimeoutMs)));
    EXPECT_GE(clock.elapsed(), 9500);
    EXPECT_TRUE(answer.isEmpty()); // a request cut off brings no body, and the next one is on its way
}

// A device that repeats its status is logged once per change; one that changes it without end gets no
// more than its share of the log.
TEST_F(IP9100SocketTest, StatusIsLoggedWhenItChangesAndAFloodOfStatusesIsCapped)
{
    ASSERT_TRUE(link().Connect());
    FakeIP9100 fake;
    const auto device = loadDevice(deviceRecord(fake.StreamPort()), fake.ControlPort());
    InputFrames frames(device.get());
    device->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    const auto status = [](const QByteArray& five) { return FakeIP9100::StatusPart(QByteArray(35, '.') + five); };
    const QString prefix = QStringLiteral("tlBlIP9100a status: ");
    const auto statusLines = [&] {
        QStringList lines;
        for (const QString& line : server().LogLines)
            if (line.startsWith(prefix))
                lines << line.mid(prefix.size());
        return lines;
    };
    QElapsedTimer logging; // from before the source's first line
    logging.start();
    fake.SendRound(1);
    for (const char* five : {"OK 01", "OK 01", "OK 01", "LOST1", "OK 01", "OK 01"})
        fake.Send(status(five));
    fake.SendRound(2);
    ASSERT_TRUE(WaitUntil([&] { return frames[0] == 1 && statusLines().size() >= 3; }));
    EXPECT_EQ(statusLines().join(QLatin1Char('|')), QStringLiteral("OK 01|LOST1|OK 01"));

    // Five letters that never repeat: 20,000 statuses.
    QByteArray burst;
    for (int i = 0; i < 20000; ++i) {
        QByteArray five;
        for (int n = i, k = 0; k < 5; ++k, n /= 26)
            five += char('a' + n % 26);
        burst += status(five);
    }
    fake.Send(burst);
    fake.SendRound(3);
    ASSERT_TRUE(WaitUntil([&] { return frames[0] == 2; }, 20000));
    RunEventsFor(200);
    // The source passes SourceCap lines a window; on a loaded machine the flood can outlast one window.
    const qint64 windows = logging.elapsed() / qint64(LogLimiter::kWindow.count()) + 1;
    EXPECT_LE(statusLines().size(), 3 + LogLimiter::SourceCap * windows);
}
