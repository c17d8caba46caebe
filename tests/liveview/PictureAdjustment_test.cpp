// Picture adjustment through the real helper: the settings a request carries, the round trip for JPEG and
// raw frames, turning and captioning, the time-out picture and the replacement of a hung helper, a failed
// request, a nested call, and the server's command that changes the settings.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/DecodeLane.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/cTargetCommand.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureBlocks.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>

using namespace PrismelChannel;
using Fixtures::LogCapture;

namespace {

// Channel-wise distance of two colours.
int Distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

const QRgb kBand = qRgb(204, 204, 255);

class PictureAdjustment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        region_ = Fixtures::UseOwnPrismelRegion();
        PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();
        record_ = TestCamera::Record(QStringLiteral("Gate"), 9100);
        camera_ = TestCamera::Create(record_);
    }
    void TearDown() override
    {
        camera_->Delete();
        PictureManipulation::Release();
        PictureManipulation::HelperPathOverride.clear();
        shm_unlink(region_.c_str());
    }
    // A stand-in for the helper.
    QString Script(const QString& body)
    {
        const QString path = dir_.path() + QStringLiteral("/helper");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QImage Adjust(const QByteArray& jpeg, const QImage& picture = QImage(), QVariantMap* stats = nullptr)
    {
        return PictureManipulation::DoPictureManipulation(jpeg, picture, 0, camera_.get(), stats, work_);
    }
    uint8_t State() const { return LoadState(PictureManipulation::CIDataMapping->Memory()); }

    std::string region_;
    QTemporaryDir dir_;
    CXMLRef record_;
    std::shared_ptr<TestCamera> camera_;
    QImage work_;
};

// The stream's camera, which starts a second request from inside the first (its name is asked for while
// the first one holds the section).
class NestingCamera : public TestCamera
{
public:
    NestingCamera() : TestCamera(1) { record->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small")); }
    CXMLRef GetXML() override { return record; }
    QString GetStreamName(double, int32_t& index) override
    {
        QImage work;
        nested = PictureManipulation::DoPictureManipulation(jpeg, QImage(), 0, this, nullptr, work);
        calls++;
        index = 0;
        return QStringLiteral("Nest");
    }
    CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    QImage nested;
    int calls = 0;
};

} // namespace

TEST(PictureAdjustmentSettings, RequestCarriesTheRecordsValuesHeldToSixteenBits)
{
    const CXMLRef r = CXML::Create();
    const Parameters none = PictureManipulation::StreamParameters(r, 1);
    uint8_t defaults[kParametersLength], expected[kParametersLength];
    WriteParameters(defaults, none);
    WriteParameters(expected, Parameters{});
    EXPECT_EQ(std::memcmp(defaults, expected, kParametersLength), 0) << "absent keys give the defaults";

    r->SetStringValue(QStringLiteral("DoScale1"), QStringLiteral("true"));
    r->SetStringValue(QStringLiteral("blur1"), QStringLiteral("1"));
    r->SetStringValue(QStringLiteral("scaleValue1"), QStringLiteral("40000"));
    r->SetStringValue(QStringLiteral("exposure1"), QStringLiteral("-40000"));
    r->SetStringValue(QStringLiteral("contrast1"), QStringLiteral("250"));
    r->SetStringValue(QStringLiteral("contrast0"), QStringLiteral("30"));
    const Parameters p = PictureManipulation::StreamParameters(r, 1);
    EXPECT_TRUE(p.DoScale);
    EXPECT_FALSE(p.blur);
    EXPECT_EQ(p.scaleValue, 32767);
    EXPECT_EQ(p.exposure, -32768);
    EXPECT_EQ(p.contrast, 250);
}

TEST(PictureAdjustmentSettings, FlagsAndTimestampDecideWhetherTheHelperIsAsked)
{
    for (const char* flag : {"DoScale", "DoLevels", "DoDenoise", "blur", "VFlip", "DoShadows", "doExposure"}) {
        const CXMLRef r = CXML::Create();
        r->SetBooleanValue(QString::fromLatin1(flag) + QStringLiteral("2"), true);
        EXPECT_TRUE(PictureManipulation::ManipulationRequired(r, 2)) << flag;
        EXPECT_FALSE(PictureManipulation::ManipulationRequired(r, 0)) << flag;
    }
    const CXMLRef values = CXML::Create();
    values->SetIntegervalue(QStringLiteral("scaleValue0"), 50);
    values->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    EXPECT_FALSE(PictureManipulation::ManipulationRequired(values, 0));
    values->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    EXPECT_TRUE(PictureManipulation::ManipulationRequired(values, 0));
}

