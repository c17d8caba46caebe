// RTSP cameras against servers that misbehave on purpose: whatever a server does while the stream opens, the
// open ends at its time-out with the connection cut, is told once in the camera's words, and is retried;
// memory stays flat across the retries; switching off, deleting and the quit never wait for the server; and
// no line carries a credential of the URL, in its user information or its query. Each over TCP, and over UDP
// and TLS where the server can hang the camera there too.
#include "RTSPHarness.h"

#include "app/App.h"
#include "drivers/rtsp/OpenLimit.h"
#include "fixtures/HeapInUse.h"
#include "fixtures/LogCapture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ScriptedRTSPServer.h"
#include "fixtures/SelfMadeCertificate.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace {

using Script = ScriptedRTSPServer::Script;

constexpr std::chrono::milliseconds kOpen{1500};
constexpr std::chrono::milliseconds kRetry{300};
// What a reply without end is told as: cut at the most a camera may send before its stream, or at the time-out
// when the client reads it slower than that.
constexpr const char* kEndless = "the camera sent more than 4194304 bytes before its stream, not taken|"
                                 "the camera's answer did not end within 1 s";
constexpr const char* kSlow = "the camera's answer did not end within 1 s";
constexpr const char* kNoPackets = "no packets of the video stream within 1 s";
constexpr const char* kNoAnswer = "the camera did not answer within 1 s";
constexpr const char* kNoVideo = "no H.264, H.265 or JPEG video stream in the camera's offer";

// A way an open fails, for the tables that tell every failure.
struct FailureRow
{
    const char* failure;
    std::optional<Script> script; // none: the port is closed
};

// The heap the process holds in MB.
double heldMB()
{
    return double(Fixtures::HeapInUseBytes()) / (1 << 20);
}

// Waits as WaitUntil does; low becomes the least heap held meanwhile. What the tries leave behind is the heap
// between them: while a try lasts the client may hold a reserve for a body it was promised (the whole of it).
bool waitNotingFloor(const std::function<bool()>& until, int timeoutMs, double& low)
{
    low = heldMB();
    return WaitUntil([&] {
        low = std::min(low, heldMB());
        return until();
    }, timeoutMs);
}

// The body an endless reply promises: more than the client may take before its stream, so the cap cuts it.
static_assert(ScriptedRTSPServer::kEndlessBodyBytes > qint64(cOpenLimit::kLargestOpening));

// Lines that show a secret of the URLs the tests use, or a library's own place names.
QStringList badLines(const QStringList& lines)
{
    QStringList bad;
    for (const QString& line : lines)
        if (line.contains(QStringLiteral("S3cr")) || line.contains(QStringLiteral("admin"))
            || line.contains(QStringLiteral(".c(")) || line.contains(QStringLiteral("GstPipeline"))
            || line.contains(QStringLiteral("GstRTSPSrc")) || line.contains(QStringLiteral("gst/")))
            bad << line;
    return bad;
}

} // namespace

class RTSPHostileTest : public RTSPTest
{
protected:
    // A camera on the URL whose movies open with the tests' short time-out and are retried soon.
    std::shared_ptr<RTSPSocket> camera(const QString& url)
    {
        const CXMLRef r = rtspRecord(url);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const std::function<std::shared_ptr<cRTSPMovie>(const QString&)> movies = [](const QString& path) {
            return std::make_shared<cGstMovie>(path, kOpen);
        };
        return loadRTSP(r, movies, kRetry);
    }
    static int linesWith(const QStringList& lines, const QString& text)
    {
        return int(lines.filter(text).size());
    }
    // The port a failing camera is at: the scripted server's, started into `server`; without a script a port
    // nobody listens on any more (the connection is refused). 0 when none could be had.
    static quint16 failingAt(const std::optional<Script>& script, std::optional<ScriptedRTSPServer>& server)
    {
        if (script) {
            server.emplace(*script);
            return server->Port();
        }
        QTcpServer closed;
        return closed.listen(QHostAddress::LocalHost, 0) ? closed.serverPort() : quint16(0);
    }
};

