// The helper's time shared between cameras of very different cost, in this process with the built helper.
// Runs chosen with SHARE_CASES ("share", "lane", "hang", "outside", a list; default "share,lane"):
//
// share: four 640 x 480 MJPEG cameras at 10 fps with levels and a caption, first alone and then beside a
// 3840 x 2160 one at 5 fps with scale, exposure, levels, denoise and a caption. Each camera is a stand-in
// on 127.0.0.1 fed at its rate; a frame counts when its own adjusted picture reaches its road (a frame
// dropped or caught by a helper restart, or a picture kept from an earlier frame, does not). The helper holds
// no frame back: the moment it frees it takes the next queued request of the camera it served least
// recently. Prints the share of the frames the small cameras sent that came out adjusted, beside the large
// one against alone (target: at least three quarters), the large one's share of its own frames, and what
// one request of each costs the helper. The
// stand-ins are fed from this process's event loop: on a loaded machine they send fewer than 10 a second,
// which is why the shares are of the frames sent.
// SHARE_SECONDS (default 20) is the length of each run; SHARE_LARGE (default 3840x2160) the large size.
//
// lane: the picture helper's lane under whole cameras, each recording a movie, shown in its monitor window
// and exported to the stand-in server: four 640 x 480 cameras at 10 fps with the turn and a caption, alone and
// beside each large kind, which also runs alone: 3840 x 2160 at 5 fps and 7680 x 4320 at 5 fps (scale 50,
// exposure, levels, denoise, turn, caption; "4k", "8kheavy"), 7680 x 4320 at 2 fps (turn and caption;
// "8kflip"), and a 3840 x 2160 camera at 5 fps changing its frame size, 30 sizes of 3840 x (2160 + 8 i) in turn,
// with the turn and a caption, so that its pictures keep their size ("4ksizes", which first runs alone sending
// one size); LANE_KINDS (default 4k,8kheavy,8kflip) chooses them. Each case
// also shows how far this process's peak resident memory rose during it. Prints the small cameras' kept share (their
// adjusted frames a second beside a large one against alone; target: at least three quarters each), each large
// one's adjusted pictures a second beside the small ones against alone (target: at least half), the share of
// a core used meanwhile by the lane's thread ("picture helper"), by Prismel and by this whole process, and
// what one request of each camera costs the helper (only requests it served count). And the longest gap
// between each camera's adjusted pictures: alone, from the large camera's first frame on (a new helper, as at
// the program's start) and after Prismel is killed beside them (target: at most the gap alone plus 2 s). The
// server is on another machine (pictures re-encoded for it), on this one, or both in turn: LANE_SERVER=remote
// (default), local or both. LANE_SECONDS (default 8) is the length of each case's measured stretch.
//
// hang and outside (only when asked): which camera a hang of the helper is blamed on, read from the log. Run
// each in a process of its own: what the helper's share remembers of a camera stays in the process, and a
// camera made later may come at a deleted one's address.
// hang: two adjusted 7680 x 4320 cameras at 2 fps ("North Wall", "South Wall": scale 90%, exposure, levels,
// denoise, turn, caption; HANG_LARGE=1 for "North Wall" alone) and a 640 x 480 one at 5 fps (turn, caption),
// subscribed (and recorded with HANG_RECORD=1); once each large one has been served in time at its size, the
// helper's process is held to HANG_DUTY % of a core (default 3; stopped and continued every 100 ms, the throttle
// following each new helper, held as soon as it appears or after running free for its first HANG_FREE_MS, as a
// cpu cgroup's quota lets a new process run) for HANG_SECONDS (default 50), so that an 8K request outlasts the
// helper's wait as on a slow machine. Prints the helpers started meanwhile and when, each camera's time-outs up
// to its plain-picture spell line, the lines in order with the large ones' adjusted pictures, and the small
// camera's adjusted frames a second against its rate, and in each 10 s of the hold.
// outside: an adjusted, recorded 3840 x 2160 camera at 5 fps ("Big Yard", the same adjustments) beside two
// small ones at 10 fps, subscribed, for 60 s: at 12 s and at 26 s the helper is stopped from outside (SIGSTOP)
// for 4 s as soon as its region holds one of that camera's frames, its replacement serving the camera in time
// between. Prints the spell lines (none is due: the hangs are not the camera's) and how many of its movie's
// frames (the pictures its road recorded) and of its export's pictures at the server's frame notices were plain.
#include "HelperThrottle.h"
#include "ServeEvents.h"

#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PacedCamera.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"
#include "helper/PrismelChannel.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/FrameOverlays.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const QSize kSmall(640, 480);

// A camera of the fleet, sending its frames to its driver once started.
void Start(Fixtures::PacedCamera& camera, const CXMLRef& r)
{
    r->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    r->SetIntegervalue(QStringLiteral("Port"), camera.peer->Port());
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("DoLevels0"), true);
    r->SetIntegervalue(QStringLiteral("contrast0"), 120);
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true); // somebody uses the picture
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    Globals::CamXML->InsertContainer(r);
    auto driver = std::make_shared<MJPEGSocket>();
    driver->LoadFromXML(r);
    camera.driver = std::move(driver);
    camera.Watch();
}