TEST(PictureAdjustmentSettings, WithoutTheHelperChannelTheErrorIsReportedAndNoPictureReturned)
{
    const auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Nowhere"), 9200));
    LogCapture log;
    QImage work;
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    EXPECT_TRUE(PictureManipulation::DoPictureManipulation(jpeg, QImage(), 0, camera.get(), nullptr, work).isNull());
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("in DoPictureManipulation")).size() > 0) << log.Lines().join('\n').toStdString();
    // Nothing to send: no log line at all.
    LogCapture quiet;
    EXPECT_TRUE(PictureManipulation::DoPictureManipulation(QByteArray(1000, 'x'), QImage(), 0, camera.get(), nullptr, work)
                    .isNull());
    EXPECT_TRUE(PictureManipulation::DoPictureManipulation(QByteArray(), QImage(), 0, camera.get(), nullptr, work).isNull());
    EXPECT_TRUE(quiet.Lines().isEmpty());
    camera->Delete();
}

TEST_F(PictureAdjustment, FramesComeBackAdjustedTurnedAndCaptioned)
{
    PictureManipulation::setupCoreImage();
    // Small frames keep the helper's work short under a sanitizer on a loaded machine; the band sizes on
    // 640 x 480 frames are the overlay tests'.
    const QImage original = Fixtures::TestPicture(160, 120);
    const QByteArray jpeg = Fixtures::EncodeJPEG(original, 95);
    const struct
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        QSize size;
        int band;
        bool turned;
    } cases[] = {
        {"all off", {}, {160, 120}, 0, false},
        {"scale 50", {{"DoScale0", "True"}, {"scaleValue0", "50"}}, {80, 60}, 0, false},
        {"turned", {{"VFlip0", "True"}}, {160, 120}, 0, true},
        {"small band", {{"Timestamp", "small"}}, {160, 138}, 18, false},
        {"medium band", {{"Timestamp", "medium"}}, {160, 148}, 28, false},
        {"large band, turned", {{"Timestamp", "Large"}, {"VFlip0", "True"}}, {160, 156}, 36, true},
        {"unknown size draws no band", {{"Timestamp", "huge"}}, {160, 120}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"DoScale0", "scaleValue0", "VFlip0", "Timestamp"})
            record_->removeObject(QString::fromLatin1(key));
        for (const auto& [key, value] : c.keys)
            record_->SetStringValue(QString::fromLatin1(key), QString::fromLatin1(value));
        QVariantMap stats;
        const QImage result = Adjust(jpeg, QImage(), &stats);
        ASSERT_EQ(result.size(), c.size);
        EXPECT_GT(stats.value(QStringLiteral("total")).toDouble(), 0);
        EXPECT_EQ(State(), kReplyReady);
        if (c.size.width() != 160)
            continue;
        // The frame lies below the band, turned by 180 degrees when asked.
        for (const QPoint at : {QPoint(30, 10), QPoint(112, 82), QPoint(150, 5)}) {
            const QPoint from = c.turned ? QPoint(159 - at.x(), 119 - at.y()) : at;
            EXPECT_LE(Distance(result.pixel(at.x(), at.y() + c.band), original.pixel(from)), 12) << at.x() << "," << at.y();
        }
        if (c.band > 0) {
            EXPECT_EQ(result.pixel(2, 1), kBand);
            EXPECT_EQ(result.pixel(80, c.band - 1), kBand);
            EXPECT_EQ(result.constBits(), work_.constBits()) << "the caption is left in the caller's picture";
        }
    }
}

TEST_F(PictureAdjustment, RawPicturesAndSmallJPEGsGoToTheHelper)
{
    PictureManipulation::setupCoreImage();
    LogCapture log;
    const QImage original = Fixtures::TestPicture(1280, 720);
    const QImage result = Adjust(QByteArray(), original);
    ASSERT_EQ(result.size(), QSize(1280, 720));
    EXPECT_LE(Distance(result.pixel(300, 200), original.pixel(300, 200)), 2);
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: remapping to size: 3686449")));
    EXPECT_EQ(PictureManipulation::CIDataMapping->Size(), 3'702'833u);

    // A valid JPEG of under 2,048 bytes is adjusted like any other.
    const QByteArray tiny = Fixtures::EncodeJPEG(Fixtures::TestPicture(16, 12), 50);
    ASSERT_LT(tiny.size(), 2048);
    record_->SetBooleanValue(QStringLiteral("VFlip0"), true);
    EXPECT_EQ(Adjust(tiny).size(), QSize(16, 12));
}

