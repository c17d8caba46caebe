// The RTSP camera over every packet shape a camera may send: marked pictures from GStreamer's payloaders (MTU,
// aggregation) and from the test server's own RTP (single units, STAP-A / AP, fragments fixed, even, random,
// small first or in the middle, several slices a picture, timestamps from 0), H.264 and H.265, over TCP and UDP,
// whole or with packets left out, lost or reordered, joined where another client plays it, from a camera
// whose source changes mid-stream or that sends no marker bit, with parameter sets before every picture or
// only once, B-frames or intra refresh, at 0.1 to 30 pictures a second. Each picture reaches the
// export at the first tick after it came; no torn, smeared or concealed picture is ever shown or exported; a
// lost packet costs only the pictures up to the next key frame, which the camera asks for at once.
#include "RTSPHarness.h"

#include "drivers/common/SharedFrameExport.h"
#include "drivers/rtsp/AccessUnitDecoder.h"
#include "drivers/rtsp/SourceFollower.h"
#include "fixtures/LogCapture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ServerView.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <sys/mman.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

enum class Loss
{
    None,
    LeaveOut, // one packet in the middle of one picture never sent
    Drop,     // packets lost at random
    Reorder,  // packets sent after the next one at random
    Join,     // the camera joins a long group of pictures after its key frame
    JoinRunning, // the camera joins a stream another client plays, between key pictures
    Late,     // 2% of the packets sent a few milliseconds after the next one, none lost
    NewSource, // the camera's encoder restarts: a new SSRC, sequence numbers and timestamps from a key picture
    DropReference, // a relay drops a whole picture others refer to, and numbers its own packets on: no gap
    DropOther,     // the same of a picture none refers to
};

struct ShapeRow
{
    const char* name;
    const char* mount;
    const char* transport;
    const char* shape;
    int mtu;
    const char* slices;
    double rate;
    int pictures; // watched after the first one shown
    Loss loss = Loss::None;
    bool aggregate = false;
    int noise = 24;  // on the bars: pictures of many packets
    bool tsZero = false;
    int bframes = 0;
    const char* sets = "keys"; // parameter sets before key pictures, "every" picture, or the "first" alone
    bool intraRefresh = false;
    bool noMarker = false;
    int seconds = 0; // above 0: watched this long at least
    bool plainI = false; // H.264 groups that begin with I pictures alone after the first IDR (with B-frames)
    int ref = 0;         // H.264's reference frames
    bool ignoreKeys = false; // the camera ignores key-picture requests: pictures return at its own next key
};

void PrintTo(const ShapeRow& row, std::ostream* os)
{
    *os << row.name;
}

// A picture of the camera's tick: when, which mark the export held and whether it and the tick's picture were
// whole.
struct Tick
{
    Clock::time_point at;
    int mark;
    bool exportWhole;
    bool pictureWhole;
};

// FFmpeg's own program on the same stream: the marks of the whole pictures it decodes.
class FfmpegPictures
{
public:
    FfmpegPictures(const QString& url, const char* transport)
    {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { read(); });
        process_.start(QStringLiteral("ffmpeg"),
                       {"-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", url, "-fps_mode",
                        "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    }
    ~FfmpegPictures()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    const std::set<int>& Whole()
    {
        read();
        return whole_;
    }

private:
    void read()
    {
        bytes_ += process_.readAllStandardOutput();
        const qsizetype frame = qsizetype(kWidth) * kHeight * 3;
        qsizetype at = 0;
        for (; bytes_.size() - at >= frame; at += frame)
            if (const int mark = RTSPTestServer::WholeMarkOf(
                    reinterpret_cast<const unsigned char*>(bytes_.constData() + at), kWidth, kHeight, kWidth * 3);
                mark >= 0)
                whole_.insert(mark);
        bytes_.remove(0, at);
    }

    QProcess process_;
    QByteArray bytes_;
    std::set<int> whole_;
};

int wholeMarkOf(const QImage& picture)
{
    if (picture.isNull())
        return -2; // no picture this tick
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    return RTSPTestServer::WholeMarkOf(rgb.constBits(), rgb.width(), rgb.height(), int(rgb.bytesPerLine()));
}

} // namespace

class RTSPPacketShapeTest : public RTSPTest, public ::testing::WithParamInterface<ShapeRow>
{
protected:
    void SetUp() override
    {
        RTSPTest::SetUp();
        if (!RTSPTestServer::Available())
            GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    }
    void TearDown() override
    {
        RTSPTest::TearDown();
        rtsp.reset();
        if (!exportName.isEmpty())
            shm_unlink(("/" + exportName.toUtf8()).constData());
    }

