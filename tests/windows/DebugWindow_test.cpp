// The diagnostics window: its lines against known counters, subscriptions and movies, its one-second
// refresh, and the census of the program's own objects.
#include "windows/DebugWindow.h"
#include "app/Menus.h"

#include "app/ExceptionReport.h"
#include "app/Globals.h"
#include "base/Exceptions.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/cCaptureQueueIndex.h"
#include "base/ObjectCensus.h"
#include "app/GlobalsUtilities.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/rtsp/RTSPSocket.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMenuBar>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTimerEvent>

#include <gtest/gtest.h>

namespace {

// Gives the rows as one list, so a single comparison covers their texts, number and order.
QStringList Rows(const QListWidget* list)
{
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

// The window, its clock and the counters, subscriptions and movies it shows are shared by the
// whole process, so state is reset on both sides of each test.
class DebugWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetProgramState(); }
    void TearDown() override
    {
        // Closing only schedules the deletion. The deferred deletes have to run before the next
        // test asks for the window, or it could meet the old one.
        if (DebugWindow* w = DebugWindow::Instance())
            w->close();
        DrainDeferredDeletes();
        // Puts the real time back after a test that froze the clock.
        DebugWindow::Clock = [] { return QDateTime::currentDateTime(); };
        ResetProgramState();
    }
};

TEST_F(DebugWindowTest, NumberForms)
{
    // Grouping follows the system locale, so the expected texts are built with its separator
    // instead of a fixed comma.
    const QString sep = QLocale::system().groupSeparator();
    struct Grouping
    {
        double value;
        QString text;
    };
    // The value is rounded to a whole number before it is grouped, so 1499.999 shows as 1500 with
    // a separator. Anything that rounds to zero gives empty text, 0.4 included.
    for (const Grouping& c : {Grouping{0, ""}, Grouping{0.4, ""}, Grouping{0.999, "1"}, Grouping{2.6, "3"},
                              Grouping{15.4, "15"}, Grouping{999, "999"}, Grouping{1234, "1" + sep + "234"},
                              Grouping{1499.999, "1" + sep + "500"},
                              Grouping{2147483647, "2" + sep + "147" + sep + "483" + sep + "647"}})
        EXPECT_EQ(Globals::FormatGrouped(c.value), c.text) << c.value;
    // The largest 64-bit value goes in as an integer; as a double it would round up to ...616 and
    // lose its last digits.
    EXPECT_EQ(Globals::FormatGrouped(uint64_t(18446744073709551615ULL)),
              QStringList({"18", "446", "744", "073", "709", "551", "615"}).join(sep));

    struct Padded
    {
        int32_t value;
        const char* signed4;
        // A null entry means that Padded5 is not checked for that value, which here are the
        // negative ones.
        const char* padded5;
    };
    // Signed4 pads the digits to four and puts the minus sign in front of them, so -25 takes five
    // characters. Longer numbers are not cut by either form.
    for (const Padded& c : {Padded{0, "0000", "00000"}, Padded{7, "0007", "00007"}, Padded{-25, "-0025", nullptr},
                            Padded{12345, "12345", "12345"}, Padded{123456, "123456", "123456"},
                            Padded{INT32_MIN, "-2147483648", nullptr}}) {
        EXPECT_EQ(DebugWindow::Signed4(c.value), c.signed4) << c.value;
        if (c.padded5) {
            EXPECT_EQ(DebugWindow::Padded5(c.value), c.padded5) << c.value;
        }
    }
}

