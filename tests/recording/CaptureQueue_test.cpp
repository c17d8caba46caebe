// Clips from the server and from Apple events, continuous segments and their chain, the stale scan and the
// close at quit, with real movie files and the fake server watching the recording unit.
#include "RecordingSupport.h"

#include "app/AppleEvents.h"
#include "fixtures/LogCapture.h"
#include "fixtures/LogLimiterCounts.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "base/Exceptions.h"
#include "recording/cNoFrameTimer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

// Pictures whose last release holds the thread releasing it until the test opens the gate. A movie writer's
// thread lets go of each picture once it is encoded, so while the gate is shut that writer cannot finish its
// file. A program that waits for such a finish sits out the fallback, far past any bound of the test, and
// the test fails instead of hanging.
class PictureGate
{
public:
    static constexpr int kFallbackMs = 60000;

    // A copy of `like` held by the gate. Hand it over as a temporary: the holder that lets go of it last is
    // the one held.
    QImage Picture(const QImage& like)
    {
        const std::lock_guard lock(mutex_);
        Held& held = held_.emplace_back();
        held.gate = this;
        held.pixels.assign(like.constBits(), like.constBits() + like.sizeInBytes());
        last_ = &held;
        return QImage(held.pixels.data(), like.width(), like.height(), like.bytesPerLine(), like.format(), &release,
                      &held);
    }
    // Whether the last picture made was let go of last on the test's own thread, so that nobody is held by it.
    bool LastReleasedHere() const
    {
        const std::lock_guard lock(mutex_);
        return last_ && last_->releasedHere;
    }
    bool FellBack() const
    {
        const std::lock_guard lock(mutex_);
        return fellBack_;
    }
    void Open()
    {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    struct Held
    {
        PictureGate* gate = nullptr;
        std::vector<uchar> pixels;
        bool releasedHere = false;
    };
    static void release(void* info)
    {
        Held& held = *static_cast<Held*>(info);
        PictureGate& gate = *held.gate;
        std::unique_lock lock(gate.mutex_);
        if (std::this_thread::get_id() == gate.testThread_) {
            held.releasedHere = true;
            return;
        }
        if (!gate.opened_.wait_for(lock, std::chrono::milliseconds(kFallbackMs), [&] { return gate.open_; }))
            gate.fellBack_ = true;
    }

    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::deque<Held> held_; // stable: the pictures point into it
    Held* last_ = nullptr;
    bool open_ = false;
    bool fellBack_ = false;
    const std::thread::id testThread_ = std::this_thread::get_id();
};

class CaptureQueueTest : public RecordingTest
{
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        ASSERT_TRUE(link().Connect());
        camera_ = PictureCamera::Make(QStringLiteral("Porch"));
        camera_->current = TestPicture(64, 48, 1);
    }
    void TearDown() override
    {
        gate_.Open(); // before the writers' threads are collected
        camera_->Delete();
        RecordingTest::TearDown();
    }
    double Unit() const { return camera_->getRecordUnitID(0); }
    int Count(const char* command) const { return link_->server.CountOf(command); }
    std::shared_ptr<cCaptureMovie> Movie() const { return MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")); }
    std::shared_ptr<cCaptureQueueIndex> Entry() const
    {
        return MovieCapture::ActiveCaptures.empty() ? nullptr : MovieCapture::ActiveCaptures.front();
    }
    // The server's "Vide" "VRcd" for the camera's stream.
    static cTargetCommand Record(double stream, std::optional<int> seconds, std::optional<QString> data)
    {
        cTargetCommand command;
        command.TargetClassType = "Vide";
        command.Command = "VRcd";
        command.TargetClassID = stream;
        command.keyedData = CXML::Create();
        if (seconds)
            command.keyedData->SetIntegervalue(QStringLiteral("Valu"), *seconds);
        if (data)
            command.keyedData->SetStringValue(QStringLiteral("DATA"), *data);
        return command;
    }
    static bool SavF(const QString& name, int length, const QString& info = QString())
    {
        cAppleEvent event(QStringLiteral("MovS"), QStringLiteral("SavF"),
                          {{QStringLiteral("----"), name}, {QStringLiteral("Lngt"), length}, {QStringLiteral("Info"), info}});
        return AppleEvents::HandleAppleEvent(event, event.EventClass, event.EventID);
    }
    // Runs the queue with a frame once the entry's end has passed.
    void FrameAfterEnd()
    {
        const auto entry = Entry();
        ASSERT_TRUE(entry);
        const qint64 left = std::max<qint64>(0, QDateTime::currentDateTime().msecsTo(entry->EndDate));
        ASSERT_TRUE(WaitUntil([&] { return entry->EndDate < QDateTime::currentDateTime(); }, AfterTimer(int(left))));
        MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("PORCH"), TestPicture(64, 48, 9));
    }
    // Whatever was sent to the server before has arrived: the link keeps the order, so a marker sent now
    // arrives after it, however slow the machine.
    void SentSoFarArrived()
    {
        cTargetCommand marker;
        marker.TargetClassType = "Test";
        marker.Command = "Mark";
        TessavaneSupport::TessavaneSendCommand(marker);
        ASSERT_TRUE(server().WaitForCommand("Mark", ++markers_));
    }
    // The end was set to `seconds` from a moment between `before` and `after`.
    static void ExpectEndIn(const QDateTime& end, const QDateTime& before, const QDateTime& after, int seconds)
    {
        EXPECT_TRUE(end >= before.addSecs(seconds) && end <= after.addSecs(seconds))
            << end.toString(Qt::ISODateWithMs).toStdString() << " not " << seconds << " s after "
            << before.toString(Qt::ISODateWithMs).toStdString() << " .. " << after.toString(Qt::ISODateWithMs).toStdString();
    }
    std::shared_ptr<PictureCamera> camera_;
    PictureGate gate_; // outlives the writers' threads: they are collected in TearDown
    int markers_ = 0;
};

} // namespace

