/*
 * Drives the SMTP motion listener over real loopback sockets and checks four results: the bytes a
 * client gets back, FakeSMTP::SMTPStatus, the unit packets reaching the link's test server, and
 * the settings. A typical test registers a camera, starts the listener, notes how many packets the
 * server already has, connects a client and waits for packets past that mark, because the
 * connection itself is the alarm. The listener runs in the test's own event loop, so waiting has
 * to keep that loop turning, while Flood puts its blocking clients on a second thread. Listener
 * status, pending offs and settings are static and shared, so a test depends on starting from a
 * reset state.
 */
#include "MotionTest.h"

#include "fixtures/LogCapture.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "motion/MotionUnits.h"
#include "motion/cFakeSMTPSocket.h"
#include "motion/cSMTPOffTimer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

using SMTPListener = MotionTest;

namespace {

// Hostile mail clients on their own thread, with blocking sockets bound to loopback addresses of their
// own, so that the listener under test keeps the main thread's event loop.
class Flood
{
public:
    // The kind decides two things: whether open() has a dialogue to send, and whether run()
    // refills a slot once its connection is closed.
    enum class Kind {
        // Each client sends commands whose replies it never reads, then QUIT, and holds on.
        UnreadRepliesThenQuit,
        // Each client holds an idle connection and opens a new one as soon as it is closed.
        ReopenIdle,
    };

