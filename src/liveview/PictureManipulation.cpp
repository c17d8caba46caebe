#include "liveview/PictureManipulation.h"

#include "app/App.h"
#include "link/TessavaneSupport.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"
#include "liveview/cRestartBackgroundTimer.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>

namespace PictureManipulation {

using namespace PrismelChannel;

std::unique_ptr<Region> CoreImageSharedMemory;
std::unique_ptr<View> CIDataMapping;
std::unique_ptr<QMutex> CICriticalSection;
std::unique_ptr<cRestartBackgroundTimer> restartBackgroundTimer;
QByteArray workImageData;
QString HelperPathOverride;

namespace {

void Log(const QString& message)
{
    TessavaneSupport::writeLog(message, QStringLiteral("tlBl"), QStringLiteral("prismel"));
}

// Shut-down has begun: requests still waiting on the helper's queue do nothing.
std::atomic<bool> gClosed{false};

// How long a restart or the shut-down gives a worker's request to leave the section, and how soon a restart
// that found it still held tries again (it is waiting when the flag is set; main thread).
constexpr std::chrono::milliseconds kSectionWait{100};
constexpr std::chrono::milliseconds kSectionRetry{20};
bool gRestartWaiting = false;

} // namespace

QString HelperExecutable()
{
    if (!HelperPathOverride.isEmpty())
        return HelperPathOverride;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/prismel");
}

void setupCoreImage(const HelperWaits& waits)
{
    if (!CoreImageSharedMemory) {
        bool created = false;
        CoreImageSharedMemory = Region::CreateOrOpen(PosixRegionName(), created);
        if (!CoreImageSharedMemory) {
            Log(QStringLiteral("unable to create or open previous shared memory for core image process intercommunication"));
            return;
        }
        // The region name is machine-wide: whoever holds its lock owns it. One left by an earlier run is
        // free and taken over; one held by a running Orlamere means this one must not go on.
        if (!CoreImageSharedMemory->TryLockExclusive()) {
            CoreImageSharedMemory.reset();
            QuitWithMessage(QStringLiteral("Orlamere is already running for this user; this copy quits."), 1);
            return;
        }
        if (!CoreImageSharedMemory->Prepare(kRegionSize)) {
            CoreImageSharedMemory.reset();
            Log(QStringLiteral("unable to create or open previous shared memory for core image process intercommunication"));
            return;
        }
    }
    CIDataMapping = CoreImageSharedMemory->MapReserved(kClientFirstView);
    if (!CIDataMapping) {
        Log(QStringLiteral("unable to map a view into the shared memory at setupCoreImage"));
    } else {
        StoreState(CIDataMapping->Memory(), kIdle);
        CIDataMapping->Flush();
    }
    Globals::PrismelShell = std::make_unique<cPrismelShell>();
    restartBackgroundTimer = std::make_unique<cRestartBackgroundTimer>();
    if (!CICriticalSection)
        CICriticalSection = std::make_unique<QMutex>();
    // Adjusted pictures are captioned on the helper's queue: the caption font is added here, on the event loop.
    (void)CaptionFont(16);
    gClosed = false;
    OpenHelperQueue(waits);
}

void restartHelper()
{
    if (!Globals::PrismelShell) {
        Log(QStringLiteral("there was no background process to restart. Nothing done."));
        return;
    }
    // A worker's request may be using the view: it stops waiting on the helper and has a moment to leave.
    // When it still has not, the restart runs from the event loop as soon as it has; the loop never waits.
    const SectionTaken section(kSectionWait);
    if (!section) {
        if (!gRestartWaiting) {
            gRestartWaiting = true;
            QTimer::singleShot(kSectionRetry, QCoreApplication::instance(), [] {
                gRestartWaiting = false;
                restartHelper();
            });
        }
        return;
    }
    // A helper that still holds a request reads no quit until it is done with it: it is ended at once.
    const bool busy = CIDataMapping && LoadState(CIDataMapping->Memory()) == kPosted;
    // Tell the helper to quit.
    if (!CIDataMapping && CoreImageSharedMemory)
        CIDataMapping = CoreImageSharedMemory->MapReserved(kTemporaryView);
    if (CIDataMapping && !busy) {
        StoreState(CIDataMapping->Memory(), kQuit);
    } else {
        if (!CIDataMapping)
            Log(QStringLiteral("unable to create a temporary shared memory mapping for communicating to the background helper"));
        Globals::PrismelShell->Close();
    }

    if (!Globals::PrismelShell->WaitForEnd(5000)) {
        Log(QStringLiteral("background shell refused to shutdown"));
        // Two helpers must never serve one region: the old one is ended before the new one starts.
        Globals::PrismelShell->Close();
    }
    if (CIDataMapping)
        StoreState(CIDataMapping->Memory(), kIdle);

    Globals::PrismelShell.reset();
    Globals::PrismelShell = std::make_unique<cPrismelShell>();
    if (Globals::PrismelShell && !Globals::PrismelShell->WaitForRunning(5000))
        Log(QStringLiteral("Background shell took longer than 5 seconds to restart"));
}

void shutdownHelper()
{
    // Frames still on their way are not adjusted any more; a request waiting on the helper stops.
    gClosed = true;
    CloseHelperQueue(std::chrono::milliseconds::zero());
    const SectionTaken section(kSectionWait);
    if (Globals::PrismelShell && Globals::PrismelShell->IsRunning()) {
        // An idle helper is told to quit and has a moment to; one busy with a request (or a view still in a
        // worker's hands) is ended when the shell goes.
        if (section && CIDataMapping && LoadState(CIDataMapping->Memory()) != kPosted) {
            StoreState(CIDataMapping->Memory(), kQuit);
            Globals::PrismelShell->WaitForEnd(1000);
        }
    }
    Globals::PrismelShell.reset();
    // The region goes whatever became of the helper: its name left behind keeps its pages in /dev/shm.
    if (CoreImageSharedMemory)
        CoreImageSharedMemory->Unlink();
    if (section) {
        CIDataMapping.reset();
        CoreImageSharedMemory.reset();
    }
}

void AdjustOnHelperQueue(std::optional<AdjustmentOrder> order, QByteArray jpeg, QImage picture, int32_t index,
                         QPointer<QObject> receiver, std::function<void(AdjustedPicture)> done)
{
    const void* camera = order ? order->camera : nullptr;
    // Back to the event loop, for `done` while the receiver lives.
    auto handBack = [](QPointer<QObject> receiver, std::function<void(AdjustedPicture)> done, AdjustedPicture made) {
        auto* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [receiver = std::move(receiver), done = std::move(done), made = std::move(made)]() mutable {
                if (receiver)
                    done(std::move(made));
            },
            Qt::QueuedConnection);
    };
    RunOnHelperQueue([order = std::move(order), jpeg = std::move(jpeg), picture = std::move(picture), index,
                      receiver = std::move(receiver), done = std::move(done), handBack]() mutable {
        AdjustedPicture made;
        if (order) {
            made = HelperRoundTrip(*order, jpeg, picture); // makes nothing once shut down
            // The program's own work on the picture leaves the helper's queue to the next request.
            RunFinishing([order = std::move(*order), made = std::move(made), receiver = std::move(receiver),
                          done = std::move(done), handBack]() mutable {
                FinishAdjusted(order, made);
                handBack(std::move(receiver), std::move(done), std::move(made));
            });
            return;
        }
        if (!gClosed) {
            thread_local QImage work;
            made.profile.emplace();
            if (!jpeg.isEmpty())
                made.profile->insert(QStringLiteral("origsize"), int32_t(jpeg.size()));
            made.picture = DoPictureManipulation(jpeg, picture, index, nullptr, &*made.profile, work);
            made.outcome = made.picture.isNull() ? AdjustOutcome::Failed : AdjustOutcome::Adjusted;
        }
        handBack(std::move(receiver), std::move(done), std::move(made));
    }, camera);
}

void Release()
{
    // A request on the helper's queue uses the lock and the view until it ends (within the reply time-out);
    // one that has not ended by then keeps them, and they are never freed.
    gClosed = true;
    if (!CloseHelperQueue(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyTimeout) * 2 + std::chrono::seconds(1))) {
        (void)CICriticalSection.release();
        (void)CIDataMapping.release();
        (void)CoreImageSharedMemory.release();
    }
    EndHelperQueue();
    Globals::PrismelShell.reset();
    restartBackgroundTimer.reset();
    CICriticalSection.reset();
    CIDataMapping.reset();
    CoreImageSharedMemory.reset();
    workImageData = QByteArray();
}

} // namespace PictureManipulation