TEST_F(CaptureQueueTest, ServerClipIsProlongedThenEndsWithUnitOffAndAPlayableMovie)
{
    const double stream = camera_->uniqueID();
    QDateTime before = QDateTime::currentDateTime();
    MovieCapture::RecordFromCommand(Record(stream, 60, QStringLiteral("motion")));
    QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(server().WaitForCommand("UCon"));
    EXPECT_EQ(server().Commands().back().TargetClassID, Unit());
    const auto movie = Movie();
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->FrameCount, 1); // the camera's current picture
    ExpectEndIn(movie->endDate, before, after, 60);
    EXPECT_TRUE(MovieCapture::AmIRecording(QStringLiteral("porch")));

    // A second request: its own end, even an earlier one; an empty "DATA" notes nothing on a running clip.
    before = QDateTime::currentDateTime();
    MovieCapture::RecordFromCommand(Record(stream, 0, QString()));
    after = QDateTime::currentDateTime();
    ASSERT_EQ(MovieCapture::ActiveCaptures.size(), 1u);
    ExpectEndIn(Entry()->EndDate, before, after, 0);
    EXPECT_EQ(movie->endDate, Entry()->EndDate);
    EXPECT_EQ(movie->events.size(), 1u);
    EXPECT_EQ(Movie(), movie);

    FrameAfterEnd(); // appended as the last frame, then the clip ends
    EXPECT_TRUE(movie->IsClosed());
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Porch")));
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    EXPECT_EQ(server().Commands().back().TargetClassID, Unit());
    EXPECT_EQ(Count("UCon"), 1);

    ASSERT_TRUE(WaitComplete(movie));
    const QString day = DayFolder(root_, QStringLiteral("Porch"), movie->startTime);
    const QStringList files = FilesUnder(day);
    ASSERT_EQ(files.size(), 2) << files.join(',').toStdString();
    EXPECT_TRUE(files[0].endsWith(QStringLiteral(".data")));
    EXPECT_TRUE(files[1].endsWith(QStringLiteral(".mp4")));
    if (HaveFfmpeg()) {
        const ProbedMovie probed = Probe(day + QLatin1Char('/') + files[1]);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.codec, QStringLiteral("h264"));
        EXPECT_EQ(probed.pts, FrameTimes(2, 8));
    }
}

