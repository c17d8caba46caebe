// The PictureManipulation module: picture adjustments of the streams. So far the server's command that
// sets them.
#pragma once

class cTargetCommand;

namespace PictureManipulation {

// The server's "Vide" "SKDt" command: stores every keyed value under its key plus the stream index in the
// stream's camera record, announces the stream again, refreshes its monitor window and saves.
void HandleSetKeyedData(const cTargetCommand& command);

} // namespace PictureManipulation
