#include "liveview/PictureManipulation.h"

#include "settings/Exceptions.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "settings/TextForms.h"

namespace PictureManipulation {

void HandleSetKeyedData(const cTargetCommand& command)
{
    if (!command.keyedData) {
        TessavaneSupport::writeLog(QStringLiteral("no keyed data in command"));
        return;
    }
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        TessavaneSupport::writeLog(QStringLiteral("unable to find a stream with id: ") +
                                   QString::fromLatin1(TextForms::FormatNumber(command.TargetClassID, 1)));
        return;
    }
    const CamRef camera = found->second;
    int32_t index = 0;
    camera->GetStreamName(command.TargetClassID, index);
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    const QString suffix = QString::number(index);
    const CXMLRef& values = command.keyedData;
    for (int32_t i = 0; i < values->GetKeyCount(); ++i) {
        const QString key = values->GetKeyByIndex(i);
        record->SetStringValue(key + suffix, values->GetStringValue(key));
    }
    TessavaneSupport::TessavaneUpdateAStream(camera, index);
    camera->ShowMonitorWindow(index, true);
    Globals::SavePreferences();
}

} // namespace PictureManipulation
