// RTSP sessions over their whole life: a server that turns hostile once its stream plays (an answer nobody asked
// for, without end, on the RTSP connection) never holds a session past its end, nor the quit past its second;
// threads, descriptors and the heap stay flat across the reopens; a healthy camera still gets its TEARDOWN; a
// redirection loop is told and retried, not followed without end; and the cut only ever touches the session's
// own socket.
#include "RTSPHarness.h"

#include "drivers/rtsp/CameraConnection.h"
#include "drivers/rtsp/OpenLimit.h"
#include "drivers/rtsp/SessionPipeline.h"
#include "drivers/rtsp/SourceFollower.h"
#include "fixtures/AddressSanitizer.h"
#include "fixtures/HeapInUse.h"
#include "fixtures/LogCapture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ScriptedRTSPServer.h"
#include "fixtures/SelfMadeCertificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#pragma push_macro("signals") // GIO names a member so; Qt defines it away
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

namespace {

using Script = ScriptedRTSPServer::Script;
using Transport = ScriptedRTSPServer::Transport;

constexpr std::chrono::milliseconds kOpen{1500};
constexpr std::chrono::milliseconds kRetry{300};

double heldMB()
{
    return double(Fixtures::HeapInUseBytes()) / (1 << 20);
}

int entriesIn(const char* folder)
{
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

int threads()
{
    return entriesIn("/proc/self/task");
}

int descriptors()
{
    return entriesIn("/proc/self/fd");
}

QString certificate()
{
    static const QTemporaryDir folder;
    static const QString made = Fixtures::SelfMadeCertificate(folder);
    return made;
}

bool ffmpegEncodes()
{
    static const bool found = !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
    return found;
}

struct AfterPlayRow
{
    const char* name;
    Script script;
    Transport transport;
    // Over TCP and TLS: the client takes the answer fast enough to pass the size bound before the stall rule
    // (some seconds without a picture) ends the session. Header lines it reads a byte a read, over TCP and TLS
    // alike: a sanitized build takes about 1 MB a second of them, less on a loaded machine, so either end may
    // come first, and the size bound's, where it does, keeps its time.
    bool boundFirst = true;
    // Milliseconds between the stream's pictures: faster than the worker's looks (50 ms), units are always
    // waiting when a look falls due.
    int pictureEvery = 100;
};

void PrintTo(const AfterPlayRow& row, std::ostream* out)
{
    *out << row.name;
}

} // namespace

class RTSPSessionLifeTest : public RTSPTest
{
protected:
    std::shared_ptr<RTSPSocket> camera(const QString& url, std::chrono::milliseconds retry = kRetry)
    {
        const CXMLRef r = rtspRecord(url);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const std::function<std::shared_ptr<cRTSPMovie>(const QString&)> movies = [](const QString& path) {
            return std::make_shared<cGstMovie>(path, kOpen);
        };
        return loadRTSP(r, movies, retry);
    }
    static int linesWith(const QStringList& lines, const QString& text) { return int(lines.filter(text).size()); }
};

class RTSPAfterPlayTest : public RTSPSessionLifeTest, public testing::WithParamInterface<AfterPlayRow>
{
};

// The stream plays, then the server sends an answer without end on the RTSP connection. Over UDP the packets go
// on while the client reads it: the session ends in the camera's words once the answer is past the open's
// bounds, however fast the pictures come (50 a second: units wait at every look). Over TCP and TLS the answer has the connection to itself, sent here at a known rate: the session ends
// for its size within a look and the teardown's grace of the moment the answer passes the bound, long before
// the stall rule. Either way the end is told once and retried; each old session is gone within its teardown's
// grace and the cut, threads, descriptors and the heap's floor stay flat across the sessions, and the quit's
// second holds every session's end.
TEST_P(RTSPAfterPlayTest, AnAnswerWithoutEndAfterPlayNeverOutlivesItsSession)
{
    const AfterPlayRow& row = GetParam();
    if (!ffmpegEncodes())
        GTEST_SKIP() << "no ffmpeg to make the camera's stream";
    if (row.transport == Transport::TLS && certificate().isEmpty())
        GTEST_SKIP() << "no openssl to make the camera's certificate";
    ScriptedRTSPServer server(row.script, row.transport, certificate());
    ASSERT_TRUE(server.Listening());
    const bool udp = row.transport == Transport::UDP;
    server.PlayEvery(row.pictureEvery);
    // 8 MB a second: the bound is passed half a second into the answer, its point known to a write (64 KB).
    constexpr qint64 kAnswerRate = qint64(8) << 20;
    if (!udp)
        server.PaceAnswer(kAnswerRate);
    Fixtures::LogCapture log;
    const auto rtsp = camera(server.Url(QStringLiteral("admin:S3crUser")));
    const auto played = [&](int sessions) {
        return WaitUntil([&] { return server.Misbehaving() >= sessions; },
                         AfterTimer(int((kOpen + kRetry).count()) + ScriptedRTSPServer::kPlayForMs));
    };
    const QString failure = QStringLiteral("tlBl: Porch: %1://127.0.0.1:%2/cam: ")
                                .arg(row.transport == Transport::TLS ? "rtsps" : "rtsp")
                                .arg(server.Port());
    const QString tooLarge = QStringLiteral("the camera sent more than 4194304 bytes in answer to a request, not taken");
    const QString stalled = QStringLiteral("tlBl: Porch: no new picture for ");
    const auto ends = [&] { return log.Lines().filter(QRegularExpression(QStringLiteral("^(%1|%2)").arg(
                                       QRegularExpression::escape(failure), QRegularExpression::escape(stalled)))); };
    ASSERT_TRUE(WaitUntil([&] { return rtsp->MyMovie && rtsp->MyMovie->HasFrame(); }, AfterTimer(int(kOpen.count()))))
        << "no picture of the real stream";
    const qsizetype toldBeforePlay = ends().size();
    ASSERT_TRUE(played(1));
    // Opens that failed before the first picture (a loaded machine, the row's short open time-out) were told
    // before it; the end looked at is the playing session's.
    ASSERT_TRUE(WaitUntil([&] { return ends().size() > toldBeforePlay; }, AfterTimer(int(udp ? kOpen.count() : 2 * RTSPSocket::kNoPictureAfter.count()))))
        << "not told: " << log.Lines().join(QLatin1Char('\n')).toStdString();
    const auto toldAt = std::chrono::steady_clock::now();
    const QString first = ends().value(toldBeforePlay);
    const QString told = first.startsWith(failure) ? first.mid(failure.size()) : first.mid(int(strlen("tlBl: Porch: ")));
    if (udp) {
        EXPECT_TRUE(told == tooLarge || told == QStringLiteral("the camera's answer did not end within 1 s"))
            << told.toStdString();
    } else if (row.boundFirst || told == tooLarge) {
        EXPECT_EQ(told, tooLarge);
        const auto passed = server.AnswerPassed(qint64(cOpenLimit::kLargestOpening));
        ASSERT_TRUE(passed.has_value()) << "told before the answer passed the bound";
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(toldAt - *passed);
        std::cout << row.name << ": told " << after.count() << " ms after the answer passed the bound" << std::endl;
        EXPECT_LT(after, cOpenLimit::kLook + cSessionPipeline::kTeardownGrace
                             + std::chrono::milliseconds(kLoadedMachineMarginMs));
    } else {
        EXPECT_TRUE(told.startsWith(QStringLiteral("no new picture for "))) << told.toStdString();
    }
    // Each further session: at the camera's own retry, or where the stall rule ends them, a switch off and on.
    // The heap's floor is noted meanwhile: while a session reads its answer the client may hold a reserve for a
    // body it was promised (the whole of it), which its end lets go.
    const bool switched = !udp && !row.boundFirst;
    double floor = heldMB();
    const auto next = [&](int sessions) {
        if (switched) {
            rtsp->SetEnabled(false);
            // The old session is gone within the quit's second, its answer's reserve let go.
            EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(1))) << "a session outlives its end";
            floor = std::min(floor, heldMB());
            rtsp->SetEnabled(true);
        }
        return WaitUntil([&] {
            floor = std::min(floor, heldMB());
            return server.Misbehaving() >= sessions;
        }, AfterTimer(int((kOpen + kRetry).count()) + ScriptedRTSPServer::kPlayForMs));
    };
    constexpr int kEarly = 3;
    constexpr int kLate = 6;
    for (int session = 2; session < kEarly; ++session)
        ASSERT_TRUE(next(session)) << "session " << session << " did not play";
    floor = heldMB();
    ASSERT_TRUE(next(kEarly)) << "session " << kEarly << " did not play";
    const double earlyHeap = floor;
    // Counted where the old sessions' teardowns are over: each ends within its grace and the cut.
    RunEventsFor(int(cSessionPipeline::kTeardownGrace.count()) * 2);
    const int earlyThreads = threads(), earlyFds = descriptors();
    for (int session = kEarly + 1; session < kLate; ++session)
        ASSERT_TRUE(next(session)) << "session " << session << " did not play";
    floor = heldMB();
    ASSERT_TRUE(next(kLate)) << "session " << kLate << " did not play";
    const double lateHeap = floor;
    RunEventsFor(int(cSessionPipeline::kTeardownGrace.count()) * 2);
    // A session a reopen left behind holds its worker, GStreamer's threads and its sockets: several of each.
    EXPECT_TRUE(WaitUntil([&] { return threads() <= earlyThreads + 2 && descriptors() <= earlyFds + 2; }))
        << "threads " << earlyThreads << " -> " << threads() << ", descriptors " << earlyFds << " -> " << descriptors();
    const int lateThreads = threads(), lateFds = descriptors();
    // Less than one session's answer held past its bound (4 MB) would leave.
    EXPECT_LT(lateHeap - earlyHeap, 4) << "the heap grows with the sessions";
    // Each session's end told once, in the camera's words.
    EXPECT_LE(linesWith(log.Lines(), failure), server.Misbehaving()) << log.Lines().join(QLatin1Char('\n')).toStdString();
    rtsp->SetEnabled(false);
    rtsp->Delete();
    QElapsedTimer quit;
    quit.start();
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(1))) << "a session outlives the quit's second";
    std::cout << row.name << ": threads " << earlyThreads << " -> " << lateThreads << ", descriptors " << earlyFds
              << " -> " << lateFds << ", heap " << earlyHeap << " -> " << lateHeap << " MB; sessions ended after "
              << quit.elapsed() << " ms" << std::endl;
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("S3cr"))) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RTSPAfterPlayTest,
    testing::Values(AfterPlayRow{"EndlessHeadersTcp", Script::PlayThenEndlessHeaders, Transport::TCP, false},
                    AfterPlayRow{"EndlessHeadersUdp", Script::PlayThenEndlessHeaders, Transport::UDP},
                    AfterPlayRow{"EndlessHeadersTls", Script::PlayThenEndlessHeaders, Transport::TLS, false},
                    AfterPlayRow{"EndlessBodyTcp", Script::PlayThenEndlessBody, Transport::TCP},
                    AfterPlayRow{"EndlessBodyUdp", Script::PlayThenEndlessBody, Transport::UDP},
                    AfterPlayRow{"EndlessBodyUdpFast", Script::PlayThenEndlessBody, Transport::UDP, true, 20},
                    AfterPlayRow{"EndlessBodyTls", Script::PlayThenEndlessBody, Transport::TLS}),
    [](const testing::TestParamInfo<AfterPlayRow>& info) { return std::string(info.param.name); });