// Recording begun and finished are lines of the camera's own source, which names it: once the camera has
// spent its lines they are held with its others, while the program's own lines still pass.
TEST_F(CaptureQueueTest, RecordingLinesAreTheCamerasOwn)
{
    const Fixtures::LogWindow window(120000); // the camera's spent lines stay spent for the whole test
    const QString source = camera_->LogSource();
    EXPECT_EQ(source, QStringLiteral("Porch (camera %1)").arg(camera_->uniqueID(), 0, 'f', 0));
    Fixtures::LogCapture log;
    Fixtures::UseUpSource(source);
    MovieCapture::RecordFromCommand(Record(camera_->uniqueID(), 1, std::nullopt));
    const auto movie = Movie();
    ASSERT_TRUE(movie);
    FrameAfterEnd();
    ASSERT_TRUE(WaitComplete(movie));
    TessavaneSupport::writeLog(QStringLiteral("the program's own line"));
    const QStringList lines = log.Lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: the program's own line")));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("recording from"))) << line.toStdString();
}

TEST_F(CaptureQueueTest, ServerCommandsThatStartNothing)
{
    Fixtures::LogCapture log;
    cTargetCommand bare = Record(camera_->uniqueID(), 10, std::nullopt);
    bare.keyedData.reset();
    MovieCapture::RecordFromCommand(bare);
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: record from command received with no data")));
    MovieCapture::RecordFromCommand(Record(123, 10, std::nullopt));
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: no stream could be found at id: 123")));
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    EXPECT_FALSE(QFileInfo::exists(root_));
}

TEST_F(CaptureQueueTest, AppleEventClips)
{
    Fixtures::LogCapture log;
    // No camera carries the name: false, and not even the root is made.
    EXPECT_FALSE(SavF(QStringLiteral("Nobody"), 30));
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: record from verb cannot find a stream named (Nobody)")));
    EXPECT_FALSE(QFileInfo::exists(root_));

    // No recordings root: logged and answered false, nothing queued.
    Globals::AutoCaptureRootFolder.clear();
    EXPECT_FALSE(SavF(QStringLiteral("Porch"), 30));
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: no AutoCapture root folder found, cannot record from: Porch")));
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    Globals::AutoCaptureRootFolder = root_.toStdString();

    // No length: "snippetlength" minutes; the event noted.
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("snippetlength"), 10);
    const QDateTime before = QDateTime::currentDateTime();
    EXPECT_TRUE(SavF(QStringLiteral("porch"), 0, QStringLiteral("bell")));
    const QDateTime after = QDateTime::currentDateTime();
    const auto movie = Movie();
    ASSERT_TRUE(movie);
    ExpectEndIn(Entry()->EndDate, before, after, 600);
    EXPECT_EQ(movie->endDate, Entry()->EndDate);
    ASSERT_EQ(movie->events.size(), 1u);
    EXPECT_EQ(movie->events[0].second, QStringLiteral("bell"));
    EXPECT_TRUE(server().WaitForCommand("UCon"));

    // Turned continuous: five minutes after the clip began, no end shown; a clip request then only notes.
    camera_->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, camera_->GetXML(), QString(), false);
    EXPECT_EQ(Entry()->EndDate, movie->startTime.addSecs(300));
    EXPECT_FALSE(movie->endDate.isValid());
    EXPECT_TRUE(SavF(QStringLiteral("Porch"), 5, QStringLiteral("again")));
    EXPECT_EQ(Entry()->EndDate, movie->startTime.addSecs(300));
    EXPECT_EQ(movie->events.size(), 2u);

    // The movie open without its entry: false, nothing changes.
    MovieCapture::ActiveCaptures.clear();
    EXPECT_FALSE(SavF(QStringLiteral("Porch"), 5, QStringLiteral("lost")));
    EXPECT_EQ(movie->events.size(), 2u);
    EXPECT_EQ(Count("UCon"), 1);
}

