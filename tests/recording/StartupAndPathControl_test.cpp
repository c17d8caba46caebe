// Five seconds after start-up continuous recording resumes for the streams whose record asks for it; the
// recordings-folder control shows the root's components, each whole, and reveals the one clicked.
#include "RecordingSupport.h"

#include "app/App.h"
#include "app/Menus.h"
#include "fixtures/DesktopOpener.h"
#include "fixtures/LogCapture.h"
#include "recording/cCaptureFolderPathControl.h"
#include "recording/cStartupAutoRecordingTimer.h"

#include <QElapsedTimer>
#include <QAction>
#include <QMenu>
#include <QScopeGuard>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include <csignal>
#include <sys/wait.h>

using StartupRecordingTest = RecordingTest;

TEST_F(StartupRecordingTest, ContinuousRecordingResumesFiveSecondsAfterStartUp)
{
    const auto porch = PictureCamera::Make(QStringLiteral("Porch"));
    porch->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    const auto gate = PictureCamera::Make(QStringLiteral("Gate"));
    gate->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), false);
    // Four inputs, of which only the third asks to be recorded.
    auto four = TestCamera::Record(QStringLiteral("Server"));
    four->SetBooleanValue(QStringLiteral("RecordAll2"), true);
    const auto server4 = TestCamera::Create(four, 4);

    QElapsedTimer clock;
    clock.start();
    for (const auto& [name, run] : AppLifecycle::StartupSteps(nullptr))
        if (name == QStringLiteral("StartupAutoRecordingTimer"))
            run();
    ASSERT_TRUE(WaitUntil([] { return MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")) != nullptr; },
                          AfterTimer(cStartupAutoRecordingTimer::kPeriodMs)));
    EXPECT_GE(clock.elapsed(), 4900);
    EXPECT_TRUE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"))->ConstantRecording);
    EXPECT_TRUE(MovieCapture::GetMovieByName(QStringLiteral("auto_unnamed test 3")));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_unnamed test 1")));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Gate")));
    EXPECT_EQ(MovieCapture::ActiveCaptures.size(), 2u); // each stream once, however often its camera is listed
    for (const auto& c : {std::static_pointer_cast<TestCamera>(porch), std::static_pointer_cast<TestCamera>(gate), server4})
        c->Delete();
}

namespace {
// Keeps the folders the control reveals instead of opening them.
class CaptureFolderPathControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cCaptureFolderPathControl::Reveal = [this](const QString& item) {
            revealed << item;
            return true;
        };
    }
    void TearDown() override { cCaptureFolderPathControl::Reveal = saved_; }

    QStringList revealed;

private:
    const std::function<bool(const QString&)> saved_ = cCaptureFolderPathControl::Reveal;
};
} // namespace

TEST_F(CaptureFolderPathControl, ShowsTheRootAndRevealsTheComponentClicked)
{
    cCaptureFolderPathControl control(0, 0, 380, 22);
    control.SetFile(QStringLiteral("/srv/movies/orlamere/"));
    EXPECT_EQ(control.Components(), (QStringList{"/", "srv", "movies", "orlamere"}));
    const auto buttons = control.findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 4);
    buttons.last()->click(); // the root itself
    buttons[1]->click();
    control.Event_Action(7); // no component there
    EXPECT_EQ(revealed, (QStringList{"/srv/movies/orlamere", "/srv"}));

    // A new root chosen: the new path, and clicks reveal its components.
    control.SetFile(QStringLiteral("/home/ann/Videos"));
    DrainDeferredDeletes();
    EXPECT_EQ(control.Components(), (QStringList{"/", "home", "ann", "Videos"}));
    control.Event_Action(2);
    EXPECT_EQ(revealed.last(), QStringLiteral("/home/ann"));
}

