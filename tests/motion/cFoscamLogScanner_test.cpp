#include "MotionTest.h"

#include "fixtures/FakeFoscamCamera.h"
#include "fixtures/LogCapture.h"
#include "link/TessavaneSupport.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/MotionUnits.h"
#include "motion/cFoscamLogScanner.h"

#include <QTableWidget>

namespace {

class FoscamScanner : public MotionTest
{
protected:
    void SetUp() override
    {
        MotionTest::SetUp();
        ASSERT_TRUE(fake.Listen());
        // The test cameras keep their address like MJPEG cameras.
        MotionSensingSupport::OtherAddressSource = [](const iCamInterface&) {
            return MotionSensingSupport::AddressSource::AddressAndPort;
        };
    }

    // A camera polled on the fake camera's port, with credentials that need encoding.
    std::shared_ptr<TestCamera> Polled(const QString& name, int32_t port)
    {
        auto camera = Camera(name);
        const CXMLRef record = camera->GetXML();
        record->SetStringValue(QStringLiteral("UserID"), QStringLiteral("ad min&x"));
        record->setEncryptedStringValue(QStringLiteral("Password"), QStringLiteral("p@ss/w=rd"));
        const CXMLRef settings = CXML::Create(QStringLiteral("foscamMotion"));
        settings->SetIntegervalue(QStringLiteral("foscamPort"), port);
        settings->SetBooleanValue(QStringLiteral("FoscamMotion"), true);
        record->InsertContainer(settings);
        return camera;
    }
    std::shared_ptr<TestCamera> Polled() { return Polled(QStringLiteral("Porch"), fake.Port()); }

    static std::shared_ptr<cFoscamLogScanner> ScannerOf(const std::shared_ptr<TestCamera>& camera)
    {
        const auto found = MotionSensingSupport::gFoscamMotionScanners.find(camera->uniqueID());
        return found == MotionSensingSupport::gFoscamMotionScanners.end() ? nullptr : found->second;
    }
    static CXMLRef SettingsOf(const std::shared_ptr<TestCamera>& camera)
    {
        return camera->GetXML()->GetContainer(QStringLiteral("foscamMotion"), 1);
    }
    // The bound on a wait for what the next n polls bring: the longest poll period each, and the margin.
    static int AfterPolls(int n = 1) { return AfterTimer(n * kLongestPollMs); }
    static constexpr int kLongestPollMs = 1100;
    // Runs until the camera has answered n more requests.
    bool Answered(int n)
    {
        const int target = fake.http.Authorised + n;
        return WaitUntil([&] { return fake.http.Authorised >= target; }, AfterPolls(n)) && (RunEventsFor(100), true);
    }

    FakeFoscamCamera fake;
};

} // namespace

