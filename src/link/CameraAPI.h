// The CameraAPI module: moves and adjusts cameras through their own HTTP control interfaces on the
// server's "Vide" "cAPI" command.
#pragma once

#include "app/iCamInterface.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>

class cCameraAPIProcessor;
class cTargetCommand;

namespace CameraAPI {

// The requests in flight; each is kept here until it ends.
extern std::map<cCameraAPIProcessor*, std::shared_ptr<cCameraAPIProcessor>> APIProcessorDIctionary;

// Time-out of one request, and the largest reply body taken in.
extern int RequestTimeoutMs;
constexpr qint64 MaxReplyBytes = 1024 * 1024;
// Requests one camera may have in flight; one more is refused with a log line.
constexpr int MaxRequestsPerCamera = 4;

void HandleCamAPICommand(const cTargetCommand& command);

void setCamBrightness(const CamRef& camera, int32_t value);
void setCamContrast(const CamRef& camera, int32_t value);
void gotoPreset(const CamRef& camera, const QString& preset);
void setCamPTZSpeed(const CamRef& camera, int32_t speed);

} // namespace CameraAPI