// Frames of common camera sizes with the caption on, sent as JPEG bytes or as a picture, come back whole at
// their size. The views grow to what the frame needs, no further. (A 4K picture is left out: the helper's
// conversion of its rows alone takes seconds in a sanitizer build.)
TEST_F(PictureAdjustment, LargeCaptionedFramesComeBackWhole)
{
    // Patient: the pictures are checked here, not the time they take.
    PictureManipulation::setupCoreImage(Fixtures::PatientHelperWaits());
    record_->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    for (const QSize size : {QSize(2560, 1440), QSize(3840, 2160)}) {
        const QImage original = Fixtures::TestPicture(size.width(), size.height());
        const QByteArray jpeg = Fixtures::EncodeJPEG(original, 95);
        for (const bool raw : {false, true}) {
            if (raw && size.width() > 2560)
                continue;
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (raw ? ", picture" : ", JPEG"));
            const QImage result = raw ? Adjust(QByteArray(), original) : Adjust(jpeg);
            ASSERT_EQ(result.size(), size + QSize(0, 18));
            EXPECT_EQ(result.pixel(2, 1), kBand);
            EXPECT_EQ(State(), kReplyReady);
            // The last rows came through as well as the first.
            for (const QPoint at : {QPoint(30, 10), QPoint(size.width() - 5, size.height() - 3),
                                    QPoint(size.width() * 2 / 3, size.height() * 3 / 4)})
                EXPECT_LE(Distance(result.pixel(at.x(), at.y() + 18), original.pixel(at)), 12) << at.x() << "," << at.y();
            if (!raw) { // the reply's pixels, the header and the client's slack
                EXPECT_EQ(PictureManipulation::CIDataMapping->Size(),
                          uint64_t(size.width()) * size.height() * 4 + kReplySlack + kClientReplySlack);
            }
        }
    }
}

// A new helper's first large frame with every filter on touches all its buffers' memory for the first time,
// which can take longer than the usual wait (an 8K frame, always): it gets longer, and comes back adjusted,
// not as the time-out picture. The allowance shows on a helper that never answers: its time-out picture
// comes no sooner. The real helper's pictures are then checked with patient waits, since a sanitized helper
// on a busy machine can need several times the allowance.
TEST_F(PictureAdjustment, ANewHelpersFirstLargeFramesWithEveryFilterComeBackAdjusted)
{
    for (const char* flag : {"DoScale", "doExposure", "DoShadows", "DoLevels", "DoDenoise", "blur"})
        record_->SetBooleanValue(QString::fromLatin1(flag) + QLatin1Char('0'), true);
    const std::pair<const char*, int> values[] = {{"scaleValue", 75},  {"exposure", 105},   {"shadowAmount", 150},
                                                  {"shadowRadiusAmount", 20}, {"brightness", 110}, {"contrast", 120},
                                                  {"saturation", 130}};
    for (const auto& [key, value] : values)
        record_->SetIntegervalue(QString::fromLatin1(key) + QLatin1Char('0'), value);

    PictureManipulation::HelperPathOverride = Script(QStringLiteral("exec sleep 60"));
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();
    const QByteArray first = Fixtures::EncodeJPEG(Fixtures::TestPicture(2560, 1440));
    const qint64 allowanceMs = Fixtures::FirstFrameReplyTimeoutMs(first, QSize(2560, 1440));
    ASSERT_GT(allowanceMs, Fixtures::HelperReplyTimeoutMs() + 3000);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(Adjust(first).size(), PictureManipulation::TimeoutPicture().size());
    EXPECT_GE(clock.elapsed(), allowanceMs) << "timed out before its allowance";

    // A new session with a new helper, patient.
    PictureManipulation::Release();
    PictureManipulation::setupCoreImage(Fixtures::PatientHelperWaits());
    for (const QSize size : {QSize(2560, 1440), QSize(3840, 2160), QSize(7680, 4320)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const QImage result = Adjust(Fixtures::EncodeJPEG(Fixtures::TestPicture(size.width(), size.height())));
        EXPECT_EQ(result.size(), size * 3 / 4);
        EXPECT_EQ(State(), kReplyReady);
    }
}

// Only a frame larger than any the running helper has served, and larger than 1080p, waits longer.
TEST(PictureAdjustmentTimeout, OnlyANewHelpersFirstLargerFrameWaitsLonger)
{
    using PictureManipulation::ReplyTimeoutFor;
    using PictureManipulation::kReplyTimeout;
    const uint64_t p1080 = 1920 * 1080, p1440 = 2560 * 1440, p2160 = 3840 * 2160;
    EXPECT_EQ(ReplyTimeoutFor(640 * 480, 0), kReplyTimeout);
    EXPECT_EQ(ReplyTimeoutFor(p1080, 0), kReplyTimeout);
    EXPECT_EQ(ReplyTimeoutFor(p1440, p1440), kReplyTimeout);
    EXPECT_EQ(ReplyTimeoutFor(p1440, p2160), kReplyTimeout);
    EXPECT_GT(ReplyTimeoutFor(p1440, p1080), kReplyTimeout + std::chrono::seconds(3));
    EXPECT_GT(ReplyTimeoutFor(p2160, p1440), ReplyTimeoutFor(p1440, p1080));
    EXPECT_LT(ReplyTimeoutFor(7680ull * 4320, 0), std::chrono::seconds(40));
}

TEST_F(PictureAdjustment, FailedRequestGivesNoPictureAndTheNextOneIsServed)
{
    PictureManipulation::setupCoreImage();
    QByteArray broken("\xFF\xD8", 2);
    broken += QByteArray(3000, '\0');
    QVariantMap stats;
    EXPECT_TRUE(Adjust(broken, QImage(), &stats).isNull());
    EXPECT_EQ(State(), kFailed);
    EXPECT_FALSE(stats.contains(QStringLiteral("total")));
    ASSERT_TRUE(PictureManipulation::CICriticalSection->tryLock()) << "the section was left";
    PictureManipulation::CICriticalSection->unlock();
    EXPECT_EQ(Adjust(Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48))).size(), QSize(64, 48));
}

