// The whole road in a real orlamere: ffmpeg serves MJPEG as the camera, gdbus sends "SavF", "StrR" and
// "EndR", the fake server sees the recording unit switched, and ffprobe reads every movie left behind.
#include "RecordingSupport.h"

#include "fixtures/FfmpegCamera.h"
#include "fixtures/OrlamereProcess.h"
#include "fixtures/PrismelFixture.h"

#include <QFile>

#include <csignal>
#include <iostream>

// The program runs as a child process, steered by a settings file written beforehand and by the
// calls the script makes. Afterwards the test compares three traces: the script's printed answers,
// the commands that reached the fake server, and the files under the recording root.
TEST(RecordingProcess, AppleEventsRecordACameraIntoPlayableMovies)
{
    if (!HaveFfmpeg() || QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
        GTEST_SKIP() << "ffmpeg or gdbus not installed";
    ResetProgramState();
    FakeTessavaneServer server;
    ASSERT_TRUE(server.Listen());

    Fixtures::FfmpegCamera ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(Fixtures::FfmpegCamera::TestPattern(320, 240)));
    ASSERT_TRUE(WaitUntil([&] { return ffmpeg.Listening(); }, 10000));

    Fixtures::OrlamereSandbox box;
    const CXMLRef settings = CXML::Create();
    // Sets the frame spacing checked at the end: at 8 frames a second and 600 ticks a second, one
    // frame lasts 600 / 8 = 75 ticks.
    settings->SetIntegervalue(QStringLiteral("playbackfps"), 8);
    const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
    link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
    link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
    // The port is known here because the server already listens; the same holds for the camera's
    // port below.
    link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), server.Port());
    settings->InsertContainer(link);
    const CXMLRef cameras = CXML::Create(QStringLiteral("Cameras"));
    const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
    camera->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    camera->SetStringValue(QStringLiteral("Name"), QStringLiteral("Porch"));
    camera->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    camera->SetIntegervalue(QStringLiteral("Port"), ffmpeg.Port());
    camera->SetStringValue(QStringLiteral("Path"), Fixtures::FfmpegCamera::Path());
    camera->SetBooleanValue(QStringLiteral("Enabled"), true);
    camera->SetDoubleValue(QStringLiteral("UniqueID"), 4000);
    // The commands recorded by the fake server must carry this same number as their TargetClassID.
    camera->SetDoubleValue(QStringLiteral("recUnitID0"), 5555);
    cameras->InsertContainer(camera);
    settings->InsertContainer(cameras);
    ASSERT_TRUE(settings->SaveToFile(box.SettingsFile().toStdString()));
    const QString root = box.HomeDir() + QStringLiteral("/Videos/orlamere");

    // Each step waits for what the previous one must have left on disk, within bounds.
    const QString script = QString::fromUtf8(R"SH(
"$ORLAMERE" &
pid=$!
gdbus wait --session --timeout 60 org.orlamere.Orlamere || { kill $pid; exit 3; }
call() { gdbus call --session --dest org.orlamere.Orlamere --object-path /Orlamere \
         --method org.orlamere.Orlamere.HandleAppleEvent "$@"; }
waitfor() { n=0; until sh -c "$1" >/dev/null 2>&1; do n=$((n+1)); [ $n -gt 150 ] && return 1; sleep 0.1; done; }
echo "A $(call MovS SavF "{'----': <'Porch'>, 'Lngt': <2>, 'Info': <'doorbell'>}")"
waitfor 'ls "$ROOT"/Porch/*/[ap]m*.mp4' || echo "no clip"
echo "B $(call MovS StrR "{'----': <'porch'>, 'Info': <'manual'>}")"
waitfor 'test "$(stat -c %s "$(ls "$ROOT"/Porch/*/recording*.mp4 | head -n1)")" -gt 5000' || echo "no segment"
echo "C $(call MovS EndR "{'----': <'Porch'>}")"
echo "D $(call MovS SavF "{'----': <'Nobody'>, 'Lngt': <2>}")"
kill -TERM $pid
wait $pid
echo "exit $?"
)SH");
    QProcess run;
    QProcessEnvironment env = box.Environment();
    // dbus-run-session gives the script a bus of its own; dropping the inherited address keeps a
    // desktop's session bus out of the run.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // The script reads both paths from its environment, so they need no quoting inside its text.
    env.insert(QStringLiteral("ORLAMERE"), Fixtures::OrlamerePath());
    env.insert(QStringLiteral("ROOT"), root);
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    // The fake server lives on this thread's loop: keep it turning while the script runs.
    const bool ended = WaitUntil([&] { return run.state() == QProcess::NotRunning; }, 120000);
    ffmpeg.Stop();
    // The script may wait 60 s for the bus name and about 15 s for each of two files, which fits
    // in the 120 s above. A run that still hangs is ended here, before the ASSERT below can leave
    // the test, and its output so far is shown.
    if (!ended) {
        ::kill(pid_t(run.processId()), SIGTERM);
        run.waitForFinished(10000);
    }
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    const QString err = QString::fromUtf8(run.readAllStandardError());
    ASSERT_TRUE(ended) << out.toStdString() << err.toStdString();
    // B asks for 'porch' in lower case and must still find the camera, while D names a camera that
    // isn't in the settings and must get false. The last answer is the program's own exit status
    // after SIGTERM, taken from the script's wait.
    for (const char* answer : {"A (true, '')", "B (true, '')", "C (true, '')", "D (false, '')", "exit 0"})
        EXPECT_TRUE(out.contains(QLatin1String(answer))) << answer << "\n" << out.toStdString();

    // Clip on, clip over, continuous on, continuous off: each for the stream's recording unit.
    QStringList units;
    for (const cTargetCommand& command : server.Commands())
        if (command.TargetClassType == "Unit") {
            units << QString::fromLatin1(command.Command);
            EXPECT_EQ(command.TargetClassID, 5555);
        }
    // Comparing whole lists checks order and count together, so a switch sent twice or for the
    // refused "Nobody" call fails too.
    EXPECT_EQ(units, (QStringList{"UCon", "UCof", "UCon", "UCof"}));

    // Two movies, each with its event file; nothing left under a temporary name; no folder for "Nobody".
    const QStringList files = FilesUnder(root);
    EXPECT_EQ(files.filter(QStringLiteral(".mp4")).size(), 2) << files.join(',').toStdString();
    EXPECT_EQ(files.filter(QStringLiteral(".data")).size(), 2) << files.join(',').toStdString();
    EXPECT_TRUE(files.filter(QStringLiteral("recording - ")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Nobody")));
    for (const QString& movie : files.filter(QStringLiteral(".mp4"))) {
        SCOPED_TRACE(movie.toStdString());
        const ProbedMovie probed = Probe(root + QLatin1Char('/') + movie);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.codec, QStringLiteral("h264"));
        EXPECT_EQ(probed.width, 320);
        EXPECT_EQ(probed.height, 240);
        EXPECT_EQ(probed.timeBase, QStringLiteral("1/600"));
        // An empty list would leave the next two checks nothing to measure.
        ASSERT_FALSE(probed.pts.empty());
        EXPECT_EQ(probed.pts, FrameTimes(int(probed.pts.size()), 8));
        // For example, 16 frames give 75 * 16 = 1200 ticks, or 2.0 s; the tolerance is just over a
        // millisecond.
        EXPECT_NEAR(probed.duration, qint64(75 * probed.pts.size()) / 600.0, 0.0011);
    }
    QStringList notes;
    for (const QString& data : files.filter(QStringLiteral(".data"))) {
        QFile f(root + QLatin1Char('/') + data);
        f.open(QIODevice::ReadOnly);
        // Takes the text after the last space, without the line end, which works because each Info
        // sent by the script is a single word.
        notes << QString::fromUtf8(f.readAll()).section(QLatin1Char(' '), -1).trimmed();
    }
    // Sorted because the order of the files need not be that of the events.
    notes.sort();
    EXPECT_EQ(notes, (QStringList{"doorbell", "manual"}));
    if (HasFailure())
        std::cerr << out.toStdString() << err.toStdString();
    ResetProgramState();
}