namespace {

using Transport = ScriptedRTSPServer::Transport;

struct HostileRow
{
    const char* name;
    Script script;
    Transport transport;
    const char* told; // the words of the one failure line; nullptr: the session goes on and tells nothing
};

void PrintTo(const HostileRow& row, std::ostream* out)
{
    *out << row.name;
}

// A certificate of the camera's own for the rows over TLS, made once; empty without openssl.
QString certificate()
{
    static const QTemporaryDir folder;
    static const QString made = Fixtures::SelfMadeCertificate(folder);
    return made;
}

} // namespace

class RTSPHostileRowTest : public RTSPHostileTest, public testing::WithParamInterface<HostileRow>
{
};

// Each hostile server, over each transport it can meet: the failure is told once within the open's time-out
// and a margin, in the camera's words, the camera opens the stream again and again, and memory does not grow
// with the tries; then switching off and deleting the camera take no time, and its sessions all end within the
// quit's second.
TEST_P(RTSPHostileRowTest, AServerThatNeverLetsTheOpenEndIsCutToldOnceAndRetried)
{
    const HostileRow& row = GetParam();
    if (row.transport == Transport::TLS && certificate().isEmpty())
        GTEST_SKIP() << "no openssl to make the camera's certificate";
    ScriptedRTSPServer server(row.script, row.transport, certificate());
    ASSERT_TRUE(server.Listening());
    Fixtures::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    const auto startedAt = std::chrono::steady_clock::now(); // the open starts no sooner
    const auto rtsp = camera(server.Url(QStringLiteral("admin:S3crUser"), QStringLiteral("?user=admin&password=S3crQuery")));
    const QString failure = QStringLiteral("tlBl: Porch: %1://127.0.0.1:%2/cam: ")
                                .arg(row.transport == Transport::TLS ? QStringLiteral("rtsps") : QStringLiteral("rtsp"))
                                .arg(server.Port());
    long toldAfter = -1;
    double growth = 0;
    if (row.told) {
        if (WaitUntil([&] { return linesWith(log.Lines(), failure) > 0; }, AfterTimer(int(kOpen.count()))))
            toldAfter = long(clock.elapsed());
        EXPECT_GE(toldAfter, 0) << "not told: " << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_LT(toldAfter, kOpen.count() + kLoadedMachineMarginMs);
        const QString told = log.Lines().filter(failure).value(0);
        const QStringList words = QString::fromLatin1(row.told).split(QLatin1Char('|'));
        // A loaded machine may hold the server's answer back past the open's time-out (a TLS handshake first):
        // "no answer" is then the right guess, unless the answer left before the time-out could have passed.
        // A later try must still tell the answer's own words (each try's failure goes to the error box).
        const auto answerOut = server.FirstAnswerOut();
        const bool answeredLate = answerOut == std::chrono::steady_clock::time_point() || answerOut - startedAt > kOpen;
        const bool guessedNoAnswer = told.mid(failure.size()) == QLatin1String(kNoAnswer) && !words.contains(QLatin1String(kNoAnswer));
        EXPECT_TRUE(words.contains(told.mid(failure.size())) || (guessedNoAnswer && answeredLate))
            << told.toStdString() << "; the server's answer left "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answerOut - startedAt).count() << " ms after the camera started";
        const int aTry = AfterTimer(int((kOpen + kRetry).count())); // each try may end late on a loaded machine
        EXPECT_TRUE(WaitUntil([&] { return server.Connections() >= 2; }, aTry)) << "not retried";
        double early = 0;
        double late = 0;
        EXPECT_TRUE(waitNotingFloor([&] { return server.Connections() >= 3; }, aTry, early)) << "not retried";
        EXPECT_TRUE(WaitUntil([&] { return server.Connections() >= 5; }, 2 * aTry)) << "not retried";
        EXPECT_TRUE(waitNotingFloor([&] { return server.Connections() >= 6; }, aTry, late)) << "not retried";
        growth = late - early;
        if (guessedNoAnswer) {
            const auto boxTells = [&] {
                return rtsp->OpenErrorBox && std::any_of(words.begin(), words.end(), [&](const QString& w) {
                           return rtsp->OpenErrorBox->text().endsWith(w);
                       });
            };
            EXPECT_TRUE(WaitUntil(boxTells, 2 * aTry)) << "no try told the answer's words: "
                                                       << (rtsp->OpenErrorBox ? rtsp->OpenErrorBox->text().toStdString() : "no box");
            std::cout << row.name << ": no answer within the time-out at first (the server's answer left "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(answerOut - startedAt).count()
                      << " ms after the camera started); a later try told the answer's words" << std::endl;
        }
        // Less than the tries would leave if each kept what a server may send before the cut (4 MB).
        EXPECT_LT(growth, 8) << "memory grows with the tries";
        EXPECT_EQ(linesWith(log.Lines(), failure), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    } else {
        // The session stays up: units it cannot take are losses, a stream that never says its end is no failure.
        RunEventsFor(int(3 * kOpen.count()));
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_EQ(linesWith(log.Lines(), failure), 0) << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(rtsp->MyMovie && rtsp->MyMovie->LoadState() != cRTSPMovie::kLoadStateError);
    }
    const int connections = server.Connections();
    clock.restart();
    rtsp->SetEnabled(false);
    rtsp->Delete();
    EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs);
    QElapsedTimer quit;
    quit.start();
    const bool ended = cGstMovie::WaitForWorkers(std::chrono::seconds(1));
    EXPECT_TRUE(ended) << "a session outlives the quit's second";
    std::cout << row.name << ": told after " << toldAfter << " ms, " << connections << " connections, " << growth
              << " MB grown, sessions ended after " << quit.elapsed() << " ms (bound 1000 ms): " << ended
              << ", lines with a secret or a library's place: " << badLines(log.Lines()).size() << std::endl;
    EXPECT_TRUE(badLines(log.Lines()).isEmpty()) << badLines(log.Lines()).join(QLatin1Char('\n')).toStdString();
}