    Flood(Kind kind, std::vector<QByteArray> sources, quint16 port) : kind_(kind), sources_(std::move(sources)), port_(port)
    {
        // For ReopenIdle the dialogue stays empty, so the send loop in open() ends at once and the
        // connection sits idle.
        if (kind_ == Kind::UnreadRepliesThenQuit) {
            // Replies enough to fill what the system buffers for a client that reads nothing, and half a
            // megabyte more for the listener to hold: under its own cap on unsent bytes.
            const qint64 buffered = systemBuffering();
            // The line is 11 + 3000 + 2 = 3013 bytes, under the 4096 that
            // CapsConnectionsAndUnterminatedLines shows an unfinished line may reach. The reply
            // echoes the address, so a short command stream yields about as many bytes of replies
            // as it contains.
            const QByteArray line = "MAIL from: " + QByteArray(3000, 'm') + "\r\n";
            // Counts replies, not commands: each line adds an estimated 3013 + 4 = 3017 bytes. If
            // the system buffered nothing, 174 lines would be added, as 173 × 3017 = 521,941 is
            // still below 524,288.
            for (qint64 replies = 0; replies < buffered + 512 * 1024; replies += line.size() + 4)
                dialogue_ += line;
            dialogue_ += "QUIT\r\n";
        }
        // Started last, once dialogue_ is complete: run() reads it without a lock, and it is not
        // changed after this point.
        thread_ = std::thread([this] { run(); });
    }
    // The flag has to be set before the join, since run() loops until it sees it. The join also
    // keeps the members alive until the thread has finished with them.
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }
    // Counts successful connects, including those that replace a closed connection, so for
    // ReopenIdle it can grow past the number of sources. Atomic because the flood thread writes it
    // while the test polls it.
    int Opened() const { return opened_; }
    // Counts connections found closed by the listener; those run() closes itself on the way out
    // are not included.
    int Closed() const { return closed_; }

private:
    // What a loopback connection's buffers take from the sending side while the receiver reads nothing.
    static qint64 systemBuffering()
    {
        // Measures rather than assumes: a private listener and client are set up, the client reads
        // nothing, and the accepted side sends until the system takes no more. The sum of accepted
        // bytes is the result.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays 0 from the braces, so bind picks a free one; getsockname then writes it
        // back into the same struct for the connect below.
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Made by the same function as the flood's own sockets, so the measured amount holds for
        // their small receive buffer too.
        const int client = smallWindowSocket();
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // One thread can connect and then accept, because the kernel completes the handshake from
        // the listen backlog.
        const int server = ::accept(listener, nullptr, nullptr);
        const QByteArray chunk(3000, 'x');
        qint64 total = 0;
        // Ends after three failed sends in a row, 100 ms apart. One refusal is not enough: the
        // kernel may still move data across to the receiver and make room, and any progress sets
        // the count back to 0.
        for (int idle = 0; idle < 3;) {
            // MSG_DONTWAIT turns a full buffer into an error return instead of a block that nobody
            // would end. MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE and ending
            // the test program.
            const ssize_t n = ::send(server, chunk.constData(), size_t(chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                // A send may take part of the chunk, so the returned count is added and not the
                // chunk size.
                total += n;
                idle = 0;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        for (const int fd : {server, client, listener})
            ::close(fd);
        return total;
    }
    static int smallWindowSocket()
    {
        // The buffer size is set before the socket is connected, because TCP settles its window
        // scaling during the handshake.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small window: the replies back up in the listener rather than in this host's buffers.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return fd;
    }
    // Connects from the given source address and sends the dialogue, if there is one. Returns the
    // descriptor, or -1 when bind or connect fails, which run() treats as an empty slot.
    int open(const QByteArray& source)
    {
        const int fd = smallWindowSocket();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.constData(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return -1;
        }
        // Counted before the dialogue goes out, so Opened() says that a client is connected, not
        // that its commands have been sent.
        ++opened_;
        // The socket blocks and may take only part of the data, so the loop resumes at the offset
        // reached. stop_ is checked between sends to let the destructor end a long dialogue early.
        for (qsizetype sent = 0; sent < dialogue_.size() && !stop_;) {
            const ssize_t n = ::send(fd, dialogue_.constData() + sent, size_t(dialogue_.size() - sent), MSG_NOSIGNAL);
            // A failed send still returns the descriptor: the closed connection is then noticed
            // and counted in run() like the others.
            if (n <= 0)
                break;
            sent += n;
        }
        return fd;
    }
    // Whether the listener has closed the connection (seen without reading what it sent).
    static bool closedByPeer(int fd)
    {
        // POLLIN is not requested, so unread replies do not make the poll report anything.
        // POLLRDHUP reports the peer's shutdown even while data is still waiting; POLLHUP and
        // POLLERR are reported without being asked for.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }
    void run()
    {
        // Runs parallel to sources_: slot i belongs to source i, and -1 marks a slot without a
        // connection.
        std::vector<int> fds;
        for (const QByteArray& source : sources_)
            fds.push_back(open(source));
        while (!stop_) {
            for (size_t i = 0; i < fds.size(); ++i) {
                // An open, live connection is left alone. An empty slot goes on to the lines
                // below, so a ReopenIdle connect that failed is tried again on the next pass.
                if (fds[i] >= 0 && !closedByPeer(fds[i]))
                    continue;
                if (fds[i] >= 0) {
                    ::close(fds[i]);
                    ++closed_;
                    // Marking the slot empty keeps a connection that is not reopened from being
                    // closed and counted again 5 ms later.
                    fds[i] = -1;
                }
                if (kind_ == Kind::ReopenIdle)
                    fds[i] = open(sources_[i]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    const Kind kind_;
    QByteArray dialogue_; // what each client sends once connected
    const std::vector<QByteArray> sources_;
    const quint16 port_;
    // Set by the destructor on the test's thread and read on the flood thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

} // namespace

// All commands arrive in one write, so the listener has to split them into lines itself and answer
// in order. The mail body gets no reply of its own: one 250 follows the lone dot.
TEST_F(SMTPListener, BurstDialogueIsAnsweredLineByLineAndTheClientDisconnected)
{
    Camera(QStringLiteral("Porch"));
    const quint16 port = StartListener();
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Listening on port: ") + QString::number(port));

    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    client.socket.write("HELO cam1\r\nMAIL from: cam@example.org\r\nRCPT to: me@example.org\r\nDATA\r\n"
                        "Subject: motion\r\n\r\nsnapshot attached\r\n.\r\nQUIT\r\n");
    ASSERT_TRUE(client.WaitClosedAtOnce()) << "QUIT disconnects at once, not when idle";

    const QRegularExpression expected(QStringLiteral(
        "^250 127\\.0\\.0\\.1\r\n"
        "250 Sender cam@example\\.org Ok\r\n"
        "250 Sender me@example\\.org Ok\r\n"
        "354 Ok Send data ending with <CRLF>\\.<CRLF>\r\n"
        "250 Message received: (\\d+)\\.(\\d+)\\.127\\.0\\.0\\.1\r\n"
        "221 127\\.0\\.0\\.1 ESMTP server closing connection\r\n$"));
    const auto match = expected.match(QString::fromLatin1(client.received));
    ASSERT_TRUE(match.hasMatch()) << client.received.constData();
    // The two numbers vary, so the pattern takes any digits and the test checks just that the
    // first does not exceed the second.
    EXPECT_LE(match.captured(1).toLongLong(), match.captured(2).toLongLong());
    // The status still names the camera after QUIT has closed the connection.
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Connection from: Porch (127.0.0.1)"));
}

// No camera is registered, so the peer is reported as unknown. The client sends nothing, and the
// exact comparison also proves that no greeting is sent before the close line.
TEST_F(SMTPListener, SilentClientGetsOnlyTheCloseLineAfter2500ms)
{
    const quint16 port = StartListener();
    RawClient client;
    QElapsedTimer clock;
    // Started before connecting, so the measured time includes the listener's whole delay. The
    // lower bound of 2400 leaves 100 ms of tolerance below the 2500 ms timer.
    clock.start();
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.WaitClosed(AfterTimer(cFakeSMTPSocket::CloseAfterMs)));
    EXPECT_GE(clock.elapsed(), 2400);
    EXPECT_EQ(client.received, QByteArray("221 127.0.0.1 ESMTP server closing connection\r\n"));
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("connection from unknown IP: 127.0.0.1"));
}

// Gate does not match the loopback peer, while Drive and Shed both do. Drive comes first and wins,
// although its address is written in the IPv4-mapped form with capital letters.
TEST_F(SMTPListener, AddressMatchingTakesTheFirstCameraInRegistryOrder)
{
    auto other = Camera(QStringLiteral("Gate"), QStringLiteral("10.9.9.9"));
    auto first = Camera(QStringLiteral("Drive"), QStringLiteral("::FFFF:127.0.0.1"));
    auto second = Camera(QStringLiteral("Shed"), QStringLiteral("127.0.0.1"));
    const quint16 port = StartListener();

    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitUntil([] { return FakeSMTP::SMTPStatus.startsWith(QStringLiteral("Connection from: ")); }));
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Connection from: Drive (127.0.0.1)"));
    // A unit ID is created for the matched camera alone; the two others must not even gain the
    // key.
    EXPECT_NE(first->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit")), 0);
    EXPECT_FALSE(second->GetXML()->ObjectExists(QStringLiteral("FosMotionUnit")));
    EXPECT_FALSE(other->GetXML()->ObjectExists(QStringLiteral("FosMotionUnit")));

    // The new ID was saved with the settings.
    const CXMLRef saved = SavedSettings()->GetContainer(QStringLiteral("Cameras"), 1)->GetContainer(QStringLiteral("Camera"), 2);
    // Index 2 is Drive in the order Gate, Drive, Shed, so these container indexes count from 1.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->GetDoubleValue(QStringLiteral("FosMotionUnit")), first->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit")));

    // Addresses as the drivers keep them; a video server keeps its host like an MJPEG camera.
    EXPECT_EQ(cFakeSMTPSocket::AddressText(QHostAddress(QStringLiteral("::ffff:10.0.0.5"))), QStringLiteral("10.0.0.5"));
    // Only the IPv4-mapped form is shortened; a real IPv6 address keeps its text.
    EXPECT_EQ(cFakeSMTPSocket::AddressText(QHostAddress(QStringLiteral("fe80::1"))), QStringLiteral("fe80::1"));
    EXPECT_EQ(FakeSMTP::getIPFromCam(*other), QStringLiteral("10.9.9.9"));
    MotionSensingSupport::OtherAddressSource = [](const iCamInterface&) { return MotionSensingSupport::AddressSource::Path; };
    other->GetXML()->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://user:pw@10.2.2.2:554/live"));
    EXPECT_EQ(FakeSMTP::getIPFromCam(*other), QStringLiteral("10.2.2.2"));
}

TEST_F(SMTPListener, UnitIsDeclaredOnceThenSwitchedOnAndOff10sAfterItsLastAlarm)
{
    ASSERT_TRUE(link.ConnectWithSession());
    auto porch = Camera(QStringLiteral("Porch"));
    const quint16 port = StartListener();
    // Packets already sent while the link came up are skipped by counting from this mark; the same
    // pattern is used in the tests below.
    const size_t mark = link.server.Packets.size();

    RawClient first;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(WaitForUnitPackets(mark, 1));
    const double id = porch->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    ASSERT_NE(id, 0);
    // The ID is stored as a double but has to be a whole number.
    EXPECT_EQ(id, std::floor(id));
    const CXMLRef unit = Declared(UnitPackets(mark)[0]);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Name")), QStringLiteral("MOTION Porch"));
    EXPECT_EQ(unit->GetDoubleValue(QStringLiteral("UniqueID")), id);
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Value")), QStringLiteral("100"));
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Description")), QStringLiteral("motion detection SMTP unit for video stream Porch"));
    for (const char* key : {"ReceiveOnly", "IgnoreClicksInList", "lockProperties"})
        EXPECT_EQ(unit->GetStringValue(QString::fromLatin1(key)), QStringLiteral("True")) << key;
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("ONLabel")), QStringLiteral("ALARM"));
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("OFFLabel")), QStringLiteral("safe"));
    // Nine keys are exactly the ones checked above: Name, UniqueID, Value, Description, the three
    // flags and the two labels. A key added to the declaration fails here until it is checked as
    // well.
    EXPECT_EQ(unit->GetKeyCount(), 9);

    // A second alarm 4 s later: "UCon", and the one "UCof" comes 10 s after it.
    RunEventsFor(4000);
    RawClient second;
    QElapsedTimer clock; // started before the alarm, which may come while connecting
    clock.start();
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(WaitForUnitPackets(mark, 2));
    EXPECT_TRUE(Is(UnitPackets(mark)[1], "UCon", id));
    ASSERT_TRUE(WaitForUnitPackets(mark, 3, AfterTimer(MotionUnits::OffDelayMs)));
    // Tells a restarted timer from a second one: if the first alarm's timer had kept running,
    // "UCof" would come about 6 s after the second alarm, well short of 9500 ms.
    EXPECT_GE(clock.elapsed(), 9500);
    EXPECT_TRUE(Is(UnitPackets(mark)[2], "UCof", id));
    EXPECT_TRUE(FakeSMTP::SMTPPendingOffs.empty());
    // Gives a surplus "UCof" time to arrive, so that the count of three proves there was just one.
    RunEventsFor(300);
    EXPECT_EQ(UnitPackets(mark).size(), 3u);
}

// Follows one unit through three states of the link: down, a first session and a second one. The
// ID is the same throughout; the declaration is what has to be sent again.
TEST_F(SMTPListener, DeclarationIsRepeatedAtTheFirstAlarmOfEachLinkSession)
{
    auto porch = Camera(QStringLiteral("Porch"));
    const quint16 port = StartListener();
    // Link down: the declaration is lost with the packet.
    RawClient offline;
    ASSERT_TRUE(offline.Connect(port));
    // With the link down there is no packet to wait for, so the new ID in the settings shows that
    // the alarm was handled.
    ASSERT_TRUE(WaitUntil([&] { return porch->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit")) != 0; }));
    const double id = porch->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit"));

    ASSERT_TRUE(link.ConnectWithSession());
    size_t mark = link.server.Packets.size();
    // The first connection must bring the declaration and the second one "UCon". Waiting for each
    // packet before the next connect keeps the order fixed.
    for (int i = 0; i < 2; ++i) {
        RawClient client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitForUnitPackets(mark, size_t(i + 1)));
    }
    auto packets = UnitPackets(mark);
    ASSERT_TRUE(Declared(packets[0]));
    EXPECT_EQ(Declared(packets[0])->GetDoubleValue(QStringLiteral("UniqueID")), id);
    EXPECT_TRUE(Is(packets[1], "UCon", id));

    // A new session (the link started again) declares the unit again at its first alarm.
    TessavaneTargetModule::TessavaneStartTarget();
    ASSERT_TRUE(link.server.WaitForGreeting(2));
    ASSERT_TRUE(link.server.WaitForCommand("SULs", 3));
    // Taken again only after the new session is up, so the first unit packet past it must belong
    // to that session.
    mark = link.server.Packets.size();
    RawClient again;
    ASSERT_TRUE(again.Connect(port));
    ASSERT_TRUE(WaitForUnitPackets(mark, 1));
    packets = UnitPackets(mark);
    ASSERT_TRUE(Declared(packets[0]));
    EXPECT_EQ(Declared(packets[0])->GetDoubleValue(QStringLiteral("UniqueID")), id);
}

TEST_F(SMTPListener, OffTimersOutlivingTheirCameraDoNothingAndQuitSwitchesUnitsOff)
{
    ASSERT_TRUE(link.ConnectWithSession());
    auto gone = Camera(QStringLiteral("Gone"));
    const quint16 port = StartListener();
    const size_t start = link.server.Packets.size();
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitForUnitPackets(start, 1));
    ASSERT_EQ(FakeSMTP::SMTPPendingOffs.size(), 1u);
    // Read while the camera still exists: it is the key under which the pending off is stored.
    const double goneID = gone->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    // Deleting the camera, clearing the fixture's list and dropping the local pointer leaves the
    // timer without the camera it was started for.
    gone->Delete();
    cameras.clear();
    gone.reset();
    // Taken before the callback runs: a packet sent for the deleted camera would make the final
    // count 3 instead of 2.
    const size_t mark = link.server.Packets.size();
    // Calls the timeout directly instead of waiting 10 s. It must remove its own entry from the
    // map even though the camera is gone.
    FakeSMTP::MotionTimeoutCallback(*FakeSMTP::SMTPPendingOffs.at(goneID));
    EXPECT_TRUE(FakeSMTP::SMTPPendingOffs.empty());

    // At quit, a unit still on is switched off before the link is flushed.
    auto porch = Camera(QStringLiteral("Porch"));
    RawClient second;
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(WaitForUnitPackets(mark, 1));
    const double id = porch->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    // Must send "UCof" without waiting for the unit's timer, and leave no pending off behind.
    MotionSensingSupport::unloadFoscamScanners();
    ASSERT_TRUE(WaitForUnitPackets(mark, 2));
    const auto packets = UnitPackets(mark);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(Is(packets[1], "UCof", id));
    EXPECT_TRUE(FakeSMTP::SMTPPendingOffs.empty());
}

// The same event, a client closing, is reported in two ways: "listening..." while the listener
// runs, "disabled" once it has been stopped.
TEST_F(SMTPListener, PeerCloseReportsTheListenerStateAndStopLeavesConnectionsAlone)
{
    const quint16 port = StartListener();
    {
        RawClient client;
        ASSERT_TRUE(client.Connect(port));
        // Waits until the listener has taken the connection; a close before that would not test an
        // open one.
        ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 1; }));
        client.socket.close();
        ASSERT_TRUE(WaitUntil([] { return FakeSMTP::SMTPStatus == QLatin1String("listening..."); }));
    }
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 1; }));
    {
        // The capture lives just as long as the shutdown, so the line found must have been logged
        // by it.
        Fixtures::LogCapture log;
        FakeSMTP::shutdownSMTP();
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Fake SMTP Server stopped")))
            << log.Lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Listener stopped."));
    // The accepted connection still answers.
    client.socket.write("HELO x\r\n");
    ASSERT_TRUE(WaitUntil([&] { return client.received == "250 127.0.0.1\r\n"; }));
    client.socket.close();
    ASSERT_TRUE(WaitUntil([] { return FakeSMTP::SMTPStatus == QLatin1String("disabled"); }));
    ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 0; }));
}