// A healthy stream whose packets share the RTSP connection, over TCP and over TLS (whose records add to every
// packet on the wire), plays on for many seconds at a rate of hundreds of packets a second: nothing it sends
// passes for an answer past its bound, and the session is never cut. Its pictures come faster than the worker's
// looks, so the looks fall due while units wait. (GStreamer's client sends no keep-alive over TCP while packets
// come.)
TEST_F(RTSPSessionLifeTest, AHealthyStreamSharingItsConnectionIsNeverCut)
{
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not available";
    for (const bool tls : {false, true}) {
        if (tls && certificate().isEmpty())
            continue;
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        RTSPTestServer::Options options;
        options.width = 640;
        options.height = 480;
        options.fps = 30;
        options.bitrate = 4000;
        options.transport = QStringLiteral("tcp");
        if (tls)
            options.tls = certificate();
        RTSPTestServer server(options);
        ASSERT_TRUE(server.Start());
        QString url = server.Url(QStringLiteral("/h264"));
        if (tls)
            url.replace(0, int(strlen("rtsp")), QStringLiteral("rtsps"));
        Fixtures::LogCapture log;
        const auto rtsp = camera(url);
        FrameCounter frames(rtsp.get());
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }, 20000)) << "no picture of the stream";
        const int made = rtsp->MoviesMade;
        // Some 10 MB of packets: past any allowance a packet gets, were it short of what TLS adds.
        QElapsedTimer played;
        played.start();
        RunEventsFor(8000);
        const int counted = frames.count();
        ASSERT_TRUE(WaitUntil([&] { return frames.count() > counted; }, 5000)) << "the pictures stopped";
        EXPECT_EQ(rtsp->MoviesMade, made) << "the session was opened again";
        EXPECT_TRUE(rtsp->MyMovie && rtsp->MyMovie->ErrorDescription().isEmpty())
            << rtsp->MyMovie->ErrorDescription().toStdString();
        EXPECT_EQ(linesWith(log.Lines(), QStringLiteral("tlBl: Porch: ")), 0) << log.Lines().join(QLatin1Char('\n')).toStdString();
        rtsp->Delete();
        EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(1)));
    }
}