TEST_F(CaptureFolderPathControl, ADeepPathKeepsItsInnerComponentsWholeAndTheOuterOnesInAMenu)
{
    // What the control shows: the outer menu, if any, and the components' captions, left to right.
    struct Shown
    {
        QToolButton* outer = nullptr;
        QList<QToolButton*> components;
    };
    auto shown = [](cCaptureFolderPathControl& control) {
        Shown row;
        QList<QToolButton*> buttons;
        for (QToolButton* b : control.findChildren<QToolButton*>())
            if (b->isVisibleTo(&control))
                buttons << b;
        std::sort(buttons.begin(), buttons.end(), [](QToolButton* a, QToolButton* b) { return a->x() < b->x(); });
        int right = 0;
        for (QToolButton* b : buttons) {
            EXPECT_GE(b->x(), right) << b->text().toStdString(); // none over another
            EXPECT_LE(b->geometry().right(), control.width() - 1) << b->text().toStdString();
            EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString(); // its text whole
            right = b->geometry().right() + 1;
            if (b->menu())
                row.outer = b;
            else
                row.components << b;
        }
        return row;
    };
    const QString deep =
        QStringLiteral("/srv/Orlamere Recordings/Surveillance Archive 2026/Front Garden Cameras/Weekday Footage");
    cCaptureFolderPathControl control(0, 0, 350, 26);
    control.SetFile(deep);
    control.show();
    Shown row = shown(control);
    ASSERT_TRUE(row.outer);
    ASSERT_FALSE(row.components.isEmpty());
    EXPECT_EQ(row.components.last()->text(), QStringLiteral("\u25B8 Weekday Footage"));
    // The outer components, outermost first, are in the menu; together with the shown ones, the path.
    QStringList names;
    for (QAction* a : row.outer->menu()->actions())
        names << a->text();
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), QStringLiteral("/"));
    for (QToolButton* b : row.components)
        names << b->text().mid(2);
    EXPECT_EQ(names, control.Components());
    row.outer->menu()->actions().at(1)->trigger();
    row.components.first()->click();
    ASSERT_EQ(revealed.size(), 2);
    EXPECT_EQ(revealed[0], QStringLiteral("/srv"));
    EXPECT_EQ(revealed[1], control.ComponentFile(int(control.Components().size() - row.components.size())));

    // Room enough for all of it: every component, no menu.
    control.resize(1200, 26);
    row = shown(control);
    EXPECT_FALSE(row.outer);
    EXPECT_EQ(row.components.size(), control.Components().size());

    // A name too long on its own gives up its middle, beginning and end kept.
    control.resize(350, 26);
    control.SetFile(QStringLiteral("/srv/Back Yard Camera Recordings From The Summer Holiday Season Archive Copy"));
    DrainDeferredDeletes();
    row = shown(control);
    ASSERT_TRUE(row.outer);
    ASSERT_EQ(row.components.size(), 1);
    const QString text = row.components.first()->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("\u25B8 Back"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("Copy"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QChar(0x2026))) << text.toStdString();
}

namespace {

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString ReadAll(const QString& path)
{
    return QString::fromUtf8(ReadBytes(path));
}

// A recordings folder of its own (at `sub`, any bytes, in a temporary folder) with a stand-in xdg-open beside it
// that notes its arguments in `args` and ends with `status`, for as long as it lives.
struct OpenerSetUp
{
    OpenerSetUp(const QByteArray& sub, int status, bool keepsRunning = false)
        : rootBytes(QFile::encodeName(temp.path()) + sub), root(QFile::decodeName(rootBytes)),
          args(temp.path() + QStringLiteral("/args")), savedRoot(Globals::AutoCaptureRootFolder), openerInstalled(temp.path())
    {
        std::filesystem::create_directories(rootBytes.toStdString());
        Globals::AutoCaptureRootFolder = rootBytes.toStdString();
        EXPECT_TRUE(Fixtures::WriteFileOpener(temp.path(), args, status, keepsRunning));
    }
    ~OpenerSetUp()
    {
        Globals::AutoCaptureRootFolder = savedRoot;
        std::filesystem::remove_all(rootBytes.toStdString()); // a name Qt cannot spell is not removed with the rest
    }
    QTemporaryDir temp;
    const QByteArray rootBytes;
    const QString root, args;
    const decltype(Globals::AutoCaptureRootFolder) savedRoot;
    const Fixtures::SearchPathOf openerInstalled;
};

} // namespace