TEST_F(SMTPListener, CapsConnectionsAndUnterminatedLines)
{
    Camera(QStringLiteral("Porch")); // a camera's connections have every slot
    const quint16 port = StartListener();
    std::vector<std::unique_ptr<RawClient>> clients;
    // Fills the listener exactly to its limit; the clients are kept in a vector because destroying
    // one would free its slot.
    for (int i = 0; i < cFakeSMTPServer::MaxConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->Connect(port));
    }
    ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == cFakeSMTPServer::MaxConnections; }));
    RawClient extra;
    extra.Connect(port); // may already be closed again when it is seen
    ASSERT_TRUE(extra.WaitClosedAtOnce());
    // A connection over the limit is dropped without the 221 line that a timed-out client gets.
    EXPECT_TRUE(extra.received.isEmpty());
    EXPECT_EQ(cFakeSMTPSocket::OpenCount(), cFakeSMTPServer::MaxConnections);
    // Destroying the clients closes their sockets, and the count has to return to 0 before the
    // line-length part starts.
    clients.clear();
    ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 0; }));

    RawClient atLimit, pastLimit;
    ASSERT_TRUE(atLimit.Connect(port));
    ASSERT_TRUE(pastLimit.Connect(port));
    // Neither write holds a line end. 4096 bytes are kept waiting for one, while a single byte
    // more closes the connection, again without a reply.
    atLimit.socket.write(QByteArray(4096, 'a'));
    pastLimit.socket.write(QByteArray(4097, 'a'));
    ASSERT_TRUE(pastLimit.WaitClosedAtOnce());
    EXPECT_TRUE(pastLimit.received.isEmpty());
    EXPECT_FALSE(atLimit.closed);
}