// A healthy camera is told the session is over: switched off, its session sends TEARDOWN within its grace, over
// each transport; and a camera that never answers it holds the session no longer than the quit's second.
TEST_F(RTSPSessionLifeTest, APlayingSessionSendsItsTeardownAndWaitsNoLongerThanItsGrace)
{
    if (!ffmpegEncodes())
        GTEST_SKIP() << "no ffmpeg to make the camera's stream";
    const struct
    {
        Script script;
        Transport transport;
        bool answered;
    } rows[] = {
        {Script::Play, Transport::TCP, true},
        {Script::Play, Transport::UDP, true},
        {Script::Play, Transport::TLS, true},
        {Script::NoTeardownAnswer, Transport::TCP, false},
        {Script::NoTeardownAnswer, Transport::UDP, false},
    };
    for (const auto& row : rows) {
        if (row.transport == Transport::TLS && certificate().isEmpty())
            continue;
        SCOPED_TRACE(int(row.transport) * 10 + int(row.answered));
        ScriptedRTSPServer server(row.script, row.transport, certificate());
        ASSERT_TRUE(server.Listening());
        const auto rtsp = camera(server.Url());
        ASSERT_TRUE(WaitUntil([&] { return rtsp->MyMovie && rtsp->MyMovie->LoadState() >= cRTSPMovie::kLoadStateLoaded; },
                              AfterTimer(int(kOpen.count()))));
        if (row.answered) {
            ASSERT_TRUE(WaitUntil([&] { return rtsp->MyMovie->HasFrame(); })) << "no picture of the real stream";
        }
        rtsp->SetEnabled(false);
        rtsp->Delete();
        EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(1)));
        EXPECT_TRUE(WaitUntil([&] { return server.Teardowns() >= 1; }, kLoadedMachineMarginMs)) << "no TEARDOWN";
    }
}

