// What GStreamer's own leaks tracer sees after RTSP sessions of every ending: one that played and was stopped,
// one the server refused, one that never opened within its time-out, and one whose server went away while it
// played. Once their workers have ended no pipeline, RTSP client, bus or message of theirs is alive. The sanitizer
// cannot tell these: a GstObject kept by a reference is no lost block. The tracer must be set before GStreamer
// starts, so the sessions run in a child process of the test program's own.
#include "RTSPHarness.h"

#include "fixtures/AddressSanitizer.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ScriptedRTSPServer.h"

#include <QCoreApplication>
#include <QProcess>

#include <gst/gst.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr const char* kTracked = "GstPipeline,GstRTSPSrc,GstBus,GstMessage";

// The leaks tracer of this process, or none when GST_TRACERS did not ask for it.
GstTracer* leaksTracer()
{
    GstTracer* found = nullptr;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* t = tracers; t; t = t->next)
        if (!found && g_str_equal(G_OBJECT_TYPE_NAME(t->data), "GstLeaksTracer"))
            found = GST_TRACER(gst_object_ref(t->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// The objects of the tracked types made since tracking began and not finalized yet, as "<type> <address>". Told
// by the tracer's checkpoints, each of which names what was made and what went since the one before; its list of
// live objects hands them over without a reference of their own, and lets one go as the list is freed.
class LiveObjects
{
public:
    explicit LiveObjects(GstTracer* tracer) : tracer_(tracer) { g_signal_emit_by_name(tracer_, "activity-start-tracking"); }
    ~LiveObjects() { g_signal_emit_by_name(tracer_, "activity-stop-tracking"); }

    QStringList Now()
    {
        GstStructure* checkpoint = nullptr;
        g_signal_emit_by_name(tracer_, "activity-get-checkpoint", &checkpoint);
        if (!checkpoint)
            return {QStringLiteral("the tracer told no checkpoint")};
        note(checkpoint, "objects-created-list", 1);
        note(checkpoint, "objects-removed-list", -1);
        gst_structure_free(checkpoint);
        QStringList alive;
        for (const auto& [address, object] : objects_)
            if (object.second > 0)
                alive << QString::fromStdString(object.first + " " + address);
        return alive;
    }

private:
    void note(const GstStructure* checkpoint, const char* field, int step)
    {
        const GValue* list = gst_structure_get_value(checkpoint, field);
        for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
            const GstStructure* one = gst_value_get_structure(gst_value_list_get_value(list, i));
            const gchar* type = gst_structure_get_string(one, "type-name");
            const gchar* address = gst_structure_get_string(one, "address");
            auto& object = objects_[address ? address : "?"];
            object.first = type ? type : "?";
            object.second += step;
        }
    }

    GstTracer* const tracer_;
    std::map<std::string, std::pair<std::string, int>> objects_; // by address: the type, made less finalized
};

bool loadStateIs(const cGstMovie& movie, int state)
{
    return movie.LoadState() == state;
}

} // namespace