TEST_F(SMTPListener, PortsThatAreNoTCPPortAreRefusedWithTheListenerError)
{
    // "2525x" is refused here although its digits would make a valid port: the stored text has to
    // be a number as a whole.
    for (const char* text : {"abc", "", "0", "70000", "-25", "2525x"}) {
        Fixtures::LogCapture log;
        XMLModule::XMLRoot->SetStringValue(QStringLiteral("FakeSMTPPort"), QString::fromLatin1(text));
        FakeSMTP::startupSMTP();
        EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Listening on port: ") + QString::fromLatin1(text));
        // startupSMTP first reports the port as if it were listening; the error replaces that
        // status later, from the event loop, so it has to be waited for.
        ASSERT_TRUE(WaitUntil([] { return FakeSMTP::SMTPStatus.startsWith(QStringLiteral("error")); })) << text;
        EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("error from listener: 107 check port number")) << text;
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: error from FakeSMTP server: 107"))) << text;
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: starting FakeSMTP Server for motion reception")));
        // After a failed start the server object still exists, so its presence alone does not mean
        // that it listens; IsListening() has to be asked.
        ASSERT_TRUE(FakeSMTP::FakeSMTPServer);
        EXPECT_FALSE(FakeSMTP::FakeSMTPServer->IsListening());
    }
    // A port taken by another program.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // The port is a valid number but in use, which gives code 105 instead of the 107 of an
    // unusable one.
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("FakeSMTPPort"), taken.serverPort());
    FakeSMTP::startupSMTP();
    ASSERT_TRUE(WaitUntil([] { return FakeSMTP::SMTPStatus == QLatin1String("error from listener: 105 check port number"); }));
}