TEST_F(FoscamScanner, NewEntriesDeclareEachUnitOncePerLinkSessionThenSwitchIt)
{
    ASSERT_TRUE(link.ConnectWithSession());
    fake.Entries = {{1000, 1}, {900, 2}};
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    ASSERT_TRUE(scanner);
    EXPECT_GE(scanner->PollPeriod(), 900);
    EXPECT_LE(scanner->PollPeriod(), kLongestPollMs);
    const double motionID = SettingsOf(porch)->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    const double soundID = SettingsOf(porch)->GetDoubleValue(QStringLiteral("fosSoundUnit"));
    EXPECT_NE(motionID, 0);
    EXPECT_NE(soundID, 0);
    EXPECT_NE(motionID, soundID);
    EXPECT_EQ(scanner->motionUnitID, 0);
    const size_t mark = link.server.Packets.size();

    // The first reply only sets the watermarks.
    ASSERT_TRUE(WaitUntil([&] { return !scanner->firstScan; }, AfterPolls()));
    EXPECT_EQ(scanner->getStatus(), QStringLiteral("OK"));
    EXPECT_EQ(fake.http.Requests.value(0),
              QStringLiteral("/cgi-bin/CGIProxy.fcgi?cmd=getLog&offset=0&count=10&usr=ad%20min%26x&pwd=p%40ss%2Fw%3Drd"));
    EXPECT_TRUE(UnitPackets(mark).empty());

    fake.Entries = {{1001, 1}, {900, 2}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 1, AfterPolls()));
    CXMLRef unit = Declared(UnitPackets(mark)[0]);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Name")), QStringLiteral("MOTION Porch"));
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Description")), QStringLiteral("motion detection unit for video stream Porch"));
    EXPECT_EQ(unit->GetDoubleValue(QStringLiteral("UniqueID")), motionID);
    EXPECT_TRUE(scanner->MotionDetected);
    EXPECT_EQ(scanner->motionUnitID, motionID);

    fake.Entries = {{1002, 1}, {901, 2}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 3, AfterPolls()));
    auto packets = UnitPackets(mark);
    EXPECT_TRUE(Is(packets[1], "UCon", motionID) || Is(packets[2], "UCon", motionID));
    const cTargetCommand& soundPacket = Is(packets[1], "UCon", motionID) ? packets[2] : packets[1];
    unit = Declared(soundPacket);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Name")), QStringLiteral("SOUND Porch"));
    EXPECT_EQ(unit->GetStringValue(QStringLiteral("Description")), QStringLiteral("sound detection unit for video stream Porch"));
    EXPECT_EQ(unit->GetDoubleValue(QStringLiteral("UniqueID")), soundID);

    // The link lost: the next alarm declares the unit again.
    TessavaneSupport::TessavaneDisconnected();
    EXPECT_EQ(scanner->motionUnitID, 0);
    fake.Entries = {{1003, 1}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 4, AfterPolls()));
    ASSERT_TRUE(Declared(UnitPackets(mark)[3]));
    EXPECT_EQ(Declared(UnitPackets(mark)[3])->GetDoubleValue(QStringLiteral("UniqueID")), motionID);

    // The link down at an alarm: the alarm shows, nothing is made or sent.
    TessavaneTargetModule::TessavaneStopTarget();
    scanner->MotionDetected = false;
    scanner->motionUnitID = 0;
    fake.Entries = {{1004, 1}};
    ASSERT_TRUE(WaitUntil([&] { return scanner->MotionDetected; }, AfterPolls()));
    EXPECT_EQ(scanner->motionUnitID, 0);
}

// A link loss during an alarm zeroes the announced IDs; the alarm's end still switches off the unit it
// switched on.
TEST_F(FoscamScanner, AlarmEndAfterALinkLossSwitchesOffTheUnitThatWasSwitchedOn)
{
    ASSERT_TRUE(link.ConnectWithSession());
    fake.Entries = {{1000, 1}, {900, 2}};
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(WaitUntil([&] { return !scanner->firstScan; }, AfterPolls()));
    const double motionID = SettingsOf(porch)->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    const double soundID = SettingsOf(porch)->GetDoubleValue(QStringLiteral("fosSoundUnit"));
    const size_t mark = link.server.Packets.size();
    fake.Entries = {{1001, 1}, {901, 2}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 2, AfterPolls()));
    // The second alarm of each kind switches the declared unit on.
    fake.Entries = {{1002, 1}, {902, 2}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 4, AfterPolls()));

    TessavaneSupport::TessavaneDisconnected();
    ASSERT_EQ(scanner->motionUnitID, 0);
    scanner->motionReset(); // the off timer's action
    scanner->soundReset();
    ASSERT_TRUE(WaitForUnitPackets(mark, 6));
    const auto packets = UnitPackets(mark);
    EXPECT_TRUE(Is(packets[4], "UCof", motionID)) << packets[4].TargetClassID;
    EXPECT_TRUE(Is(packets[5], "UCof", soundID)) << packets[5].TargetClassID;
}

