/*
 * Applies picture adjustments that arrive as keyed data in a target command. The command's
 * TargetClassID leads to the camera and to the index of one of its streams, and each accepted key
 * is written to the camera's record under its name followed by that index. A bad key or value
 * costs only itself: it is logged and the loop goes on. The stream update, the monitor window and
 * the saving of preferences come once, after the last key.
 */
#include "liveview/PictureManipulation.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "settings/TextForms.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace PictureManipulation {

namespace {

// The 18 adjustment settings: a flag, or a whole number within its slider's range.
struct Adjustment
{
    // The spelling used for storing; incoming keys are matched against it without regard to case.
    const char* key;
    bool flag;
    // Both stay 0 for a flag, whose branch returns to the loop before they are read.
    int32_t minimum = 0, maximum = 0;
};
const Adjustment kAdjustments[] = {
    {"DoScale", true},          {"scaleValue", false, 10, 100},    {"VFlip", true},
    {"doExposure", true},       {"exposure", false, 50, 150},      {"DoShadows", true},
    {"highlightAmount", false, 20, 100}, {"shadowAmount", false, 0, 200}, {"shadowRadiusAmount", false, 0, 100},
    {"DoLevels", true},         {"brightness", false, 75, 175},    {"contrast", false, 25, 300},
    {"saturation", false, 0, 200}, {"DoDenoise", true},            {"NoiseLevel", false, 0, 100},
    {"noiseSharpness", false, 0, 200}, {"blur", true},             {"blurRadius", false, 0, 100},
};

} // namespace

void HandleSetKeyedData(const cTargetCommand& command)
{
    if (!command.keyedData) {
        TessavaneSupport::writeLog(QStringLiteral("no keyed data in command"), QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
        return;
    }
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        TessavaneSupport::writeLog(QStringLiteral("unable to find a stream with id: ") +
                                   QString::fromLatin1(TextForms::FormatNumber(command.TargetClassID, 1)),
                                   QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
        return;
    }
    const CamRef camera = found->second;
    int32_t index = 0;
    // Called for the stream's index, which goes in as 0; nothing it returns is used.
    camera->GetStreamName(command.TargetClassID, index);
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    const QString suffix = QString::number(index);
    const CXMLRef& values = command.keyedData;
    for (int32_t i = 0; i < values->GetKeyCount(); ++i) {
        const QString key = values->GetKeyByIndex(i);
        const QString text = values->GetStringValue(key);
        // Only the adjustment settings may be set this way, each as its own type and within its
        // slider's range; recording units, pre-roll counts or window keys are not the server's to write.
        const auto setting = std::find_if(std::begin(kAdjustments), std::end(kAdjustments), [&](const Adjustment& a) {
            return key.compare(QLatin1String(a.key), Qt::CaseInsensitive) == 0;
        });
        if (setting == std::end(kAdjustments)) {
            TessavaneSupport::writeLog(QStringLiteral("keyed data key not accepted: ") + key, QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
            continue;
        }
        // Built from the table's spelling, not the sender's, so "VFLIP" for index 2 is stored as
        // "VFlip2" and a setting keeps one key per stream.
        const QString stored = QString::fromLatin1(setting->key) + suffix;
        if (setting->flag) {
            // Just "true", in any case and with outer spaces, switches a flag on; "1", "yes" or an
            // empty text is stored as false, not refused.
            record->SetBooleanValue(stored, text.trimmed().compare(QLatin1String("True"), Qt::CaseInsensitive) == 0);
            continue;
        }
        bool ok = false;
        const double number = text.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(number)) {
            TessavaneSupport::writeLog(QStringLiteral("keyed data value not a number: ") + key, QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
            continue;
        }
        // Clamped while still a double, so a huge number is bounded before the cast. For
        // "exposure" (50 to 150), 149.9 is stored as 149, 1e12 as 150 and -3 as 50.
        record->SetIntegervalue(stored, int32_t(std::clamp(std::trunc(number), double(setting->minimum),
                                                           double(setting->maximum))));
    }
    TessavaneSupport::TessavaneUpdateAStream(camera, index);
    camera->ShowMonitorWindow(index, true);
    Globals::SavePreferences();
}

} // namespace PictureManipulation