// What one request costs the helper, in ms: the median of five on the helper's queue, with the cameras quiet.
// Only requests the helper served count: one a helper restart caught, or made while the helper could not
// serve, comes back without a picture and is asked again after a pause, for at most 20 s. Negative when none
// was served.
double RequestMs(const PictureManipulation::AdjustmentOrder& order, const QByteArray& jpeg)
{
    std::vector<double> ms;
    QElapsedTimer patience;
    patience.start();
    while (ms.size() < 5 && patience.elapsed() < 20000) {
        std::mutex lock;
        std::condition_variable done;
        bool over = false;
        double took = 0;
        PictureManipulation::AdjustOutcome outcome = PictureManipulation::AdjustOutcome::Failed;
        PictureManipulation::RunOnHelperQueue([&] {
            QElapsedTimer clock;
            clock.start();
            const PictureManipulation::AdjustedPicture made = PictureManipulation::AdjustOnWorker(order, jpeg, {});
            const std::lock_guard hold(lock);
            took = double(clock.nsecsElapsed()) / 1e6;
            outcome = made.outcome;
            over = true;
            done.notify_all();
        });
        {
            std::unique_lock hold(lock);
            done.wait(hold, [&] { return over; });
        }
        if (outcome == PictureManipulation::AdjustOutcome::Adjusted)
            ms.push_back(took);
        else
            Serve(250); // the event loop replaces a helper found gone meanwhile
    }
    if (ms.empty())
        return -1;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

QString Ms(double ms)
{
    return ms < 0 ? QStringLiteral("n/a (never served)") : QString::asprintf("%.1f ms", ms);
}

// The share run: four small cameras with levels and a caption, alone and then beside one large one.
bool ShareCase(int seconds, QSize largeSize, const std::vector<QByteArray>& numbered, int band)
{
    std::vector<std::unique_ptr<Fixtures::PacedCamera>> small;
    for (int i = 0; i < 4; ++i) {
        auto camera = std::make_unique<Fixtures::PacedCamera>();
        camera->frame = [&numbered](int n) { return numbered[size_t(n) % numbered.size()]; };
        camera->which = [band](const QImage& picture) { return Fixtures::FrameNumber(picture, kSmall, band); };
        Start(*camera, CXML::Create(QStringLiteral("Camera")));
        small.push_back(std::move(camera));
    }
    Fixtures::PacedCamera large;
    const QSize largeAdjusted(largeSize.width() / 2, largeSize.height() / 2 + band);
    std::vector<QByteArray> largeFrames;
    for (int seed = 0; seed < 4; ++seed)
        largeFrames.push_back(FakeMJPEGCamera::MakeJPEG(largeSize.width(), largeSize.height(), seed));
    large.frame = [&largeFrames](int n) { return largeFrames[size_t(n) % largeFrames.size()]; };
    large.which = [largeAdjusted](const QImage& picture) {
        return picture.size() == largeAdjusted ? qint64(picture.cacheKey()) : qint64(-1); // a picture made anew
    };
    {
        const CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        for (const char* flag : {"DoScale0", "doExposure0", "DoDenoise0"})
            r->SetBooleanValue(QString::fromLatin1(flag), true);
        r->SetIntegervalue(QStringLiteral("scaleValue0"), 50);
        r->SetIntegervalue(QStringLiteral("exposure0"), 105);
        Start(large, r);
    }
    for (auto* camera : {small[0].get(), small[1].get(), small[2].get(), small[3].get(), &large})
        if (!WaitUntil([&] { return camera->peer->Requests.size() == 1; }, 10000)) {
            std::printf("a camera did not connect\n");
            return false;
        }

    const auto madeBySmall = [&] {
        int made = 0;
        for (const auto& camera : small)
            made += camera->made;
        return made;
    };
    const auto sentBySmall = [&] {
        int sent = 0;
        for (const auto& camera : small)
            sent += camera->sent;
        return sent;
    };
    for (size_t i = 0; i < small.size(); ++i)
        QTimer::singleShot(int(25 * i), &small[i]->context, [camera = small[i].get()] { camera->timer.start(100); });
    RunEventsFor(2000);
    int made0 = madeBySmall(), sent0 = sentBySmall();
    QElapsedTimer clock;
    clock.start();
    RunEventsFor(seconds * 1000);
    const double aloneFps = double(madeBySmall() - made0) * 1000 / double(clock.elapsed()) / 4;
    const double aloneShare = double(madeBySmall() - made0) / std::max(1, sentBySmall() - sent0);

    large.timer.start(200);
    WaitUntil([&] { return large.made > 0; }, 30000);
    RunEventsFor(2000);
    made0 = madeBySmall(), sent0 = sentBySmall();
    const int largeMade0 = large.made, largeSent0 = large.sent;
    clock.restart();
    RunEventsFor(seconds * 1000);
    const double besideFps = double(madeBySmall() - made0) * 1000 / double(clock.elapsed()) / 4;
    const double besideShare = double(madeBySmall() - made0) / std::max(1, sentBySmall() - sent0);
    const int largeMade = large.made - largeMade0, largeSent = large.sent - largeSent0;
    for (auto& camera : small)
        camera->timer.stop();
    large.timer.stop();
    RunEventsFor(3000);

    // What a request of each costs the helper, with both cameras quiet.
    const double smallMs = RequestMs(PictureManipulation::OrderFor(*small[0]->driver, 0, false), numbered[1]);
    const double largeMs = RequestMs(PictureManipulation::OrderFor(*large.driver, 0, false), largeFrames[0]);

    std::printf("four %dx%d cameras at 10 fps (levels, caption) beside one %dx%d at 5 fps (scale, exposure, "
                "levels, denoise, caption), %d s each run:\n",
                kSmall.width(), kSmall.height(), largeSize.width(), largeSize.height(), seconds);
    std::printf("  one request costs the helper %s small, %s large (%.1fx)\n", qPrintable(Ms(smallMs)),
                qPrintable(Ms(largeMs)), smallMs > 0 && largeMs > 0 ? largeMs / smallMs : 0.0);
    std::printf("  small cameras alone: %.1f%% of the frames they sent adjusted (%.2f a second each)\n", aloneShare * 100,
                aloneFps);
    std::printf("  small cameras beside the large one: %.1f%% of the frames they sent adjusted (%.2f a second each)\n",
                besideShare * 100, besideFps);
    std::printf("  ratio beside / alone %.3f (target >= 0.75)\n", aloneShare > 0 ? besideShare / aloneShare : 0.0);
    std::printf("  large camera: %d of %d frames adjusted (%.0f%%)\n", largeMade, largeSent,
                largeSent ? 100.0 * largeMade / largeSent : 0.0);
    std::fflush(stdout);

    for (auto& camera : small)
        camera->driver->Delete();
    large.driver->Delete();
    DrainDeferredDeletes();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The lane run

// User plus system time in a /proc stat file, in seconds; negative when it cannot be read.
double CpuSeconds(const QString& stat)
{
    QFile f(stat);
    if (stat.isEmpty() || !f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const qsizetype named = text.lastIndexOf(')'); // the name may hold spaces and brackets
    if (named < 0)
        return -1;
    // After the name: the state (field 3) ... utime (14), stime (15).
    const QList<QByteArray> fields = text.mid(named + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Time a thread spent ready to run but waiting for a CPU, from its schedstat, in seconds; negative when unread.
double WaitedForCpu(const QString& thread)
{
    QFile f(thread + QStringLiteral("/schedstat"));
    if (thread.isEmpty() || !f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    return fields.size() >= 2 ? double(fields[1].toLongLong()) / 1e9 : -1;
}

// The /proc folder of this process's thread of that name; empty when there is none.
QString ThreadFolder(const QByteArray& name)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(::getpid());
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return tasks + QLatin1Char('/') + tid;
    }
    return {};
}

// The share of a core the lane's thread, Prismel and this whole process use over a stretch.
struct CpuUse
{
    double lane = -1, prismel = -1, process = -1; // negative: could not be read
    double laneWaited = -1;                        // the lane's thread ready but without a CPU (the machine's load)
    bool helperReplaced = false;
};

class CpuMeter
{
public:
    void Start()
    {
        lane_ = ThreadFolder("picture helper");
        pid_ = HelperPid();
        prismel_ = pid_ > 0 ? QStringLiteral("/proc/%1/stat").arg(pid_) : QString();
        process_ = QStringLiteral("/proc/%1/stat").arg(::getpid());
        lane0_ = CpuSeconds(lane_ + QStringLiteral("/stat"));
        laneWaited0_ = WaitedForCpu(lane_);
        prismel0_ = CpuSeconds(prismel_);
        process0_ = CpuSeconds(process_);
        clock_.start();
    }
    CpuUse Stop() const
    {
        CpuUse use;
        const double wall = double(clock_.nsecsElapsed()) / 1e9;
        const auto share = [wall](double from, double to) { return from >= 0 && to >= 0 ? (to - from) / wall : -1; };
        use.lane = share(lane0_, CpuSeconds(lane_ + QStringLiteral("/stat")));
        use.laneWaited = share(laneWaited0_, WaitedForCpu(lane_));
        use.prismel = share(prismel0_, CpuSeconds(prismel_));
        use.process = share(process0_, CpuSeconds(process_));
        use.helperReplaced = HelperPid() != pid_;
        return use;
    }

private:
    QString lane_, prismel_, process_;
    qint64 pid_ = 0;
    double lane0_ = -1, laneWaited0_ = -1, prismel0_ = -1, process0_ = -1;
    QElapsedTimer clock_;
};

struct LargeKind
{
    const char* key;  // its name in LANE_KINDS
    const char* what; // as the tables name it
    QSize size;
    int periodMs;
    bool filters; // scale 50, exposure, levels and denoise besides the turn and the caption
    int sizes = 1; // frame sizes sent in turn: size, then 8 rows taller each
};

const LargeKind kLargeKinds[] = {
    {"4k", "3840x2160 heavy at 5 fps", QSize(3840, 2160), 200, true},
    {"8kheavy", "7680x4320 heavy at 5 fps", QSize(7680, 4320), 200, true},
    {"8kflip", "7680x4320 turn+caption at 2 fps", QSize(7680, 4320), 500, false},
    {"4ksizes", "4K in 30 heights, turn+caption at 5 fps", QSize(3840, 2160), 200, false, 30},
};

QSize FrameSize(const LargeKind& kind, int i)
{
    return QSize(kind.size.width(), kind.size.height() + 8 * i);
}

QSize AdjustedSize(const LargeKind& kind, int band, int i = 0)
{
    const QSize size = FrameSize(kind, i);
    return kind.filters ? QSize(size.width() / 2, size.height() / 2 + band) : QSize(size.width(), size.height() + band);
}

// This process's resident memory now ("VmRSS") or at its peak ("VmHWM"), in bytes; -1 when unread.
qint64 MemoryLine(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The peak resident memory starts again from what is resident now.
void ResetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The lane run's clock, in ms: when each camera's adjusted pictures came.
QElapsedTimer gLaneClock;

// A camera of the lane run: its record, its window open, its stream exported to the server, recording.
struct LaneCamera
{
    Fixtures::PacedCamera paced;
    QString name;
    std::shared_ptr<cCaptureMovie> movie;
    std::vector<qint64> madeAt; // each adjusted picture `paced` counted, on gLaneClock
    int stamped = 0;
    bool oneSize = false; // a camera of many sizes sends only its first
};

std::unique_ptr<LaneCamera> MakeLaneCamera(const QString& name, const std::function<void(const CXMLRef&)>& adjust)
{
    auto camera = std::make_unique<LaneCamera>();
    camera->name = name;
    const CXMLRef r = CXML::Create(QStringLiteral("Camera"));
    r->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    r->SetStringValue(QStringLiteral("Name"), name);
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    r->SetIntegervalue(QStringLiteral("Port"), camera->paced.peer->Port());
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("VFlip0"), true);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    adjust(r);
    Globals::CamXML->InsertContainer(r);
    // A camera left quiet while the others run is not reconnected.
    auto driver = std::make_shared<MJPEGSocket>(MJPEGSocket::kNoPictureMs, cDriverPeriods{.stall = 600000});
    driver->LoadFromXML(r);
    camera->paced.driver = std::move(driver);
    camera->paced.Watch();
    // Connected after the paced camera's count, so called after it: the time of each picture it counted.
    QObject::connect(camera->paced.driver.get(), &cCameraDriver::FrameProcessed, &camera->paced.context,
                     [cam = camera.get()] {
                         if (cam->paced.made != cam->stamped) {
                             cam->stamped = cam->paced.made;
                             cam->madeAt.push_back(gLaneClock.elapsed());
                         }
                     });
    return camera;
}

int NoticesFor(FakeTessavaneServer& server, double id)
{
    int n = 0;
    for (const cTargetCommand& c : server.Commands())
        if (c.Command == "SFrm" && c.TargetClassID == id)
            ++n;
    return n;
}

// The run's records and movies under `folder`, and the link to the stand-in server up (told when not).
bool OpenLink(LinkHarness& link, const QString& folder, const QString& run)
{
    Globals::AutoCaptureRootFolder = (folder + QLatin1Char('/') + run + QStringLiteral("-movies")).toStdString();
    Globals::gPreferencesFolderitem = (folder + QLatin1Char('/') + run + QStringLiteral("-prefs.bxml")).toStdString();
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    if (link.ConnectWithSession())
        return true;
    std::printf("the link to the stand-in server did not come up\n");
    return false;
}

// The camera connected and exported to the server; in its window and recording when asked.
bool Subscribe(LinkHarness& link, LaneCamera& camera, bool window, bool record)
{
    if (!WaitUntil([&] { return camera.paced.peer->Requests.size() == 1; }, 10000))
        return false;
    cCameraDriver& driver = *camera.paced.driver;
    if (window)
        driver.ShowMonitorWindow(0, false);
    link.server.Send(FakeTessavaneServer::Command("Vide", "SVid", driver.UniqueID));
    if ((window && !driver.MyMonitorWindow) || !WaitUntil([&] { return NoticesFor(link.server, driver.UniqueID) >= 1; }))
        return false;
    if (!record)
        return true;
    if (!MovieCapture::AutoConstantCapture(camera.name, 0, driver.GetXML(), QString(), true))
        return false;
    camera.movie = MovieCapture::GetMovie(driver.UniqueID, QStringLiteral("auto_") + camera.name);
    return camera.movie != nullptr;
}

// The cameras stopped sending, and their frames on their way finished.
void StopAll(const std::vector<LaneCamera*>& cameras)
{
    for (LaneCamera* camera : cameras)
        camera->paced.timer.stop();
    ServeUntil(
        [&] {
            for (LaneCamera* camera : cameras)
                if (camera->paced.driver->FrameInFlight())
                    return false;
            return true;
        },
        30000);
}

// A small camera sending numbered frames, each adjusted one counted.
std::unique_ptr<LaneCamera> SmallCamera(const QString& name, const std::vector<QByteArray>& numbered, int band)
{
    auto camera = MakeLaneCamera(name, [](const CXMLRef&) {});
    camera->paced.frame = [&numbered](int n) { return numbered[size_t(n) % numbered.size()]; };
    camera->paced.which = [band](const QImage& picture) { return Fixtures::FrameNumber(picture, kSmall, band); };
    return camera;
}

// A large camera's heavy adjustments besides the turn and the caption: scale, exposure, levels and denoise.
void HeavyAdjustments(const CXMLRef& r, int scale)
{
    for (const char* flag : {"DoScale0", "doExposure0", "DoLevels0", "DoDenoise0"})
        r->SetBooleanValue(QString::fromLatin1(flag), true);
    r->SetIntegervalue(QStringLiteral("scaleValue0"), scale);
    r->SetIntegervalue(QStringLiteral("exposure0"), 105);
    r->SetIntegervalue(QStringLiteral("contrast0"), 120);
}

// The run's movies finished and its cameras gone, with their exports.
void Remove(const std::vector<LaneCamera*>& cameras)
{
    MovieCapture::CompleteAllMovies();
    for (LaneCamera* camera : cameras) {
        if (camera->paced.driver->MyMonitorWindow)
            camera->paced.driver->MyMonitorWindow->close();
        const double id = camera->paced.driver->UniqueID;
        camera->paced.driver->Delete();
        ::shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData());
    }
    DrainDeferredDeletes();
}

// The longest time in ms between a camera's adjusted pictures from `from` to `to` on the lane's clock: the first
// gap runs from its last picture before `from` (made since `floor`; else from `from` itself), the last one to `to`.
qint64 LongestGap(const std::vector<qint64>& at, qint64 from, qint64 to, qint64 floor)
{
    const auto first = std::upper_bound(at.begin(), at.end(), from);
    qint64 since = first != at.begin() && *(first - 1) >= floor ? *(first - 1) : from;
    qint64 longest = 0;
    for (auto it = first; it != at.end() && *it <= to; ++it) {
        longest = std::max(longest, *it - since);
        since = *it;
    }
    return std::max(longest, to - since);
}

// A camera's longest gaps between adjusted pictures, in ms; -1 where not measured.
struct Gaps
{
    qint64 steady = -1; // over the measured stretch
    qint64 start = -1;  // from the large camera's first frame to the end of the stretch
    qint64 kill = -1;   // from the helper's kill until every camera came back
};

// One case: the cameras given fed at their rates for `seconds`, after a warm-up.
struct Phase
{
    std::vector<double> smallRate; // adjusted frames a second, each small camera
    int smallMade = 0, smallSent = 0;
    double largeRate = 0, largeSentRate = 0;
    CpuUse cpu;
    std::vector<Gaps> smallGaps;
    Gaps largeGaps;
    qint64 peakGrowth = -1; // how far the peak resident memory rose over what was resident at the start
};

// The small cameras start first; a large one starts once they run, its first frames going to a helper that has
// served none of its size when the caller has seen to it. With `killHelper`, Prismel is killed after the
// measured stretch and the cameras run on until each has made three adjusted pictures since, for at least
// `seconds` and at most a minute.
Phase RunPhase(const std::vector<LaneCamera*>& small, LaneCamera* large, int largePeriodMs, int seconds,
               bool killHelper = false)
{
    Phase phase;
    ResetPeakMemory();
    const qint64 resident0 = MemoryLine("VmRSS:");
    const qint64 began = gLaneClock.elapsed();
    for (size_t i = 0; i < small.size(); ++i)
        QTimer::singleShot(int(25 * i), &small[i]->paced.context, [camera = small[i]] { camera->paced.timer.start(100); });
    qint64 startAt = began;
    if (large) {
        if (!small.empty())
            Serve(1500); // the small ones in their stride before the large one comes
        startAt = gLaneClock.elapsed();
        const int first = large->paced.made;
        large->paced.timer.start(largePeriodMs);
        ServeUntil([&] { return large->paced.made > first; }, 60000);
    }
    Serve(1500);
    // A large camera makes few pictures in a case: the stretch runs from one of its pictures to another.
    const auto nextLarge = [large] {
        if (!large)
            return;
        const int made = large->paced.made;
        ServeUntil([&] { return large->paced.made > made; }, 30000);
    };
    nextLarge();
    std::vector<int> made0, sent0;
    for (LaneCamera* camera : small) {
        made0.push_back(camera->paced.made);
        sent0.push_back(camera->paced.sent);
    }
    const int largeMade0 = large ? large->paced.made : 0, largeSent0 = large ? large->paced.sent : 0;
    CpuMeter meter;
    meter.Start();
    const qint64 measureFrom = gLaneClock.elapsed();
    Serve(seconds * 1000);
    nextLarge();
    const qint64 measureTo = gLaneClock.elapsed();
    const double elapsed = double(measureTo - measureFrom) / 1000;
    phase.cpu = meter.Stop();
    for (size_t i = 0; i < small.size(); ++i) {
        const int made = small[i]->paced.made - made0[i];
        phase.smallRate.push_back(made / elapsed);
        phase.smallMade += made;
        phase.smallSent += small[i]->paced.sent - sent0[i];
        Gaps gaps;
        gaps.steady = LongestGap(small[i]->madeAt, measureFrom, measureTo, began);
        if (large)
            gaps.start = LongestGap(small[i]->madeAt, startAt, measureTo, began);
        phase.smallGaps.push_back(gaps);
    }
    if (large) {
        phase.largeRate = (large->paced.made - largeMade0) / elapsed;
        phase.largeSentRate = (large->paced.sent - largeSent0) / elapsed;
        phase.largeGaps.steady = LongestGap(large->madeAt, measureFrom, measureTo, startAt);
        phase.largeGaps.start = LongestGap(large->madeAt, startAt, measureTo, startAt);
    }

    std::vector<LaneCamera*> running = small;
    if (large)
        running.push_back(large);
    if (const qint64 pid = HelperPid(); killHelper && pid > 0) {
        std::vector<size_t> count0;
        for (LaneCamera* camera : running)
            count0.push_back(camera->madeAt.size());
        const qint64 killAt = gLaneClock.elapsed();
        ::kill(pid_t(pid), SIGKILL);
        ServeUntil(
            [&] {
                if (gLaneClock.elapsed() - killAt < seconds * 1000)
                    return false;
                for (size_t i = 0; i < running.size(); ++i)
                    if (running[i]->madeAt.size() < count0[i] + 3)
                        return false;
                return true;
            },
            60000);
        const qint64 to = gLaneClock.elapsed();
        for (size_t i = 0; i < small.size(); ++i)
            phase.smallGaps[i].kill = LongestGap(small[i]->madeAt, killAt, to, began);
        if (large)
            phase.largeGaps.kill = LongestGap(large->madeAt, killAt, to, startAt);
    }

    StopAll(running);
    Serve(500);
    if (const qint64 peak = MemoryLine("VmHWM:"); peak >= 0 && resident0 >= 0)
        phase.peakGrowth = peak - resident0;
    return phase;
}

// A helper that has served nothing yet, as at the program's start.
void NewHelper()
{
    const qint64 old = HelperPid();
    PictureManipulation::restartHelper();
    ServeUntil([old] { return HelperPid() > 0 && HelperPid() != old; }, 15000);
}

QString Core(double share)
{
    return share < 0 ? QStringLiteral("  n/a") : QString::asprintf("%5.2f", share);
}

void PrintPhase(const QString& label, const Phase& phase)
{
    QString small = QStringLiteral("-");
    if (!phase.smallRate.empty()) {
        double sum = 0;
        for (double rate : phase.smallRate)
            sum += rate;
        small = QString::asprintf("%5.2f (%3.0f%% of sent)", sum / double(phase.smallRate.size()),
                                  phase.smallSent ? 100.0 * phase.smallMade / phase.smallSent : 0.0);
    }
    const QString large = phase.largeSentRate > 0 ? QString::asprintf("%5.2f of %4.2f sent", phase.largeRate, phase.largeSentRate)
                                                  : QStringLiteral("-");
    const QString peak = phase.peakGrowth >= 0 ? QString::asprintf("%+7.0f", double(phase.peakGrowth) / 1e6)
                                               : QStringLiteral("    n/a");
    std::printf("  %-48s %-22s %-18s %s  %s  %s  %s  %s%s\n", qPrintable(label), qPrintable(small), qPrintable(large),
                qPrintable(Core(phase.cpu.lane)), qPrintable(Core(phase.cpu.laneWaited)), qPrintable(Core(phase.cpu.prismel)),
                qPrintable(Core(phase.cpu.process)), qPrintable(peak),
                phase.cpu.helperReplaced ? "  (Prismel was replaced meanwhile)" : "");
    std::fflush(stdout);
}

// "alone / at start / after kill" in seconds, and whether both later gaps are at most the one alone plus 2 s.
QString GapLine(qint64 alone, qint64 start, qint64 kill, bool& met)
{
    const auto s = [](qint64 ms) { return ms < 0 ? QStringLiteral("n/a") : QString::asprintf("%.2f", double(ms) / 1000); };
    met = alone >= 0 && start >= 0 && kill >= 0 && start <= alone + 2000 && kill <= alone + 2000;
    return s(alone) + QStringLiteral(" / ") + s(start) + QStringLiteral(" / ") + s(kill) + QStringLiteral(" s");
}

// The small cameras' kept share beside a large one, and the large one's against alone; the longest gaps between
// each camera's adjusted pictures; with the targets.
void PrintTargets(const QString& large, const Phase& alone, const Phase& beside, const Phase& largeAlone)
{
    double aloneSum = 0, besideSum = 0, lowest = 1e9, highest = 0;
    for (size_t i = 0; i < alone.smallRate.size() && i < beside.smallRate.size(); ++i) {
        aloneSum += alone.smallRate[i];
        besideSum += beside.smallRate[i];
        const double kept = alone.smallRate[i] > 0 ? beside.smallRate[i] / alone.smallRate[i] : 0;
        lowest = std::min(lowest, kept);
        highest = std::max(highest, kept);
    }
    const double kept = aloneSum > 0 ? besideSum / aloneSum : 0;
    std::printf("  beside %s: the small cameras keep %.0f%% of their frames together (%.0f-%.0f%% each); "
                "target >= 75%% each: %s\n",
                qPrintable(large), kept * 100, lowest * 100, highest * 100, lowest >= 0.75 ? "met" : "NOT met");
    const double ratio = largeAlone.largeRate > 0 ? beside.largeRate / largeAlone.largeRate : 0;
    std::printf("  %s makes %.2f adjusted pictures a second beside them, %.2f alone (%.0f%%); target >= 50%%: %s\n",
                qPrintable(large), beside.largeRate, largeAlone.largeRate, ratio * 100, ratio >= 0.5 ? "met" : "NOT met");
    // Each small camera against its own gap alone; the worst of each column shown.
    bool smallMet = !beside.smallGaps.empty();
    Gaps worst;
    for (size_t i = 0; i < beside.smallGaps.size() && i < alone.smallGaps.size(); ++i) {
        bool met = false;
        (void)GapLine(alone.smallGaps[i].steady, beside.smallGaps[i].start, beside.smallGaps[i].kill, met);
        smallMet = smallMet && met;
        worst.steady = std::max(worst.steady, alone.smallGaps[i].steady);
        worst.start = std::max(worst.start, beside.smallGaps[i].start);
        worst.kill = std::max(worst.kill, beside.smallGaps[i].kill);
    }
    bool largeMet = false;
    const QString largeGaps = GapLine(largeAlone.largeGaps.steady, beside.largeGaps.start, beside.largeGaps.kill, largeMet);
    bool ignored = false;
    std::printf("  longest gap, alone / at start / after a helper kill (target: each <= its alone + 2 s): small "
                "%s (worst of four): %s; large %s: %s\n",
                qPrintable(GapLine(worst.steady, worst.start, worst.kill, ignored)), smallMet ? "met" : "NOT met",
                qPrintable(largeGaps), largeMet ? "met" : "NOT met");
}

// The lane run, once for each server placement asked for, with the large kinds asked for.
bool LaneCases(int seconds, const QStringList& servers, const std::vector<const LargeKind*>& kinds,
               const std::vector<QByteArray>& numbered, int band, const QString& folder)
{
    LinkHarness link;
    gLaneClock.start();
    if (!OpenLink(link, folder, QStringLiteral("lane")))
        return false;

    std::vector<std::unique_ptr<LaneCamera>> small;
    for (int i = 0; i < 4; ++i) {
        small.push_back(SmallCamera(QStringLiteral("Small %1").arg(i + 1), numbered, band));
    }
    std::vector<std::unique_ptr<LaneCamera>> large;
    std::vector<std::vector<QByteArray>> largeFrames(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) {
        const LargeKind& kind = *kinds[k];
        auto camera = MakeLaneCamera(QStringLiteral("Large %1").arg(QLatin1String(kind.key)), [&kind](const CXMLRef& r) {
            if (kind.filters)
                HeavyAdjustments(r, 50);
        });
        for (size_t j = 0; j < k && largeFrames[k].empty(); ++j)
            if (kinds[j]->size == kind.size && kinds[j]->sizes == kind.sizes)
                largeFrames[k] = largeFrames[j]; // the same frames: an 8K one takes a while to make
        // One size: four frames of it in turn. Many sizes: a frame of each in turn.
        const int count = std::max(4, kind.sizes);
        for (int seed = int(largeFrames[k].size()); seed < count; ++seed) {
            const QSize size = FrameSize(kind, seed % kind.sizes);
            largeFrames[k].push_back(FakeMJPEGCamera::MakeJPEG(size.width(), size.height(), seed));
        }
        camera->paced.frame = [frames = &largeFrames[k], oneSize = &camera->oneSize](int n) {
            return (*frames)[*oneSize ? 0 : size_t(n) % frames->size()];
        };
        std::vector<QSize> adjusted;
        for (int i = 0; i < kind.sizes; ++i)
            adjusted.push_back(AdjustedSize(kind, band, i));
        camera->paced.which = [adjusted](const QImage& picture) {
            return std::find(adjusted.begin(), adjusted.end(), picture.size()) != adjusted.end()
                       ? qint64(picture.cacheKey())
                       : qint64(-1); // a picture made anew
        };
        large.push_back(std::move(camera));
    }
    std::vector<LaneCamera*> all, smallOnes;
    for (auto& camera : small) {
        all.push_back(camera.get());
        smallOnes.push_back(camera.get());
    }
    for (auto& camera : large)
        all.push_back(camera.get());

    // Every camera connected, in its window, exported to the server and recording.
    bool ready = true;
    for (LaneCamera* camera : all)
        ready = ready && Subscribe(link, *camera, true, true);

    if (ready) {
        std::printf("the helper's lane: four %dx%d cameras at 10 fps (turn, caption), each recording, in its window and "
                    "exported; %d s each case. Each large one alone, then beside them from a new helper's first frame, "
                    "Prismel killed after the stretch. Cores used: lane = the \"picture helper\" thread, wait = that "
                    "thread ready but without a CPU (the machine's load), prsml = Prismel, all = this process\n",
                    kSmall.width(), kSmall.height(), seconds);
        for (const QString& server : servers) {
            const bool remote = server == QLatin1String("remote");
            TessavaneTargetModule::TessavaneIsLocalConnection = !remote;
            std::fputs(remote ? "server on another machine (each adjusted picture re-encoded):\n"
                              : "server on this machine (no re-encoding):\n",
                       stdout);
            std::printf("  %-48s %-22s %-18s %5s  %5s  %5s  %5s  %7s\n", "case", "small made/s each", "large made/s",
                        "lane", "wait", "prsml", "all", "peak MB");
            std::fflush(stdout);
            const Phase alone = RunPhase(smallOnes, nullptr, 0, seconds);
            PrintPhase(QStringLiteral("four small alone"), alone);
            // Each camera's own request, measured with the cameras quiet right after it ran alone.
            QString requests = QStringLiteral("small ")
                               + Ms(RequestMs(PictureManipulation::OrderFor(*small[0]->paced.driver, 0, false), numbered[1]));
            std::vector<Phase> beside, largeAlone;
            for (size_t k = 0; k < kinds.size(); ++k) {
                const LargeKind& kind = *kinds[k];
                if (kind.sizes > 1) {
                    // The same camera sending one size, for its memory beside that of many.
                    large[k]->oneSize = true;
                    const Phase one = RunPhase({}, large[k].get(), kind.periodMs, seconds);
                    PrintPhase(QString::fromLatin1(kind.what) + QStringLiteral(", one size alone"), one);
                    large[k]->oneSize = false;
                }
                largeAlone.push_back(RunPhase({}, large[k].get(), kind.periodMs, seconds));
                PrintPhase(QString::fromLatin1(kind.what) + QStringLiteral(" alone"), largeAlone.back());
                requests += QStringLiteral("; ") + QLatin1String(kind.what) + QLatin1Char(' ')
                            + Ms(RequestMs(PictureManipulation::OrderFor(*large[k]->paced.driver, 0, false),
                                           largeFrames[k][0]));
                NewHelper();
                beside.push_back(RunPhase(smallOnes, large[k].get(), kind.periodMs, seconds, true));
                PrintPhase(QStringLiteral("beside ") + QLatin1String(kind.what), beside.back());
            }
            std::printf("  one request costs the helper (median of served ones, cameras quiet): %s\n", qPrintable(requests));
            for (size_t k = 0; k < kinds.size(); ++k)
                PrintTargets(QString::fromLatin1(kinds[k]->what), alone, beside[k], largeAlone[k]);
            std::fflush(stdout);
        }
        std::printf("  recorded:");
        for (LaneCamera* camera : all)
            std::printf(" %s %lld frames;", qPrintable(camera->name), static_cast<long long>(camera->movie->FrameCount));
        std::printf("\n");
    } else {
        std::printf("a camera did not connect, open its window, export or record\n");
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::fflush(stdout);

    Remove(all);
    return ready;
}

// ---------------------------------------------------------------------------------------------------------
// The hang run

// The time-out and spell lines of the log as they come, each with when it was seen on the lane's clock (read
// every 200 ms).
class HangLines
{
public:
    explicit HangLines(const Fixtures::LogCapture& log) : log_(log)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Take(); });
        timer_.start(200);
    }
    struct Seen
    {
        qint64 ms;
        QString line;
    };
    void Take()
    {
        const QStringList lines = log_.Lines();
        for (; read_ < lines.size(); ++read_)
            if (lines[read_].contains(QLatin1String("core image timeout"))
                || lines[read_].contains(QLatin1String("took the picture helper too long")))
                seen_.push_back({gLaneClock.elapsed(), lines[read_]});
    }
    // Those seen from `fromMs` on.
    std::vector<Seen> From(qint64 fromMs)
    {
        Take();
        std::vector<Seen> from;
        for (const Seen& s : seen_)
            if (s.ms >= fromMs)
                from.push_back(s);
        return from;
    }
    static qint64 Now() { return gLaneClock.elapsed(); }

private:
    const Fixtures::LogCapture& log_;
    QTimer timer_;
    qsizetype read_ = 0;
    std::vector<Seen> seen_;
};

QString TimeoutOf(const QString& name)
{
    return QStringLiteral("core image timeout: \"") + name + QLatin1Char('"');
}

QString SpellOf(const QString& name)
{
    return QLatin1Char('"') + name + QStringLiteral("\" took the picture helper too long");
}

// For each camera: its time-outs up to its spell line (that one included) and when the line came; the lines in
// the order they came, time-outs shortened to the camera's name, with the adjusted pictures of the first
// `showServed` cameras (each a frame the helper served in time) among them.
void PrintHangLines(const std::vector<HangLines::Seen>& lines, const std::vector<LaneCamera*>& cameras, qint64 fromMs,
                    const char* from, size_t showServed)
{
    QStringList names;
    for (const LaneCamera* camera : cameras)
        names << camera->name;
    for (const QString& name : names) {
        int timeouts = 0;
        const HangLines::Seen* spell = nullptr;
        for (const HangLines::Seen& s : lines) {
            if (s.line.contains(SpellOf(name))) {
                spell = &s;
                break;
            }
            if (s.line.endsWith(TimeoutOf(name)))
                ++timeouts;
        }
        if (spell)
            std::printf("    \"%s\": spell line at its time-out %d, %.1f s in: %s\n", qPrintable(name), timeouts,
                        double(spell->ms - fromMs) / 1000, qPrintable(spell->line));
        else
            std::printf("    \"%s\": no spell line, %d time-outs\n", qPrintable(name), timeouts);
    }
    std::vector<HangLines::Seen> events;
    for (const HangLines::Seen& s : lines) {
        QString what = s.line;
        for (const QString& name : names)
            if (s.line.endsWith(TimeoutOf(name)))
                what = name + QStringLiteral(" timed out");
            else if (s.line.contains(SpellOf(name)))
                what = QStringLiteral("[spell ") + name + QLatin1Char(']');
        events.push_back({s.ms, what});
    }
    for (size_t i = 0; i < showServed && i < cameras.size(); ++i)
        for (const qint64 at : cameras[i]->madeAt)
            if (at >= fromMs)
                events.push_back({at, cameras[i]->name + QStringLiteral(" served")});
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    QStringList order;
    for (const HangLines::Seen& e : events)
        order << QString::asprintf("%.1f ", double(e.ms - fromMs) / 1000) + e.line;
    std::printf("    in order (s since %s%s): %s\n", from, showServed ? "; served: an adjusted picture came" : "",
                order.isEmpty() ? "none" : qPrintable(order.join(QStringLiteral(", "))));
}

// Counts the helpers started while it lives, handing each one's process ID to `follow` (a throttle's or a
// stopper's); a new helper only once it has run free for `freeMs`.
class HelperCount
{
public:
    explicit HelperCount(std::atomic<pid_t>& follow, int freeMs = 0)
        : follow_(follow), first_(HelperPid()), freeMs_(freeMs)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        Look();
        timer_.start(20);
    }
    void Look()
    {
        const qint64 pid = HelperPid();
        if (pid > 0 && pid != first_ && std::find(started_.begin(), started_.end(), pid) == started_.end()) {
            started_.push_back(pid);
            startedAt_.push_back(gLaneClock.elapsed());
        }
        const bool free = pid > 0 && pid != first_ && gLaneClock.elapsed() - startedAt_.back() < freeMs_;
        follow_ = free ? 0 : pid_t(pid);
    }
    size_t Started() const { return started_.size(); }
    // When each started, on gLaneClock.
    const std::vector<qint64>& StartedAt() const { return startedAt_; }

private:
    std::atomic<pid_t>& follow_;
    qint64 first_;
    int freeMs_;
    std::vector<qint64> started_, startedAt_;
    QTimer timer_;
};