    std::unique_ptr<RTSPTestServer> rtsp;
    QString exportName;
};

// A tick, the picture's decoding and a loaded machine's delays: short of the period of a picture a second, so
// that a stream a picture late shows at that rate and below.
const milliseconds kBound{RTSPSocket::PeriodFor(5) + 600};

// The server's stream as a row shapes it: numbered pictures of the row's encoding, packets and pace.
RTSPTestServer::Options serverFor(const ShapeRow& row)
{
    RTSPTestServer::Options options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = row.rate;
    options.marked = true;
    options.shape = QString::fromLatin1(row.shape);
    options.mtu = row.mtu;
    options.aggregate = row.aggregate;
    options.slices = QString::fromLatin1(row.slices);
    options.noise = row.noise;
    options.tsZero = row.tsZero;
    options.bframes = row.bframes;
    options.transport = QString::fromLatin1(row.transport);
    options.sets = QString::fromLatin1(row.sets);
    options.intraRefresh = row.intraRefresh;
    return options;
}

TEST_P(RTSPPacketShapeTest, EachPictureWholeAndAtTheFirstTickAfterItCame)
{
    const ShapeRow& row = GetParam();
    ASSERT_TRUE(link().ConnectWithSession());
    RTSPTestServer::Options options = serverFor(row);
    options.shared = row.loss == Loss::JoinRunning;
    const int period = int(1000 / row.rate);
    // Groups of pictures long enough that a loss left to the next natural key frame shows.
    if (row.loss != Loss::None)
        options.keyEvery = std::max(1, int(3 * row.rate));
    if (row.loss == Loss::Drop)
        options.loss = 0.004;
    if (row.loss == Loss::Reorder)
        options.reorder = 0.01;
    if (row.loss == Loss::Late) {
        options.reorder = 0.02;
        options.reorderDelay = 2;
    }
    // The change comes a few seconds into the stream, once the camera shows pictures.
    if (row.loss == Loss::NewSource)
        options.newSourceAt = int(8 * row.rate);
    options.noMarker = row.noMarker;
    options.plainI = row.plainI;
    options.ref = row.ref;
    options.ignoreKeyRequests = row.ignoreKeys;
    // Pictures larger than an encoder makes of them by default: a minute of them is more than any one picture
    // may take.
    if (row.seconds > 0)
        options.bitrate = 8000;
    // The packet left out: in a picture after the camera's first (it waits at most a group for a key frame),
    // none of a key frame.
    options.leaveOut = row.loss == Loss::LeaveOut ? options.keyEvery + options.keyEvery / 2 + 1 : 0;
    if (row.loss == Loss::DropReference || row.loss == Loss::DropOther) {
        options.dropPicture = options.keyEvery + options.keyEvery / 2 + 1;
        options.dropReference = row.loss == Loss::DropReference;
    }
    rtsp = std::make_unique<RTSPTestServer>(options);
    ASSERT_TRUE(rtsp->Start());
    // Another client plays the stream first; the camera joins it two pictures after a key picture.
    QProcess firstClient;
    Clock::time_point joinedAt{};
    if (row.loss == Loss::JoinRunning) {
        firstClient.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "quiet", "-rtsp_transport",
                                                     QString::fromLatin1(row.transport), "-i",
                                                     rtsp->Url(QString::fromLatin1(row.mount)), "-f", "null", "-"});
        ASSERT_TRUE(firstClient.waitForStarted(10000));
        const bool between = WaitUntil([&] {
            const std::set<int> keys = rtsp->Keys();
            const auto out = rtsp->Out();
            if (keys.empty() || out.empty())
                return false;
            const int newest = out.rbegin()->first, key = *std::prev(keys.upper_bound(newest));
            return newest >= key + 2 && newest <= key + options.keyEvery / 2;
        }, AfterTimer(20000 + 3 * options.keyEvery * period));
        ASSERT_TRUE(between) << "the stream never came between key pictures";
        joinedAt = Clock::now();
    }

    const CXMLRef r = rtspRecord(rtsp->Url(QString::fromLatin1(row.mount)));
    // Where pictures are counted against FFmpeg's, the camera ticks twice a picture, so that it may show each.
    const bool counted = row.loss == Loss::Late || row.loss == Loss::NewSource;
    // Pictures left out whole, or groups of I pictures alone: the share shown is told against FFmpeg's.
    const bool compared = counted || row.plainI || row.loss == Loss::DropReference || row.loss == Loss::DropOther;
    r->SetDoubleValue(QStringLiteral("FPS"), compared ? std::max(5.0, 2 * row.rate) : 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const Fixtures::LogCapture log;
    const auto camera = loadRTSP(r);
    std::unique_ptr<FfmpegPictures> ffmpeg;
    if (compared && !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        ffmpeg = std::make_unique<FfmpegPictures>(rtsp->Url(QString::fromLatin1(row.mount)), row.transport);
    exportName = cSharedFrameExport::NameFor(camera->UniqueID);
    cTargetCommand subscribe;
    subscribe.TargetClassID = camera->UniqueID;
    Globals::subscribeToStream(subscribe);
    ASSERT_TRUE(WaitUntil([&] { return camera->MyQTExporter && !camera->FrameInFlight(); }, AfterTimer(15000 + 2 * period)))
        << "no picture came; the server handed over " << rtsp->Sent().size() << " pictures and sent "
        << rtsp->Out().size() << ", " << rtsp->Keys().size() << " of them key pictures; the movie's state: "
        << (camera->MyMovie ? camera->MyMovie->LoadState() : -1) << "; the log:\n"
        << log.Lines().join(QLatin1Char('\n')).toStdString();
    const ServerView view(exportName);
    ASSERT_NE(view.fd, -1);
    ASSERT_EQ(view.u32(3), uint32_t(kWidth));
    ASSERT_EQ(view.u32(7), uint32_t(kHeight));
    const unsigned char* pixels = view.data + 35;

    std::vector<Tick> ticks;
    QObject context;
    QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &context, [&] {
        const Clock::time_point now = Clock::now();
        const int exported = RTSPTestServer::WholeMarkOf(pixels, kWidth, kHeight, kWidth * 3);
        const int shown = wholeMarkOf(camera->GetImage(0));
        ticks.push_back({now, RTSPTestServer::MarkOf(pixels + kHeight / 2 * kWidth * 3, kWidth), exported >= 0,
                         shown != -1});
    });
    // From the first tick that shows a whole picture, for the row's pictures.
    const auto firstWhole = [&] {
        return std::find_if(ticks.begin(), ticks.end(), [](const Tick& t) { return t.exportWhole && t.pictureWhole; });
    };
    ASSERT_TRUE(WaitUntil([&] { return firstWhole() != ticks.end(); }, AfterTimer(2 * period)));
    const int first = firstWhole()->mark;
    if (options.newSourceAt > 0) {
        ASSERT_LT(first, options.newSourceAt) << "the camera started after its source changed";
    }
    // Past the next natural key frame after a packet left out, and well past a change of source.
    const int last = std::max({first + row.pictures, options.leaveOut + options.keyEvery + 2, options.newSourceAt + int(4 * row.rate),
                               first + int(row.seconds * row.rate), options.dropPicture + options.keyEvery + 2});
    // The test server encodes every picture itself, and a loaded machine slows it to a fraction of the rate (2-3
    // pictures a second of 10 beside scripts/busy.sh): the camera is waited for while the server still sends,
    // and once the server has sent the last picture, for the same bound again.
    const auto waitFor = [&] {
        return WaitUntil([&] { return ticks.back().exportWhole && ticks.back().mark >= last; },
                         AfterTimer(int((last - first + 1) * period) + 3000));
    };
    bool reached = waitFor();
    for (int newest = -1; !reached && newest < last;) {
        const auto out = rtsp->Out();
        const int now = out.empty() ? -1 : out.rbegin()->first;
        if (now <= newest)
            break; // the server sends no more
        newest = now;
        reached = waitFor();
    }
    // When each picture's last packet went out.
    const auto sent = rtsp->Out();
    const std::set<int> keys = rtsp->Keys();
    const std::set<int> leftOut = rtsp->LeftOut();
    const std::set<int> reordered = rtsp->Reordered();
    const std::set<int> leading = rtsp->Leading();
    const std::set<int> tailLost = rtsp->TailLost();
    const std::map<int, int> keyStarts = rtsp->KeyStarts();
    const auto keyRequests = rtsp->KeyRequests();
    // When the decoder can give each picture out: a stream of B-frames is reordered by a store of as many
    // pictures as B-frames between references at most, which gives out its first picture once a unit more
    // comes. Timed by the packets the server sent, never by the rate: a loaded machine's server sends the unit
    // that frees a picture late, and may send it long after a period.
    std::map<int, Clock::time_point> ready;
    {
        std::vector<std::pair<Clock::time_point, int>> order;
        for (const auto& [number, at] : sent)
            order.emplace_back(at, number);
        std::sort(order.begin(), order.end());
        std::set<int> held;
        for (const auto& [at, number] : order) {
            held.insert(number);
            while (int(held.size()) > row.bframes) {
                ready[*held.begin()] = at;
                held.erase(held.begin());
            }
        }
    }
    EXPECT_TRUE(reached) << "pictures stopped at " << ticks.back().mark << ", waited for " << last;

    // Pictures a loss touched: from the picture that lost a packet (or any sent after it: with B-frames a
    // picture goes out before those shown ahead of it) up to the next key frame whose decoding starts after it
    // (a recovery point's wave that began before the loss is spent).
    const auto nextKey = [&](int picture) {
        for (auto key = keys.upper_bound(picture); key != keys.end(); ++key)
            if (!keyStarts.count(*key) || keyStarts.at(*key) > picture)
                return *key;
        return INT_MAX;
    };
    const auto after = [&](int picture, int lost) {
        return picture >= lost || (sent.count(picture) && sent.count(lost) && sent.at(picture) >= sent.at(lost));
    };
    const auto within = [&](const std::set<int>& from, int picture) {
        for (const int lost : from)
            if (after(picture, lost) && picture < nextKey(lost))
                return true;
        return false;
    };
    const auto touched = [&](int picture) { return within(leftOut, picture); };
    // A picture that lost its last packet leaves the gap at the next picture's edge: the packets lost may as well
    // have been that one's first, and the camera takes it as cut. It may wait for a key picture as a picture
    // that lost a packet does, a key picture too.
    std::set<int> edged;
    for (const int lost : tailLost) {
        if (!sent.count(lost))
            continue;
        int next = -1;
        for (const auto& [number, at] : sent)
            if (at > sent.at(lost) && (next < 0 || at < sent.at(next)))
                next = number;
        if (next >= 0)
            edged.insert(next);
    }
    // A packet that comes after the next one may be taken for lost: those pictures may wait for a key frame.
    // RASL pictures of a CRA that began decoding are never whole.
    // After a start at an I picture that is no IDR, pictures wait until the references the stream keeps were
    // decoded since.
    const auto settling = [&](int picture) {
        for (const int lost : leftOut)
            if (row.plainI && picture > nextKey(lost) && picture <= nextKey(lost) + (row.ref + 1) * (row.bframes + 1))
                return true;
        return false;
    };
    const auto mayWait = [&](int picture) {
        return touched(picture) || within(edged, picture) || within(reordered, picture) || leading.count(picture)
               || settling(picture);
    };
    // A new source is followed once the old one has been quiet for its quiet, which its gaps set and
    // cSourceFollower::kMostQuiet bounds: the new source's pictures are due from then at the latest.
    const auto dueFrom = [&](int picture) {
        const Clock::time_point at = ready.at(picture);
        if (options.newSourceAt > 0 && picture >= options.newSourceAt && sent.count(options.newSourceAt - 1))
            return std::max(at, sent.at(options.newSourceAt - 1) + cSourceFollower::kMostQuiet);
        return at;
    };

    int broken = 0, shownTouched = 0, late = 0, backwards = 0;
    std::vector<long long> lags;
    std::set<int> seen;
    int previous = -1;
    for (const Tick& tick : ticks) {
        if (!tick.exportWhole || !tick.pictureWhole) {
            ++broken;
            ADD_FAILURE() << "a broken picture at mark " << tick.mark << (tick.exportWhole ? " shown" : " exported");
        }
        if (touched(tick.mark)) {
            ++shownTouched;
            ADD_FAILURE() << "picture " << tick.mark << " shown after a packet of picture "
                          << *std::prev(leftOut.upper_bound(tick.mark)) << " was lost";
        }
        if (tick.mark < previous)
            ++backwards;
        previous = tick.mark;
        // Each picture shown at the first tick after its last packet, or one newer; a picture followed by
        // B-frames waits for the unit that frees it, and pictures a loss touched for the next key frame.
        if (seen.insert(tick.mark).second && tick.mark != first && ready.count(tick.mark)) {
            const auto lag = std::chrono::duration_cast<milliseconds>(tick.at - ready.at(tick.mark));
            lags.push_back(lag.count());
            if (tick.at - dueFrom(tick.mark) > kBound && !mayWait(tick.mark)) {
                ++late;
                ADD_FAILURE() << "picture " << tick.mark << " shown " << lag.count()
                              << (row.bframes ? " ms after the packet that freed it" : " ms after its last packet");
            }
        }
        int due = -1;
        for (const auto& [number, at] : ready)
            if (number > first && dueFrom(number) + kBound <= tick.at)
                due = number;
        if (due > tick.mark && !mayWait(due)) {
            ++late;
            ADD_FAILURE() << "picture " << due << " sent " << std::chrono::duration_cast<milliseconds>(tick.at - ready.at(due)).count()
                          << " ms before a tick that showed " << tick.mark << (row.bframes ? ", counted from the unit that freed it" : "");
        }
    }
    EXPECT_EQ(backwards, 0) << "pictures out of order";
    // A lost packet: the camera asks for a key frame at once, and shows again from it.
    for (const int lost : leftOut) {
        if (lost <= first || lost >= last)
            continue;
        ASSERT_TRUE(sent.count(lost));
        // The RTP session's feedback may go out only after its first report, up to 2.5 s into the session.
        if (sent.count(first) && sent.at(lost) < sent.at(first) + std::chrono::seconds(3))
            continue;
        // Asked since the stream was last whole: from the key picture before (a key picture that lost a
        // packet is spent), whose request may have come for an earlier loss.
        const auto after = keys.upper_bound(lost);
        const int keyBefore = after == keys.begin() ? lost : *std::prev(after);
        const Clock::time_point since = sent.count(keyBefore) ? sent.at(keyBefore) : sent.at(lost);
        // A lost fragment makes the depayloader drop the rest of its picture: the loss shows on the next
        // picture's unit. That comes a period later, or when the server sends it: on a loaded machine the server
        // itself may send the next picture a second later.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [number, at] : sent)
            if (at > sent.at(lost))
                next = std::min(next, at);
        const Clock::time_point known =
            next == Clock::time_point::max() ? sent.at(lost) + milliseconds(period) : std::max(sent.at(lost) + milliseconds(period), next);
        // Within an outage the camera is asked at most once a second: a loss in one that began up to a second
        // before may be asked for by its first request, or by the next one a second later.
        const bool asked = std::any_of(keyRequests.begin(), keyRequests.end(), [&](Clock::time_point at) {
            return at >= since - cAccessUnitDecoder::kAskPeriod && at <= known + cAccessUnitDecoder::kAskPeriod + kBound;
        });
        EXPECT_TRUE(asked) << "no key frame asked for after picture " << lost << " lost a packet";
        // The next key picture that came whole: a drop may hit a key picture too.
        int key = nextKey(lost);
        while (key < last && (leftOut.count(key) || reordered.count(key) || edged.count(key)))
            key = nextKey(key);
        if (key < last && ready.count(key)) {
            const bool back = std::any_of(ticks.begin(), ticks.end(), [&](const Tick& tick) {
                return tick.mark >= key && tick.at <= ready.at(key) + kBound;
            });
            EXPECT_TRUE(back) << "key frame " << key << " not shown within a tick";
        }
        // Dark from the lost picture's last packet to the first picture shown after the loss.
        const auto shownAgain = std::find_if(ticks.begin(), ticks.end(), [&](const Tick& tick) {
            return tick.at > sent.at(lost) && tick.mark > lost && !touched(tick.mark);
        });
        if (shownAgain != ticks.end())
            std::printf("%s: dark %lld ms after picture %d lost, back at picture %d\n", row.name,
                        static_cast<long long>(std::chrono::duration_cast<milliseconds>(shownAgain->at - sent.at(lost)).count()),
                        lost, shownAgain->mark);
    }
    // A camera that joins between key pictures asks for one at once: from its first report on.
    if (row.loss == Loss::JoinRunning) {
        const bool asked = std::any_of(keyRequests.begin(), keyRequests.end(), [&](Clock::time_point at) {
            return at >= joinedAt && at <= joinedAt + std::chrono::seconds(3) + kBound;
        });
        EXPECT_TRUE(asked) << "no key frame asked for at the join";
    }
    if (HasFailure()) {
        std::string told = "pictures that lost a packet:";
        for (const int lost : leftOut)
            told += " " + std::to_string(lost);
        told += "; of them their last packet:";
        for (const int lost : tailLost)
            told += " " + std::to_string(lost);
        told += "; key pictures:";
        for (const int key : keys)
            told += " " + std::to_string(key);
        ADD_FAILURE() << told;
    }
    // Pictures shown against those FFmpeg's own program decoded whole from the same packets: from a change of
    // source, or from the first both had.
    if (ffmpeg) {
        const std::set<int>& theirs = ffmpeg->Whole();
        const int from = options.newSourceAt > 0 ? options.newSourceAt
                                                 : std::max(first, theirs.empty() ? first : *theirs.begin()) + 1;
        const auto count = [&](const std::set<int>& marks) {
            return std::count_if(marks.begin(), marks.end(), [&](int mark) { return mark >= from && mark < last; });
        };
        const long ours = count(seen), ffmpegs = count(theirs);
        std::printf("%s: pictures %d-%d: %ld shown, FFmpeg %ld of %d\n", row.name, from, last - 1, ours, ffmpegs,
                    last - from);
        if (counted) {
            EXPECT_GE(ours * 10, ffmpegs * 9) << "pictures shown from " << from << ": " << ours << ", FFmpeg " << ffmpegs;
        }
        // A loaded machine's ticks may miss a picture now and then; a source not followed shows none.
        if (row.loss == Loss::NewSource) {
            EXPECT_GE(ours * 4, (last - from) * 3) << "pictures shown after the change of source: " << ours;
        }
    }
    // The decoder's complaints about a loss are counted in the camera's line when the loss is over, never
    // written one a line in the decoder's words: its name right after the camera's (a URL's /h264 is none).
    const QRegularExpression decoderWords(QStringLiteral("^\\w+: [^:]+: (hevc|h264): |Could not find ref|error while decoding|"
                                                         "concealing|no frame!|Invalid NAL"));
    const QRegularExpression dropLine(QStringLiteral("pictures lost until a key picture, (\\d+) decoder messages meanwhile$"));
    int messages = 0;
    for (const QString& line : log.Lines()) {
        EXPECT_FALSE(line.contains(decoderWords)) << line.toStdString();
        if (const QRegularExpressionMatch drop = dropLine.match(line); drop.hasMatch()) {
            EXPECT_GT(drop.captured(1).toInt(), 0) << line.toStdString();
            messages += drop.captured(1).toInt();
        }
    }
    std::sort(lags.begin(), lags.end());
    std::printf("%s: %d decoder messages counted in drop lines\n", row.name, messages);
    std::printf("%s: %zu pictures shown, %d broken, %d touched by a loss shown, %d late ticks, %zu pictures lost or reordered a packet; "
                "lag min %lld ms, p50 %lld ms, max %lld ms\n",
                row.name, seen.size(), broken, shownTouched, late, leftOut.size() + reordered.size(), lags.empty() ? -1LL : lags.front(),
                lags.empty() ? -1LL : lags[lags.size() / 2], lags.empty() ? -1LL : lags.back());
}