TEST_F(SMTPListener, RealMailerRaisesTheAlarmThoughItGetsNoGreeting)
{
    const QString swaks = QStandardPaths::findExecutable(QStringLiteral("swaks"));
    if (swaks.isEmpty())
        GTEST_SKIP() << "swaks is not installed (scripts/deps.sh)";
    ASSERT_TRUE(link.ConnectWithSession());
    auto porch = Camera(QStringLiteral("Porch"));
    const quint16 port = StartListener();
    const size_t mark = link.server.Packets.size();

    // The mailer is a separate process, but the listener depends on this thread's event loop. Its
    // end is therefore polled through WaitUntil; a blocking wait would stop the listener from
    // accepting it.
    QProcess mailer;
    const int timeoutS = 1;
    mailer.start(swaks, {QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                         QString::number(port), QStringLiteral("--to"), QStringLiteral("alarm@example.org"),
                         QStringLiteral("--from"), QStringLiteral("cam@example.org"), QStringLiteral("--timeout"),
                         QString::number(timeoutS)});
    ASSERT_TRUE(mailer.waitForStarted());
    ASSERT_TRUE(WaitForUnitPackets(mark, 1));
    EXPECT_TRUE(Declared(UnitPackets(mark)[0]));
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Connection from: Porch (127.0.0.1)"));
    // Its time-out, after a start of its own on a loaded machine.
    ASSERT_TRUE(WaitUntil([&] { return mailer.state() == QProcess::NotRunning; },
                          AfterTimer(timeoutS * 1000) + kLoadedMachineMarginMs));
    // Without a greeting the mailer gives up: the alarm is the connection itself.
    EXPECT_NE(mailer.exitCode(), 0);
}

