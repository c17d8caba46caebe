/*
 * Drives the link client through its global TessavaneSocket and checks what reaches both ends.
 * Tests build a LinkHarness, let the client connect to its server, then send raw bytes, stop the
 * server's reading or drop the connection. Nothing moves unless events run, so checks follow
 * WaitUntil, RunEventsFor or one of the server's waits, except where a call must take effect
 * before it returns. A loss shows as TessavaneReconnectTimer being set, and a completed
 * reconnection as a second greeting at the server. InCount and buffer together tell how far the
 * received bytes have been parsed.
 */
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavanePingTimer.h"
#include "link/cTessavaneReconnectTimer.h"
#include "link/cTessavaneSocket.h"
#include "motion/MotionSensingSupport.h"
#include "motion/cFoscamLogScanner.h"
#include "settings/XMLModule.h"
#include "windows/TessavaneSetupWindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace TessavaneTargetModule;

namespace {

// The link's periods with shorter timers, for one test; the real lengths are each exercised once below.
LinkPeriods ShortTimers(int pingMs, int reconnectMs)
{
    // Fields not set here, such as packetTimeoutMs, keep their defaults, so a test that needs a
    // short packet time-out sets it on the returned value.
    LinkPeriods periods;
    periods.pingMs = pingMs;
    periods.reconnectMs = reconnectMs;
    return periods;
}

cTargetCommand unitCommand(const char* code, double id)
{
    cTargetCommand c;
    c.TargetClassType = "Unit";
    c.Command = code;
    c.TargetClassID = id;
    return c;
}

// A packet no handler acts on, of the given total length.
QByteArray ignoredPacket(int length)
{
    cTargetCommand c;
    c.TargetClassType = "Vide";
    c.Command = "Zzzz";
    // The payload fills whatever the fixed part leaves, so length must be at least
    // cTargetCommand::FixedSize. The callers pass 47, 60 and 200.
    c.SetDataFromJPEGData(QByteArray(length - cTargetCommand::FixedSize, 'j'));
    return c.MakeRawCommandString();
}

// This process's descriptor of the TCP socket bound to 127.0.0.1:localPort; -1 when there is none.
int socketOnLocalPort(quint16 localPort)
{
    // A connection has two descriptors here when client and server share the process, but the
    // server's end has the listening port as its local port. Searching for the client's port
    // therefore finds only the client's end.
    int found = -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        // getsockname overwrites size with the real length of the address, so it has to be set
        // again for each descriptor.
        socklen_t size = sizeof address;
        // The entries "." and ".." become 0 in atoi and are skipped with the standard streams.
        // getsockname fails on descriptors that are not sockets, the open directory among them,
        // which rules those out.
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == localPort) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

TEST(LinkConnection, GreetsWithTheFourteenBytesAndEntersStateOne)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // fromHex skips the space, which only splits the fourteen bytes into two groups of seven.
    EXPECT_EQ(link.server.LastGreeting, QByteArray::fromHex("74617267657469 6e673a3939390d"));
    EXPECT_TRUE(link.server.GreetingOK);
    EXPECT_EQ(TessavaneSocket->ConnectionState, 1);
    EXPECT_TRUE(TessavaneSocket->MyPingTimer);
    EXPECT_FALSE(TessavaneSupport::TessavaneReconnectTimer) << "a connection ends the pending reconnection";
}

TEST(LinkConnection, HandlesCoalescedPacketsInOrder)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Yard"), 1000));
    // Both packets go out in one write, so the client may find them in a single read and has to go
    // on parsing after the first. Handling them in the wrong order would record false, then true.
    link.server.SendRaw(unitCommand("UCon", 1000).MakeRawCommandString() +
                        unitCommand("UCof", 1000).MakeRawCommandString());
    ASSERT_TRUE(WaitUntil([&] { return TessavaneSocket->InCount == 2; }));
    EXPECT_EQ(camera->enabledCalls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(TessavaneSocket->LastReceived.isValid());
}