// Shapes x codec x transport x loss, at rates from a picture every ten seconds to thirty a second.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RTSPPacketShapeTest,
    ::testing::Values(
        // GStreamer's payloaders: FU-A / FU filled to the MTU, STAP-A / AP of the parameter sets.
        ShapeRow{"PayH264TcpMtu1400", "/h264", "tcp", "pay", 1400, "1", 10, 20},
        ShapeRow{"PayH264UdpMtu400", "/h264", "udp", "pay", 400, "1", 30, 40},
        ShapeRow{"PayH264TcpMtu9000Aggregated", "/h264", "tcp", "pay", 9000, "1", 2, 5, Loss::None, true},
        ShapeRow{"PayH265UdpMtu1400Aggregated", "/h265", "udp", "pay", 1400, "1", 10, 20, Loss::None, true},
        ShapeRow{"PayH265TcpMtu400", "/h265", "tcp", "pay", 400, "1", 0.5, 3},
        ShapeRow{"PayH265TcpFourSlices", "/h265", "tcp", "pay", 1400, "4", 5, 10},
        ShapeRow{"PayH264TcpSlowest", "/h264", "tcp", "pay", 1400, "1", 0.1, 1},
        ShapeRow{"PayH264TcpBFrames", "/h264", "tcp", "pay", 1400, "1", 5, 15, Loss::None, false, 0, false, 2},
        // The test server's own RTP.
        ShapeRow{"SingleH264TcpSmallPictures", "/h264", "tcp", "single", 1400, "1", 0.5, 3, Loss::None, false, 0},
        ShapeRow{"SingleH265UdpFourSlices", "/h265", "udp", "single", 1400, "4", 2, 5, Loss::None, false, 6},
        ShapeRow{"StapH264TcpWholePicture", "/h264", "tcp", "stap", 9000, "2", 0.5, 3, Loss::None, false, 0},
        ShapeRow{"ApH265UdpMtu1400", "/h265", "udp", "stap", 1400, "4", 10, 20},
        ShapeRow{"FixedH264UdpMtu1000", "/h264", "udp", "fixed", 1000, "1", 10, 20},
        ShapeRow{"EvenH265TcpMtu1400", "/h265", "tcp", "even", 1400, "1", 10, 20},
        ShapeRow{"RandomH264Tcp", "/h264", "tcp", "random", 1400, "1", 1, 5},
        ShapeRow{"RandomH265Udp", "/h265", "udp", "random", 1400, "1", 10, 20},
        ShapeRow{"SmallFirstH264Udp", "/h264", "udp", "smallfirst", 1400, "1", 1, 5},
        ShapeRow{"SmallMiddleH265Tcp", "/h265", "tcp", "smallmiddle", 1400, "1", 1, 5},
        ShapeRow{"FixedH264TcpFourSlices", "/h264", "tcp", "fixed", 1400, "4", 10, 20},
        ShapeRow{"FixedH264UdpVaryingSlices", "/h264", "udp", "fixed", 1400, "varying", 1, 4},
        ShapeRow{"FixedH265TcpFourSlices", "/h265", "tcp", "fixed", 1400, "4", 2, 5},
        ShapeRow{"FixedH264TcpTimestampsFromZero", "/h264", "tcp", "fixed", 1400, "1", 1, 4, Loss::None, false, 24, true},
        ShapeRow{"FixedH264UdpThirtyAMinute", "/h264", "udp", "fixed", 1400, "1", 30, 60},
        // Losses.
        ShapeRow{"FixedH264TcpOnePacketLeftOut", "/h264", "tcp", "fixed", 1400, "1", 10, 40, Loss::LeaveOut},
        ShapeRow{"RandomH265UdpOnePacketLeftOut", "/h265", "udp", "random", 1400, "1", 10, 40, Loss::LeaveOut},
        ShapeRow{"FixedH264TcpFourSlicesOnePacketLeftOut", "/h264", "tcp", "fixed", 1400, "4", 5, 25, Loss::LeaveOut},
        ShapeRow{"FixedH264UdpDrop", "/h264", "udp", "fixed", 1400, "1", 10, 60, Loss::Drop},
        ShapeRow{"EvenH265UdpDrop", "/h265", "udp", "even", 1400, "1", 10, 60, Loss::Drop},
        ShapeRow{"FixedH264UdpReorder", "/h264", "udp", "fixed", 1400, "1", 10, 40, Loss::Reorder},
        // Over TCP nothing stands between the connection and the depayloader: a packet the server never sent
        // is a gap it marks, and one the server sent late costs pictures up to a key frame, never a torn one.
        ShapeRow{"EvenH265TcpDrop", "/h265", "tcp", "even", 1400, "1", 10, 60, Loss::Drop},
        ShapeRow{"FixedH264TcpReorder", "/h264", "tcp", "fixed", 1400, "1", 10, 40, Loss::Reorder},
        ShapeRow{"PayH265TcpFourSlicesJoined", "/h265", "tcp", "pay", 1400, "4", 10, 40, Loss::Join},
        ShapeRow{"PayH264UdpJoined", "/h264", "udp", "pay", 1400, "1", 10, 40, Loss::Join},
        // A stream another client plays, joined between key pictures; parameter sets before every picture (as
        // many cameras send them), before key pictures alone, or only once; B-frames; intra refresh.
        ShapeRow{"FixedH265TcpFourSlicesJoinedSetsEveryPicture", "/h265", "tcp", "fixed", 1400, "4", 10, 40,
                 Loss::JoinRunning, false, 24, false, 0, "every"},
        ShapeRow{"FixedH264UdpJoinedSetsEveryPicture", "/h264", "udp", "fixed", 1400, "1", 10, 40, Loss::JoinRunning,
                 false, 24, false, 0, "every"},
        ShapeRow{"RandomH265UdpSetsEveryPictureOnePacketLeftOut", "/h265", "udp", "random", 1400, "1", 10, 40,
                 Loss::LeaveOut, false, 24, false, 0, "every"},
        ShapeRow{"FixedH265TcpBFramesOnePacketLeftOut", "/h265", "tcp", "fixed", 1400, "1", 5, 30, Loss::LeaveOut,
                 false, 24, false, 2},
        ShapeRow{"FixedH264TcpIntraRefreshOnePacketLeftOut", "/h264", "tcp", "fixed", 1400, "1", 10, 60,
                 Loss::LeaveOut, false, 24, false, 0, "first", true},
        // Over UDP a packet that comes a little late is put back in its place: pictures as many as FFmpeg's.
        ShapeRow{"FixedH264UdpLateAgainstFfmpeg", "/h264", "udp", "fixed", 1400, "1", 5, 100, Loss::Late},
        // A new source is followed at once, from its first key picture.
        ShapeRow{"FixedH264TcpNewSource", "/h264", "tcp", "fixed", 1400, "1", 10, 40, Loss::NewSource},
        ShapeRow{"RandomH265UdpNewSource", "/h265", "udp", "random", 1400, "1", 10, 40, Loss::NewSource},
        // Groups that begin with I pictures alone after the first IDR, one or three reference frames; a camera
        // that ignores key-picture requests loses the pictures up to its own next key picture.
        ShapeRow{"FixedH264TcpPlainIThreeReferences", "/h264", "tcp", "fixed", 1400, "1", 10, 40, Loss::None, false, 24,
                 false, 1, "keys", false, false, 0, true, 3},
        ShapeRow{"FixedH264TcpPlainIOneReferenceOnePacketLeftOutKeysIgnored", "/h264", "tcp", "fixed", 1400, "1", 10, 40,
                 Loss::LeaveOut, false, 24, false, 1, "keys", false, false, 0, true, 1, true},
        ShapeRow{"FixedH264TcpPlainIThreeReferencesOnePacketLeftOutKeysIgnored", "/h264", "tcp", "fixed", 1400, "1", 10, 40,
                 Loss::LeaveOut, false, 24, false, 1, "keys", false, false, 0, true, 3, true},
        // A relay that drops whole pictures and numbers its packets on: a reference picture that never came is a
        // loss; one no other picture refers to costs nothing else.
        ShapeRow{"FixedH264TcpReferenceDroppedKeysIgnored", "/h264", "tcp", "fixed", 1400, "1", 10, 40,
                 Loss::DropReference, false, 24, false, 0, "keys", false, false, 0, false, 0, true},
        ShapeRow{"FixedH264TcpPlainIReferenceDroppedKeysIgnored", "/h264", "tcp", "fixed", 1400, "1", 10, 40,
                 Loss::DropReference, false, 24, false, 1, "keys", false, false, 0, true, 3, true},
        ShapeRow{"FixedH264TcpOtherDropped", "/h264", "tcp", "fixed", 1400, "1", 10, 40, Loss::DropOther, false, 24,
                 false, 1},
        ShapeRow{"FixedH265TcpReferenceDroppedKeysIgnored", "/h265", "tcp", "fixed", 1400, "1", 10, 40,
                 Loss::DropReference, false, 24, false, 0, "keys", false, false, 0, false, 0, true},
        ShapeRow{"FixedH265TcpOtherDropped", "/h265", "tcp", "fixed", 1400, "1", 10, 40, Loss::DropOther, false, 24,
                 false, 2},
        // A camera that sends no marker bit, a minute of pictures larger in all than any one may be.
        ShapeRow{"FixedH264TcpNoMarkerAMinute", "/h264", "tcp", "fixed", 1400, "1", 25, 100, Loss::None, false, 24,
                 false, 0, "keys", false, true, 60}),
    [](const ::testing::TestParamInfo<ShapeRow>& info) { return std::string(info.param.name); });