// A session the server ends cleanly once it plays (its RTSP connection closed, a TEARDOWN of its own, its
// source's BYE) is opened again at the retry period, well before the stall rule would (5 s to tell, 15 more to
// reopen).
TEST_F(RTSPSessionLifeTest, ASessionTheServerEndsIsOpenedAgainAtTheRetryPeriod)
{
    if (!ffmpegEncodes())
        GTEST_SKIP() << "no ffmpeg to make the camera's stream";
    const struct
    {
        const char* name;
        Script script;
        Transport transport;
    } rows[] = {
        {"closed over TCP", Script::PlayThenClose, Transport::TCP},
        {"closed over UDP", Script::PlayThenClose, Transport::UDP},
        {"torn down over TCP", Script::PlayThenTeardown, Transport::TCP},
        {"torn down over UDP", Script::PlayThenTeardown, Transport::UDP},
        {"said BYE over UDP", Script::PlayThenBye, Transport::UDP},
        {"said BYE over TCP", Script::PlayThenBye, Transport::TCP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRTSPServer server(row.script, row.transport);
        ASSERT_TRUE(server.Listening());
        const auto rtsp = camera(server.Url());
        ASSERT_TRUE(WaitUntil([&] { return server.Misbehaving() >= 1; },
                              AfterTimer(int(kOpen.count()) + ScriptedRTSPServer::kPlayForMs)));
        ASSERT_TRUE(rtsp->MyMovie && rtsp->MyMovie->HasFrame()) << "no picture of the real stream";
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(WaitUntil([&] { return server.Connections() >= 2; },
                              AfterTimer(int((kRetry + cSourceFollower::kMostQuiet).count()))))
            << "not opened again";
        std::cout << row.name << ": opened again after " << clock.elapsed() << " ms" << std::endl;
        rtsp->Delete();
    }
}

namespace {

struct NewSourceRow
{
    const char* name;
    Transport transport;
    Script script;
    int keyAfter; // pictures from the change to the new source's first key picture
    bool unmarked = false; // the old source's last picture has no marker: it never ends before the new source
};

void PrintTo(const NewSourceRow& row, std::ostream* out)
{
    *out << row.name;
}

} // namespace

class RTSPByeThenNewSourceTest : public RTSPSessionLifeTest, public testing::WithParamInterface<NewSourceRow>
{
};

// The stream's source says BYE (a real RTCP packet, over TCP interleaved on the RTSP connection) and a new one
// goes on at once, as an encoder that restarts does: through the real client and depayloader the camera keeps
// showing pictures, the session is never opened again, and nothing is told. The new source's first key picture
// is shown, though the depayloader takes the jump to its numbers for a gap: the darkness at the change is the
// pictures until it and one picture period. Nothing of the new source before it is shown, though those pictures
// go on from the old source's as if nothing had changed.
TEST_P(RTSPByeThenNewSourceTest, ANewSourceAfterAByeGoesOnInTheSameSession)
{
    const NewSourceRow& row = GetParam();
    if (!ffmpegEncodes())
        GTEST_SKIP() << "no ffmpeg to make the camera's stream";
    ScriptedRTSPServer server(row.script, row.transport);
    ASSERT_TRUE(server.Listening());
    if (row.unmarked)
        server.LeaveOutLastMarker();
    Fixtures::LogCapture log;
    const auto rtsp = camera(server.Url());
    ASSERT_TRUE(WaitUntil([&] { return server.Misbehaving() >= 1; },
                          AfterTimer(int(kOpen.count()) + ScriptedRTSPServer::kPlayForMs
                                     + ScriptedRTSPServer::kPicturePeriodMs * 10)));
    ASSERT_TRUE(rtsp->MyMovie && rtsp->MyMovie->HasFrame()) << "no picture of the real stream";
    const auto byeAt = std::chrono::steady_clock::now();
    // Over UDP a session takes two: the refused try for TCP and the one for UDP.
    const int describes = server.Describes();
    // Watched past the longest quiet a source is given and the reopen that would follow it.
    auto lastPicture = rtsp->MyMovie->NewestFrameAt();
    std::chrono::steady_clock::duration darkest{};
    int after = 0;        // pictures shown since the BYE
    int beforeItsKey = 0; // of them, shown after the new source's first packet went and before its key picture
    QElapsedTimer window;
    window.start();
    const int watchMs = int((cSourceFollower::kMostQuiet + kRetry).count()) + 1000;
    WaitUntil([&] {
        const auto now = std::chrono::steady_clock::now();
        const auto at = rtsp->MyMovie ? rtsp->MyMovie->NewestFrameAt() : lastPicture;
        if (at > lastPicture) {
            darkest = std::max(darkest, at - lastPicture);
            after += at > byeAt;
            // The time a picture went out is read to the millisecond below.
            const auto newAt = server.NewSourceAt(), keyAt = server.NewSourceKeyAt();
            beforeItsKey += newAt != std::chrono::steady_clock::time_point() && at > newAt
                            && (keyAt == std::chrono::steady_clock::time_point() || at + std::chrono::milliseconds(1) < keyAt);
            lastPicture = at;
        }
        darkest = std::max(darkest, now - lastPicture);
        return window.elapsed() >= watchMs;
    }, AfterTimer(watchMs));
    const auto darkMs = std::chrono::duration_cast<std::chrono::milliseconds>(darkest).count();
    std::cout << row.name << ": pictures at most " << darkMs << " ms apart, " << after << " after the BYE, "
              << beforeItsKey << " of the new source before its key picture, " << server.Describes() << " DESCRIBE"
              << std::endl;
    EXPECT_GE(after, 5) << "the new source's pictures are not shown";
    // The old source's last picture, a period before the change, may still be shown after it on a loaded machine.
    EXPECT_LE(beforeItsKey, 1) << "pictures of the new source shown from the old source's references";
    // The new source is shown from its first key picture: the fixture answers no request for one.
    EXPECT_LT(darkMs, (row.keyAfter + 1) * ScriptedRTSPServer::kPicturePeriodMs + kLoadedMachineMarginMs)
        << "the camera went dark";
    EXPECT_EQ(server.Describes(), describes) << "the session was opened again";
    EXPECT_EQ(server.Connections(), 1) << "the session was opened again";
    EXPECT_EQ(rtsp->MoviesMade, 1) << "the session was opened again";
    // Neither the session's end nor the stream's loss, nor a picture refused at the change: but the old
    // source's last picture where it never ended, which may be cut short.
    const QStringList told = log.Lines().filter(QRegularExpression(QStringLiteral("Porch(:| lost)")));
    EXPECT_TRUE(told.isEmpty()) << told.join(QLatin1Char('\n')).toStdString();
    const QStringList refused = log.Lines().filter(QStringLiteral("Porch no picture"));
    EXPECT_LE(refused.size(), row.unmarked ? 1 : 0) << refused.join(QLatin1Char('\n')).toStdString();
    rtsp->Delete();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RTSPByeThenNewSourceTest,
    testing::Values(NewSourceRow{"Udp", Transport::UDP, Script::PlayThenByeThenNewSource, 0},
                    NewSourceRow{"Tcp", Transport::TCP, Script::PlayThenByeThenNewSource, 0},
                    NewSourceRow{"BetweenKeysUdp", Transport::UDP, Script::PlayThenByeThenNewSourceBetweenKeys,
                                 ScriptedRTSPServer::kBetweenKeys},
                    NewSourceRow{"BetweenKeysTcp", Transport::TCP, Script::PlayThenByeThenNewSourceBetweenKeys,
                                 ScriptedRTSPServer::kBetweenKeys},
                    NewSourceRow{"UnmarkedUdp", Transport::UDP, Script::PlayThenByeThenNewSource, 0, true},
                    NewSourceRow{"UnmarkedTcp", Transport::TCP, Script::PlayThenByeThenNewSource, 0, true}),
    [](const testing::TestParamInfo<NewSourceRow>& info) { return std::string(info.param.name); });

// A same-host redirection loop: the open follows a few redirections, is told once in the camera's words and
// retried at the retry period; the requests a second stay bounded by that.
TEST_F(RTSPSessionLifeTest, ARedirectionLoopIsToldAndRetriedNotFollowedWithoutEnd)
{
    ScriptedRTSPServer server(Script::RedirectLoop);
    ASSERT_TRUE(server.Listening());
    Fixtures::LogCapture log;
    constexpr std::chrono::milliseconds kSlowRetry{1000};
    const auto rtsp = camera(server.Url(QStringLiteral("admin:S3crUser")), kSlowRetry);
    const QString failure =
        QStringLiteral("tlBl: Porch: rtsp://127.0.0.1:%1/cam: the camera redirects without end").arg(server.Port());
    ASSERT_TRUE(WaitUntil([&] { return linesWith(log.Lines(), failure) > 0; }, AfterTimer(int(kOpen.count()))))
        << log.Lines().join(QLatin1Char('\n')).toStdString();
    const int before = server.Describes();
    QElapsedTimer window;
    window.start();
    RunEventsFor(3 * int(kSlowRetry.count()));
    const double seconds = double(window.elapsed()) / 1000;
    const int describes = server.Describes() - before;
    // Each try sends at most the first DESCRIBE and one a redirection followed, and a repeat for credentials.
    const int bound = 2 * (cSessionPipeline::kRedirects + 1) * (int(seconds * 1000 / kSlowRetry.count()) + 1);
    std::cout << "redirect loop: " << describes / seconds << " DESCRIBE requests a second" << std::endl;
    EXPECT_GT(describes, 0) << "not retried";
    EXPECT_LE(describes, bound);
    EXPECT_EQ(linesWith(log.Lines(), failure), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
    rtsp->Delete();
}

// A connection a GLib socket client made to a camera of the test's own, claimed as a session claims it.
class CameraConnectionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        cGstMovie::InitGStreamer();
        ASSERT_TRUE(camera_.listen(QHostAddress::LocalHost, 0));
        client_ = g_socket_client_new();
        connection = g_socket_client_connect_to_host(client_, "127.0.0.1", camera_.serverPort(), nullptr, nullptr);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(camera_.waitForNewConnection(kLoadedMachineMarginMs));
        served = camera_.nextPendingConnection();
        ASSERT_TRUE(served);
        held.Claim();
    }
    void TearDown() override
    {
        held.Forget();
        if (connection)
            g_object_unref(connection);
        g_object_unref(client_);
    }

    GSocketConnection* connection = nullptr;
    QTcpSocket* served = nullptr;
    cCameraConnection held;

private:
    QTcpServer camera_;
    GSocketClient* client_ = nullptr;
};

