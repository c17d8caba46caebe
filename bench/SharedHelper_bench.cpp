// The helper's time shared between cameras of very different cost, in this process with the built helper:
// four 640 x 480 MJPEG cameras at 10 fps with levels and a caption, first alone and then beside a
// 3840 x 2160 one at 5 fps with scale, exposure, levels, denoise and a caption. Each camera is a stand-in
// on 127.0.0.1 fed at its rate; a frame counts when its own adjusted picture reaches its road (a frame
// held back, or a picture kept from an earlier frame, does not). Prints the share of the frames the small
// cameras sent that came out adjusted, beside the large one against alone (target: at least three
// quarters), the large one's share of its own frames, and what one request of each costs the helper. The
// stand-ins are fed from this process's event loop: on a loaded machine they send fewer than 10 a second,
// which is why the shares are of the frames sent.
// SHARE_SECONDS (default 20) is the length of each run; SHARE_LARGE (default 3840x2160) the large size.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/PacedCamera.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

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

// What one request costs the helper, in ms (median of five, on the helper's queue).
double RequestMs(const PictureManipulation::AdjustmentOrder& order, const QByteArray& jpeg)
{
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        std::mutex lock;
        std::condition_variable done;
        bool over = false;
        double took = 0;
        PictureManipulation::RunOnHelperQueue([&] {
            QElapsedTimer clock;
            clock.start();
            (void)PictureManipulation::AdjustOnWorker(order, jpeg, {});
            const std::lock_guard hold(lock);
            took = double(clock.nsecsElapsed()) / 1e6;
            over = true;
            done.notify_all();
        });
        std::unique_lock hold(lock);
        done.wait(hold, [&] { return over; });
        ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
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
            return 1;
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
    std::printf("  one request costs the helper %.1f ms small, %.1f ms large (%.1fx)\n", smallMs, largeMs,
                smallMs > 0 ? largeMs / smallMs : 0.0);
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
    helper.reset();
    return 0;
}
