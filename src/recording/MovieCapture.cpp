#include "recording/MovieCapture.h"

#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"

#include <cmath>

namespace MovieCapture {

std::map<double, CamRef> recordingUnitIndex;

namespace {

// A number by the pattern "#": rounded to a whole number, nothing for zero.
QString wholeNumberText(double value)
{
    const long long rounded = std::llround(value);
    return rounded == 0 ? QString() : QString::number(rounded);
}

} // namespace

void RecordFromCommand(const cTargetCommand& command)
{
    if (!command.keyedData) {
        TessavaneSupport::writeLog(QStringLiteral("record from command received with no data"));
        return;
    }
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        TessavaneSupport::writeLog(QStringLiteral("no stream could be found at id: ") +
                                   wholeNumberText(command.TargetClassID));
        return;
    }
    // Starting or lengthening the clip comes with the movie writer.
}

} // namespace MovieCapture