TEST_F(DebugWindowTest, InitialTextsAndTheFirstRefreshOneSecondAfterOpening)
{
    Menus::TheMenuBar(); // the window gets its bar, whatever ran before
    // Timed from before the window exists: its timer starts with it.
    QElapsedTimer clock;
    clock.start();
    DebugWindow* w = DebugWindow::Instance();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(DebugWindow::Instance(), w);
    w->show();
    EXPECT_EQ(w->windowTitle(), "Runtime Debugger");
    const auto* bar = w->findChild<QMenuBar*>(QStringLiteral("WindowMenuBar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(w->size(), QSize(690, 670 + bar->height())); // the bar sits above the 690 x 670 contents
    EXPECT_EQ(w->StaticText1->text(), "Object Count:");
    EXPECT_EQ(w->StaticText2->text(), "Memory Used:");
    EXPECT_EQ(w->Label1->text(), "Tessavane Pipe Buffer:");
    // These are the texts from before the first refresh; the waits below rely on their changing.
    EXPECT_EQ(w->buffSizeLabel->text(), "0k");
    EXPECT_EQ(w->streamingLabel->text(), "Streaming");
    EXPECT_EQ(w->recordingLabel->text(), "Recording");
    EXPECT_EQ(w->fastTimeLabel->text(), "fast:");
    EXPECT_EQ(w->slowTimeLabel->text(), "slow");
    EXPECT_EQ(w->BevelButton1->text(), "Update Memory and Object Counts");
    EXPECT_EQ(w->BevelButton1->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w->ListBox1->columnCount(), 2);
    EXPECT_EQ(w->Timer1->interval(), 1000);

    // Only the window's own timer can bring this change, since the test does not call
    // Timer1_Action itself.
    ASSERT_TRUE(
        WaitUntil([&] { return w->streamingLabel->text() == "Streaming (0)"; }, AfterTimer(w->Timer1->interval())));
    // The bound is below 1000 ms because a Qt timer may fire slightly early; it still rules out a
    // refresh at opening.
    EXPECT_GE(clock.elapsed(), 900);
    // The link is off: the buffer line keeps its text; the census waits for the button.
    EXPECT_EQ(w->buffSizeLabel->text(), "0k");
    EXPECT_EQ(w->recordingLabel->text(), "active: (0) movies: (0)");
    EXPECT_EQ(w->StaticText1->text(), "Object Count:");
    EXPECT_EQ(w->fastTimeLabel->text(), "fast:");

    // Closing ends the instance; the next one starts from its initial texts.
    w->close();
    // The closed window must really be gone here, or Instance() could hand back the old one with
    // its changed texts.
    DrainDeferredDeletes();
    DebugWindow* again = DebugWindow::Instance();
    EXPECT_EQ(again->streamingLabel->text(), "Streaming");
    EXPECT_EQ(again->buffSizeLabel->text(), "0k");
}

TEST_F(DebugWindowTest, LinkLineGroupsItsCountersAndShowsZeroAsNoDigits)
{
    LinkHarness link;
    TessavaneTargetModule::TessavaneXML = link.linkSettings;
    // The buffer line is written only while the link is up, so the test cannot go on without a
    // connection.
    ASSERT_TRUE(link.Connect());
    DebugWindow* w = DebugWindow::Instance();
    auto& socket = TessavaneTargetModule::TessavaneSocket;
    socket->InCount = 0;
    socket->outCOunt = 0;
    Globals::SkippedFrames = 0;
    w->Timer1_Action();
    // The in and out counts use the grouped form, where zero has no digits. The skipped count is
    // printed plainly, so it shows 0 here and a minus sign below.
    EXPECT_EQ(w->buffSizeLabel->text(), "in:  out:  skipped: 0 sendbuffer: k readbuffer: k");

    const QString sep = QLocale::system().groupSeparator();
    socket->InCount = 1234;
    socket->outCOunt = 56789;
    Globals::SkippedFrames = -3;
    w->Timer1_Action();
    EXPECT_EQ(w->buffSizeLabel->text(),
              "in: 1" + sep + "234 out: 56" + sep + "789 skipped: -3 sendbuffer: k readbuffer: k");

    // With the link stopped the line keeps its last text.
    TessavaneTargetModule::TessavaneStopTarget();
    w->Timer1_Action();
    EXPECT_TRUE(w->buffSizeLabel->text().startsWith("in: 1" + sep + "234 "));
}

TEST_F(DebugWindowTest, SubscribedStreamsIncludingOneWhoseCameraIsGone)
{
    CXMLRef garage = TestCamera::Record(QStringLiteral("Garage"), 1001);
    garage->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto cam1 = TestCamera::Create(garage);
    const auto cam2 = TestCamera::Create(TestCamera::Record(QStringLiteral("Porch"), 2002));
    // The fraction is deliberate: stream numbers are doubles, and a missing camera's number has to
    // appear uncut as 3003.5.
    const auto cam3 = TestCamera::Create(TestCamera::Record(QStringLiteral("Shed"), 3003.5));
    const auto cam4 = TestCamera::Create(TestCamera::Record(QStringLiteral("Gate"), 4004));
    Globals::gStreamSubscribers = {1001, 2002, 3003.5, 4004};
    cam3->Delete(); // the server still subscribes to them
    cam4->Delete();

    DebugWindow* w = DebugWindow::Instance();
    // This row must be gone after the refresh, which fills the list anew instead of adding to it.
    w->StreamingListbox->addItem(QStringLiteral("left over"));
    w->Timer1_Action();
    // The label counts subscriptions, not the cameras found for them, so the two missing ones are
    // included.
    EXPECT_EQ(w->streamingLabel->text(), "Streaming (4)");
    EXPECT_EQ(Rows(w->StreamingListbox),
              QStringList({"[enabled] Garage", "[disabled] Porch", "[missing] 3003.5", "[missing] 4004"}));
    // The refresh went on to the recording lines, and keeps going every second.
    EXPECT_EQ(w->recordingLabel->text(), "active: (0) movies: (0)");
    Globals::gStreamSubscribers.erase(1001);
    w->Timer1_Action();
    EXPECT_EQ(Rows(w->StreamingListbox), QStringList({"[disabled] Porch", "[missing] 3003.5", "[missing] 4004"}));
}

TEST_F(DebugWindowTest, MoviesShowFramesAndTheirClipTime)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    // With the clock frozen, the clip times below do not depend on how long the test takes.
    DebugWindow::Clock = [now] { return now; };
    struct Movie
    {
        const char* name;
        int64_t frames;
        bool constant;
        // The number shown is the current time minus the end date, in seconds: an end 25 seconds
        // ahead gives -0025, one 7 seconds ago gives 0007. A constant recording shows the word in
        // place of a time.
        int64_t endFromNow;
    };
    std::vector<std::shared_ptr<cCaptureMovie>> movies;
    for (const Movie& m : {Movie{"auto_Garage", 42, false, 25}, Movie{"auto_Gate", 1, false, -7},
                           Movie{"auto_Drive", 0, false, -12345}, Movie{"auto_Porch", 900, true, 60}}) {
        auto movie = std::make_shared<cCaptureMovie>();
        movie->name = QString::fromLatin1(m.name);
        movie->FrameCount = m.frames;
        movie->ConstantRecording = m.constant;
        // For the end 7 seconds back the added 400 ms leave 6.6 seconds, and the row must still
        // show 0007; cutting the difference itself would give 6.
        movie->endDate = now.addSecs(m.endFromNow).addMSecs(400); // fractions of a second do not count
        MovieCapture::RegisterMovie(movie);
        movies.push_back(movie);
    }
    // The active count comes from this separate list, which is why one entry here and four movies
    // give "(1)" and "(4)".
    MovieCapture::ActiveCaptures.push_back(std::make_shared<cCaptureQueueIndex>());

    DebugWindow* w = DebugWindow::Instance();
    w->Timer1_Action();
    EXPECT_EQ(w->recordingLabel->text(), "active: (1) movies: (4)");
    QStringList rows = Rows(w->RecordingListbox);
    // The rows are sorted first because the test does not rely on the order in which the window
    // lists movies.
    rows.sort();
    EXPECT_EQ(rows, QStringList({"[framecount=0][12345] auto_Drive", "[framecount=1][0007] auto_Gate",
                                 "[framecount=42][-0025] auto_Garage", "[framecount=900][constant] auto_Porch"}));

    // The registry is shared by the process, so the movies are taken out by hand while the vector
    // still keeps them alive.
    for (const auto& movie : movies)
        MovieCapture::UnregisterMovie(movie.get());
    MovieCapture::ActiveCaptures.clear();
    w->Timer1_Action();
    EXPECT_EQ(w->recordingLabel->text(), "active: (0) movies: (0)");
    EXPECT_EQ(w->RecordingListbox->count(), 0);
}

// A driver whose stream name cannot be had while `failing` is set.
class NamelessCamera : public TestCamera
{
public:
    using TestCamera::TestCamera;
    // Public, so that a test can let the camera recover between two refreshes.
    bool failing = true;
    QString GetStreamName(double stream, int32_t& index) override
    {
        if (failing)
            throw NilObjectException(QStringLiteral("no record"));
        return TestCamera::GetStreamName(stream, index);
    }
};

TEST_F(DebugWindowTest, AFailedRefreshStopsWhereItFailedAndTheNextOneStartsAfresh)
{
    const auto garage = TestCamera::Create(TestCamera::Record(QStringLiteral("Garage"), 1001));
    // The failing camera is the second of three, so there is one row before the failure and one
    // that must not appear after it.
    const auto shed = TestCamera::CreateAs<NamelessCamera>(TestCamera::Record(QStringLiteral("Shed"), 2002));
    const auto gate = TestCamera::Create(TestCamera::Record(QStringLiteral("Gate"), 3003));
    Globals::gStreamSubscribers = {1001, 2002, 3003};
    auto movie = std::make_shared<cCaptureMovie>();
    movie->name = QStringLiteral("auto_Garage");
    movie->ConstantRecording = true;
    MovieCapture::RegisterMovie(movie);
    // Takes the movie out of the registry even when a failed ASSERT leaves the test early. It is
    // declared after movie and so is destroyed first, while the pointer is still good.
    struct Unregister
    {
        cCaptureMovie* movie;
        ~Unregister() { MovieCapture::UnregisterMovie(movie); }
    } unregister{movie.get()};

    DebugWindow* w = DebugWindow::Instance();
    // This row survives only if the refresh never reaches the recording list.
    w->RecordingListbox->addItem(QStringLiteral("left over"));
    Fixtures::LogCapture log;
    // A timer event delivered as the program's application object delivers every event: an exception
    // leaving its handler goes to the application's report.
    QTimerEvent tick(w->Timer1->timerId());
    // The event carries the id of the real timer, because a QTimer ignores timer events with
    // another id. sendEvent runs the handler at once, and Guard answers false when an exception
    // came out of it.
    EXPECT_FALSE(ExceptionReport::Guard([&] { QCoreApplication::sendEvent(w->Timer1, &tick); }));
    EXPECT_EQ(log.Lines().filter(QStringLiteral("tlBl: Unhandled exception (NilObjectException) in Orlamere")).size(), 1);
    // What came before the failure stays; the rest of the run was skipped.
    EXPECT_EQ(w->streamingLabel->text(), "Streaming (3)");
    // The label above already says 3 because it is set before the rows are filled in; the rows end
    // at the camera that threw.
    EXPECT_EQ(Rows(w->StreamingListbox), QStringList{"[disabled] Garage"});
    EXPECT_EQ(w->recordingLabel->text(), "Recording");
    EXPECT_EQ(Rows(w->RecordingListbox), QStringList{"left over"});

    // The timer goes on: its next firing runs every step again.
    EXPECT_TRUE(w->Timer1->isActive());
    // Cleared before the event loop runs again, so the next firing gets past this camera.
    shed->failing = false;
    ASSERT_TRUE(WaitUntil([&] { return w->recordingLabel->text() == "active: (0) movies: (1)"; },
                          AfterTimer(w->Timer1->interval())));
    // Garage appears once: the list was emptied first and not continued from the failed run.
    EXPECT_EQ(Rows(w->StreamingListbox), QStringList({"[disabled] Garage", "[disabled] Shed", "[disabled] Gate"}));
    EXPECT_EQ(Rows(w->RecordingListbox), QStringList{"[framecount=0][constant] auto_Garage"});
}

// The entry is a member, so it is created, copied and destroyed together with its owner, and the
// census follows the owner's lifetime. The two types below work the same way with other names.
struct CensusPairA
{
    cCensusEntry census_{"CensusTestPairA"};
};
struct CensusMany
{
    cCensusEntry census_{"CensusTestMany"};
};
struct CensusSome
{
    cCensusEntry census_{"CensusTestSome"};
};

TEST_F(DebugWindowTest, CensusCountsEachCameraOnceUnderItsDriverClass)
{
    // A class without live objects may be absent from the reading, so absence counts as 0.
    const auto count = [](const ObjectCensus::Reading& r, const char* name) {
        for (const auto& [className, n] : r.classes)
            if (className == name)
                return n;
        return int64_t(0);
    };
    const char* const drivers[] = {"MJPEGSocket", "RTSPSocket", "JPEGRefreshSocket", "IP9100Socket", "HNC210Socket"};
    // Differences are compared because the program may already hold objects of these classes.
    const ObjectCensus::Reading before = ObjectCensus::Take();
    std::vector<std::shared_ptr<cCameraDriver>> cameras = {
        std::make_shared<MJPEGSocket>(), std::make_shared<RTSPSocket>(), std::make_shared<JPEGRefreshSocket>(),
        std::make_shared<IP9100Socket>(), std::make_shared<HNC210Socket>()};
    // Taken while the vector still owns the cameras; after their destruction the difference would
    // be 0.
    const ObjectCensus::Reading after = ObjectCensus::Take();
    for (const char* name : drivers)
        EXPECT_EQ(count(after, name) - count(before, name), 1) << name;
    // A camera is counted under its final class only, not once more for each base class it is
    // built from.
    EXPECT_EQ(count(after, "cCameraDriver"), 0);
    EXPECT_EQ(count(after, "cTcpCameraDriver"), 0);
}

TEST_F(DebugWindowTest, CensusCountsOwnObjectsByClassInTextOrder)
{
    std::vector<CensusPairA> pairA(7);
    // One class however its name is spelt.
    std::vector<cCensusEntry> pairB(3, cCensusEntry("CensusTestPairB"));
    // Three entries under one spelling and four under the other make 7, the same count as
    // CensusTestPairA reaches below.
    std::vector<cCensusEntry> pairBLower(4, cCensusEntry("censustestpairb"));
    std::vector<CensusMany> many(100'000);
    std::vector<CensusSome> some(20'000);
    const CensusPairA copied = pairA.front(); // copies count too
    std::vector<CensusPairA> moved = std::move(pairA); // a move is no new object
    // Seven objects and one copy make 8, the move adds none, and dropping one leaves 7: six in
    // moved and the one in copied.
    moved.pop_back();

    DebugWindow* w = DebugWindow::Instance();
    // The surplus rows must be removed, not just left blank, because the loop below reads both
    // cells of every row.
    w->ListBox1->setRowCount(500); // rows are reused, surplus ones removed
    w->BevelButton1->click();

    std::map<QString, int> rowOf;
    int64_t total = 0;
    for (int i = 0; i < w->ListBox1->rowCount(); ++i) {
        const QString count = w->ListBox1->item(i, 0)->text();
        const QString name = w->ListBox1->item(i, 1)->text();
        // Counts are padded to five digits but not cut, so 7 shows as 00007 and 100000 keeps all
        // six.
        EXPECT_GE(count.size(), 5);
        // Names are compared in lower case, so two rows that differ only in letter case count as a
        // duplicate.
        EXPECT_FALSE(rowOf.count(name.toLower())) << name.toStdString();
        rowOf[name.toLower()] = i;
        total += count.toLongLong();
        // Either spelling of a class may be the one shown, so the match ignores letter case.
        if (name.compare(QStringLiteral("CensusTestPairA"), Qt::CaseInsensitive) == 0 ||
            name.compare(QStringLiteral("CensusTestPairB"), Qt::CaseInsensitive) == 0) {
            EXPECT_EQ(count, "00007") << name.toStdString();
        }
    }
    ASSERT_TRUE(rowOf.count("censustestpaira") && rowOf.count("censustestpairb"));
    // Both classes have the count 00007, so their names decide the order and put them on
    // neighbouring rows.
    EXPECT_EQ(rowOf["censustestpairb"], rowOf["censustestpaira"] + 1);
    EXPECT_EQ(w->ListBox1->item(rowOf["censustestmany"], 0)->text(), "100000");
    EXPECT_EQ(w->ListBox1->item(rowOf["censustestsome"], 0)->text(), "20000");
    // As text "100000" comes before "20000", since 1 is less than 2; in rising numeric order the
    // two would be swapped.
    EXPECT_LT(rowOf["censustestmany"], rowOf["censustestsome"]) << "placed by text, not by number";
    // The label must equal the sum of the rows, so no counted object is left out of the table.
    EXPECT_EQ(w->StaticText1->text(), "Object Count: " + QString::number(total));
    const QString memory = w->StaticText2->text();
    ASSERT_TRUE(memory.startsWith("Memory Used: "));
    // The 13 characters skipped are "Memory Used: ". What follows is a number that is neither
    // missing nor zero-padded.
    EXPECT_FALSE(memory.mid(13).isEmpty());
    EXPECT_FALSE(memory.mid(13).front() == '0');

    // Gone objects leave the census at the next press.
    many.clear();
    some.clear();
    const int rowsBefore = w->ListBox1->rowCount();
    w->BevelButton1->click();
    // Classes with no objects left get no row, so exactly the two emptied ones disappear.
    EXPECT_EQ(w->ListBox1->rowCount(), rowsBefore - 2);
    for (int i = 0; i < w->ListBox1->rowCount(); ++i)
        EXPECT_FALSE(w->ListBox1->item(i, 1)->text().startsWith("CensusTestMany"));
}

} // namespace