TEST(LinkConnection, EveryPacketLeavesWhenWrittenEvenBehindOneTheServerHasNotAcknowledged)
{
    LinkHarness link;
    link.server.DelaysAcks = true;
    ASSERT_TRUE(link.Connect());

    // The option is read from the client's real descriptor, so the check covers what the kernel
    // applies and not just what the client asked for.
    const int fd = socketOnLocalPort(link.server.ClientPort());
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << "small packets are not held back to be gathered";

    // A notice, then a reply as soon as the notice is out, round after round: a packet held back waits for
    // the server's delayed ACK of the one before (40 ms or more). The median keeps a round slowed by a loaded
    // machine from counting.
    std::vector<qint64> rounds;
    for (int round = 0; round < 15; ++round) {
        // Arrivals are counted relative to this, so packets of earlier rounds do not matter. The
        // default first ping is 15 s away, far longer than the rounds should take.
        const size_t before = link.server.Packets.size();
        QElapsedTimer clock;
        clock.start();
        TessavaneSocket->Write(ignoredPacket(47));
        ASSERT_TRUE(WaitUntil([&] { return link.server.Packets.size() == before + 1; }));
        TessavaneSocket->Write(ignoredPacket(60));
        ASSERT_TRUE(WaitUntil([&] { return link.server.Packets.size() == before + 2; }));
        rounds.push_back(clock.elapsed());
    }
    // nth_element puts the eighth smallest of the 15 times at index 7, with seven no larger before
    // it and seven no smaller after it, which makes it the median. The rest stays unsorted.
    std::nth_element(rounds.begin(), rounds.begin() + 7, rounds.end());
    // 30 ms lies below the 40 ms that a delayed ACK costs at the least, so a client that held the
    // second packet back would fail in the typical round.
    EXPECT_LT(rounds[7], 30) << "median ms from a notice's write to the arrival of the reply written after it";
}

TEST(LinkConnection, WaitsForTheRestOfASplitPacket)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // The 60 bytes go out as 3, 27 and 30. After the second piece the length field in bytes 1 to 4
    // is complete but half the packet is missing, so the client must keep waiting for a reason
    // other than the first time.
    const QByteArray packet = ignoredPacket(60);
    // Fewer than five bytes: not even the length is known yet.
    link.server.SendRaw(packet.left(3));
    // An absence cannot be waited for, so the event loop runs for a fixed time in which a
    // premature parse would show.
    RunEventsFor(150);
    EXPECT_EQ(TessavaneSocket->InCount, 0);
    EXPECT_EQ(TessavaneSocket->buffer.size(), 3);
    link.server.SendRaw(packet.mid(3, 27));
    RunEventsFor(150);
    EXPECT_EQ(TessavaneSocket->InCount, 0);
    link.server.SendRaw(packet.mid(30));
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == 1; }));
    // An empty buffer shows that exactly 60 bytes were consumed, with nothing left over to be
    // mistaken for the start of the next packet.
    EXPECT_TRUE(TessavaneSocket->buffer.isEmpty());
}

TEST(LinkConnection, APacketThatFailsCostsOnlyItselfAndTheOnesBehindItAreHandledAtOnce)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Shed"), 1000));
    // Version 2 with a keyed tree that is no tree.
    QByteArray bad = unitCommand("UCon", 1000).MakeRawCommandString() + QByteArray::fromHex("08000000") + "Nope0000";
    // Byte 5 holds the version and bytes 1 to 4 the total length, little-endian. The length is
    // rewritten to take in the 12 appended bytes, so the packet is framed correctly and fails only
    // in its content. With the old length, the tail would be read as the start of another packet.
    bad[5] = 2;
    qToLittleEndian(uint32_t(bad.size()), bad.data() + 1);
    // In one arrival, and nothing after it: a failed packet between good ones, and two failed in a row.
    link.server.SendRaw(unitCommand("UCof", 1000).MakeRawCommandString() + bad +
                        unitCommand("UCon", 1000).MakeRawCommandString() + bad + bad +
                        unitCommand("UCof", 1000).MakeRawCommandString());
    // Six packets are sent and three are good; failed ones are not counted. As nothing follows the
    // last packet, the count reaches 3 only if parsing goes on after a failure without waiting for
    // new data.
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == 3; }));
    // The bad packets carry UCon for the same camera, so acting on one of them would show as an
    // extra true in this list.
    EXPECT_EQ(camera->enabledCalls, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(link.server.WaitForLog(QStringLiteral("tlBlUnhandled exception (RuntimeException) in Orlamere, stack trace:")));
    EXPECT_TRUE(TessavaneSocket->buffer.isEmpty());
    static_assert(sizeof(TessavaneSocket->InCount) == 8 && sizeof(TessavaneSocket->outCOunt) == 8,
                  "a long-lived link counts past 2^31 packets");
}