// A helper that never answers: the time-out picture comes back after two seconds, the helper is ended and
// replaced before the region is written again, and the next frame is adjusted by the new one.
TEST_F(PictureAdjustment, HungHelperIsReplacedAndTheNextFrameAdjusted)
{
    PictureManipulation::HelperPathOverride = Script(QStringLiteral("exec sleep 60"));
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    const qint64 hung = Globals::PrismelShell->ProcessID();
    PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();

    LogCapture log;
    QVariantMap stats;
    QElapsedTimer clock;
    clock.start();
    const QImage timeout = Adjust(Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48)), QImage(), &stats);
    EXPECT_GE(clock.elapsed(), 2000);
    ASSERT_EQ(timeout.size(), QSize(240, 240));
    EXPECT_EQ(timeout.pixel(120, 200), qRgb(68, 68, 68));
    EXPECT_TRUE(stats.isEmpty());
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: core image timeout")));
    EXPECT_NE(::kill(pid_t(hung), 0), 0) << "the hung helper is gone";
    ASSERT_TRUE(Globals::PrismelShell);
    EXPECT_NE(Globals::PrismelShell->ProcessID(), hung);

    record_->SetBooleanValue(QStringLiteral("DoScale0"), true);
    record_->SetIntegervalue(QStringLiteral("scaleValue0"), 50);
    EXPECT_EQ(Adjust(Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48))).size(), QSize(32, 24));
}

// A helper found hung by a request off the event loop just before the channel is released (its
// replacement still to come) leaves no mark on the next set-up: a helper hung there is replaced as well.
TEST_F(PictureAdjustment, AHungMarkDiesWithTheChannelItWasFoundOn)
{
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    const auto hungHelper = [&] {
        PictureManipulation::HelperPathOverride = Script(QStringLiteral("exec sleep 60"));
        PictureManipulation::setupCoreImage();
        PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();
        return Globals::PrismelShell->WaitForRunning(10000) ? Globals::PrismelShell->ProcessID() : 0;
    };
    // Waits for the request without running the event loop, so the replacement it asks for is not made.
    // A frame caught by the hang comes back held back, with no picture (never the time-out picture).
    const auto timeOutOnTheQueue = [&] {
        std::atomic<bool> done{false};
        PictureManipulation::AdjustedPicture made;
        PictureManipulation::RunOnHelperQueue([&] {
            made = PictureManipulation::AdjustOnWorker(PictureManipulation::AdjustmentOrder{}, jpeg, {});
            done = true;
        });
        QDeadlineTimer deadline(10000);
        while (!done && !deadline.hasExpired())
            QThread::msleep(10);
        return done && made.picture.isNull() && made.outcome == PictureManipulation::AdjustOutcome::HeldBack;
    };

    ASSERT_NE(hungHelper(), 0);
    ASSERT_TRUE(timeOutOnTheQueue());
    PictureManipulation::Release();
    RunEventsFor(100); // the replacement asked for finds the channel gone

    const qint64 hung = hungHelper();
    ASSERT_NE(hung, 0);
    ASSERT_TRUE(timeOutOnTheQueue());
    EXPECT_TRUE(WaitUntil([&] { return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != hung; }))
        << "the hung helper is replaced";
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid_t(hung), 0) != 0; })) << "the hung helper is gone";
}

TEST_F(PictureAdjustment, NestedCallOnTheSameThreadIsTurnedAway)
{
    PictureManipulation::setupCoreImage();
    auto nesting = std::make_shared<NestingCamera>();
    nesting->jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    LogCapture log;
    const QImage outer = PictureManipulation::DoPictureManipulation(nesting->jpeg, QImage(), 0, nesting.get(), nullptr, work_);
    EXPECT_EQ(nesting->calls, 1);
    EXPECT_TRUE(nesting->nested.isNull());
    EXPECT_EQ(outer.size(), QSize(64, 66));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: CriticalSection failed to enter!")));
}