TEST_F(CaptureQueueTest, ContinuousSegmentsChainUntilSwitchedOff)
{
    const CXMLRef record = camera_->GetXML();
    record->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    record->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    // A ring of eleven slots, four filled: the segment begins with those four.
    camera_->ring.assign(11, QImage());
    for (int i = 0; i < 4; ++i)
        camera_->ring[size_t(i)] = TestPicture(64, 48, 10 + i);
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, record, QStringLiteral("on"), false));
    const QDateTime after = QDateTime::currentDateTime();
    const auto first = Movie();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->FrameCount, 4);
    EXPECT_TRUE(first->ConstantRecording);
    ExpectEndIn(Entry()->EndDate, before, after, 300);
    // Switching on again with an empty reason changes nothing.
    MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, record, QString(), false);
    EXPECT_EQ(first->events.size(), 1u);
    EXPECT_EQ(MovieCapture::ActiveCaptures.size(), 1u);

    // The segment's end passes: the next segment begins at once with the current picture; no "UCof".
    Entry()->EndDate = QDateTime::currentDateTime().addSecs(-1);
    MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), TestPicture(64, 48, 20));
    EXPECT_TRUE(first->IsClosed());
    EXPECT_EQ(first->FrameCount, 5);
    const auto second = Movie();
    ASSERT_TRUE(second && second != first);
    EXPECT_EQ(second->FrameCount, 1);
    EXPECT_TRUE(second->ConstantRecording);
    EXPECT_EQ(MovieCapture::ActiveCaptures.size(), 1u);

    // Switched off in the record: the chain ends with this segment.
    record->SetBooleanValue(QStringLiteral("RecordAll0"), false);
    Entry()->EndDate = QDateTime::currentDateTime().addSecs(-1);
    MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), TestPicture(64, 48, 21));
    EXPECT_FALSE(Movie());
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    ASSERT_TRUE(WaitComplete(first) && WaitComplete(second));
    SentSoFarArrived();
    EXPECT_EQ(Count("UCof"), 0);
    EXPECT_EQ(FilesUnder(root_).filter(QStringLiteral(".mp4")).size(), 2);
}

TEST_F(CaptureQueueTest, ARenamedOrDeletedCameraStartsNoSegment)
{
    const CXMLRef record = camera_->GetXML();
    record->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    EXPECT_FALSE(MovieCapture::AutoConstantCapture(QStringLiteral("Old name"), 0, record, QString(), true));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Old name")));
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    EXPECT_FALSE(QFileInfo::exists(root_));
}

TEST_F(CaptureQueueTest, StaleScanClosesEntriesEndedOverAMinuteAgo)
{
    EXPECT_EQ(cNoFrameTimer().Period(), 30000);
    struct Case
    {
        int msAgo;
        bool closed;
    };
    // Strictly more than 60 seconds, to the millisecond.
    for (const Case c : {Case{60000, false}, Case{60001, true}, Case{60999, true}}) {
        SCOPED_TRACE(c.msAgo);
        ASSERT_TRUE(SavF(QStringLiteral("Porch"), 30));
        const auto movie = Movie();
        const QDateTime now = QDateTime::currentDateTime();
        Entry()->EndDate = now.addMSecs(-c.msAgo);
        MovieCapture::CloseStaleMovies(now);
        EXPECT_EQ(movie->IsClosed(), c.closed);
        EXPECT_EQ(MovieCapture::ActiveCaptures.empty(), c.closed);
        ResetRecording();
    }
    SentSoFarArrived();
    EXPECT_EQ(Count("UCof"), 0); // not even for a clip
}