TEST(LinkConnection, StopsReadingWhileTheServerTakesNothingAndGoesOnAsItDrains)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Lot"), 1000));
    // Each request is tiny while its answer carries this 1 MiB picture, so the backlog grows on
    // the sending side although little is received.
    camera->jpeg = QByteArray(1 << 20, 'j');
    cTargetCommand snap;
    snap.TargetClassType = "Sysm";
    snap.Command = "ASnp";
    snap.TargetClassID = 1000;
    const QByteArray request = snap.MakeRawCommandString();
    constexpr int requests = 40; // 40 MiB of answers: past the hard cap if all were answered at once
    // Reading stops before the requests go out; otherwise the server would drain the answers and
    // the backlog might never reach the limit.
    link.server.StopReading();
    link.server.SendRaw(request.repeated(requests));

    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->ReadingPaused(); }));
    RunEventsFor(300);
    EXPECT_LT(TessavaneSocket->InCount, requests);
    // The limit can be overshot by the answer that crosses it, hence one picture on top, with 4096
    // bytes of room for the packet around it.
    EXPECT_LE(TessavaneSocket->BytesLeftToSend(), cTessavaneSocket::kBacklogLimit + camera->jpeg.size() + 4096);
    EXPECT_FALSE(TessavaneSupport::TessavaneReconnectTimer) << "a slow server is not a lost one";

    link.server.ResumeReading();
    // The requests held back during the pause must be handled without any new arrival, since the
    // server sends nothing more. A client that resumed only on fresh data would stay below 40
    // here.
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == requests; }, 20000));
    // Only packets of class Queu are counted, because pings can arrive among the answers during a
    // wait this long.
    ASSERT_TRUE(WaitUntil([&] {
        int answers = 0;
        for (const auto& packet : link.server.Packets)
            answers += packet.command.TargetClassType == "Queu" ? 1 : 0;
        return answers == requests;
    }, 20000));
    EXPECT_FALSE(TessavaneSocket->ReadingPaused());
    // Still the first connection: the pause must not have been resolved by dropping the link and
    // starting over.
    EXPECT_EQ(link.server.Connections, 1);
}

TEST(LinkConnection, ABacklogPastTheHardCapDropsTheLinkAndReconnects)
{
    const LinkPeriods periods = ShortTimers(15000, 200);
    LinkHarness link;
    ASSERT_TRUE(link.Connect(periods));
    link.server.StopReading();
    Fixtures::LogCapture log;
    cTargetCommand big;
    big.TargetClassType = "Vide";
    big.Command = "SFrm";
    big.SetDataFromJPEGData(QByteArray(4 << 20, 'x'));
    // Twelve commands of 4 MiB offer 48 MiB, and the loop ends as soon as the link is dropped. No
    // events are run between the sends, so the drop has to happen inside TessavaneSendCommand
    // itself.
    for (int i = 0; i < 12 && !TessavaneSupport::TessavaneReconnectTimer; ++i)
        TessavaneSupport::TessavaneSendCommand(big);
    ASSERT_TRUE(TessavaneSupport::TessavaneReconnectTimer);
    EXPECT_LE(TessavaneSocket->BytesLeftToSend(), 0);
    bool logged = false;
    // The line is looked for in the captured log because the server is not reading. Here the tag
    // is followed by a colon and a space, unlike in the lines the server receives.
    for (const QString& line : log.Lines())
        logged = logged || (line.startsWith(QStringLiteral("tlBl: link backlog of ")) &&
                            line.endsWith(QStringLiteral(" unsent bytes, closing the connection")));
    EXPECT_TRUE(logged) << log.Lines().join(QLatin1Char('\n')).toStdString();
    link.server.ResumeReading();
    // The first greeting came from Connect, so the second proves that a new connection was made.
    EXPECT_TRUE(link.server.WaitForGreeting(2));
}

