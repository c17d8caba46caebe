// The exports a quit leaves behind, with the real orlamere and its helper: cameras plain and adjusted, recording
// on and off, frames still coming while the program quits. After exit every export holds a whole picture in
// its own size, the one last noticed, and no notice after SIGTERM points an adjusted camera's export at its
// plain picture.
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/OrlamereProcess.h"
#include "fixtures/ServerView.h"
#include "fixtures/TestWait.h"

#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "settings/CXML.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCameras = 8; // every other one adjusted: flipped and scaled to 3/4
constexpr QSize kPlainSize{640, 480};
constexpr QSize kAdjustedSize{480, 360};

bool Adjusted(int camera)
{
    return camera % 2 == 1;
}

// Red above, blue below: a flipped picture is blue above, and any stride but its own shows.
QByteArray HalvesJPEG()
{
    QImage picture(kPlainSize, QImage::Format_RGB888);
    picture.fill(Qt::red);
    for (int y = kPlainSize.height() / 2; y < kPlainSize.height(); ++y)
        for (int x = 0; x < kPlainSize.width(); ++x)
            picture.setPixelColor(x, y, Qt::blue);
    return cJPEGCodec().Encode(picture, 90);
}

struct ExportState
{
    bool valid = false; // the header is of the layout, its count that of its sizes
    QSize size;
    double written = 0; // the time of writing
    bool redAbove = false, blueAbove = false; // whole: every sampled pixel of each half as one picture has it
};

// What the server reads in an export now.
ExportState ReadExport(const QString& name)
{
    ExportState state;
    const ServerView view(name);
    if (!view.data || view.data == MAP_FAILED || view.size < size_t(cSharedFrameExport::kHeaderSize))
        return state;
    const uint32_t w = view.u32(3), h = view.u32(7), count = view.u32(31);
    state.valid = view.data[0] == 1 && qFromLittleEndian<uint16_t>(view.data + 1) == cSharedFrameExport::kHeaderSize &&
                  w > 0 && h > 0 && uint64_t(count) == uint64_t(w) * h * 3 &&
                  size_t(cSharedFrameExport::kHeaderSize) + count <= view.size;
    if (!state.valid)
        return state;
    state.size = QSize(int(w), int(h));
    state.written = view.f64(11);
    auto near = [](const unsigned char* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 60 && std::abs(p[1] - g) < 60 && std::abs(p[2] - b) < 60;
    };
    bool red = true, blue = true;
    // Rows well inside each half, columns across the width.
    for (int step = 1; step <= 8; ++step) {
        const uint32_t upper = h * uint32_t(step) / 20, lower = h - 1 - upper;
        for (uint32_t x = 0; x < w; x += 7) {
            const unsigned char* top = view.data + cSharedFrameExport::kHeaderSize + (size_t(upper) * w + x) * 3;
            const unsigned char* bottom = view.data + cSharedFrameExport::kHeaderSize + (size_t(lower) * w + x) * 3;
            red = red && near(top, 255, 0, 0) && near(bottom, 0, 0, 255);
            blue = blue && near(top, 0, 0, 255) && near(bottom, 255, 0, 0);
        }
    }
    state.redAbove = red;
    state.blueAbove = blue;
    return state;
}

struct QuitCase
{
    const char* name;
    bool recording;
};

class QuitExports : public ::testing::TestWithParam<QuitCase>
{
};