// A large camera of the hang run: scale 90%, exposure, levels, denoise, the turn and a caption; a picture of
// another size than its frames' counts as adjusted.
std::unique_ptr<LaneCamera> HeavyCamera(const QString& name, QSize size, const std::vector<QByteArray>& frames, int offset)
{
    auto camera = MakeLaneCamera(name, [](const CXMLRef& r) { HeavyAdjustments(r, 90); });
    camera->paced.frame = [&frames, offset](int n) { return frames[size_t(n + offset) % frames.size()]; };
    camera->paced.which = [size](const QImage& picture) {
        return !picture.isNull() && picture.size() != size ? qint64(picture.cacheKey()) : qint64(-1);
    };
    return camera;
}

std::vector<QByteArray> LargeFrames(QSize size)
{
    std::vector<QByteArray> frames;
    for (int seed = 0; seed < 4; ++seed)
        frames.push_back(FakeMJPEGCamera::MakeJPEG(size.width(), size.height(), seed));
    return frames;
}

struct SlowedHelper
{
    int seconds = 50, duty = 3, largeCount = 2, freeMs = 0;
    bool record = false;
};

// One or two adjusted 8K cameras at 2 fps and a small one at 5 fps, subscribed (and recorded); once each large
// one was served in time at its size, the helper is held to `duty` % of a core for `seconds`, so that an 8K
// request outlasts the helper's wait.
bool SlowedHelperCase(const SlowedHelper& run, const std::vector<QByteArray>& numbered, int band, const QString& folder)
{
    const int seconds = run.seconds, duty = run.duty;
    LinkHarness link;
    if (!OpenLink(link, folder, QStringLiteral("slowed")))
        return false;
    const QSize size(7680, 4320);
    const std::vector<QByteArray> frames = LargeFrames(size);
    gLaneClock.start();
    Fixtures::LogCapture log;
    HangLines lines(log);
    std::vector<std::unique_ptr<LaneCamera>> large;
    large.push_back(HeavyCamera(QStringLiteral("North Wall"), size, frames, 0));
    if (run.largeCount > 1)
        large.push_back(HeavyCamera(QStringLiteral("South Wall"), size, frames, 2));
    const std::unique_ptr<LaneCamera> small = SmallCamera(QStringLiteral("Gate"), numbered, band);
    std::vector<LaneCamera*> all;
    for (auto& camera : large)
        all.push_back(camera.get());
    all.push_back(small.get());
    bool ready = true;
    for (LaneCamera* camera : all)
        ready = ready && Subscribe(link, *camera, false, run.record);
    if (ready) {
        small->paced.timer.start(200);
        for (size_t i = 0; i < large.size(); ++i)
            QTimer::singleShot(int(250 * i), &large[i]->paced.context, [camera = large[i].get()] { camera->paced.timer.start(500); });
        // Each large camera served in time at its size, twice: past a new helper's first-frame allowance.
        const qint64 began = lines.Now();
        ready = ServeUntil([&] { return std::all_of(large.begin(), large.end(), [](auto& c) { return c->paced.made >= 2; }); },
                           120000);
        const double servedAfter = double(lines.Now() - began) / 1000;
        Serve(1000);
        const int made0 = small->paced.made, sent0 = small->paced.sent;
        std::vector<int> large0;
        for (auto& camera : large)
            large0.push_back(camera->paced.made);
        const qint64 holdFrom = lines.Now();
        {
            HelperThrottle throttle(duty);
            HelperCount helpers(throttle.pid, run.freeMs);
            Serve(seconds * 1000);
            std::printf("%zu 7680x4320 camera%s at 2 fps (scale 90%%, exposure, levels, denoise, turn, caption) and a "
                        "640x480 one at 5 fps, subscribed%s; each large one served in time at its size %s (after %.1f s, "
                        "the hold from %.1f s); then the helper held to %d%% of a core for %d s, a new helper %s:\n",
                        large.size(), large.size() > 1 ? "s" : "", run.record ? " and recorded" : "",
                        ready ? "twice" : "NOT twice", servedAfter, double(holdFrom - began) / 1000, duty, seconds,
                        run.freeMs > 0 ? qPrintable(QStringLiteral("free for its first %1 ms").arg(run.freeMs))
                                       : "held as soon as it appears");
            QStringList at;
            for (const qint64 ms : helpers.StartedAt())
                at << QString::number(double(ms - holdFrom) / 1000, 'f', 1);
            std::printf("  helpers started during the hold: %zu (s into the hold: %s)\n", helpers.Started(),
                        at.isEmpty() ? "none" : qPrintable(at.join(QStringLiteral(", "))));
        }
        const double held = double(lines.Now() - holdFrom) / 1000;
        const int made = small->paced.made - made0, sent = small->paced.sent - sent0;
        QStringList largeMade;
        for (size_t i = 0; i < large.size(); ++i)
            largeMade << QString::number(large[i]->paced.made - large0[i]);
        std::printf("  the small camera: %.2f adjusted frames a second during the hold, %.0f%% of its 5 fps "
                    "(%d of the %d frames it sent); the large ones %s adjusted pictures\n",
                    made / held, 100.0 * made / held / 5, made, sent, qPrintable(largeMade.join(QStringLiteral(" and "))));
        QStringList tens;
        for (qint64 from = holdFrom; from + 10000 <= holdFrom + qint64(held * 1000) + 500; from += 10000)
            tens << QString::number(std::count_if(small->madeAt.begin(), small->madeAt.end(),
                                                  [from](qint64 at) { return at >= from && at < from + 10000; }));
        std::printf("  the small camera's adjusted frames in each 10 s of the hold (50 sent): %s\n",
                    qPrintable(tens.join(QStringLiteral(", "))));
        const std::vector<HangLines::Seen> before = lines.From(0);
        const std::vector<HangLines::Seen> during = lines.From(holdFrom);
        std::printf("  time-out and spell lines before the hold: %zu; during it (each camera's time-outs up to its "
                    "spell line, that one included):\n",
                    before.size() - during.size());
        PrintHangLines(during, all, holdFrom, "the hold", large.size());
        StopAll(all);
    } else {
        std::printf("a camera did not connect or export\n");
    }
    std::fflush(stdout);
    Remove(all);
    return ready;
}