TEST(LinkConnection, ClosesOnLengthFieldsThatDescribeNoPacketAndReconnects)
{
    const LinkPeriods periods = ShortTimers(15000, 200);
    // 0 and 46 are shorter than the 47 bytes of a bare ping. 0x80000000 is negative as a signed
    // 32-bit number and is logged as -2147483648. MaxPacketSize is 67108864, so the last value,
    // 67108865, is one byte too many.
    const uint32_t lengths[] = {0, 46, 0x80000000u, uint32_t(cTargetCommand::MaxPacketSize + 1)};
    for (const uint32_t length : lengths) {
        LinkHarness link;
        ASSERT_TRUE(link.Connect(periods));
        // Only 15 bytes are sent: the first byte, four for the length and ten of filler. The close
        // must follow from the length field alone, without waiting for a body.
        QByteArray bytes = QByteArray::fromHex("54") + QByteArray(4, '\0') + QByteArray(10, 'x');
        qToLittleEndian(length, bytes.data() + 1);
        link.server.SendRaw(bytes);
        EXPECT_TRUE(link.server.WaitForGreeting(2)) << "reconnected after length " << length;
        EXPECT_TRUE(link.server.HasLog(QStringLiteral("tlBllink packet length out of range (%1), closing the connection")
                                           .arg(int32_t(length))))
            << length;
        EXPECT_EQ(TessavaneSocket->InCount, 0);
    }
}

// A packet whose header came but whose body never completes, or completes too slowly, is a bad peer;
// one that completes in time, and the packets behind it, are handled.
TEST(LinkConnection, APacketNotCompleteInTimeAfterItsFirstBytesDropsTheLinkAndReconnects)
{
    LinkPeriods periods = ShortTimers(15000, 200);
    periods.packetTimeoutMs = 1000;
    // 1 + 4 + 42 makes the 47 bytes named in the first expected log line. The length field
    // announces the largest size still allowed, so the range check lets it through and only the
    // time-out can end it.
    QByteArray header = QByteArray::fromHex("54") + QByteArray(4, '\0') + QByteArray(42, 'h');
    qToLittleEndian(int32_t(cTargetCommand::MaxPacketSize), header.data() + 1);
    const QByteArray whole = ignoredPacket(200);
    // In the second case the total is logged as "?" because two bytes do not include the length.
    // The trickle stops at 50 + 10 + 10 = 70 of 200. In the last case the middle piece ends one
    // packet and begins the next, so the client must time the second packet separately.
    const struct
    {
        const char* what;
        std::vector<QByteArray> pieces; // each sent once the one before has been read
        bool dropped;
        QString line;
    } cases[] = {
        {"a 64 MiB header and nothing more", {header}, true,
         QStringLiteral("tlBllink packet incomplete after 1 s (47 of 67108864 bytes), closing the connection")},
        {"two bytes of a header", {whole.left(2)}, true,
         QStringLiteral("tlBllink packet incomplete after 1 s (2 of ? bytes), closing the connection")},
        {"a trickle that does not finish in time", {whole.left(50), whole.mid(50, 10), whole.mid(60, 10)},
         true, QStringLiteral("tlBllink packet incomplete after 1 s (70 of 200 bytes), closing the connection")},
        {"a packet that completes in time, then another", {whole.left(100), whole.mid(100) + whole.left(100), whole.mid(100)},
         false, {}},
    };
    for (const auto& c : cases) {
        LinkHarness link;
        ASSERT_TRUE(link.Connect(periods));
        // Pieces arrive apart, yet as fast as the machine reads them: a pause between them would count
        // against the time-out, and a loaded machine can stretch a pause past it.
        qsizetype sent = 0;
        for (const QByteArray& piece : c.pieces) {
            link.server.SendRaw(piece);
            sent += piece.size();
            // Bytes read are either still in the buffer or part of a counted packet of 200. After
            // the middle piece of the last case, 300 bytes are sent: one packet counted and 100
            // bytes buffered. The result is not checked, since a drop also changes these numbers.
            WaitUntil([&] {
                return !TessavaneSocket || TessavaneSocket->buffer.size() + TessavaneSocket->InCount * whole.size() == sent;
            });
        }
        // A drop comes with the packet's time-out and the reconnection after it; a packet that completes in
        // time is not dropped for as long as a drop would have taken on a quiet machine.
        const int dropped = periods.packetTimeoutMs + periods.reconnectMs;
        EXPECT_EQ(link.server.WaitForGreeting(2, c.dropped ? AfterTimer(dropped) : dropped + 300), c.dropped) << c.what;
        if (c.dropped) {
            EXPECT_TRUE(link.server.HasLog(c.line)) << c.what << "\n" << link.server.LogLines.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(TessavaneSocket->InCount, 0) << c.what;
        } else {
            EXPECT_EQ(TessavaneSocket->InCount, 2) << c.what;
        }
    }
}

