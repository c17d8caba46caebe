// The Globals module: the camera registry, stream subscriptions and program-wide state.
// Its functions are spread over files by concern (registry and subscriptions here, preferences in
// app/Preferences.h, shared utilities in app/GlobalsUtilities.h); all live in namespace Globals.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class cTargetCommand;

namespace Globals {

// Stream-name dictionary: keys compared without regard to (ASCII) letter case; a later entry under a
// name that differs only in case replaces the earlier one. Keys are handed out in insertion order.
class CamNameIndex
{
public:
    bool HasKey(const QString& name) const;
    CamRef Value(const QString& name) const;   // null when absent
    void SetValue(const QString& name, const CamRef& cam);
    void Remove(const QString& name);
    int Count() const;
    QStringList Keys() const;
    void Clear();

private:
    std::vector<std::pair<QString, CamRef>> entries_;
};

// stream ID -> camera
extern std::map<double, CamRef> CamIndexByID;
// stream name -> camera
extern CamNameIndex CamIndexByName;
// The "Cameras" container of XMLModule::XMLRoot.
extern CXMLRef CamXML;
// stream IDs the server subscribes to (value always True)
extern std::set<double> gStreamSubscribers;
extern std::array<int32_t, 5> latencyTest;
extern int32_t SkippedFrames;
extern bool resavePreferencesAfterLoad;

void LoadCameras();
CamRef getCamByStreamName(const QString& name, int32_t& index);

// Removes every registry entry (by ID, by name, recording unit) that refers to this camera.
void UnregisterCamera(const iCamInterface* cam);

void subscribeToStream(const cTargetCommand& command);
void unsubscribeFromStream(const cTargetCommand& command);
void manageStreamSubscriptions(double streamID, const QByteArray& jpeg);

} // namespace Globals