// Over UDP the RTSP connection stays TCP: a server that hangs the open hangs it the same when the client comes
// back for UDP, and RTP that never reaches the ports set up is no stream. Over TLS a server that hangs the open
// holds an encrypted connection, which is cut as well. Which ports an offer without video would use, the
// client never asks.
INSTANTIATE_TEST_SUITE_P(
    Rows, RTSPHostileRowTest,
    testing::Values(HostileRow{"EndlessHeadersTcp", Script::EndlessHeaders, Transport::TCP, kEndless},
                    HostileRow{"EndlessHeadersUdp", Script::EndlessHeaders, Transport::UDP, kEndless},
                    HostileRow{"EndlessHeadersTls", Script::EndlessHeaders, Transport::TLS, kEndless},
                    HostileRow{"EndlessBodyTcp", Script::EndlessBody, Transport::TCP, kEndless},
                    HostileRow{"EndlessBodyUdp", Script::EndlessBody, Transport::UDP, kEndless},
                    HostileRow{"EndlessBodyTls", Script::EndlessBody, Transport::TLS, kEndless},
                    HostileRow{"ByteASecondTcp", Script::ByteASecond, Transport::TCP, kSlow},
                    HostileRow{"ByteASecondUdp", Script::ByteASecond, Transport::UDP, kSlow},
                    HostileRow{"ByteASecondTls", Script::ByteASecond, Transport::TLS, kSlow},
                    HostileRow{"NoAnswerTcp", Script::NoAnswer, Transport::TCP, kNoAnswer},
                    HostileRow{"NoAnswerUdp", Script::NoAnswer, Transport::UDP, kNoAnswer},
                    HostileRow{"NoAnswerTls", Script::NoAnswer, Transport::TLS, kNoAnswer},
                    HostileRow{"EndlessPlayReplyTcp", Script::EndlessPlayReply, Transport::TCP, kSlow},
                    HostileRow{"EndlessPlayReplyUdp", Script::EndlessPlayReply, Transport::UDP, kSlow},
                    HostileRow{"WrongChannelTcp", Script::WrongChannel, Transport::TCP, kNoPackets},
                    HostileRow{"WrongPortUdp", Script::WrongChannel, Transport::UDP, kNoPackets},
                    HostileRow{"AudioOnlyTcp", Script::AudioOnly, Transport::TCP, kNoVideo},
                    HostileRow{"Type27Tcp", Script::Type27, Transport::TCP, nullptr},
                    HostileRow{"Type27Udp", Script::Type27, Transport::UDP, nullptr},
                    HostileRow{"NoTeardownAnswerTcp", Script::NoTeardownAnswer, Transport::TCP, nullptr},
                    HostileRow{"NoTeardownAnswerUdp", Script::NoTeardownAnswer, Transport::UDP, nullptr}),
    [](const testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

// Each try lets go of all it made: the heap between tries does not rise with them. (A session whose bus kept
// every message kept its pipeline alive with them: some 20 KB a try.)
TEST_F(RTSPHostileTest, TriesLeaveNothingBehind)
{
    ScriptedRTSPServer server(Script::NoAnswer);
    ASSERT_TRUE(server.Listening());
    const CXMLRef r = rtspRecord(server.Url());
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const std::function<std::shared_ptr<cRTSPMovie>(const QString&)> movies = [](const QString& path) {
        return std::make_shared<cGstMovie>(path, std::chrono::milliseconds(500));
    };
    const auto rtsp = loadRTSP(r, movies, std::chrono::milliseconds(100));
    const int aTry = AfterTimer(600);
    constexpr int kTries = 20;
    double early = 0;
    double late = 0;
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() >= 4; }, 4 * aTry)) << "not retried";
    ASSERT_TRUE(waitNotingFloor([&] { return server.Connections() >= 5; }, aTry, early)) << "not retried";
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() >= 5 + kTries - 1; }, kTries * aTry)) << "not retried";
    ASSERT_TRUE(waitNotingFloor([&] { return server.Connections() >= 5 + kTries; }, aTry, late)) << "not retried";
    const double perTry = (late - early) * (1 << 20) / kTries;
    std::cout << "heap floor: " << perTry << " bytes a try over " << kTries << " tries" << std::endl;
    EXPECT_LT(perTry, 6 * 1024);
    rtsp->SetEnabled(false);
    rtsp->Delete();
}