TEST_F(CaptureQueueTest, QuitFinishesEveryMovieQueuedOrNot)
{
    ASSERT_TRUE(SavF(QStringLiteral("Porch"), 30));
    const auto queued = Movie();
    // A second movie whose entry is gone: finished too, so no file stays temporary.
    const auto gate = PictureCamera::Make(QStringLiteral("Gate"));
    gate->current = TestPicture(64, 48, 3);
    ASSERT_TRUE(SavF(QStringLiteral("Gate"), 30));
    const auto orphan = MovieCapture::GetMovieByName(QStringLiteral("auto_Gate"));
    MovieCapture::ActiveCaptures.pop_back();

    MovieCapture::CompleteAllMovies();
    EXPECT_TRUE(queued->IsClosed() && orphan->IsClosed());
    EXPECT_TRUE(MovieCapture::OpenMovies().empty());
    const QStringList files = FilesUnder(root_);
    EXPECT_EQ(files.filter(QStringLiteral(".mp4")).size(), 2);
    EXPECT_TRUE(files.filter(QStringLiteral("recording - ")).isEmpty());
    gate->Delete();
}

TEST_F(CaptureQueueTest, SegmentSwitchesDoNotWaitForFinishesAndQuitCompletesThemAll)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::LogCapture log;
    std::mt19937 rng(5);
    const QImage noise[] = {NoisyPicture(1280, 720, rng), NoisyPicture(1280, 720, rng)};
    std::vector<std::shared_ptr<PictureCamera>> cameras{camera_};
    for (const char* name : {"Gate", "Yard"})
        cameras.push_back(PictureCamera::Make(QString::fromLatin1(name)));
    std::vector<std::shared_ptr<cCaptureMovie>> segments;
    const auto opened = qScopeGuard([&] { gate_.Open(); }); // before the movies are let go of
    for (const auto& camera : cameras) {
        camera->current = noise[0];
        camera->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
        const QString stream = camera->GetXML()->GetStringValue(QStringLiteral("Name"));
        ASSERT_TRUE(MovieCapture::AutoConstantCapture(stream, 0, camera->GetXML(), QStringLiteral("on"), true));
        segments.push_back(MovieCapture::GetMovieByName(QStringLiteral("auto_") + stream));
        // A backlog of pictures that take the encoder a while, within what the queue holds without waiting.
        for (int i = 1; i <= 6; ++i)
            MovieCapture::ProcessCaptureQueue(camera->uniqueID(), stream, noise[i % 2]);
        // Then a picture the writer's thread is held at until the gate opens: its file cannot be finished
        // before. Should the thread have been done with one before the call let go of it, another follows.
        bool held = false;
        for (int tries = 0; tries < 5 && !held; ++tries) {
            MovieCapture::ProcessCaptureQueue(camera->uniqueID(), stream, gate_.Picture(noise[0]));
            held = !gate_.LastReleasedHere();
        }
        ASSERT_TRUE(held) << stream.toStdString();
    }

    // Every segment ends at once, as with short segments: each switch is back, the next segment open, while
    // the old segment's file cannot be finished. A switch that waited for that would sit out the gate's
    // fallback of a minute.
    for (const auto& entry : MovieCapture::ActiveCaptures)
        entry->EndDate = QDateTime::currentDateTime().addSecs(-1);
    const std::vector<std::shared_ptr<cCaptureMovie>> ending = segments;
    for (const auto& movie : ending) {
        QElapsedTimer clock;
        clock.start();
        MovieCapture::ProcessCaptureQueue(movie->StreamID, movie->name.mid(5), noise[1]);
        EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs) << movie->name.toStdString();
        EXPECT_FALSE(gate_.FellBack()) << movie->name.toStdString();
        EXPECT_TRUE(movie->IsClosed());
        const auto next = MovieCapture::GetMovieByName(movie->name);
        ASSERT_TRUE(next && next != movie);
        segments.push_back(next);
    }

    // Quitting while those files are still being finished: every movie has its final name, plays to its
    // end and has its summary once the quit step is over.
    gate_.Open();
    MovieCapture::CompleteAllMovies();
    const QStringList files = FilesUnder(root_);
    EXPECT_TRUE(files.filter(QStringLiteral("recording - ")).isEmpty()) << files.join(',').toStdString();
    EXPECT_EQ(files.filter(QStringLiteral(".mp4")).size(), 6);
    EXPECT_EQ(files.filter(QStringLiteral(".data")).size(), 3); // the first segments' "on"
    const QStringList lines = log.Lines();
    for (const auto& movie : segments) {
        SCOPED_TRACE(movie->name.toStdString());
        ASSERT_TRUE(movie->IsComplete());
        const QString file = QString::fromStdString(movie->FinalFile().string());
        ASSERT_TRUE(QFileInfo::exists(file));
        const ProbedMovie probed = Probe(file);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(qint64(probed.pts.size()), movie->FrameCount);
        const QString summary = QStringLiteral("tlBl:  finished recording from %1 (flattened %2 frames in ")
                                    .arg(movie->name.mid(5))
                                    .arg(movie->FrameCount);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(summary); }))
            << lines.join('\n').toStdString();
    }
    for (size_t i = 1; i < cameras.size(); ++i)
        cameras[i]->Delete();
}

