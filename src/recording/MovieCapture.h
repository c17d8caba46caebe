// The MovieCapture module: recording of streams. So far only what the link uses.
#pragma once

#include "app/iCamInterface.h"

#include <map>

class cTargetCommand;

namespace MovieCapture {

// recording-unit ID -> the camera whose stream that unit records; filled by the drivers.
extern std::map<double, CamRef> recordingUnitIndex;

// The server's "Vide" "VRcd" command: a clip of the stream the command targets.
void RecordFromCommand(const cTargetCommand& command);

} // namespace MovieCapture
