// What start-up, shut-down and the Apple events need of recording. The movie writer, the capture queue and
// the disk-space manager come with recording's own work; until then these do what can be done without them.
#pragma once

#include "settings/CXML.h"

#include <QString>

#include <cstdint>

class cAppleEvent;

namespace MovieCapture {

// Creates recording's indexes and timers, then sets the image helper up (its last step).
void InitCapture();
// Empties the capture queue, closing every open movie without restarting continuous recording.
void CompleteAllMovies();
// Starts continuous recording of a stream.
bool AutoConstantCapture(const QString& streamName, int32_t streamIndex, const CXMLRef& camera, const QString& info,
                         bool noPreroll);

// "MovS" "SavF": a clip of the stream named by "----", "Lngt" seconds long, with the note "Info".
bool RecordFromAE(const cAppleEvent& event);
// "MovS" "StrR" / "EndR": the first camera with a stream of that name starts or stops continuous recording.
bool startContinualRecordingAE(const cAppleEvent& event);
bool stopContinualRecordingAE(const cAppleEvent& event);

} // namespace MovieCapture