TEST(ServerAdjustments, OnlyTheAdjustmentSettingsAreStoredParsedAndHeldToTheirRanges)
{
    LinkHarness link;
    QTemporaryDir folder;
    Globals::gPreferencesFolderitem = std::filesystem::path(folder.path().toStdString()) / "settings.bxml";
    const CXMLRef record = TestCamera::Record(QStringLiteral("Yard"), 9400);
    const auto camera = TestCamera::Create(record);
    cTargetCommand command;
    command.TargetClassType = "Vide";
    command.Command = "SKDt";
    command.TargetClassID = 9400;
    command.keyedData = CXML::Create();
    const std::pair<const char*, const char*> sent[] = {
        {"DoScale", "true"},       {"VFlip", "1"},          {"SCALEVALUE", "5"},       {"contrast", "1000"},
        {"blurRadius", "42.9"},    {"exposure", " 120 "},   {"shadowAmount", "-3"},    {"NoiseLevel", "abc"},
        {"recUnitID", "12345"},    {"DoPreroll", "True"},   {"prerollFrameCount", "100000"},
        {"ViewWindow0Bounds", "1, 2, 3, 4"},                {"Name", "other"},
    };
    for (const auto& [key, value] : sent)
        command.keyedData->SetStringValue(QString::fromLatin1(key), QString::fromLatin1(value));

    LogCapture log;
    PictureManipulation::HandleSetKeyedData(command);
    const std::pair<const char*, const char*> stored[] = {
        {"DoScale0", "True"}, {"VFlip0", "False"}, {"scaleValue0", "10"}, {"contrast0", "300"},
        {"blurRadius0", "42"}, {"exposure0", "120"}, {"shadowAmount0", "0"},
    };
    for (const auto& [key, value] : stored)
        EXPECT_EQ(record->GetStringValue(QString::fromLatin1(key)), QString::fromLatin1(value)) << key;
    EXPECT_NE(record->GetDoubleValue(QStringLiteral("recUnitID0")), 12345);
    for (const char* dropped : {"NoiseLevel0", "DoPreroll0", "prerollFrameCount0", "ViewWindow0Bounds0",
                                "Name0"})
        EXPECT_FALSE(record->ObjectExists(QString::fromLatin1(dropped))) << dropped;
    EXPECT_EQ(record->GetStringValue(QStringLiteral("Name")), QStringLiteral("Yard"));
    for (const char* key : {"recUnitID", "DoPreroll", "prerollFrameCount", "ViewWindow0Bounds", "Name"})
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: keyed data key not accepted: ") + QLatin1String(key))) << key;
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: keyed data value not a number: NoiseLevel")));
    EXPECT_EQ(camera->monitorCalls, (std::vector<std::pair<int32_t, bool>>{{0, true}}));
    EXPECT_TRUE(std::filesystem::exists(Globals::gPreferencesFolderitem));
    camera->Delete();
    Globals::gPreferencesFolderitem.clear();
}