// The cut reaches the connection the session claimed, through a descriptor of its own: not whatever socket
// the kernel has since given the client's number, even while the client's socket still looks open.
TEST_F(CameraConnectionTest, TheCutTouchesOnlyTheSessionsOwnSocket)
{
    ASSERT_TRUE(served->write("RTSP/1.0 200 OK\r\n") > 0 && served->waitForBytesWritten(1000));
    EXPECT_TRUE(WaitUntil([&] { return held.BytesReceived() > 0; })) << "the claimed connection is not held";
    // The client's number closed behind its socket's back and given to another socket at once.
    GSocket* socket = g_socket_connection_get_socket(connection);
    const int number = g_socket_get_fd(socket);
    ASSERT_EQ(::close(number), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int other = pair[0] == number ? pair[1] : pair[0];
    ASSERT_TRUE(pair[0] == number || pair[1] == number) << "the number was not given again";
    held.Cut();
    // The other socket is untouched: it carries a byte both ways.
    char byte = 'x';
    EXPECT_EQ(::send(other, &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(number, &byte, 1, MSG_DONTWAIT), 1) << "the cut shut another socket";
    EXPECT_EQ(::send(number, &byte, 1, MSG_NOSIGNAL), 1) << "the cut shut another socket";
    // The session's connection is cut: the camera sees its end.
    EXPECT_TRUE(WaitUntil([&] { return served->state() == QAbstractSocket::UnconnectedState; }));
    ::close(other);
    // Unreferenced, the connection closes the number, which is the other socket's end by now.
}

// What the camera sent and the client has not read yet goes with the cut: the client reads a line a byte a call,
// and would take seconds over the megabytes a loopback connection queues before its read ends.
TEST_F(CameraConnectionTest, TheCutDropsWhatWaitsUnread)
{
    constexpr qint64 kQueued = 64 * 1024;
    ASSERT_EQ(served->write(QByteArray(kQueued, 'a')), kQueued);
    EXPECT_TRUE(WaitUntil([&] {
        served->flush();
        return held.BytesReceived() >= uint64_t(kQueued);
    })) << "the camera's bytes did not come";
    held.Cut();
    const int number = g_socket_get_fd(g_socket_connection_get_socket(connection));
    char byte = 0;
    EXPECT_LE(::recv(number, &byte, 1, MSG_DONTWAIT), 0) << "bytes the camera sent before the cut are still read";
    EXPECT_TRUE(WaitUntil([&] { return served->state() == QAbstractSocket::UnconnectedState; }));
}

namespace {

// The UDP ports this process listens on: the RTSP client's, RTP on an even one and RTCP on the next.
std::pair<quint16, quint16> clientPorts()
{
    std::set<QByteArray> ours;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (const QString link = fd.symLinkTarget(); link.contains(QStringLiteral("socket:[")))
            ours.insert(link.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0).toLatin1());
    std::set<quint16> ports;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && ours.count(fields[9]))
                ports.insert(quint16(fields[1].split(':').value(1).toUInt(nullptr, 16)));
        }
    }
    for (const quint16 port : ports)
        if (port % 2 == 0 && ports.count(quint16(port + 1)))
            return {port, quint16(port + 1)};
    return {};
}