TEST_F(CaptureQueueTest, ContinuousRecordingByAppleEventFindsTheStreamByName)
{
    struct Case
    {
        const char* id;
        const char* name;
        bool answer;
    };
    for (const Case c : {Case{"strr", "PORCH", true}, Case{"ENDR", "porch", true}, Case{"StrR", "Nobody", false},
                         Case{"EndR", "Nobody", false}}) {
        cAppleEvent event(QStringLiteral("MovS"), QString::fromLatin1(c.id),
                          {{QStringLiteral("----"), QString::fromLatin1(c.name)}, {QStringLiteral("Info"), QStringLiteral("why")}});
        EXPECT_EQ(AppleEvents::HandleAppleEvent(event, event.EventClass, event.EventID), c.answer) << c.id << c.name;
    }
    ASSERT_EQ(camera_->autoRecordCalls.size(), 2u);
    EXPECT_EQ(camera_->autoRecordCalls[0], std::make_tuple(true, 0.0, QStringLiteral("why")));
    EXPECT_EQ(camera_->autoRecordCalls[1], std::make_tuple(false, 0.0, QString()));
}

TEST_F(CaptureQueueTest, CamerasOfOneNameRecordApartAndARequestByNameIsForTheFirstMet)
{
    // The twin takes the name last: the name index meets it first, the stream IDs meet the older camera
    // first.
    const auto twin = PictureCamera::Make(QStringLiteral("Porch"));
    twin->current = TestPicture(64, 48, 2);
    const double mineID = camera_->uniqueID(), twinID = twin->uniqueID();
    ASSERT_LT(mineID, twinID);

    // The server asks by stream: that camera alone records.
    MovieCapture::RecordFromCommand(Record(mineID, 60, QStringLiteral("motion")));
    EXPECT_TRUE(MovieCapture::AmIRecording(mineID, QStringLiteral("Porch")));
    EXPECT_FALSE(MovieCapture::AmIRecording(twinID, QStringLiteral("Porch")));
    ASSERT_TRUE(WaitUntil([&] { return Count("UCon") == 1; }));

    // A clip asked by name: the camera that bears the name in the name index, and no other.
    ASSERT_TRUE(SavF(QStringLiteral("porch"), 60, QStringLiteral("bell")));
    ASSERT_EQ(MovieCapture::ActiveCaptures.size(), 2u);
    const auto mine = MovieCapture::MovieOfStream(*camera_, 0);
    const auto theirs = MovieCapture::MovieOfStream(*twin, 0);
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine->events.size(), 1u) << "the clip asked by name went to the other camera too";
    EXPECT_EQ(theirs->events.size(), 1u);
    SentSoFarArrived();
    std::vector<double> units;
    for (const cTargetCommand& command : server().Commands())
        if (command.Command == "UCon")
            units.push_back(command.TargetClassID);
    EXPECT_EQ(units, (std::vector<double>{Unit(), twin->getRecordUnitID(0)}));

    // Each stream's frames reach its own movie only.
    for (int i = 0; i < 3; ++i)
        MovieCapture::ProcessCaptureQueue(mineID, QStringLiteral("Porch"), TestPicture(64, 48, 3));
    MovieCapture::ProcessCaptureQueue(twinID, QStringLiteral("PORCH"), TestPicture(64, 48, 4));
    EXPECT_EQ(mine->FrameCount, 1 + 3);
    EXPECT_EQ(theirs->FrameCount, 1 + 1);

    // Both close: neither file replaces the other, in the one folder of the name.
    MovieCapture::CompleteAllMovies();
    ASSERT_TRUE(mine->IsComplete() && theirs->IsComplete());
    EXPECT_NE(mine->FinalFile(), theirs->FinalFile());
    const QStringList files = FilesUnder(root_ + QStringLiteral("/Porch"));
    EXPECT_EQ(files.filter(QStringLiteral(".mp4")).size(), 2) << files.join(',').toStdString();
    EXPECT_EQ(files.filter(QStringLiteral(".data")).size(), 2) << files.join(',').toStdString();

    // Continuous recording switched by name: the first camera in stream-ID order, and no other.
    for (const char* id : {"StrR", "EndR"}) {
        cAppleEvent event(QStringLiteral("MovS"), QString::fromLatin1(id),
                          {{QStringLiteral("----"), QStringLiteral("Porch")}, {QStringLiteral("Info"), QStringLiteral("why")}});
        EXPECT_TRUE(AppleEvents::HandleAppleEvent(event, event.EventClass, event.EventID)) << id;
    }
    EXPECT_EQ(camera_->autoRecordCalls, (std::vector<std::tuple<bool, double, QString>>{
                                            {true, 0.0, QStringLiteral("why")}, {false, 0.0, QString()}}));
    EXPECT_TRUE(twin->autoRecordCalls.empty()) << "switched by name on the other camera too";
    twin->Delete();
}