TEST(LinkConnection, PingsEveryPeriodUntilDataThenOnceAfterEachArrival)
{
    // The reconnect period of 5000 ms is far longer than the ping period, so the two timers cannot
    // be confused.
    constexpr int pingMs = 250;
    const LinkPeriods periods = ShortTimers(pingMs, 5000);
    LinkHarness link;
    ASSERT_TRUE(link.Connect(periods));
    ASSERT_TRUE(link.server.WaitForCommand("Ping", 3, AfterTimer(3 * pingMs)))
        << "a silent server is pinged again and again";

    // Each arrival's ping is waited for, then a few more periods show that no other follows.
    link.server.SendRaw(ignoredPacket(47));
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket->InCount == 1; }));
    const int before = link.server.CountOf("Ping");
    ASSERT_TRUE(link.server.WaitForCommand("Ping", before + 1, AfterTimer(pingMs)));
    // Four periods make 1000 ms, in which a timer still repeating would add about four pings to
    // the one expected.
    RunEventsFor(4 * pingMs);
    EXPECT_EQ(link.server.CountOf("Ping"), before + 1) << "one ping per arrival of data";
    EXPECT_TRUE(TessavaneSocket->MyPingTimer->IsSingleShot());

    // The timer has already fired its single shot, so this arrival has to arm it again.
    link.server.SendRaw(ignoredPacket(47));
    ASSERT_TRUE(link.server.WaitForCommand("Ping", before + 2, AfterTimer(pingMs)));
    RunEventsFor(4 * pingMs);
    EXPECT_EQ(link.server.CountOf("Ping"), before + 2);
}

TEST(LinkConnection, FirstPingComesFifteenSecondsAfterConnecting)
{
    // The clock starts before the connection, so a slow connect can only lengthen what it measures.
    QElapsedTimer clock;
    clock.start();
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.server.WaitForCommand("Ping", 1, AfterTimer(LinkPeriods{}.pingMs)));
    // The wait above only limits how late the ping may come; this is the lower bound, 10 ms under
    // the full 15 s.
    EXPECT_GE(clock.elapsed(), 14990);
    const cTargetCommand ping = link.server.Packets.back().command;
    EXPECT_EQ(ping.TargetClassType, QByteArray("Sysm"));
    EXPECT_EQ(link.server.Packets.back().raw.size(), 47);
}

TEST(LinkConnection, ReconnectsFiveSecondsAfterTheServerDrops)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    auto scanner = std::make_shared<cFoscamLogScanner>();
    scanner->motionUnitID = 11;
    scanner->soundUnitID = 12;
    // The scanner is registered in the global table with non-zero unit IDs, so that the reset to 0
    // on a loss can be seen.
    MotionSensingSupport::gFoscamMotionScanners[5] = scanner;

    QElapsedTimer clock;
    clock.start();
    link.server.DropClient();
    ASSERT_TRUE(WaitUntil([] { return TessavaneSupport::TessavaneReconnectTimer != nullptr; }));
    EXPECT_EQ(scanner->motionUnitID, 0) << "units are declared anew after a loss";
    EXPECT_EQ(scanner->soundUnitID, 0);
    ASSERT_TRUE(link.server.WaitForGreeting(2, AfterTimer(LinkPeriods{}.reconnectMs)));
    // The clock starts before the drop, so the measured time includes noticing it. The bound
    // leaves 500 ms of slack under the 5 s period.
    EXPECT_GE(clock.elapsed(), 4500);
    EXPECT_EQ(TessavaneSocket->ConnectionState, 1);
    EXPECT_EQ(TessavaneSocket->InCount, 0) << "the new socket starts with its counters at 0";
}