// An RTP packet of H.264 (a slice of a picture that is no key picture) of the source.
QByteArray strayPacket(quint32 ssrc, quint16 sequence)
{
    QByteArray packet(12, '\0');
    packet[0] = char(0x80);
    packet[1] = char(0x80 | 96);
    packet[2] = char(sequence >> 8);
    packet[3] = char(sequence);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = char((sequence * 3000u) >> (24 - 8 * i));
        packet[8 + i] = char(ssrc >> (24 - 8 * i));
    }
    return packet + QByteArray("\x41\x9a\x00\x00", 4) + QByteArray(64, '\x55');
}

// An RTCP receiver report with no blocks and a BYE, of the source: the least compound packet that says it ended.
QByteArray byePacket(quint32 ssrc)
{
    QByteArray packet;
    for (const uchar type : {uchar(201), uchar(203)}) {
        packet += char(type == 201 ? 0x80 : 0x81);
        packet += char(type);
        packet += char(0);
        packet += char(1);
        for (int i = 0; i < 4; ++i)
            packet += char(ssrc >> (24 - 8 * i));
    }
    return packet;
}

enum class Meddling
{
    StrayBeside,   // another SSRC from another socket of the camera's host, beside the live stream
    StrayByeBeside, // as StrayBeside, and that SSRC says BYE
    OtherAddress,  // from another address: a BYE of the camera's source and a stream of another
    BackAndForth,  // the camera's source hands over to another and comes back (A -> B -> A)
};