TEST(RTSPLiveObjects, NoneOfASessionOutlivesIt)
{
    GstTracer* tracer = leaksTracer();
    const std::unique_ptr<GstTracer, void (*)(gpointer)> held(tracer, gst_object_unref);
    if (!tracer && !qEnvironmentVariableIsSet("GST_TRACERS")) {
        // The parent: the same test again in a child whose GStreamer starts with the tracer.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GST_TRACERS"),
                   QStringLiteral("leaks(filters=\"%1\",stack-traces-flags=none)").arg(QString::fromLatin1(kTracked)));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=RTSPLiveObjects.NoneOfASessionOutlivesIt")});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(child.waitForFinished(AfterTimer(120000))) << "the child did not end";
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << "the child's sessions left objects alive, or failed (see above)";
        return;
    }
    ASSERT_FALSE(qEnvironmentVariableIsSet("GST_TRACERS") && !tracer) << "GStreamer has no leaks tracer";
    // The servers the sessions meet start without the tracer.
    qunsetenv("GST_TRACERS");
    LiveObjects objects(tracer);
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    const auto opening = std::chrono::milliseconds(1500);

    // Played, then stopped by the camera.
    {
        RTSPTestServer server;
        ASSERT_TRUE(server.Start());
        cGstMovie movie(server.Url(QStringLiteral("/h264")));
        movie.autoplay();
        EXPECT_TRUE(WaitUntil([&] { return movie.HasFrame(); }, AfterTimer(10000))) << "no picture";
        movie.stop();
    }
    // Refused by the server, and never answered within the open's time-out.
    for (const auto script : {ScriptedRTSPServer::Script::Unauthorized, ScriptedRTSPServer::Script::NoAnswer}) {
        ScriptedRTSPServer server(script);
        ASSERT_TRUE(server.Listening());
        cGstMovie movie(server.Url(), opening);
        movie.SetLogErrors(false);
        movie.autoplay();
        EXPECT_TRUE(WaitUntil([&] { return loadStateIs(movie, cRTSPMovie::kLoadStateError); },
                              AfterTimer(int(opening.count()))))
            << "the open did not fail";
    }
    // Cut: the server goes away while the session plays.
    {
        RTSPTestServer server;
        ASSERT_TRUE(server.Start());
        cGstMovie movie(server.Url(QStringLiteral("/h265")));
        movie.SetLogErrors(false);
        movie.autoplay();
        EXPECT_TRUE(WaitUntil([&] { return movie.HasFrame(); }, AfterTimer(10000))) << "no picture";
        server.Stop();
        EXPECT_TRUE(WaitUntil([&] { return loadStateIs(movie, cRTSPMovie::kLoadStateError) || !movie.Playing(); },
                              AfterTimer(5000)))
            << "the session went on without its server";
    }
    ASSERT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(AfterTimer(1000))));
    // A pipeline's last reference may go on one of its own threads just after the worker lets go.
    QStringList alive;
    const bool none = WaitUntil([&] {
        alive = objects.Now();
        return alive.isEmpty();
    });
    EXPECT_TRUE(none) << alive.join(QLatin1Char('\n')).toStdString();
    std::cout << "objects of " << kTracked << " alive after the sessions: " << alive.size() << std::endl;
}

namespace {

constexpr int kLostBytes = 2222;

void loseABlock()
{
    char* volatile lost = new char[kLostBytes];
    lost[0] = 1;
    lost = nullptr;
}

GstPadProbeReturn loseABlockInStream(GstPad*, GstPadProbeInfo*, gpointer) noexcept
{
    loseABlock();
    return GST_PAD_PROBE_REMOVE;
}

} // namespace

// The leak checker's suppressions leave out GLib's own blocks for the life of the process, and nothing of ours:
// a block our code loses on a thread of GLib's (one it started, or a streaming thread of GStreamer's) is told at
// the program's end. Told only as a process ends, so each loss happens in a child process of the test program's.
TEST(LeakCheckOnGLibThreads, ABlockLostThereIsTold)
{
    if (!ORLAMERE_HAS_ASAN)
        GTEST_SKIP() << "no leak checker in this build";
    const QString where = qEnvironmentVariable("ORLAMERE_LOSE_A_BLOCK");
    if (where == QStringLiteral("thread")) {
        GThread* thread = g_thread_new("loses", [](gpointer) -> gpointer {
            loseABlock();
            return nullptr;
        }, nullptr);
        g_thread_join(thread);
        return;
    }
    if (where == QStringLiteral("stream")) {
        cGstMovie::InitGStreamer();
        GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=3 name=from ! fakesink", nullptr);
        ASSERT_TRUE(pipeline);
        GstElement* from = gst_bin_get_by_name(GST_BIN(pipeline), "from");
        GstPad* out = gst_element_get_static_pad(from, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &loseABlockInStream, nullptr, nullptr);
        gst_object_unref(out);
        gst_object_unref(from);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << "the pipeline did not stream";
        if (end)
            gst_message_unref(end);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return;
    }
    for (const char* thread : {"thread", "stream"}) {
        SCOPED_TRACE(thread);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORLAMERE_LOSE_A_BLOCK"), QString::fromLatin1(thread));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=LeakCheckOnGLibThreads.ABlockLostThereIsTold")});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(child.waitForFinished(AfterTimer(60000))) << "the child did not end";
        const QString told = QString::fromLocal8Bit(child.readAllStandardError());
        EXPECT_NE(child.exitCode(), 0) << told.toStdString();
        EXPECT_TRUE(told.contains(QStringLiteral("Direct leak of %1 byte(s)").arg(kLostBytes))) << told.toStdString();
        EXPECT_TRUE(QString::fromLocal8Bit(child.readAllStandardOutput()).contains(QStringLiteral("[  PASSED  ] 1 test")))
            << "the child's thread did not run";
    }
}