TEST(LinkConnection, KeepsTryingARefusedServer)
{
    const LinkPeriods periods = ShortTimers(15000, 200);
    LinkHarness link;
    // The port is kept so that the server can listen again on the one the settings point to.
    const quint16 port = link.server.Port();
    link.server.StopListening();
    TessavaneLoadTargetInfo(periods);
    // 700 ms spans several 200 ms periods, so the timer found below was armed by a repeated
    // attempt and not just by the first.
    RunEventsFor(700);
    EXPECT_EQ(link.server.Connections, 0);
    EXPECT_TRUE(TessavaneSupport::TessavaneReconnectTimer) << "a refused attempt arms the next one";
    ASSERT_TRUE(link.server.Listen(port));
    EXPECT_TRUE(link.server.WaitForGreeting(1, AfterTimer(periods.reconnectMs)));
}

TEST(LinkConnection, LateErrorOfAReplacedSocketChangesNothing)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // This copy keeps the replaced socket alive, so its handlers can still be called after
    // TessavaneStartTarget has put another in its place.
    const std::shared_ptr<cTessavaneSocket> old = TessavaneSocket;
    link.server.StopListening();
    TessavaneStartTarget();
    ASSERT_NE(TessavaneSocket, old);
    const cTessavaneReconnectTimer* pending = TessavaneSupport::TessavaneReconnectTimer.get();
    ASSERT_TRUE(pending);
    // Called directly, as an event still queued for the old socket would do. Neither call may
    // replace or stop the timer, which now belongs to the new socket's attempt.
    old->Error();
    old->DataAvailable();
    EXPECT_EQ(TessavaneSupport::TessavaneReconnectTimer.get(), pending);
    EXPECT_TRUE(pending->IsActive());
}

TEST(LinkConnection, StoppingDuringTheReconnectionWaitKeepsTheLinkOff)
{
    const LinkPeriods periods = ShortTimers(15000, 200);
    LinkHarness link;
    ASSERT_TRUE(link.Connect(periods));
    link.server.DropClient();
    ASSERT_TRUE(WaitUntil([] { return TessavaneSupport::TessavaneReconnectTimer != nullptr; }));
    TessavaneStopTarget();
    // Three times the reconnect period: a timer that survived the stop would have connected again
    // by then.
    RunEventsFor(600);
    EXPECT_EQ(link.server.Connections, 1);
    EXPECT_FALSE(TessavaneSocket);
    EXPECT_TRUE(TessavaneIsLocalConnection);
}

TEST(LinkConnection, ErrorAfterDisconnectArmsNothing)
{
    LinkHarness link;
    ASSERT_TRUE(link.Connect());
    // A deliberate Disconnect leaves the socket object in place with state 0 and no ping timer. An
    // error reported afterwards must not count as a loss, or the link would come back by itself.
    TessavaneSocket->Disconnect();
    EXPECT_EQ(TessavaneSocket->ConnectionState, 0);
    EXPECT_FALSE(TessavaneSocket->MyPingTimer);
    TessavaneSocket->Error();
    EXPECT_FALSE(TessavaneSupport::TessavaneReconnectTimer);
}

TEST(LinkConnection, LocalConnectionFollowsTheAddress)
{
    const struct { const char* address; bool local; } cases[] = {
        {"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.0.0.9", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"192.168.1.20", false}, {"camera.example", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLocalAddress(QString::fromLatin1(c.address)), c.local) << c.address;

    // The same table again, this time through the settings: loading must set
    // TessavaneIsLocalConnection from the address even though the attempt fails.
    for (const auto& c : cases) {
        LinkHarness link;
        link.linkSettings->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QString::fromLatin1(c.address));
        // Port 0 names no server: the attempt fails without going to the network.
        link.linkSettings->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), 0);
        TessavaneLoadTargetInfo();
        EXPECT_EQ(TessavaneIsLocalConnection, c.local) << c.address;
    }
    LinkHarness disabled;
    disabled.linkSettings->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), false);
    TessavaneLoadTargetInfo();
    // With the link disabled there is no socket, and the flag is true whatever the address, as it
    // is after TessavaneStopTarget.
    EXPECT_TRUE(TessavaneIsLocalConnection);
    EXPECT_FALSE(TessavaneSocket);
}