// With nothing installed that opens folders, Show Recordings Folder says so in the log, naming the folder
// it could not open: the recordings root from the menu with no window in front, and a stream's folder
// (shown in its enclosing folder).
TEST(ShowRecordingsFolder, WithNothingToOpenFoldersTheLogSaysWhy)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const Fixtures::SearchPathOf nothingInstalled(temp.path());
    const QString root = temp.path() + QStringLiteral("/movies");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Porch")));
    const auto savedRoot = Globals::AutoCaptureRootFolder;
    const auto restore = qScopeGuard([&] { Globals::AutoCaptureRootFolder = savedRoot; });
    Globals::AutoCaptureRootFolder = root.toStdString();
    const QString line = QStringLiteral("tlBl: could not open the folder \"") + root
                         + QStringLiteral("\": no program to open folders is installed (a file manager or xdg-open)");
    const std::pair<const char*, std::function<void()>> routes[] = {
        {"menu", [] { Menus::FindItem(QStringLiteral("ShowRecordingsFolderMenu"))->trigger(); }},
        {"stream", [] { cCaptureFolderPathControl::RevealStreamFolder(QStringLiteral("Porch")); }},
    };
    Menus::TheMenuBar();
    for (const auto& [what, route] : routes) {
        Fixtures::LogCapture log;
        route();
        EXPECT_TRUE(log.WaitFor(line)) << what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
    }
}

// An installed opener that fails (xdg-open ends with status 3 when it finds no file manager) is told in the
// log once it has ended. The folder goes to it as one argument, never through a shell.
TEST(ShowRecordingsFolder, AFileOpenerThatFailsIsToldWithItsStatus)
{
    const OpenerSetUp set("/movies $(touch x); 'quoted'", 3);
    ASSERT_TRUE(QFileInfo(set.root).isDir());
    const QString &root = set.root, &args = set.args;
    Menus::TheMenuBar();
    Fixtures::LogCapture log;
    Menus::FindItem(QStringLiteral("ShowRecordingsFolderMenu"))->trigger();
    const QString line = QStringLiteral("tlBl: could not open the folder \"") + root
                         + QStringLiteral("\": xdg-open found no program to open folders with, such as a file "
                                          "manager (exit status 3)");
    EXPECT_TRUE(log.WaitFor(line)) << log.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(ReadAll(args), root + QLatin1Char('\n'));
}

// An opener that cannot be started (a script whose interpreter is missing) is told, and the folder is reported
// as not opened.
TEST(ShowRecordingsFolder, AnOpenerThatCannotBeStartedIsToldAndTheFolderReportedNotOpened)
{
    const OpenerSetUp set("/movies", 0);
    ASSERT_TRUE(Fixtures::WriteOpenerScript(set.temp.path(), "#!/nonexistent/sh\nexit 0\n"));
    Fixtures::LogCapture log;
    EXPECT_FALSE(cCaptureFolderPathControl::OpenFolder(set.rootBytes.toStdString()));
    const QString line = QStringLiteral("tlBl: could not open the folder \"") + set.root
                         + QStringLiteral("\": xdg-open could not be started");
    EXPECT_TRUE(log.WaitFor(line)) << log.Lines().join(QLatin1Char('\n')).toStdString();
}

// The opener, and the file manager it starts, begin with every signal at its default and none blocked,
// whatever this program ignores (SIGPIPE) or blocks.
TEST(ShowRecordingsFolder, TheOpenerStartsWithDefaultSignalsAndNoneBlocked)
{
    const OpenerSetUp set("/movies", 0);
    const QString seen = set.temp.path() + QStringLiteral("/signals");
    // By the shell alone: nothing else is on the search path.
    ASSERT_TRUE(Fixtures::WriteOpenerScript(set.temp.path(),
                                            "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in SigBlk:*|SigIgn:*) "
                                            "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status > '"
                                                + QFile::encodeName(seen) + "'\nexit 0\n"));
    struct sigaction ignore = {}, savedAction = {};
    ignore.sa_handler = SIG_IGN;
    sigset_t block, savedMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &savedAction), 0);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);
    const bool started = cCaptureFolderPathControl::OpenFolder(set.rootBytes.toStdString());
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGPIPE, &savedAction, nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(seen).count(QLatin1Char('\n')) == 2; })) << ReadAll(seen).toStdString();
    const QStringList lines = ReadAll(seen).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    const quint64 blocked = lines[0].section(QLatin1Char('\t'), 1).toULongLong(nullptr, 16);
    const quint64 ignored = lines[1].section(QLatin1Char('\t'), 1).toULongLong(nullptr, 16);
    // Signals 32 and 33 are the C library's own: its spawn leaves them ignored in every child it starts.
    constexpr quint64 kLibraryOwn = (quint64(1) << 31) | (quint64(1) << 32);
    EXPECT_EQ(blocked, 0u) << lines.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(ignored & ~kLibraryOwn, 0u) << lines.join(QLatin1Char(' ')).toStdString();
}