// Stops the helper from outside (SIGSTOP, as a debugger or a swapping machine would) for a while once the
// request in its region is a JPEG of at least `least` bytes: a frame of the one camera that sends such.
class RequestStopper
{
public:
    explicit RequestStopper(uint32_t least) : least_(least)
    {
        const int fd = ::shm_open(PrismelChannel::PosixRegionName().c_str(), O_RDONLY, 0);
        if (fd >= 0) {
            void* view = ::mmap(nullptr, PrismelChannel::kHeaderLength, PROT_READ, MAP_SHARED, fd, 0);
            region_ = view == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(view);
            ::close(fd);
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~RequestStopper()
    {
        stop_ = true;
        thread_.join();
        if (region_)
            ::munmap(const_cast<uint8_t*>(region_), PrismelChannel::kHeaderLength);
    }
    bool Open() const { return region_ != nullptr; }
    // The next such request stops the helper for holdMs.
    void Arm(int holdMs)
    {
        holdMs_ = holdMs;
        armed_ = true;
    }
    std::atomic<pid_t> pid{0};
    std::atomic<int> stops{0};

private:
    void loop()
    {
        while (!stop_) {
            const timespec pause{0, 500'000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
            namespace channel = PrismelChannel;
            if (!armed_ || !region_ || channel::LoadState(region_) != channel::kPosted
                || region_[channel::kKindOffset] != channel::kJPEG
                || channel::Get32(region_, channel::kLengthOffset) < least_)
                continue;
            const pid_t p = pid;
            if (p <= 0 || ::kill(p, SIGSTOP) != 0)
                continue;
            armed_ = false;
            ++stops;
            for (int ms = 0; ms < holdMs_ && !stop_; ms += 10) {
                const timespec tick{0, 10'000'000};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
            }
            ::kill(p, SIGCONT);
        }
    }

    const uint32_t least_;
    const uint8_t* region_ = nullptr;
    std::atomic<bool> armed_{false}, stop_{false};
    std::atomic<int> holdMs_{0};
    std::thread thread_;
};

// What a camera's road gave its movie (the picture of each frame recorded) and the server (the export's
// picture at each frame notice): adjusted, or plain (the frame's own size).
struct PlainCount
{
    int movie = 0, moviePlain = 0, samples = 0, samplesPlain = 0;
};

// An adjusted, recorded 4K camera at 5 fps beside two small ones, all subscribed; the helper stopped from outside
// for 4 s on the camera's request at 12 s and again at 26 s, the replacement serving its frames in time between.
bool OutsideHangCase(const std::vector<QByteArray>& numbered, int band, const QString& folder)
{
    constexpr int kRunMs = 60000, kHoldMs = 4000;
    const int stopAtMs[] = {12000, 26000};
    LinkHarness link;
    if (!OpenLink(link, folder, QStringLiteral("outside")))
        return false;
    const QSize size(3840, 2160);
    const std::vector<QByteArray> frames = LargeFrames(size);
    gLaneClock.start();
    Fixtures::LogCapture log;
    HangLines lines(log);
    const std::unique_ptr<LaneCamera> yard = HeavyCamera(QStringLiteral("Big Yard"), size, frames, 0);
    std::vector<std::unique_ptr<LaneCamera>> small;
    small.push_back(SmallCamera(QStringLiteral("Porch"), numbered, band));
    small.push_back(SmallCamera(QStringLiteral("Shed"), numbered, band));
    const std::vector<LaneCamera*> all{yard.get(), small[0].get(), small[1].get()};
    bool ready = Subscribe(link, *yard, false, true);
    for (auto& camera : small)
        ready = ready && Subscribe(link, *camera, false, false);
    // Its frames are many times the small ones' (the driver's bytes may carry a few more than those sent).
    uint32_t least = UINT32_MAX;
    for (const QByteArray& frame : frames)
        least = std::min(least, uint32_t(frame.size()) / 2);
    RequestStopper stopper(least);
    if (ready && stopper.Open()) {
        PlainCount count;
        cCameraDriver& driver = *yard->paced.driver;
        QObject::connect(&driver, &cCameraDriver::FrameProcessed, &yard->paced.context, [&] {
            if (const QImage picture = driver.GetImage(0); !picture.isNull()) {
                ++count.movie;
                count.moviePlain += picture.size() == size;
            }
        });
        // The export's header as the server would read it at each notice: its picture's width and height. The
        // export is made with the first frame.
        const QByteArray name = "/" + cSharedFrameExport::NameFor(driver.UniqueID).toUtf8();
        void* view = MAP_FAILED;
        int notices = NoticesFor(link.server, driver.UniqueID);
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const int now = NoticesFor(link.server, driver.UniqueID);
            if (now == notices)
                return;
            notices = now;
            if (view == MAP_FAILED) {
                const int fd = ::shm_open(name.constData(), O_RDONLY, 0);
                if (fd < 0)
                    return;
                view = ::mmap(nullptr, cSharedFrameExport::kHeaderSize, PROT_READ, MAP_SHARED, fd, 0);
                ::close(fd);
                if (view == MAP_FAILED)
                    return;
            }
            const auto* header = static_cast<const uint8_t*>(view);
            ++count.samples;
            count.samplesPlain += QSize(int(PrismelChannel::Get32(header, 3)), int(PrismelChannel::Get32(header, 7))) == size;
        });
        sampler.start(50);
        HelperCount helpers(stopper.pid);

        for (size_t i = 0; i < small.size(); ++i)
            QTimer::singleShot(int(25 * i), &small[i]->paced.context, [camera = small[i].get()] { camera->paced.timer.start(100); });
        const qint64 from = lines.Now();
        yard->paced.timer.start(200);
        std::vector<int> madeAtStop;
        for (const int at : stopAtMs) {
            ServeUntil([&] { return lines.Now() - from >= at; }, kRunMs);
            madeAtStop.push_back(yard->paced.made);
            const int stops = stopper.stops;
            stopper.Arm(kHoldMs);
            ServeUntil([&] { return stopper.stops > stops; }, 5000);
        }
        ServeUntil([&] { return lines.Now() - from >= kRunMs; }, kRunMs);
        const double ran = double(lines.Now() - from) / 1000;
        StopAll(all);
        sampler.stop();
        if (view != MAP_FAILED)
            ::munmap(view, cSharedFrameExport::kHeaderSize);

        std::printf("an adjusted (scale 90%%, exposure, levels, denoise, turn, caption), recorded 3840x2160 camera "
                    "at 5 fps beside two 640x480 at 10 fps, subscribed; the helper stopped from outside for %d s on "
                    "its request at %d s and at %d s (%d stops made), %.0f s in all:\n",
                    kHoldMs / 1000, stopAtMs[0] / 1000, stopAtMs[1] / 1000, stopper.stops.load(), ran);
        std::printf("  helpers started: %zu; \"Big Yard\" adjusted pictures: %d (%.2f a second), %d of them between "
                    "the two stops\n",
                    helpers.Started(), yard->paced.made, yard->paced.made / ran, madeAtStop[1] - madeAtStop[0]);
        std::printf("  plain (the frame's own size, unadjusted): %d of %d movie frames, %d of %d export samples (the "
                    "export at each frame notice); the movie holds %lld frames\n",
                    count.moviePlain, count.movie, count.samplesPlain, count.samples,
                    static_cast<long long>(yard->movie->FrameCount));
        PrintHangLines(lines.From(from), all, from, "the cameras started", 0);
    } else {
        std::printf("a camera did not connect, export or record, or the helper's region could not be read\n");
    }
    std::fflush(stdout);
    Remove(all);
    return ready && stopper.Open();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("ORLAMERE_PRISMEL_REGION", "orlamere-bench-" + QByteArray::number(qint64(::getpid())));
    QApplication app(argc, argv);
    const int seconds = std::max(5, qEnvironmentVariableIntValue("SHARE_SECONDS") ?: 20);
    QSize largeSize(3840, 2160);
    if (const QStringList wh = qEnvironmentVariable("SHARE_LARGE").split('x');
        wh.size() == 2 && wh[0].toInt() > 0 && wh[1].toInt() > 0)
        largeSize = QSize(wh[0].toInt(), wh[1].toInt());
    const QStringList cases = qEnvironmentVariable("SHARE_CASES", QStringLiteral("share,lane")).split(QLatin1Char(','));
    const int laneSeconds = std::max(3, qEnvironmentVariableIntValue("LANE_SECONDS") ?: 8);
    const QString placement = qEnvironmentVariable("LANE_SERVER", QStringLiteral("remote"));
    std::vector<const LargeKind*> kinds;
    for (const QString& key : qEnvironmentVariable("LANE_KINDS", QStringLiteral("4k,8kheavy,8kflip")).split(QLatin1Char(','))) {
        const auto kind = std::find_if(std::begin(kLargeKinds), std::end(kLargeKinds),
                                       [&key](const LargeKind& k) { return key.trimmed() == QLatin1String(k.key); });
        if (kind == std::end(kLargeKinds)) {
            std::printf("LANE_KINDS: no kind \"%s\" (4k, 8kheavy, 8kflip, 4ksizes)\n", qPrintable(key));
            return 1;
        }
        kinds.push_back(&*kind);
    }
    const QStringList servers = placement == QLatin1String("both") ? QStringList{QStringLiteral("remote"), QStringLiteral("local")}
                                : placement == QLatin1String("local") ? QStringList{QStringLiteral("local")}
                                                                      : QStringList{QStringLiteral("remote")};

    QTemporaryDir temp;
    Globals::AutoCaptureRootFolder = (temp.path() + QStringLiteral("/movies")).toStdString();
    Globals::gPreferencesFolderitem = (temp.path() + QStringLiteral("/prefs.bxml")).toStdString();
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    if (!XMLModule::XMLRoot)
        XMLModule::XMLRoot = CXML::Create();
    XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    auto helper = std::make_unique<Fixtures::HelperSession>();
    const int band = PictureManipulation::BandSizeFor(QStringLiteral("small")).height;

    std::vector<QByteArray> numbered;
    for (int n = 0; n < 256; ++n)
        numbered.push_back(Fixtures::EncodeJPEG(Fixtures::NumberedFrame(kSmall, n)));
    bool ok = true;
    if (cases.contains(QStringLiteral("share")))
        ok = ShareCase(seconds, largeSize, numbered, band) && ok;
    if (cases.contains(QStringLiteral("lane")))
        ok = LaneCases(laneSeconds, servers, kinds, numbered, band, temp.path()) && ok;
    if (cases.contains(QStringLiteral("hang"))) {
        SlowedHelper run;
        run.seconds = std::max(5, qEnvironmentVariableIntValue("HANG_SECONDS") ?: 50);
        run.duty = qEnvironmentVariableIntValue("HANG_DUTY") ?: 3;
        run.largeCount = qEnvironmentVariableIntValue("HANG_LARGE") == 1 ? 1 : 2;
        run.freeMs = std::max(0, qEnvironmentVariableIntValue("HANG_FREE_MS"));
        run.record = qEnvironmentVariableIntValue("HANG_RECORD") == 1;
        ok = SlowedHelperCase(run, numbered, band, temp.path()) && ok;
    }
    if (cases.contains(QStringLiteral("outside")))
        ok = OutsideHangCase(numbered, band, temp.path()) && ok;
    if (cases.contains(QStringLiteral("hang")) || cases.contains(QStringLiteral("outside"))) {
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    helper.reset();
    return ok ? 0 : 1;
}