TEST(PictureFromReply, EveryWidthAndRowGapGivesQtsPixelsAndReadsNoFurther)
{
    // Widths around the four-pixel steps, rows with and without a gap, upright and turned, with rows left
    // above for a band or none; the reply ends right at a guard page. Turned, the pixel at (x, y) is the
    // reply's at (width - 1 - x, height - 1 - y), as a picture turned by Qt has it.
    const long page = sysconf(_SC_PAGESIZE);
    for (const int width : {1, 3, 4, 5, 7, 8, 17, 1281}) {
        for (const auto& [gap, turned, band] : {std::tuple{0, false, 0}, std::tuple{12, false, 0}, std::tuple{0, true, 0},
                                                std::tuple{12, true, 0}, std::tuple{0, false, 18}, std::tuple{12, true, 18}}) {
            const int height = 3, bytesPerRow = 4 * width + gap;
            const size_t bytes = size_t(bytesPerRow) * (height - 1) + 4 * size_t(width);
            const size_t span = (bytes + size_t(page) - 1) / size_t(page) * size_t(page);
            auto* base = static_cast<uint8_t*>(
                mmap(nullptr, span + size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ASSERT_NE(base, MAP_FAILED);
            ASSERT_EQ(mprotect(base + span, size_t(page), PROT_NONE), 0);
            uint8_t* rows = base + span - bytes;
            for (size_t i = 0; i < bytes; ++i)
                rows[i] = uint8_t(i * 37 + 11);
            const QImage picture = PictureManipulation::PictureFromReply(rows, width, height, bytesPerRow, turned, band);
            ASSERT_EQ(picture.size(), QSize(width, height + band));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const int fromX = turned ? width - 1 - x : x, fromY = turned ? height - 1 - y : y;
                    const uint8_t* p = rows + size_t(fromY) * bytesPerRow + 4 * size_t(fromX); // A, R, G, B
                    ASSERT_EQ(reinterpret_cast<const uint32_t*>(picture.constScanLine(band + y))[x],
                              uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                        << "width " << width << " gap " << gap << " turned " << turned << " band " << band << " at " << x
                        << "," << y;
                }
            munmap(base, span + size_t(page));
        }
    }
}

TEST(PictureFromReply, TheNextReplyOfTheSameSizeUsesTheMemoryTheLastOneLeft)
{
    // A fresh frame-sized block at every reply is mapped and faulted in anew.
    const int width = 1280, height = 720;
    std::vector<uint8_t> rows(size_t(width) * height * 4, 0x40);
    QImage first = PictureManipulation::PictureFromReply(rows.data(), width, height, width * 4);
    const uchar* pixels = first.constBits();
    first = QImage();
    const QImage next = PictureManipulation::PictureFromReply(rows.data(), width, height, width * 4);
    EXPECT_EQ(next.constBits(), pixels);
    EXPECT_EQ(next.pixel(width - 1, height - 1), 0x40404040u);
}

namespace {

// Stands for a /dev/shm that can back only the region's first kBackable bytes.
constexpr uint64_t kBackable = 8'000'000;
int ReserveWithinBackable(int, uint64_t length)
{
    return length > kBackable ? ENOSPC : 0;
}

} // namespace

// A /dev/shm that cannot hold the pages a frame and its reply need: nothing is posted (neither program would
// survive touching them), the frame gets nothing, so its camera shows its plain picture, and the camera is
// told once; smaller frames, and other cameras, go on.
TEST_F(PictureAdjustment, AFrameWhosePagesCannotBeBackedGetsNothingAndItsCameraIsToldOnce)
{
    PictureManipulation::setupCoreImage();
    const auto saved = PrismelChannel::ReservePages;
    PrismelChannel::ReservePages = ReserveWithinBackable;
    const QByteArray large = Fixtures::EncodeJPEG(Fixtures::TestPicture(2560, 1440)); // a 14.7 MB reply
    const QByteArray small = Fixtures::EncodeJPEG(Fixtures::TestPicture(160, 120));
    const auto other = TestCamera::Create(TestCamera::Record(QStringLiteral("Porch"), 9101));
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        for (iCamInterface* camera : {static_cast<iCamInterface*>(camera_.get()), static_cast<iCamInterface*>(other.get())}) {
            const auto order = PictureManipulation::OrderFor(*camera, 0, false);
            EXPECT_TRUE(PictureManipulation::AdjustOnWorker(order, large, {}).picture.isNull());
            EXPECT_NE(State(), kPosted);
        }
        EXPECT_TRUE(Adjust(large).isNull());
    }
    EXPECT_EQ(log.Lines().filter(QStringLiteral("not enough shared memory")),
              (QStringList{"tlBl: not enough shared memory for the picture helper: \"Gate\" is shown without its adjustments",
                           "tlBl: not enough shared memory for the picture helper: \"Porch\" is shown without its adjustments"}));
    EXPECT_EQ(PictureManipulation::AdjustOnWorker(PictureManipulation::OrderFor(*camera_, 0, false), small, {}).picture.size(),
              QSize(160, 120));
    EXPECT_EQ(Adjust(small).size(), QSize(160, 120));
    PrismelChannel::ReservePages = saved;
    other->Delete();
}

// A frame not made into a picture has its rows written straight into the region, in whole 64-pixel blocks for
// the converters, and comes back as its picture would; a writer that fails posts nothing.
TEST_F(PictureAdjustment, AFrameWrittenStraightIntoTheRegionComesBackAsItsPictureWould)
{
    PictureManipulation::setupCoreImage();
    record_->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    record_->SetBooleanValue(QStringLiteral("VFlip0"), true);
    const auto order = PictureManipulation::OrderFor(*camera_, 0, false);
    for (const QSize size : {QSize(160, 120), QSize(1283, 721)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const QImage original = Fixtures::TestPicture(size.width(), size.height());
        const QImage rgba = original.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        int pitchGiven = 0;
        const PictureManipulation::FrameRows rows{size, 64, [&](unsigned char* out, int pitch) {
                                                      pitchGiven = pitch;
                                                      for (int y = 0; y < rgba.height(); ++y)
                                                          std::memcpy(out + qsizetype(y) * pitch, rgba.constScanLine(y),
                                                                      size_t(rgba.width()) * 4);
                                                      return true;
                                                  }};
        const PictureManipulation::AdjustedPicture straight = PictureManipulation::HelperRoundTrip(order, rows);
        EXPECT_EQ(pitchGiven, (size.width() + 63) / 64 * 64 * 4);
        const PictureManipulation::AdjustedPicture made = PictureManipulation::HelperRoundTrip(order, {}, original);
        ASSERT_EQ(straight.outcome, PictureManipulation::AdjustOutcome::Adjusted);
        ASSERT_EQ(made.outcome, PictureManipulation::AdjustOutcome::Adjusted);
        EXPECT_TRUE(straight.bandPending);
        ASSERT_EQ(straight.picture.size(), size + QSize(0, 18));
        EXPECT_TRUE(straight.picture == made.picture);
        EXPECT_LE(Distance(straight.picture.pixel(5, 18), original.pixel(size.width() - 6, size.height() - 1)), 2);
    }
    const PictureManipulation::FrameRows failing{QSize(160, 120), 64, [](unsigned char*, int) { return false; }};
    EXPECT_EQ(PictureManipulation::HelperRoundTrip(order, failing).outcome, PictureManipulation::AdjustOutcome::Failed);
    EXPECT_NE(State(), kPosted);
}

// The line about frames lost for the helper's queue says whose time the queue spent most of: this program's
// own work on the frames, or the helper's answers.
TEST_F(PictureAdjustment, TheDropLineSaysWhoseWorkHeldTheHelpersQueue)
{
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell && Globals::PrismelShell->WaitForRunning(10000));
    const auto order = PictureManipulation::OrderFor(*camera_, 0, false);
    const QImage rgba = Fixtures::TestPicture(160, 120).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const auto taking = [&rgba](std::chrono::milliseconds own) {
        return PictureManipulation::FrameRows{rgba.size(), 64, [&rgba, own](unsigned char* out, int pitch) {
                                                  std::this_thread::sleep_for(own);
                                                  for (int y = 0; y < rgba.height(); ++y)
                                                      std::memcpy(out + qsizetype(y) * pitch, rgba.constScanLine(y),
                                                                  size_t(rgba.width()) * 4);
                                                  return true;
                                              }};
    };
    // A round trip on the helper's queue, as the program makes it.
    const auto roundTrip = [&](std::chrono::milliseconds own) {
        std::atomic<bool> done{false};
        PictureManipulation::AdjustOutcome outcome = PictureManipulation::AdjustOutcome::Failed;
        PictureManipulation::RunOnHelperQueue(
            [&] {
                outcome = PictureManipulation::HelperRoundTrip(order, taking(own)).outcome;
                done = true;
            },
            camera_.get());
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }, Fixtures::HelperReplyTimeoutMs() + 2000));
        return outcome;
    };
    EXPECT_EQ(roundTrip(std::chrono::milliseconds(0)), PictureManipulation::AdjustOutcome::Adjusted); // the helper up
    QObject owner;
    cDecodeLane lane(&owner, [](cDecodeJob&) {}, [](cDecodeJob&) {});
    lane.ReportDropsAs([] { return QStringLiteral("Gate"); });
    const LogCapture log;
    lane.CountDropped();
    EXPECT_EQ(roundTrip(std::chrono::milliseconds(300)), PictureManipulation::AdjustOutcome::Adjusted);
    cDecodeLane::WritePendingDrops();
    // The helper is stopped for a while once the frame is posted.
    lane.CountDropped();
    const qint64 pid = Globals::PrismelShell->ProcessID();
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    std::thread resume([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid_t(pid), SIGCONT);
    });
    EXPECT_EQ(roundTrip(std::chrono::milliseconds(0)), PictureManipulation::AdjustOutcome::Adjusted);
    resume.join();
    cDecodeLane::WritePendingDrops();
    const QStringList lines = log.Lines().filter(QStringLiteral("frames dropped"));
    ASSERT_EQ(lines.size(), 2) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(", this program could not hand them all to the picture helper in time")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(", the picture helper could not adjust them all in time")))
        << lines[1].toStdString();
}