TEST_F(FoscamScanner, OlderFirmwareIsPolledInItsOwnFormAfterA404)
{
    ASSERT_TRUE(link.ConnectWithSession());
    fake.OldFirmware = true;
    auto at = [](int minute) { return QDateTime(QDate(2013, 1, 7), QTime(10, minute, 0)); };
    fake.OldLines = {FakeFoscamCamera::OldLine(at(1), "motion detect alarm"), FakeFoscamCamera::OldLine(at(2), "sound alarm")};
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    const size_t mark = link.server.Packets.size();

    // The 404 of the newer form at one poll, the older form at the next.
    ASSERT_TRUE(WaitUntil([&] { return fake.OlderRequests() >= 1 && !scanner->firstScan; }, AfterPolls(2)));
    EXPECT_EQ(fake.NewerRequests(), 1);
    EXPECT_TRUE(scanner->useMJPEGFirmware);
    EXPECT_EQ(scanner->getStatus(), QStringLiteral("OK"));
    EXPECT_TRUE(fake.http.Requests.contains(QStringLiteral("/get_log.cgi?user=ad%20min%26x&pwd=p%40ss%2Fw%3Drd")));
    EXPECT_TRUE(UnitPackets(mark).empty());

    fake.OldLines << FakeFoscamCamera::OldLine(at(3), "MOTION detect alarm") << FakeFoscamCamera::OldLine(at(4), "Motion detect alarm");
    ASSERT_TRUE(WaitForUnitPackets(mark, 1, AfterPolls()));
    ASSERT_TRUE(Declared(UnitPackets(mark)[0]));
    EXPECT_EQ(Declared(UnitPackets(mark)[0])->GetStringValue(QStringLiteral("Name")), QStringLiteral("MOTION Porch"));
    ASSERT_TRUE(Answered(1));
    EXPECT_EQ(UnitPackets(mark).size(), 1u);

    // A 404 of the older form is a status; the form stays.
    fake.Status = 404;
    ASSERT_TRUE(WaitUntil([&] { return scanner->getStatus() == QLatin1String("http: 404"); }, AfterPolls()));
    EXPECT_TRUE(scanner->useMJPEGFirmware);
    EXPECT_EQ(fake.NewerRequests(), 1);
}

TEST_F(FoscamScanner, CameraAnswersBecomeStatusesAndARecoveredRowShowsItsState)
{
    fake.Entries = {{1000, 1}};
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    auto* window = new FoscamMotionWindow;
    MotionSensingSupport::gFoscamMotionWindow = window;
    window->buildList();
    ASSERT_EQ(window->camList()->rowCount(), 1);
    auto cell = [&](int column) { return window->camList()->item(0, column)->text(); };
    ASSERT_TRUE(WaitUntil([&] { return cell(0) == QLatin1String("OK"); }, AfterPolls()));

    const struct
    {
        int result;
        bool missing;
        int status;
        bool noEntries;
        const char* text;
    } cases[] = {
        {-1, false, 200, false, "bad request"}, {-2, false, 200, false, "check pass"},
        {-3, false, 200, false, "denied"},      {-4, false, 200, false, "cam err"},
        {-5, false, 200, false, "cam timeout"}, {-6, false, 200, false, "reserved -6"},
        {-7, false, 200, false, "unknown"},     {-8, false, 200, false, "reserved -8"},
        {0, true, 200, false, "http: 9"},       {0, false, 200, true, "no log"},
        {0, false, 401, false, "http: 401"},
    };
    for (const auto& c : cases) {
        fake.Result = c.result;
        fake.MissingResult = c.missing;
        fake.Status = c.status;
        fake.Entries.clear();
        if (!c.noEntries)
            fake.Entries = {{1000, 1}};
        ASSERT_TRUE(WaitUntil([&] { return cell(0) == QLatin1String(c.text); }, AfterPolls()))
            << c.text << " " << scanner->getStatus().toStdString();
        EXPECT_EQ(cell(3), QString());
    }
    // Back to a good answer: the row says so and shows the alarm state again.
    fake.Result = 0;
    fake.MissingResult = false;
    fake.Status = 200;
    fake.Entries = {{1000, 1}};
    ASSERT_TRUE(WaitUntil([&] { return cell(0) == QLatin1String("OK"); }, AfterPolls()));
    EXPECT_EQ(cell(3), QStringLiteral("safe"));
    EXPECT_EQ(cell(4), QStringLiteral("safe"));
    fake.Entries = {{1001, 1}};
    ASSERT_TRUE(WaitUntil([&] { return cell(3) == QLatin1String("MOTION"); }, AfterPolls()));
    window->close();
}

TEST_F(FoscamScanner, SocketFailuresAndOversizedAnswers)
{
    Fixtures::LogCapture log;
    const struct
    {
        int32_t port;
        const char* text;
    } cases[] = {{FreePort(), "check port"}, {0, "bad port"}, {70000, "bad port"}};
    std::vector<std::shared_ptr<TestCamera>> polled;
    for (const auto& c : cases)
        polled.push_back(Polled(QStringLiteral("Cam%1").arg(c.port), c.port));
    fake.PadTo = 2 * 1024 * 1024;
    polled.push_back(Polled());
    MotionSensingSupport::loadFoscamMotionSensors();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(WaitUntil([&] { return ScannerOf(polled[i])->getStatus() == QLatin1String(cases[i].text); },
                              AfterPolls()))
            << cases[i].text << " " << ScannerOf(polled[i])->getStatus().toStdString();
    // An answer past the limit is dropped as a parse error, not read to its end.
    EXPECT_TRUE(WaitUntil([&] { return ScannerOf(polled.back())->getStatus() == QLatin1String("parse error"); },
                          AfterPolls()));
    EXPECT_EQ(ScannerOf(polled.back())->lastMotion, 0);
    // The request URLs carry credentials: nothing of them is written anywhere.
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("pwd")) || line.contains(QStringLiteral("p@ss"))) << line.toStdString();
}