namespace {

// A camera that fails when asked for its picture.
class FailingCamera : public PictureCamera
{
public:
    using PictureCamera::PictureCamera;
    bool fail = false;
    QImage GetImage(double stream) override
    {
        if (fail)
            throw NilObjectException(QStringLiteral("no picture"));
        return PictureCamera::GetImage(stream);
    }
};

} // namespace

TEST_F(CaptureQueueTest, AFailureIsReportedWithItsStepAndEndsOnlyThisFrame)
{
    Fixtures::LogCapture log;
    const auto yard = TestCamera::CreateAs<FailingCamera>(TestCamera::Record(QStringLiteral("Yard")));
    yard->current = TestPicture(64, 48, 2);
    const CXMLRef record = yard->GetXML();
    record->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    ASSERT_TRUE(SavF(QStringLiteral("Porch"), 30));                                                  // index 0
    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Yard"), 0, record, QString(), true)); // index 1
    ASSERT_EQ(MovieCapture::ActiveCaptures.size(), 2u);

    // The segment ends and its successor fails on the camera's picture, inside Close at index 1.
    MovieCapture::ActiveCaptures[1]->EndDate = QDateTime::currentDateTime().addSecs(-1);
    yard->fail = true;
    MovieCapture::ProcessCaptureQueue(yard->uniqueID(), QStringLiteral("Yard"), TestPicture(64, 48, 3));
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: error: NilObjectException: ProcessCaptureQueue: 7.1")))
        << log.Lines().join('\n').toStdString();
    // What was done stays done; the next frame is processed normally.
    ASSERT_EQ(MovieCapture::ActiveCaptures.size(), 2u); // Porch's clip and the successor set up before the failure
    yard->fail = false;
    const auto porch = Movie();
    MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), TestPicture(64, 48, 4));
    EXPECT_EQ(porch->FrameCount, 2);
    yard->Delete();
}