namespace {

// What the region's pages take of /dev/shm now.
uint64_t RegionBytes(const std::string& posixName)
{
    struct stat st {};
    if (::stat(("/dev/shm" + posixName).c_str(), &st) != 0)
        return 0;
    return uint64_t(st.st_blocks) * 512;
}

// Patient waits for the helper (the memory is checked here, not the time frames take), and memory taken for
// large frames given back after `kept` instead of 20 s.
PictureManipulation::HelperWaits ShortKeep(std::chrono::milliseconds kept)
{
    PictureManipulation::HelperWaits waits = Fixtures::PatientHelperWaits();
    waits.wideMemoryKept = kept;
    return waits;
}

} // namespace

// A large frame's memory (the region's pages in /dev/shm, the program's view, the picture's block) is given
// back once no large frame has come for the period, by the timer alone; the next large frame
// takes it again and comes back whole.
TEST_F(PictureAdjustment, MemoryTakenForALargeFrameIsGivenBackOnATimerAndTakenAgainForTheNext)
{
    constexpr std::chrono::milliseconds kKept{500};
    PictureManipulation::setupCoreImage(ShortKeep(kKept));
    const QImage original = Fixtures::TestPicture(2560, 1440);
    const QByteArray large = Fixtures::EncodeJPEG(original);
    const uint64_t reply = 2560ull * 1440 * 4;
    const auto adjust = [&] {
        return PictureManipulation::AdjustOnWorker(PictureManipulation::OrderFor(*camera_, 0, false), large, {}).picture;
    };

    // One frame let go at once (its block waits for reuse), one captioned and kept (the caption buffer shares
    // its pixels). Nothing here runs the event loop, so no timer has fired yet.
    ASSERT_EQ(adjust().size(), QSize(2560, 1440));
    record_->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const QImage captioned = adjust();
    ASSERT_EQ(captioned.size(), QSize(2560, 1440 + 18));
    EXPECT_TRUE(captioned.isDetached()) << "a caption buffer shares the picture";
    EXPECT_GE(RegionBytes(region_), reply);
    EXPECT_GE(PictureManipulation::CIDataMapping->Size(), reply);
    EXPECT_GE(PictureBlocks::KeptBytes(), reply);

    // No frame follows.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return RegionBytes(region_) <= kPagesAlwaysKept + 4096
                   && PictureManipulation::CIDataMapping->Size() == kClientFirstView && PictureBlocks::KeptBytes() == 0;
        },
        AfterTimer(int(kKept.count()))))
        << "region " << RegionBytes(region_) << ", view " << PictureManipulation::CIDataMapping->Size() << ", blocks "
        << PictureBlocks::KeptBytes();

    record_->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    const QImage again = adjust();
    ASSERT_EQ(again.size(), QSize(2560, 1440));
    for (const QPoint at : {QPoint(30, 10), QPoint(2555, 1437), QPoint(1706, 1080)})
        EXPECT_LE(Distance(again.pixel(at), original.pixel(at)), 12) << at.x() << "," << at.y();
    EXPECT_GE(RegionBytes(region_), reply);
    EXPECT_EQ(State(), kReplyReady);
}