TEST_F(FoscamScanner, SlowCameraIsWaitedForAndASilentOneTimesOutAfter5s)
{
    fake.Entries = {{1000, 1}};
    const int delayMs = 1600;
    fake.http.DelayMs = delayMs;
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    ASSERT_TRUE(WaitUntil([&] { return !scanner->firstScan; }, AfterPolls() + delayMs));
    // Ticks while it was answering sent nothing more: a next request (a loaded machine may have let a tick
    // follow the answer at once) came after the answer, which the fake's timer may send 5 % early.
    const QList<qint64> times = fake.http.RequestTimes;
    ASSERT_GE(times.size(), 1);
    EXPECT_TRUE(times.size() == 1 || times[1] >= times[0] + delayMs * 95 / 100) << times[1] - times[0] << " ms";
    EXPECT_EQ(scanner->getStatus(), QStringLiteral("OK"));

    // The row shows the time-out; the request sent after it is connected again, so the scanner's own
    // status reads OK until that one is answered or times out too.
    auto* window = new FoscamMotionWindow;
    MotionSensingSupport::gFoscamMotionWindow = window;
    window->buildList();
    QElapsedTimer clock; // started before the unanswered request is sent
    clock.start();
    fake.http.NeverAnswer = true;
    fake.http.DelayMs = 0;
    const int before = int(fake.http.Requests.size());
    ASSERT_TRUE(WaitUntil([&] { return fake.http.Requests.size() > before; }, AfterTimer(scanner->PollPeriod())));
    ASSERT_TRUE(WaitUntil([&] { return window->camList()->item(0, 0)->text() == QLatin1String("timeout"); },
                          AfterTimer(cFoscamLogScanner::RequestTimeoutMs)));
    EXPECT_GE(clock.elapsed(), 3800);
    ASSERT_TRUE(WaitUntil([&] { return fake.http.Requests.size() > before + 1; }, AfterTimer(scanner->PollPeriod())));
    EXPECT_EQ(fake.http.Requests.size(), before + 2);
    window->close();
}

TEST_F(FoscamScanner, DeletingTheCameraOrQuittingSwitchesActiveAlarmsOff)
{
    ASSERT_TRUE(link.ConnectWithSession());
    fake.Entries = {{1000, 1}, {500, 2}};
    auto porch = Polled();
    auto yard = Polled(QStringLiteral("Yard"), fake.Port());
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto porchScanner = ScannerOf(porch);
    const auto yardScanner = ScannerOf(yard);
    ASSERT_TRUE(WaitUntil([&] { return !porchScanner->firstScan && !yardScanner->firstScan; }, AfterPolls()));
    const size_t mark = link.server.Packets.size();
    fake.Entries = {{1001, 1}, {501, 2}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 4, AfterPolls()));
    ASSERT_TRUE(porchScanner->MotionDetected && porchScanner->SoundDetected);

    // The camera leaves the program: its scanner goes too (at its next tick), switching its alarms off at once.
    porch->Delete();
    ASSERT_TRUE(WaitUntil([&] { return !ScannerOf(porch); }, AfterPolls()));
    ASSERT_TRUE(WaitForUnitPackets(mark, 6));
    auto packets = UnitPackets(mark);
    EXPECT_TRUE(Is(packets[4], "UCof", porchScanner->motionUnitID));
    EXPECT_TRUE(Is(packets[5], "UCof", porchScanner->soundUnitID));
    const int requests = int(fake.http.Requests.size());
    RunEventsFor(1500);
    EXPECT_LE(fake.http.Requests.size(), requests + 2) << "only the other camera polls";

    // Quit: the other camera's alarms go off before the link is flushed, without waiting for the timers. Those
    // are held for a minute: a quit that waited for them would take that long, one that does not takes at most
    // the flush's own limit.
    for (QTimer* off : {yardScanner->motionResetTimer.get(), yardScanner->soundResetTimer.get()})
        if (off->isActive())
            off->start(60000);
    QElapsedTimer clock;
    clock.start();
    MotionSensingSupport::unloadFoscamScanners();
    EXPECT_LT(clock.elapsed(), AfterTimer(MotionSensingSupport::FlushLimitMs));
    ASSERT_TRUE(WaitForUnitPackets(mark, 8));
    packets = UnitPackets(mark);
    EXPECT_TRUE(Is(packets[6], "UCof", yardScanner->motionUnitID));
    EXPECT_TRUE(Is(packets[7], "UCof", yardScanner->soundUnitID));
    const int after = int(fake.http.Requests.size());
    RunEventsFor(1500);
    EXPECT_EQ(fake.http.Requests.size(), after);
}