// Every failure the client can meet, for every way a URL carries a credential: the line and the error box
// tell the failure without the credential.
TEST_F(RTSPHostileTest, NoFailureToldShowsACredentialOfAnyURLForm)
{
    const char* forms[] = {
        "rtsp://admin:S3cr1@127.0.0.1:%1/cam",
        "rtsp://admin:S3/cr@w0rd@127.0.0.1:%1/cam",
        "rtsp://127.0.0.1:%1/cam?user=admin&password=S3cr2",
        "rtsp://127.0.0.1:%1/cam?pwd=S3cr3&passwd=S3cr4&pass=S3cr5",
        "rtsp://127.0.0.1:%1/cam?key=S3cr6;token=S3cr7&auth=S3cr8",
        "rtsp://127.0.0.1:%1/cam#S3cr9",
        "rtsp://admin%3AS3cr10@127.0.0.1:%1/cam?password=S3cr%2611",
    };
    const FailureRow failures[] = {
        {"refused", std::nullopt},
        {"401", Script::Unauthorized},
        {"time-out", Script::NoAnswer},
        {"redirect", Script::Redirect},
        {"unreadable", Script::Unreadable},
    };
    for (const auto& f : failures) {
        for (const char* form : forms) {
            SCOPED_TRACE(std::string(f.failure) + " " + form);
            std::optional<ScriptedRTSPServer> server;
            const quint16 port = failingAt(f.script, server);
            ASSERT_NE(port, 0);
            Fixtures::LogCapture log;
            const auto rtsp = camera(QString::fromLatin1(form).arg(port));
            const QString told = QStringLiteral("tlBl: Porch: rtsp://127.0.0.1:%1/cam").arg(port);
            ASSERT_TRUE(WaitUntil([&] { return linesWith(log.Lines(), told) > 0; }, AfterTimer(int(kOpen.count()))));
            RunEventsFor(50);
            EXPECT_TRUE(badLines(log.Lines()).isEmpty()) << badLines(log.Lines()).join(QLatin1Char('\n')).toStdString();
            ASSERT_TRUE(rtsp->OpenErrorBox);
            EXPECT_FALSE(rtsp->OpenErrorBox->text().contains(QStringLiteral("S3")))
                << rtsp->OpenErrorBox->text().toStdString();
            EXPECT_FALSE(rtsp->GetStatus().contains(QStringLiteral("S3")));
            rtsp->Delete();
        }
    }
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
}