// A loss in a stream that sends nothing to start decoding from again soon: one key picture, the next a minute
// away, and key-picture requests ignored. Waiting would leave the camera dark until the stall rule opens the
// stream again; a new session starts with a key picture, so the camera gives the stream up once two key
// intervals have passed without one (3 s while it knows none), says so once, opens it again at once and shows
// pictures from the new session's key picture. Nothing of the outage is shown meanwhile.
class RTSPHopelessOutageTest : public RTSPPacketShapeTest
{
};

TEST_P(RTSPHopelessOutageTest, TheStreamIsOpenedAgainAtOnceAndToldOnce)
{
    const ShapeRow& row = GetParam();
    const int period = int(1000 / row.rate);
    RTSPTestServer::Options options = serverFor(row);
    options.keyEvery = int(60 * row.rate);
    options.ignoreKeyRequests = true;
    options.keyPerSession = true;
    // The loss comes once the camera shows pictures: two seconds into the stream.
    const int lossFrom = int(2 * row.rate);
    if (row.loss == Loss::LeaveOut)
        options.leaveOut = lossFrom;
    if (row.loss == Loss::DropReference)
        options.dropPicture = lossFrom;
    rtsp = std::make_unique<RTSPTestServer>(options);
    ASSERT_TRUE(rtsp->Start());

    const QString url = rtsp->Url(QString::fromLatin1(row.mount));
    const CXMLRef r = rtspRecord(url);
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const Fixtures::LogCapture log;
    const auto lines = [&] { return log.Lines().filter(QStringLiteral("Porch")); };
    const auto told = [&] { return lines().join(QLatin1Char('\n')).toStdString(); };
    // A retry period far past the bound below: a stream opened again within it was opened again at once.
    const auto camera = loadRTSP(r, false, milliseconds(4 * AfterTimer(0)));

    // Each tick's picture: when, and its mark (-1: torn, smeared or grey).
    std::vector<std::pair<Clock::time_point, int>> shown;
    QObject context;
    QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &context,
                     [&] { shown.emplace_back(Clock::now(), wholeMarkOf(camera->GetImage(0))); });
    ASSERT_TRUE(WaitUntil([&] { return !shown.empty(); }, AfterTimer(15000 + 2 * period))) << told();
    ASSERT_LT(shown.front().second, lossFrom) << "the camera showed no picture before the loss";
    const qsizetype setups = rtsp->Setups().size();

    // The lost picture, once what was sent of it has gone out.
    const auto lostOut = [&] {
        const std::set<int> leftOut = rtsp->LeftOut();
        return !leftOut.empty() && rtsp->Out().count(*leftOut.begin());
    };
    ASSERT_TRUE(WaitUntil(lostOut, AfterTimer(lossFrom * period)));
    const int lost = *rtsp->LeftOut().begin();
    const Clock::time_point lostAt = rtsp->Out().at(lost);
    // The rule's 3 s; before them the loss shows at the next picture's unit at the latest, and after them the
    // rule is read as the next unit comes; then the new session's open, within a tick and a loaded machine's
    // margin.
    const int bound = int(cAccessUnitDecoder::kNoKeyInterval.count()) + 2 * period + AfterTimer(RTSPSocket::PeriodFor(5));
    // The camera's new session, as the server sees it; waited for past the retry period, to tell how late it came.
    ASSERT_TRUE(WaitUntil([&] { return rtsp->Setups().size() > setups; }, bound + 4 * AfterTimer(0)))
        << "the stream was not opened again; " << told();
    const Clock::time_point reopenedAt = Clock::now();
    const auto after = std::chrono::duration_cast<milliseconds>(reopenedAt - lostAt);
    std::printf("%s: opened again %lld ms after picture %d was lost\n", row.name, static_cast<long long>(after.count()), lost);
    // Never sooner: the loss was found after the lost picture's last packet went out.
    EXPECT_GT(after, cAccessUnitDecoder::kNoKeyInterval);
    EXPECT_LE(after.count(), bound) << told();

    // Pictures again from the new session's key picture.
    const auto backAt = [&] {
        return std::find_if(shown.begin(), shown.end(), [&](const auto& tick) { return tick.first > reopenedAt && tick.second > lost; });
    };
    ASSERT_TRUE(WaitUntil([&] { return backAt() != shown.end(); }, AfterTimer(2 * period + RTSPSocket::PeriodFor(5))))
        << "no picture after the stream was opened again; " << told();
    ASSERT_TRUE(log.WaitFor(QStringLiteral("tlBl: Porch: streaming again"), AfterTimer(0))) << told();

    const QStringList camerasLines = lines();
    const QString failure = QStringLiteral("tlBl: Porch: %1: no picture to start decoding from since a loss; the stream is opened again").arg(url);
    // One line for the outage, with what came meanwhile in it: no stall line first, no damaged picture apart.
    const QStringList failures = camerasLines.filter(failure);
    ASSERT_EQ(failures.size(), 1) << told();
    EXPECT_TRUE(failures.front() == failure || failures.front().startsWith(failure + QStringLiteral(", what came was no picture (")))
        << told();
    for (const QString& line : camerasLines)
        EXPECT_TRUE(line == failures.front() || line == QStringLiteral("tlBl: Porch: streaming again")
                    || !(line.contains(QStringLiteral("no new picture for")) || line.contains(QStringLiteral("no picture ("))))
            << "the outage told in more than one line; " << told();
    EXPECT_EQ(camerasLines.count(QStringLiteral("tlBl: Porch: streaming again")), 1) << told();
    // Nothing of the outage shown: whole pictures from before the loss, and from the new session's key picture.
    const std::set<int> keys = rtsp->Keys();
    const auto restart = keys.upper_bound(lost);
    ASSERT_NE(restart, keys.end()) << "no key picture after the loss";
    for (const auto& [at, mark] : shown) {
        EXPECT_NE(mark, -1) << "a broken picture shown";
        EXPECT_TRUE(mark < lost || mark >= *restart) << "picture " << mark << " shown, of the outage from " << lost
                                                     << " to key picture " << *restart;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NothingEndsTheOutage, RTSPHopelessOutageTest,
    ::testing::Values(
        // A packet left out: a gap in the sequence numbers, over TCP and UDP.
        ShapeRow{.name = "FixedH264TcpOnePacketLeftOut", .mount = "/h264", .transport = "tcp", .shape = "fixed", .mtu = 1400,
                 .slices = "1", .rate = 10, .pictures = 0, .loss = Loss::LeaveOut},
        ShapeRow{.name = "RandomH265UdpOnePacketLeftOut", .mount = "/h265", .transport = "udp", .shape = "random", .mtu = 1400,
                 .slices = "1", .rate = 10, .pictures = 0, .loss = Loss::LeaveOut},
        // A reference picture a relay dropped, its packets numbered on: no gap, the decoder alone sees the loss.
        ShapeRow{.name = "FixedH264TcpReferenceDropped", .mount = "/h264", .transport = "tcp", .shape = "fixed", .mtu = 1400,
                 .slices = "1", .rate = 10, .pictures = 0, .loss = Loss::DropReference},
        ShapeRow{.name = "FixedH265TcpReferenceDropped", .mount = "/h265", .transport = "tcp", .shape = "fixed", .mtu = 1400,
                 .slices = "1", .rate = 10, .pictures = 0, .loss = Loss::DropReference}),
    [](const ::testing::TestParamInfo<ShapeRow>& info) { return std::string(info.param.name); });