struct SourceRow
{
    const char* name;
    Meddling meddling;
    const char* transport;
};

void PrintTo(const SourceRow& row, std::ostream* out)
{
    *out << row.name;
}

} // namespace

class RTSPSourceTest : public RTSPTest, public testing::WithParamInterface<SourceRow>
{
};

// What the camera's stream carries besides its own source, through the real client and depayloader: the
// pictures keep coming (or come back within the quiet a source is given and a key picture), and the session
// is never opened again for it.
TEST_P(RTSPSourceTest, OnlyTheCamerasSourceIsShownAndOneThatComesBackIsFollowed)
{
    const SourceRow& row = GetParam();
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "no GStreamer RTSP server here";
    RTSPTestServer::Options options;
    options.fps = 10;
    options.marked = true;
    options.shape = QStringLiteral("single");
    options.keyEvery = 20;
    options.transport = QString::fromLatin1(row.transport);
    constexpr int kSwitchAt = 40, kBackAt = 70;
    if (row.meddling == Meddling::BackAndForth)
        options.newSourceAt = kSwitchAt;
    if (row.meddling == Meddling::BackAndForth)
        options.oldSourceAt = kBackAt;
    RTSPTestServer server(options);
    ASSERT_TRUE(server.Start());
    const CXMLRef r = rtspRecord(server.Url(QStringLiteral("/h264")));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    Fixtures::LogCapture log;
    const auto camera = loadRTSP(r);
    ASSERT_TRUE(WaitUntil([&] { return camera->MyMovie && camera->MyMovie->HasFrame(); }, AfterTimer(15000)))
        << "no first picture";
    ASSERT_FALSE(server.Sources().empty());
    const quint32 cameras = server.Sources().front();
    const auto [rtpPort, rtcpPort] = clientPorts();
    const bool udp = options.transport == QStringLiteral("udp");
    if (udp) {
        ASSERT_NE(rtpPort, 0) << "the client's UDP ports not found";
    }

    QUdpSocket meddler;
    ASSERT_TRUE(meddler.bind(QHostAddress(row.meddling == Meddling::OtherAddress ? QStringLiteral("127.0.0.2")
                                                                                  : QStringLiteral("127.0.0.1")), 0));
    quint16 sequence = 1000;
    const quint32 stray = cameras ^ 0x5a5a5a5au;
    // Watched until the stream has been past its switches for a while, or for 4 s of meddling.
    const int until = row.meddling == Meddling::BackAndForth ? kBackAt + 30 : 0;
    QElapsedTimer window;
    window.start();
    auto lastPicture = camera->MyMovie->NewestFrameAt();
    std::chrono::steady_clock::duration darkest{};
    const auto watched = [&] {
        const auto at = camera->MyMovie->NewestFrameAt();
        darkest = std::max(darkest, std::max(at, lastPicture) - lastPicture);
        darkest = std::max(darkest, std::chrono::steady_clock::now() - std::max(at, lastPicture));
        lastPicture = std::max(at, lastPicture);
        const auto sent = server.Sent();
        const int newest = sent.empty() ? 0 : sent.rbegin()->first;
        if (row.meddling != Meddling::BackAndForth) {
            for (int i = 0; i < 3; ++i)
                meddler.writeDatagram(strayPacket(stray, sequence++), QHostAddress::LocalHost, rtpPort);
            if (row.meddling == Meddling::StrayByeBeside)
                meddler.writeDatagram(byePacket(stray), QHostAddress::LocalHost, rtcpPort);
            if (row.meddling == Meddling::OtherAddress) {
                meddler.writeDatagram(byePacket(cameras), QHostAddress::LocalHost, rtcpPort);
                meddler.writeDatagram(strayPacket(cameras, quint16(sequence + 30000)), QHostAddress::LocalHost, rtpPort);
            }
        }
        return until > 0 ? newest >= until : window.elapsed() >= 4000;
    };
    ASSERT_TRUE(WaitUntil(watched, AfterTimer(until > 0 ? 100 * until : 4000)));
    const auto darkMs = std::chrono::duration_cast<std::chrono::milliseconds>(darkest).count();
    std::cout << row.name << ": pictures at most " << darkMs << " ms apart, " << server.Sources().size()
              << " sources, " << camera->MoviesMade << " movies" << std::endl;
    // A source that takes over starts with a key picture, which is shown: the darkness is the quiet the old
    // source is given (its gaps are the picture period) and a period, on a loaded machine. Strays cost nothing;
    // a packet of the camera's own that a loaded machine drops costs a key picture at most, where a stray taken
    // for the camera's source darkened it until the stall rule's reopen.
    const long keyInterval = long(1000 * options.keyEvery / options.fps);
    const auto period = std::chrono::milliseconds(long(1000 / options.fps));
    const auto quiet = std::clamp(cSourceFollower::kQuietGaps * period, cSourceFollower::kLeastQuiet,
                                  cSourceFollower::kMostQuiet);
    const long bound = (row.meddling == Meddling::BackAndForth ? long((quiet + period).count()) : keyInterval)
                       + kLoadedMachineMarginMs;
    EXPECT_LT(darkMs, bound) << "the camera went dark";
    if (row.meddling == Meddling::BackAndForth) {
        // No picture refused at either change.
        const QStringList refused = log.Lines().filter(QStringLiteral(" no picture ("));
        EXPECT_TRUE(refused.isEmpty()) << refused.join(QLatin1Char('\n')).toStdString();
    }
    // And they still come at the end, a second after the last change at least.
    EXPECT_LT(std::chrono::steady_clock::now() - camera->MyMovie->NewestFrameAt(), std::chrono::milliseconds(1500))
        << "no picture lately";
    EXPECT_EQ(camera->MoviesMade, 1) << "the session was opened again";
    EXPECT_EQ(server.Setups().size(), 1);
    camera->Delete();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RTSPSourceTest,
    testing::Values(SourceRow{"StrayBesideUdp", Meddling::StrayBeside, "udp"},
                    SourceRow{"StrayByeBesideUdp", Meddling::StrayByeBeside, "udp"},
                    SourceRow{"OtherAddressUdp", Meddling::OtherAddress, "udp"},
                    SourceRow{"BackAndForthUdp", Meddling::BackAndForth, "udp"},
                    SourceRow{"BackAndForthTcp", Meddling::BackAndForth, "tcp"}),
    [](const testing::TestParamInfo<SourceRow>& info) { return std::string(info.param.name); });

