// The image helper's client side: the shared region "PrismelMem", Orlamere's view of it, the start,
// restart and stop of the helper process Prismel, and the server's command that sets adjustments.
#pragma once

#include "helper/PrismelChannel.h"
#include "liveview/PictureManipulationClient.h"

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class cRestartBackgroundTimer;
class cTargetCommand;

namespace PictureManipulation {

// The named region; null before set-up, when it can be neither created nor opened, and after shut-down.
extern std::unique_ptr<PrismelChannel::Region> CoreImageSharedMemory;
// Orlamere's view of the region from offset 0; null when no view exists.
extern std::unique_ptr<PrismelChannel::View> CIDataMapping;
// Serialises helper requests.
extern std::unique_ptr<QMutex> CICriticalSection;
extern std::unique_ptr<cRestartBackgroundTimer> restartBackgroundTimer;
// The reply buffer of picture requests; kept between requests.
extern QByteArray workImageData;

// Prismel's executable: "prismel" beside this program's own executable. Tests may point it elsewhere.
extern QString HelperPathOverride;
QString HelperExecutable();

// Creates (or opens) the region, maps a view, starts the helper, its hourly restart timer and the
// critical section; requests wait for the helper as `waits` says. A second Orlamere of the same user finds the
// region taken and quits at once.
void setupCoreImage(const HelperWaits& waits = {});
// Tells the helper to quit, waits for it (at most 5 s, then ends it), and starts a new one.
void restartHelper();
// Tells the helper to quit and releases the view and the region.
void shutdownHelper();

// The server's "Vide" "SKDt" command: stores each adjustment setting it carries (parsed as its type and held
// to its slider's range) under its key plus the stream index in the stream's camera record, announces the
// stream again, refreshes its monitor window and saves. Any other key is logged and dropped.
void HandleSetKeyedData(const cTargetCommand& command);

// Has a frame (JPEG bytes, or a picture when there are none) adjusted on the helper's queue, one request at
// a time with the drivers' frames, and hands the result to `done` on the event loop, unless `receiver` is
// gone by then; once the helper is shut down the result is empty. Without an order (no camera left to read
// the settings from) the request is made as the event loop would make it, and fails the same way (logged).
void AdjustOnHelperQueue(std::optional<AdjustmentOrder> order, QByteArray jpeg, QImage picture, int32_t index,
                         QPointer<QObject> receiver, std::function<void(AdjustedPicture)> done);

// Releases every global of the module (at program end, before the application object goes).
void Release();

} // namespace PictureManipulation