// The give-back timer wakes the event loop only while memory may be held: it rests once a pass has left
// nothing (as in a program whose cameras are never adjusted), a request starts it again, and it goes on while
// the request's picture lives, until that picture's block has gone back too.
TEST_F(PictureAdjustment, TheGiveBackTimerRestsWhileNothingIsHeldAndARequestWakesIt)
{
    constexpr std::chrono::milliseconds kKept{200};
    PictureManipulation::setupCoreImage(ShortKeep(kKept));
    EXPECT_TRUE(WaitUntil([] { return !PictureManipulation::GiveBackTimerRuns(); },
                          AfterTimer(int(kKept.count()))))
        << "the timer still runs with nothing held";

    QImage made = PictureManipulation::AdjustOnWorker(PictureManipulation::OrderFor(*camera_, 0, false),
                                                      Fixtures::EncodeJPEG(Fixtures::TestPicture(2560, 1440)), {})
                      .picture;
    ASSERT_EQ(made.size(), QSize(2560, 1440));
    EXPECT_TRUE(WaitUntil([] { return PictureManipulation::GiveBackTimerRuns(); }, AfterTimer(0)))
        << "the request did not start the timer";
    // The region's pages go back by the timer while the picture still holds its block.
    EXPECT_TRUE(WaitUntil([&] { return RegionBytes(region_) <= kPagesAlwaysKept + 4096; }, AfterTimer(int(kKept.count()))))
        << "region " << RegionBytes(region_);
    EXPECT_TRUE(PictureManipulation::GiveBackTimerRuns()) << "the timer rested with a picture's block mapped";

    made = QImage();
    EXPECT_TRUE(WaitUntil([] { return !PictureManipulation::GiveBackTimerRuns(); },
                          AfterTimer(int(kKept.count()))))
        << "the timer still runs once everything went back";
    EXPECT_EQ(PictureBlocks::KeptBytes(), 0u);
}

// The region's pages are given back as often as possible while frames pass through the helper's queue: a
// request holds the helper's section from before its pages are backed until its reply has been read, so
// pages go back only between frames and no frame comes back with part of it lost.
TEST_F(PictureAdjustment, PagesGivenBackBetweenFramesCostNoFrameAnyPart)
{
    PictureManipulation::setupCoreImage(ShortKeep(std::chrono::milliseconds(0)));
    const QImage original = Fixtures::TestPicture(1280, 720); // its reply reaches well past the pages kept
    const QByteArray jpeg = Fixtures::EncodeJPEG(original);
    const auto order = PictureManipulation::OrderFor(*camera_, 0, false);
    QObject receiver;
    std::vector<QImage> made;
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i)
        PictureManipulation::AdjustOnHelperQueue(order, jpeg, {}, 0, &receiver,
                                                 [&](PictureManipulation::AdjustedPicture p) { made.push_back(p.picture); });
    uint64_t least = RegionBytes(region_), most = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            PictureManipulation::GiveBackIdleMemory();
            const uint64_t now = RegionBytes(region_);
            least = std::min(least, now), most = std::max(most, now);
            return made.size() == size_t(kFrames);
        },
        AfterTimer(kFrames * Fixtures::HelperReplyTimeoutMs())));
    for (size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(made[i].size(), original.size()) << "frame " << i;
        for (const QPoint at : {QPoint(1275, 717), QPoint(850, 480), QPoint(20, 700)})
            EXPECT_LE(Distance(made[i].pixel(at), original.pixel(at)), 12) << "frame " << i << " at " << at.x() << "," << at.y();
    }
    EXPECT_LE(least, kPagesAlwaysKept + 4096) << "pages were given back";
    EXPECT_GE(most, 1280ull * 720 * 4) << "and taken again";
}