// The rule itself over every order packets of two sources may come in: a live source keeps the stream, one
// that went quiet or said BYE gives way, and one that comes back is followed again.
TEST(SourceFollowerTest, ASourceGivesWayOnlyOnceItEndedOrWentQuiet)
{
    using namespace std::chrono_literals;
    using Clock = cSourceFollower::Clock;
    const Clock::time_point t0{};
    struct Step
    {
        std::chrono::milliseconds at;
        uint32_t ssrc; // 0: A says BYE
        bool taken;
    };
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"stray beside live", {{0ms, 1, true}, {100ms, 1, true}, {150ms, 2, false}, {200ms, 1, true}, {250ms, 2, false}}},
        {"quiet hands over", {{0ms, 1, true}, {200ms, 1, true}, {400ms, 1, true}, {750ms, 2, false}, {850ms, 2, true},
                              {860ms, 1, false}}},
        {"back after standing in", {{0ms, 1, true}, {100ms, 1, true}, {500ms, 2, true}, {600ms, 2, true},
                                    {1000ms, 1, true}, {1010ms, 2, false}}},
        {"bye hands over at once", {{0ms, 1, true}, {100ms, 1, true}, {110ms, 0, true}, {120ms, 2, true}, {130ms, 1, false}}},
        {"least quiet", {{0ms, 1, true}, {10ms, 1, true}, {20ms, 1, true}, {280ms, 2, false}, {330ms, 2, true}}},
        {"most quiet", {{0ms, 1, true}, {1500ms, 1, true}, {3000ms, 1, true}, {4900ms, 2, false}, {5100ms, 2, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cSourceFollower follower;
        for (const Step& step : c.steps) {
            if (step.ssrc == 0) {
                follower.Ended(1, t0 + step.at);
                continue;
            }
            EXPECT_EQ(follower.Take(step.ssrc, t0 + step.at), step.taken) << step.at.count() << " ms, source " << step.ssrc;
        }
    }
}

// The stream is over only once the followed source said BYE and nothing came within its quiet after: a source
// that takes over, or a late packet of the one that ended, holds the end off; a BYE of another source is none.
TEST(SourceFollowerTest, AByeEndsTheStreamOnlyOnceNothingFollowsWithinTheQuiet)
{
    using namespace std::chrono_literals;
    using Clock = cSourceFollower::Clock;
    const Clock::time_point t0{};
    struct Step
    {
        std::chrono::milliseconds at;
        uint32_t ssrc;    // a packet of the source
        uint32_t bye = 0; // or its BYE
    };
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        std::chrono::milliseconds askedAt;
        bool over;
    } cases[] = {
        {"within the quiet", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 1}}, 500ms, false},
        {"past the quiet", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 1}}, 520ms, true},
        {"a new source follows", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 1}, {300ms, 2}}, 900ms, false},
        {"a late packet of it", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 1}, {400ms, 1}}, 790ms, false},
        {"quiet after the late one", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 1}, {400ms, 1}}, 820ms, true},
        {"another source's BYE", {{0ms, 1}, {100ms, 1}, {200ms, 1}, {210ms, 0, 2}}, 900ms, false},
        {"no source yet", {{0ms, 0, 1}}, 900ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cSourceFollower follower;
        for (const Step& step : c.steps)
            step.bye ? void(follower.Ended(step.bye, t0 + step.at)) : void(follower.Take(step.ssrc, t0 + step.at));
        EXPECT_EQ(follower.Over(t0 + c.askedAt), c.over);
    }
}