TEST(LinkConnection, PortOutsideTheTcpRangeFailsLikeARefusal)
{
    const LinkPeriods periods = ShortTimers(15000, 200);
    // Cut down to 16 bits, -1 would become 65535 and 70000 would become 4464, both usable ports.
    // The number has to be rejected as a whole and not truncated.
    for (const int port : {0, -1, 70000}) {
        LinkHarness link;
        link.linkSettings->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), port);
        TessavaneLoadTargetInfo(periods);
        // Holding the first socket keeps its memory in use, so a new one cannot get the same
        // address and the comparison below is reliable.
        const auto first = TessavaneSocket;
        EXPECT_TRUE(WaitUntil([&] { return TessavaneSocket != first; }, AfterTimer(periods.reconnectMs)))
            << "tried again after " << port;
        EXPECT_EQ(link.server.Connections, 0);
    }
}

TEST(LinkConnection, SettingsDefaultsAndMissingContainer)
{
    LinkHarness link;
    // An empty tree replaces the harness's settings, so loading has to create the TessavaneData
    // container and put it into the tree.
    XMLModule::XMLRoot = CXML::Create();
    TessavaneLoadTargetInfo();
    ASSERT_TRUE(TessavaneXML);
    EXPECT_EQ(XMLModule::XMLRoot->GetContainer(QStringLiteral("TessavaneData"), 1), TessavaneXML);
    EXPECT_FALSE(TessavaneSocket) << "a new container is not enabled";

    TessavaneXML->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
    TessavaneStartTarget();
    EXPECT_EQ(TessavaneSocket->Address, QStringLiteral("localhost"));
    EXPECT_EQ(TessavaneSocket->Port, 52301);
    // No events have run since the start, so the socket is still in the state of an attempt under
    // way; 1 would mean connected.
    EXPECT_EQ(TessavaneSocket->ConnectionState, 4);
}

TEST(LinkConnection, StatusLineReachesOnlyAnOpenPreferencesWindow)
{
    LinkHarness link;
    // With no window open the call must do nothing, and the text is not kept for later: the window
    // opened below starts with "Idle...".
    TessavaneShowStatus(QStringLiteral("nobody sees this"));
    TessavaneLoadTargetInfo();
    ShowTessavaneWindow();
    ASSERT_TRUE(TessavaneWindow);
    EXPECT_EQ(TessavaneWindow->StatusText()->text(), QStringLiteral("Idle..."));
    ASSERT_TRUE(link.server.WaitForGreeting());
    // The result is ignored on purpose, because the comparison that follows prints the actual text
    // when it fails.
    WaitUntil([] { return TessavaneWindow->StatusText()->text() == QStringLiteral("Connected..."); });
    EXPECT_EQ(TessavaneWindow->StatusText()->text(), QStringLiteral("Connected..."));

    TessavaneStartTarget(); // closes the standing connection first
    EXPECT_TRUE(TessavaneWindow->StatusText()->text().startsWith(QStringLiteral("Connecting... ")));
    ASSERT_TRUE(link.server.WaitForGreeting(2));
    link.server.DropClient();
    // The text is compared letter by letter, spelling included. Its 5 seconds match the default
    // reconnect period, which this test leaves unchanged.
    EXPECT_TRUE(WaitUntil([] {
        return TessavaneWindow->StatusText()->text() == QStringLiteral("Connection Closed Unexpetdly, retry in 5 seconds...");
    }));
    TessavaneStopTarget();
    EXPECT_EQ(TessavaneWindow->StatusText()->text(),
              QStringLiteral("Connection Closed Unexpetdly, retry in 5 seconds..."))
        << "stopping shows nothing";
}