// Hosts that hold connections open cannot keep a camera's mail out: every connection closes 2,500 ms
// after it opened, QUIT or not, and hosts that are no camera share a budget of their own.
TEST_F(SMTPListener, FloodsFromOtherHostsLeaveRoomForEveryCameraMail)
{
    const QString swaks = QStandardPaths::findExecutable(QStringLiteral("swaks"));
    if (swaks.isEmpty())
        GTEST_SKIP() << "swaks is not installed (scripts/deps.sh)";
    ASSERT_TRUE(link.ConnectWithSession());
    Camera(QStringLiteral("Gate"), QStringLiteral("127.0.0.5"));
    const quint16 port = StartListener();

    std::vector<QByteArray> manyHosts, oneHost;
    for (int i = 0; i < 32; ++i)
        manyHosts.push_back("127.0.0." + QByteArray::number(10 + i));
    for (int i = 0; i < 64; ++i)
        oneHost.push_back("127.0.0.3");
    const struct
    {
        const char* what;
        Flood::Kind kind;
        const std::vector<QByteArray>& sources;
    } floods[] = {
        {"32 hosts leaving the replies to QUIT unread", Flood::Kind::UnreadRepliesThenQuit, manyHosts},
        {"64 idle connections re-opened from one host", Flood::Kind::ReopenIdle, oneHost},
    };
    for (const auto& f : floods) {
        // Lives for one round: its destructor closes all connections and joins the thread before
        // the next flood starts.
        Flood flood(f.kind, f.sources, port);
        // At least, not exactly: reopened connections count too. Connections the listener then
        // refuses are also included, since the kernel completes a connect before the listener sees
        // it.
        ASSERT_TRUE(WaitUntil([&] { return flood.Opened() >= int(f.sources.size()); })) << f.what;
        RunEventsFor(300);
        EXPECT_LE(cFakeSMTPSocket::UnknownOpenCount(), cFakeSMTPServer::MaxUnknown) << f.what;
        EXPECT_LE(cFakeSMTPSocket::UnknownOpenFrom(QStringLiteral("127.0.0.3")), cFakeSMTPServer::MaxUnknownPerAddress)
            << f.what;
        for (int mail = 0; mail < 3; ++mail) {
            // A fresh mark for every mail, so that each must raise an alarm of its own and cannot
            // pass on an earlier one's packet.
            const size_t mark = link.server.Packets.size();
            QProcess mailer;
            const int timeoutS = 3;
            // --local-interface makes the mailer connect from Gate's address, which is how the
            // listener recognises the camera.
            mailer.start(swaks, {QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                 QString::number(port), QStringLiteral("--local-interface"), QStringLiteral("127.0.0.5"),
                                 QStringLiteral("--to"), QStringLiteral("alarm@example.org"), QStringLiteral("--from"),
                                 QStringLiteral("gate@example.org"), QStringLiteral("--timeout"), QString::number(timeoutS)});
            ASSERT_TRUE(mailer.waitForStarted());
            // The alarm is the connection: it must get in however busy the flood keeps the listener, at the
            // latest when a flooding connection is closed for idling.
            EXPECT_TRUE(WaitForUnitPackets(mark, 1, AfterTimer(cFakeSMTPSocket::CloseAfterMs)))
                << f.what << ": mail " << mail << " raised no alarm";
            ASSERT_TRUE(WaitUntil([&] { return mailer.state() == QProcess::NotRunning; },
                                  AfterTimer(timeoutS * 1000) + kLoadedMachineMarginMs));
        }
        // Checked for this kind alone: its clients do not reconnect, so the count can fall to 0
        // and each of the 32 is closed once. ReopenIdle fills every freed slot again.
        if (f.kind == Flood::Kind::UnreadRepliesThenQuit) {
            // Every connection the listener took is closed by now (at the latest 2500 ms after it opened),
            // replies unread or not.
            ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::UnknownOpenCount() == 0; },
                                  AfterTimer(cFakeSMTPSocket::CloseAfterMs)))
                << f.what;
            EXPECT_TRUE(WaitUntil([&] { return flood.Closed() == int(f.sources.size()); }))
                << f.what << ": " << flood.Closed() << " closed";
        }
    }
}