TEST_F(FoscamScanner, ACameraThatAlsoMailsHasTwoUnitsEachOff10sAfterItsLastAlarm)
{
    ASSERT_TRUE(link.ConnectWithSession());
    fake.Entries = {{1000, 1}};
    auto porch = Polled();
    MotionSensingSupport::loadFoscamMotionSensors();
    const auto scanner = ScannerOf(porch);
    const quint16 port = StartListener();
    ASSERT_TRUE(WaitUntil([&] { return !scanner->firstScan; }, AfterPolls()));
    const size_t mark = link.server.Packets.size();

    RawClient mail;
    QElapsedTimer sinceMail; // started before the mail's alarm
    sinceMail.start();
    ASSERT_TRUE(mail.Connect(port));
    fake.Entries = {{1001, 1}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 2, AfterPolls()));
    const qint64 mailSeen = sinceMail.elapsed(); // the mail's alarm came before its declaration was seen
    const double mailID = porch->GetXML()->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    const double logID = SettingsOf(porch)->GetDoubleValue(QStringLiteral("FosMotionUnit"));
    EXPECT_NE(mailID, logID);
    auto packets = UnitPackets(mark);
    EXPECT_TRUE(Declared(packets[0]) && Declared(packets[1]));

    RunEventsFor(4000);
    QElapsedTimer sinceLog; // started before the log's later alarm
    sinceLog.start();
    const qint64 gap = sinceMail.elapsed() - mailSeen; // at most the time from the mail's alarm to the log's
    fake.Entries = {{1002, 1}};
    ASSERT_TRUE(WaitForUnitPackets(mark, 3, AfterPolls()));
    EXPECT_TRUE(Is(UnitPackets(mark)[2], "UCon", logID));

    ASSERT_TRUE(WaitForUnitPackets(mark, 4, AfterTimer(MotionUnits::OffDelayMs)));
    EXPECT_TRUE(Is(UnitPackets(mark)[3], "UCof", mailID));
    EXPECT_GE(sinceMail.elapsed(), 9500);
    // The mail unit's off counts from the mail: it comes before an off counted from the log's later alarm
    // could (that one at the earliest OffDelayMs after sinceLog began), by what the gap leaves for a loaded
    // machine to deliver it.
    EXPECT_LT(sinceLog.elapsed(), MotionUnits::OffDelayMs) << "gap " << gap << " ms";
    ASSERT_TRUE(WaitForUnitPackets(mark, 5, AfterTimer(MotionUnits::OffDelayMs)));
    EXPECT_TRUE(Is(UnitPackets(mark)[4], "UCof", logID));
    EXPECT_GE(sinceLog.elapsed(), 9000);
    EXPECT_FALSE(scanner->MotionDetected);
}

TEST(FoscamScannerStatus, TextsOfTheStatusCodes)
{
    auto scanner = cFoscamLogScanner::Create();
    const std::pair<int32_t, const char*> cases[] = {
        {-10, "bad request"}, {-11, "check pass"}, {-12, "denied"}, {-13, "cam err"}, {-14, "cam timeout"},
        {-15, "reserved -6"}, {-16, "unknown"}, {-17, "reserved -8"}, {-4, "no log"}, {-2, "parse error"},
        {-1, "timeout"}, {0, "OK"}, {-9, "http: 9"}, {-404, "http: 404"}, {INT32_MIN, "http: 2147483648"},
        {102, "check port"}, {103, "dns error"}, {107, "bad port"}, {64, "no host"}, {65, "no host"},
        {22, "check port"}, {1005, "err: 1005"},
    };
    for (const auto& [code, text] : cases) {
        scanner->lastSocketError = code;
        EXPECT_EQ(scanner->getStatus(), QString::fromLatin1(text)) << code;
    }
}
