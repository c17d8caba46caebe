// Apple events of class "MovS", received as one D-Bus method on the session bus:
//   service org.orlamere.Orlamere, object /Orlamere, interface org.orlamere.Orlamere,
//   HandleAppleEvent(s eventClass, s eventID, a{sv} parameters) -> (b handled, s folder)
// The parameters travel under their four-character keywords ("----", "Lngt", "Info"); "folder" is the
// recordings root for "gRot" and empty otherwise.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>

class cAppleEvent
{
public:
    cAppleEvent(const QString& eventClass, const QString& eventID, const QVariantMap& parameters);

    QString EventClass;
    QString EventID;
    QVariantMap Parameters;
    // The reply's folder item (a path), set by "gRot".
    QString ReplyFolderItem;

    bool HasParam(const QString& keyword) const;
    // The parameter as plain text.
    QString StringParam(const QString& keyword) const;
    // The parameter as an integer; 0 when absent or not a number.
    int32_t IntegerParam(const QString& keyword) const;
};

namespace Globals {
// The text parameter under the keyword as UTF-8 text; bytes that carry no encoding are read as UTF-16.
QString UTF8StringParam(const cAppleEvent& event, const QString& keyword);
} // namespace Globals

namespace AppleEvents {

inline const char* const kService = "org.orlamere.Orlamere";
inline const char* const kPath = "/Orlamere";
inline const char* const kInterface = "org.orlamere.Orlamere";

// The dispatch: class and ID compared without regard to letter case; true when the event was handled.
bool HandleAppleEvent(cAppleEvent& event, const QString& eventClass, const QString& eventID);

// Puts the service on the session bus. Without a session bus (or when the name is taken) the program runs
// on without Apple events and says so once in the log.
void RegisterService(QObject* owner);

} // namespace AppleEvents

class cAppleEventService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.orlamere.Orlamere")
    // Written out so that the reply's arguments carry their names (Qt leaves a return value unnamed).
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"org.orlamere.Orlamere\">\n"
                "    <method name=\"HandleAppleEvent\">\n"
                "      <arg name=\"eventClass\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"eventID\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"parameters\" type=\"a{sv}\" direction=\"in\"/>\n"
                "      <annotation name=\"org.qtproject.QtDBus.QtTypeName.In2\" value=\"QVariantMap\"/>\n"
                "      <arg name=\"handled\" type=\"b\" direction=\"out\"/>\n"
                "      <arg name=\"folder\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n")
public:
    using QObject::QObject;

public slots:
    Q_SCRIPTABLE bool HandleAppleEvent(const QString& eventClass, const QString& eventID,
                                       const QVariantMap& parameters, QString& folder);
};