// A connection's failures other than the peer's close are logged with their code and shown; the
// connection is closed either way.
TEST_F(SMTPListener, ConnectionFailuresOtherThanACloseAreLoggedAndShown)
{
    const quint16 port = StartListener();
    // Pairs Qt's socket errors with the codes shown to the user; 999 is what an error without a
    // more specific code gives.
    const struct
    {
        QAbstractSocket::SocketError error;
        int code;
    } cases[] = {
        {QAbstractSocket::NetworkError, 65},
        {QAbstractSocket::HostNotFoundError, 103},
        {QAbstractSocket::SocketTimeoutError, 1005},
        {QAbstractSocket::UnknownSocketError, 999},
    };
    for (const auto& c : cases) {
        Fixtures::LogCapture log;
        RawClient client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 1; }));
        // The connection is a child of the application object and owns its socket as a child. With
        // OpenCount at 1 the search can find no other.
        cFakeSMTPSocket* connection = QCoreApplication::instance()->findChild<cFakeSMTPSocket*>();
        ASSERT_TRUE(connection);
        QTcpSocket* socket = connection->findChild<QTcpSocket*>();
        ASSERT_TRUE(socket);
        // As the system reports it on the accepted socket.
        emit socket->errorOccurred(c.error);
        // Checked straight after the emit, without turning the event loop, so the error has to be
        // handled within the signal call.
        EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("TCP error code %1").arg(c.code));
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: SMTPSocket error: %1").arg(c.code)))
            << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(client.WaitClosedAtOnce()) << c.code;
        // The old connection must be gone before the next case, or findChild could return it
        // instead of the new one.
        ASSERT_TRUE(WaitUntil([] { return cFakeSMTPSocket::OpenCount() == 0; }));
    }
}

