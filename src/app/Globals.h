// The Globals module: the camera registry, stream subscriptions and program-wide state.
// Its functions are spread over files by concern (registry and subscriptions here, preferences in
// app/Preferences.h, the error description in app/ExceptionReport.cpp); all live in namespace Globals.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

class cTargetCommand;

namespace Globals {

// Stream-name dictionary: names compared without regard to letter case. Several cameras may bear one name
// (they share its recordings folder): each stays entered under it until it leaves the name or is deleted,
// so renaming one camera never loses another that still bears the name. Keys are handed out once per name,
// in the order the names first came, spelt as they first came.
class CamNameIndex
{
public:
    bool HasKey(const QString& name) const;
    // The camera that took the name last; null when none bears it.
    CamRef Value(const QString& name) const;
    // Every camera entered under the name, the one that took it last first.
    std::vector<CamRef> Values(const QString& name) const;
    // Enters the camera under the name (again: it becomes the last to take it).
    void SetValue(const QString& name, const CamRef& cam);
    // Takes every camera out of the name.
    void Remove(const QString& name);
    // Takes only this camera out of the name.
    void Remove(const QString& name, const iCamInterface* cam);
    // The number of names.
    int Count() const;
    QStringList Keys() const;
    void Clear();
    // Removes every entry whose camera is this one.
    void RemoveCamera(const iCamInterface* cam);

private:
    struct Entry
    {
        QString name;
        CamRef cam;
        uint64_t taken = 0; // when the camera took the name: the latest wins Value
    };
    std::vector<Entry> entries_;
    uint64_t taken_ = 0;
};

// stream ID -> camera
extern std::map<double, CamRef> CamIndexByID;
// stream name -> camera
extern CamNameIndex CamIndexByName;
// The "Cameras" container of XMLModule::XMLRoot.
extern CXMLRef CamXML;
// stream IDs the server subscribes to (value always True)
extern std::set<double> gStreamSubscribers;
// The last five samples of the link's unsent byte count, newest first.
extern std::array<int64_t, 5> latencyTest;
extern int32_t SkippedFrames;
extern bool resavePreferencesAfterLoad;

// A driver's factory: creates the driver, loads it from the record and returns it.
using CameraFactory = std::function<CamRef(const CXMLRef& record)>;
// Sets the factory of one of the five camera types ("IP9100", "HNC210", "MJPEG", "JPEGRefresh", "RTSP");
// other types are ignored. An empty factory means the driver is not built: its records are skipped.
void RegisterCameraFactory(const QString& type, CameraFactory factory);

void LoadCameras();
// The camera whose stream bears the name now, and the stream's index: of several, the one that took the
// name last.
CamRef getCamByStreamName(const QString& name, int32_t& index);
// A stream's ID: its camera record's "UniqueID" plus the stream's index (0 without a record).
double StreamIDOf(const CXMLRef& record, int32_t index);
// The log source of the camera that carries a stream, for a line about it written outside its driver;
// empty (the program's own) when none does. The stream's ID, when known, names it among cameras of one name.
// Looks up without the lookup's own log lines. Main thread.
QString StreamLogSource(const QString& streamName, double streamID = 0);

// Removes every registry entry (by stream ID, by stream name, by recording unit) that refers to this
// camera, so that nothing keeps it once its owner lets it go.
void UnregisterCamera(const iCamInterface* cam);

void subscribeToStream(const cTargetCommand& command);
// Whether the link's server, at the given peer address, runs on this machine (then it reads frames from
// shared memory and a subscription reply carries no picture). Empty: the loopback test. Tests replace it.
extern std::function<bool(const QString& serverAddress)> ServerAddressIsLocal;
void unsubscribeFromStream(const cTargetCommand& command);
void manageStreamSubscriptions(double streamID, const QByteArray& jpeg);
// Takes one sample of the link's unsent byte count into latencyTest; true when the notice is to be
// skipped (all five samples above 75000).
bool RecordLatencySample(int64_t unsent);

// Reports a caught exception with its class, the caller's context and its stack (app/ExceptionReport.cpp).
void DescribeError(const std::exception& error, const QString& context);

} // namespace Globals