// Each way an open fails is told in one line, in words that say what the camera did, whatever the client
// called it: never a library's place or path, never a secret of the URL, and not again while the camera
// keeps failing the same way. Its status and its error box say the same.
TEST_F(RTSPHostileTest, EachFailureIsToldOnceInTheCamerasWords)
{
    const struct
    {
        const char* name;
        std::optional<Script> script; // none: the port is closed
        const char* told;
    } rows[] = {
        {"refused", std::nullopt, "Could not connect to 127.0.0.1: Connection refused"},
        {"401", Script::Unauthorized, "the camera refused the user name or password"},
        {"no answer", Script::NoAnswer, kNoAnswer},
        {"endless PLAY reply", Script::EndlessPlayReply, kSlow},
        {"PLAY answered, no packets", Script::WrongChannel, kNoPackets},
        {"unreadable", Script::Unreadable, "Could not get/set settings from/on resource. (Server can not provide an SDP.)"},
        {"no video", Script::AudioOnly, kNoVideo},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ScriptedRTSPServer> server;
        const quint16 port = failingAt(row.script, server);
        ASSERT_NE(port, 0);
        Fixtures::LogCapture log;
        const auto rtsp = camera(QStringLiteral("rtsp://admin:S3crUser@127.0.0.1:%1/cam?password=S3crQuery").arg(port));
        const QString failure = QStringLiteral("tlBl: Porch: rtsp://127.0.0.1:%1/cam: ").arg(port);
        const auto told = [&] { return log.Lines().filter(QStringLiteral("Porch")); };
        ASSERT_TRUE(WaitUntil([&] { return !told().isEmpty(); }, AfterTimer(int(kOpen.count()))));
        // Two more tries fail the same way meanwhile.
        const int tries = int(2 * (kOpen + kRetry).count());
        if (server)
            WaitUntil([&] { return server->Connections() >= 3; }, AfterTimer(tries));
        else
            RunEventsFor(tries);
        EXPECT_EQ(told().join(QLatin1Char('\n')).toStdString(), (failure + QString::fromLatin1(row.told)).toStdString());
        EXPECT_TRUE(badLines(log.Lines()).isEmpty()) << badLines(log.Lines()).join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(rtsp->OpenErrorBox || row.script == Script::WrongChannel || row.script == Script::EndlessPlayReply);
        if (rtsp->OpenErrorBox) {
            EXPECT_TRUE(rtsp->OpenErrorBox->text().endsWith(QString::fromLatin1(row.told))) << rtsp->OpenErrorBox->text().toStdString();
            EXPECT_FALSE(rtsp->OpenErrorBox->text().contains(QStringLiteral("S3cr")));
        }
        rtsp->Delete();
    }
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
}