TEST_P(QuitExports, EveryExportIsTheLastPictureNoticed)
{
    const QuitCase& quitCase = GetParam();
    const QByteArray jpeg = HalvesJPEG();
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(quitCase.name) + " round " + std::to_string(round));
        FakeTessavaneServer server;
        server.AutoSession = true;
        server.ExpectedPassword = "pw";
        ASSERT_TRUE(server.Listen());
        std::vector<std::unique_ptr<FakeMJPEGCamera>> cameras;
        for (int i = 0; i < kCameras; ++i)
            cameras.push_back(std::make_unique<FakeMJPEGCamera>());

        // Stream IDs of this process alone: the exports are named machine-wide.
        const double base = 9'000'000 + double(getpid() % 100'000) * 100 + round * 10;
        auto streamOf = [&](int i) { return base + i; };
        struct Unlink
        {
            double base;
            ~Unlink()
            {
                for (int i = 0; i < kCameras; ++i)
                    shm_unlink(("/" + cSharedFrameExport::NameFor(base + i)).toUtf8().constData());
            }
        } unlink{base};

        Fixtures::OrlamereSandbox box;
        const CXMLRef settings = CXML::Create();
        const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
        link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
        link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
        link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), server.Port());
        link->SetStringValue(QStringLiteral("TessavanePassword"), QStringLiteral("pw"));
        settings->InsertContainer(link);
        const CXMLRef records = CXML::Create(QStringLiteral("Cameras"));
        for (int i = 0; i < kCameras; ++i) {
            const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
            camera->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
            camera->SetStringValue(QStringLiteral("Name"), QStringLiteral("Cam %1").arg(i));
            camera->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
            camera->SetIntegervalue(QStringLiteral("Port"), cameras[size_t(i)]->Port());
            camera->SetStringValue(QStringLiteral("Path"), QStringLiteral("/video.mjpg"));
            camera->SetBooleanValue(QStringLiteral("Enabled"), true);
            camera->SetDoubleValue(QStringLiteral("UniqueID"), streamOf(i));
            camera->SetDoubleValue(QStringLiteral("recUnitID0"), streamOf(i) + 0.5);
            camera->SetBooleanValue(QStringLiteral("RecordAll0"), quitCase.recording);
            if (Adjusted(i)) {
                camera->SetBooleanValue(QStringLiteral("VFlip0"), true);
                camera->SetBooleanValue(QStringLiteral("DoScale0"), true);
                camera->SetIntegervalue(QStringLiteral("scaleValue0"), 75);
            }
            records->InsertContainer(camera);
        }
        settings->InsertContainer(records);
        ASSERT_TRUE(settings->SaveToFile(box.SettingsFile().toStdString()));

        const auto orlamere = box.Start();
        ASSERT_EQ(orlamere->state(), QProcess::Running);
        QByteArray errors; // the program's log, kept for a failure's message
        auto drainErrors = [&] {
            errors += orlamere->readAllStandardError();
            if (errors.size() > 200'000)
                errors = errors.right(100'000);
        };
        // Every camera sends a frame every 100 ms, from the subscription until after the program is gone.
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            for (const auto& camera : cameras)
                if (camera->HasClient() && !camera->Requests.isEmpty())
                    camera->SendFrame(jpeg);
        });
        pace.start(100);

        // What the server reads at each notice, as it comes.
        std::map<double, std::set<double>> noticedWrites;
        bool terminated = false;
        std::vector<std::string> plainAfterTerm;
        size_t seen = 0;
        auto readNotices = [&] {
            drainErrors();
            for (; seen < server.Packets.size(); ++seen) {
                const cTargetCommand& command = server.Packets[seen].command;
                if (command.Command != "SFrm")
                    continue;
                const int i = int(std::llround(command.TargetClassID - base));
                if (i < 0 || i >= kCameras)
                    continue;
                const ExportState state = ReadExport(cSharedFrameExport::NameFor(command.TargetClassID));
                if (state.valid)
                    noticedWrites[command.TargetClassID].insert(state.written);
                if (terminated && Adjusted(i) && state.valid && (state.size == kPlainSize || state.redAbove))
                    plainAfterTerm.push_back("camera " + std::to_string(i));
            }
        };
        auto waitFor = [&](const std::function<bool()>& done, int ms) {
            return WaitUntil([&] {
                readNotices();
                return done();
            }, ms);
        };

        ASSERT_TRUE(waitFor([&] { return server.CountOf("SULs") > 0; }, 20000)) << errors.toStdString();
        for (int i = 0; i < kCameras; ++i)
            server.Send(FakeTessavaneServer::Command("Vide", "SVid", streamOf(i)));
        // Every export written and noticed a few times; a recording round waits for the start-up recording too.
        auto exportsFlowing = [&] {
            for (int i = 0; i < kCameras; ++i) {
                const ExportState state = ReadExport(cSharedFrameExport::NameFor(streamOf(i)));
                if (noticedWrites[streamOf(i)].size() < 5 || !state.valid)
                    return false;
                if (quitCase.recording) {
                    const ServerView view(cSharedFrameExport::NameFor(streamOf(i)));
                    if (!view.data || view.data[19] != 1)
                        return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(waitFor(exportsFlowing, 30000)) << errors.toStdString();

        terminated = true;
        ::kill(pid_t(orlamere->processId()), SIGTERM);
        ASSERT_TRUE(waitFor([&] { return orlamere->state() == QProcess::NotRunning; }, 30000)) << errors.toStdString();
        pace.stop();
        ASSERT_EQ(orlamere->exitStatus(), QProcess::NormalExit) << errors.toStdString();
        // The notices the program sent before it ended.
        waitFor([&] { return !server.ClientConnected(); }, 5000);
        readNotices();

        for (int i = 0; i < kCameras; ++i) {
            SCOPED_TRACE("camera " + std::to_string(i) + (Adjusted(i) ? " (adjusted)" : " (plain)"));
            const ExportState state = ReadExport(cSharedFrameExport::NameFor(streamOf(i)));
            ASSERT_TRUE(state.valid) << "the header does not describe a frame";
            EXPECT_EQ(state.size, Adjusted(i) ? kAdjustedSize : kPlainSize);
            EXPECT_TRUE(Adjusted(i) ? state.blueAbove : state.redAbove) << "not a whole picture of the camera's own";
            EXPECT_TRUE(noticedWrites[streamOf(i)].count(state.written)) << "not the picture last noticed";
        }
        EXPECT_TRUE(plainAfterTerm.empty()) << "a notice after SIGTERM for a plain picture: " << plainAfterTerm.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, QuitExports,
                         ::testing::Values(QuitCase{"NotRecording", false}, QuitCase{"Recording", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