// The program listens with one socket for both address families, so an IPv4 camera's connection
// arrives IPv4-mapped; it is matched and answered as plain IPv4. (Qt binds no dual-stack socket to the
// mapped loopback address alone, so the test makes that socket itself rather than listen on every
// address, and hands each connection over as the listener does.)
TEST_F(SMTPListener, ADualStackConnectionArrivingIPv4MappedIsMatchedAndAnsweredAsIPv4)
{
    ASSERT_TRUE(link.ConnectWithSession());
    Camera(QStringLiteral("Gate"), QStringLiteral("127.0.0.5"));
    const size_t mark = link.server.Packets.size();
    const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    // Has to be switched off before bind; with it on, the socket would take IPv6 alone and refuse
    // the mapped address.
    ASSERT_EQ(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    RawClient client;
    client.socket.bind(QHostAddress(QStringLiteral("127.0.0.5")));
    ASSERT_TRUE(client.Connect(ntohs(address.sin6_port)));
    // The client could connect before this call because the kernel queues it. Closing the
    // listening socket afterwards leaves the accepted one open.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    auto* socket = new QTcpSocket;
    ASSERT_TRUE(socket->setSocketDescriptor(accepted));
    // Guards the test's own premise: had the peer arrived as plain IPv4, the address checks below
    // would pass without any conversion.
    EXPECT_EQ(socket->peerAddress().protocol(), QAbstractSocket::IPv6Protocol) << "arrived IPv4-mapped";
    const QString remote = cFakeSMTPSocket::AddressText(socket->peerAddress());
    EXPECT_EQ(remote, QStringLiteral("127.0.0.5"));
    ASSERT_TRUE(cFakeSMTPSocket::CameraAt(remote)) << "the camera is found for the budget check";
    auto* connection = new cFakeSMTPSocket(socket, false);
    connection->setParent(QCoreApplication::instance());
    // Called once the socket is connected and the parent set. It must fill in both addresses and
    // the status before it returns, as the next lines check them without waiting.
    connection->Event_Connected();
    EXPECT_EQ(connection->RemoteAddress(), QStringLiteral("127.0.0.5"));
    EXPECT_EQ(connection->LocalAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(FakeSMTP::SMTPStatus, QStringLiteral("Connection from: Gate (127.0.0.5)"));
    EXPECT_TRUE(WaitForUnitPackets(mark, 1)) << "the camera's alarm";
    client.socket.write("HELO gate\r\n");
    EXPECT_TRUE(WaitUntil([&] { return client.received == "250 127.0.0.1\r\n"; })) << client.received.constData();
    client.socket.write("QUIT\r\n");
    EXPECT_TRUE(client.WaitClosed());
}

// Walks one window through its life against the shared settings, so the order of the steps
// matters: later checks rely on the port and status left by earlier ones. Without the fixture, the
// test resets the motion state itself at both ends.
TEST(SMTPReceiverWindow, FillsFromTheSettingsAndAppliesChangesToTheListener)
{
    LinkHarness link;
    ResetMotionState();
    const quint16 port = FreePort();

    FakeSMTPSetupWindow* window = FakeSMTPSetupWindow::Instance();
    // A second call returns the open window instead of making another.
    EXPECT_EQ(FakeSMTPSetupWindow::Instance(), window);
    EXPECT_EQ(FakeSMTP::SMTPSetupWindow, window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("SMTP Motion Receiver"));
    EXPECT_FALSE(window->EnabledCheckbox()->isChecked());
    EXPECT_EQ(window->PortField()->text(), QStringLiteral("2525"));
    EXPECT_EQ(window->StatusLabel()->text(), QStringLiteral("disabled"));
    EXPECT_FALSE(window->ApplyButton()->isEnabled());
    EXPECT_TRUE(window->DoneButton()->isDefault());
    EXPECT_EQ(window->EnabledCheckbox()->text(), QStringLiteral("Enable motion sensing via fake SMTP server on port:"));
    // Three blank lines, so the explanatory text has four paragraphs.
    EXPECT_EQ(window->Label1()->text().count(QStringLiteral("\n\n")), 3);

    // Typing a port enables Apply; a plain close drops it.
    window->PortField()->setText(QString::number(port));
    EXPECT_TRUE(window->ApplyButton()->isEnabled());
    window->close();
    // The window is deleted through the event loop, so the pointer is cleared only after the
    // pending deletes have run.
    DrainDeferredDeletes();
    EXPECT_FALSE(FakeSMTP::SMTPSetupWindow);
    EXPECT_FALSE(XMLModule::XMLRoot->ObjectExists(QStringLiteral("FakeSMTPPort")));

    // Checking stores the port, saves and starts the listener.
    window = FakeSMTPSetupWindow::Instance();
    // Of a port with letters behind it the leading number is stored, unlike a text of letters
    // alone, which gives 0 further down.
    window->PortField()->setText(QStringLiteral("%1abc").arg(port));
    window->EnabledCheckbox()->setChecked(true);
    EXPECT_EQ(XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("FakeSMTPPort")), port);
    EXPECT_TRUE(XMLModule::XMLRoot->GetBooleanValue(QStringLiteral("FakeSMTPEnabled")));
    EXPECT_FALSE(window->ApplyButton()->isEnabled());
    ASSERT_TRUE(FakeSMTP::FakeSMTPServer && FakeSMTP::FakeSMTPServer->IsListening());
    EXPECT_EQ(FakeSMTP::FakeSMTPServer->Port(), port);
    EXPECT_EQ(window->StatusLabel()->text(), QStringLiteral("Listening on port: %1").arg(port));

    // Status reports reach the open window at once.
    FakeSMTP::setStatus(QStringLiteral("listening..."));
    EXPECT_EQ(window->StatusLabel()->text(), QStringLiteral("listening..."));

    // Unchecking stops it and leaves the port and Apply as they were.
    window->PortField()->setText(QStringLiteral("letters"));
    window->EnabledCheckbox()->setChecked(false);
    EXPECT_FALSE(XMLModule::XMLRoot->GetBooleanValue(QStringLiteral("FakeSMTPEnabled")));
    EXPECT_FALSE(FakeSMTP::FakeSMTPServer);
    EXPECT_EQ(XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("FakeSMTPPort")), port);
    // The unsaved "letters" is still in the field, so there is still something to apply.
    EXPECT_TRUE(window->ApplyButton()->isEnabled());

    // OK applies a pending port: letters store 0, and no listener starts while unchecked.
    window->DoneButton()->click();
    DrainDeferredDeletes();
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("FakeSMTPPort")), QStringLiteral("0"));
    EXPECT_FALSE(FakeSMTP::FakeSMTPServer);
    EXPECT_FALSE(FakeSMTP::SMTPSetupWindow);

    // Opening with the listener enabled checks the box without restarting it; the last status shows.
    XMLModule::XMLRoot->SetBooleanValue(QStringLiteral("FakeSMTPEnabled"), true);
    // Written straight to the settings, past the window, so that the next window has to read them
    // when it opens.
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("FakeSMTPPort"), port);
    window = FakeSMTPSetupWindow::Instance();
    EXPECT_TRUE(window->EnabledCheckbox()->isChecked());
    EXPECT_FALSE(window->ApplyButton()->isEnabled());
    // Shows that filling the checkbox from the settings does not act like a click by the user.
    EXPECT_FALSE(FakeSMTP::FakeSMTPServer);
    EXPECT_EQ(window->StatusLabel()->text(), QStringLiteral("Listener stopped."));
    // Apply with the box checked starts the listener on the port.
    window->ApplyButton_Action();
    ASSERT_TRUE(FakeSMTP::FakeSMTPServer && FakeSMTP::FakeSMTPServer->IsListening());
    // Closing through the menu action reports success; the listener started above is still running
    // at this point, and the reset at the end clears the state.
    EXPECT_TRUE(window->_FileClose_Action());
    DrainDeferredDeletes();
    ResetMotionState();
}
