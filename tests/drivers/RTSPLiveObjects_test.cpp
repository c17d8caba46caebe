// What GStreamer's own leaks tracer sees after RTSP sessions of every ending: one that played and was stopped,
// one the server refused, one that never opened within its time-out, and one whose server went away while it
// played. Once their workers have ended no pipeline, RTSP client, bus or message of theirs is alive. The sanitizer
// cannot tell these: a GstObject kept by a reference is no lost block. The tracer must be set before GStreamer
// starts, so the sessions run in a child process of the test program's own.
#include "RTSPHarness.h"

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