// An opener reaped elsewhere (here by the system, with SIGCHLD ignored) leaves nothing watching for its end.
TEST(ShowRecordingsFolder, AnOpenerReapedElsewhereLeavesNothingWatchingForItsEnd)
{
    const OpenerSetUp set("/movies", 0);
    const auto pidfds = [] {
        int count = 0;
        for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
            count += fd.symLinkTarget().endsWith(QStringLiteral("[pidfd]"));
        return count;
    };
    const int before = pidfds();
    struct sigaction reapedBySystem = {}, saved = {};
    reapedBySystem.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &reapedBySystem, &saved), 0);
    const auto restore = qScopeGuard([&] { ::sigaction(SIGCHLD, &saved, nullptr); });
    ASSERT_TRUE(cCaptureFolderPathControl::OpenFolder(set.rootBytes.toStdString()));
    EXPECT_TRUE(WaitUntil([&] { return pidfds() == before; })) << pidfds() - before << " still watched";
}

// A camera with no recordings yet has no folder of its own: its Show Recordings Folder opens the recordings
// folder.
TEST(ShowRecordingsFolder, ACameraWithoutRecordingsOpensTheRecordingsFolder)
{
    const OpenerSetUp set("/movies", 0);
    ASSERT_TRUE(QFileInfo(set.root).isDir());
    const QString &root = set.root, &args = set.args;
    EXPECT_TRUE(cCaptureFolderPathControl::RevealStreamFolder(QStringLiteral("Porch")));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(args) == root + QLatin1Char('\n'); })) << ReadAll(args).toStdString();
}

// A recordings folder whose name is no UTF-8 reaches the opener byte for byte, from the menu and from a camera
// without recordings alike.
TEST(ShowRecordingsFolder, AFolderNameThatIsNoUTF8ReachesTheOpenerByteForByte)
{
    const std::pair<const char*, std::function<void()>> routes[] = {
        {"menu", [] { Menus::FindItem(QStringLiteral("ShowRecordingsFolderMenu"))->trigger(); }},
        {"stream", [] { cCaptureFolderPathControl::RevealStreamFolder(QStringLiteral("Porch")); }},
    };
    Menus::TheMenuBar();
    for (const auto& [what, route] : routes) {
        const OpenerSetUp set("/movies \xff\xfe caf\xe9", 0);
        ASSERT_TRUE(std::filesystem::is_directory(set.rootBytes.toStdString())) << what;
        route();
        EXPECT_TRUE(WaitUntil([&] { return ReadBytes(set.args) == set.rootBytes + '\n'; }))
            << what << ": " << ReadBytes(set.args).toHex().constData();
    }
}

// At quit an opener still running is let go: neither killed nor told as failed.
TEST(ShowRecordingsFolder, AnOpenerStillRunningAtQuitIsLetGo)
{
    const OpenerSetUp set("/movies", 0, true);
    Menus::TheMenuBar();
    const QObjectList before = qApp->children();
    Fixtures::LogCapture log;
    Menus::FindItem(QStringLiteral("ShowRecordingsFolderMenu"))->trigger();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(set.args) == set.root + QLatin1Char('\n'); }));
    const pid_t opener = pid_t(ReadAll(set.args + QStringLiteral(".pid")).trimmed().toInt());
    ASSERT_GT(opener, 0);
    // What the application's end does to what hangs on it.
    for (QObject* child : qApp->children())
        if (!before.contains(child))
            delete child;
    RunEventsFor(200);
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("xdg-open")).isEmpty()) << log.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(::kill(opener, 0), 0) << "the opener was ended";
    ::kill(opener, SIGKILL);
    ::waitpid(opener, nullptr, 0);
}