// A camera that refuses the password is told once, however often it is tried; once the password is mended the
// stream comes through, and that is told once too.
TEST_F(RTSPHostileTest, AMendedPasswordIsToldAsTheStreamsReturn)
{
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    RTSPTestServer::Options options;
    options.fps = 10;
    options.user = QStringLiteral("viewer");
    options.password = QStringLiteral("R1ghtPass");
    RTSPTestServer server(options);
    ASSERT_TRUE(server.Start());
    Fixtures::LogCapture log;
    const CXMLRef r = rtspRecord(server.Url(QStringLiteral("/h264"), QStringLiteral("viewer:Wr0ngPass")));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const std::function<std::shared_ptr<cRTSPMovie>(const QString&)> movies = [](const QString& path) {
        return std::make_shared<cGstMovie>(path, kOpen);
    };
    const auto rtsp = loadRTSP(r, movies, kRetry);
    const auto lines = [&] { return log.Lines().filter(QStringLiteral("Porch")); };
    const QString refused = QStringLiteral("tlBl: Porch: %1: the camera refused the user name or password")
                                .arg(server.Url(QStringLiteral("/h264")));
    const QString again = QStringLiteral("tlBl: Porch: streaming again");
    ASSERT_TRUE(WaitUntil([&] { return !lines().isEmpty(); }, AfterTimer(int(kOpen.count()))));
    const int made = rtsp->MoviesMade;
    ASSERT_TRUE(WaitUntil([&] { return rtsp->MoviesMade >= made + 2; }, AfterTimer(int(3 * (kOpen + kRetry).count()))));
    EXPECT_EQ(lines().join(QLatin1Char('\n')).toStdString(), refused.toStdString());

    r->SetStringValue(QStringLiteral("Path"), server.Url(QStringLiteral("/h264"), QStringLiteral("viewer:R1ghtPass")));
    rtsp->PathChanged();
    ASSERT_TRUE(WaitUntil([&] { return lines().size() > 1; }, AfterTimer(15000))) << lines().join('|').toStdString();
    RunEventsFor(1000);
    EXPECT_EQ(lines().join(QLatin1Char('\n')).toStdString(), (refused + QLatin1Char('\n') + again).toStdString());
    EXPECT_TRUE(rtsp->MyMovie && rtsp->MyMovie->HasFrame());
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("Pass"))) << line.toStdString();
}

// A failure with a password of any shape, in any place of the URL, raw or percent-encoded, shows no piece of
// it of four characters: not in a line, the link's log, the status or the error box.
TEST_F(RTSPHostileTest, NoFailureToldShowsAPieceOfAPasswordOfAnyShape)
{
    const struct
    {
        const char* url;      // %1: the port
        const char* password; // as the camera takes it
    } forms[] = {
        {"rtsp://admin:pa/ss?w@rd#1@127.0.0.1:%1/cam", "pa/ss?w@rd#1"},
        {"rtsp://admin:pa'ss \"w`<>rd@127.0.0.1:%1/cam", "pa'ss \"w`<>rd"},
        {"rtsp://admin:p%C3%A4ssw%2Frd%40x@127.0.0.1:%1/cam", "p\u00e4ssw/rd@x"},
        {"rtsp://127.0.0.1:%1/user=admin&password=pa/ss?w@rd&channel=1&stream=0.sdp", "pa/ss?w@rd"},
        {"rtsp://127.0.0.1:%1/cam?user=admin&password=pa%20ss%22w%60rd", "pa ss\"w`rd"},
    };
    const FailureRow failures[] = {
        {"refused", std::nullopt},
        {"401", Script::Unauthorized},
        {"time-out", Script::NoAnswer},
    };
    const auto pieces = [](const QString& secret) {
        QStringList all;
        for (const QString& form : {secret, QString::fromLatin1(QUrl::toPercentEncoding(secret))})
            for (qsizetype i = 0; i + 4 <= form.size(); ++i)
                all << form.mid(i, 4);
        return all;
    };
    for (const auto& f : failures) {
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(f.failure) + " " + form.url);
            std::optional<ScriptedRTSPServer> server;
            const quint16 port = failingAt(f.script, server);
            ASSERT_NE(port, 0);
            Fixtures::LogCapture log;
            const qsizetype linked = this->server().LogLines.size();
            const auto rtsp = camera(QString::fromUtf8(form.url).arg(port));
            const QString told = QStringLiteral("tlBl: Porch: rtsp://127.0.0.1:%1/").arg(port);
            ASSERT_TRUE(WaitUntil([&] { return linesWith(log.Lines(), told) > 0; }, AfterTimer(int(kOpen.count()))))
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            RunEventsFor(50);
            ASSERT_TRUE(rtsp->OpenErrorBox);
            QStringList shown = log.Lines() + this->server().LogLines.mid(linked);
            shown << rtsp->OpenErrorBox->text() << rtsp->GetStatus();
            for (const QString& text : shown)
                for (const QString& piece : pieces(QString::fromUtf8(form.password)))
                    EXPECT_FALSE(text.contains(piece)) << piece.toStdString() << " in " << text.toStdString();
            rtsp->Delete();
        }
    }
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
}
