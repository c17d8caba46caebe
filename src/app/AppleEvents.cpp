/*
 * Receives recording commands from other programs over D-Bus and hands them to the movie capture
 * code. A call reaches the service object, which packs its arguments into a cAppleEvent and passes
 * that through the application object to the dispatch, chosen by class and ID. Answers come back
 * two ways: the handled flag as the return value, and a folder path left in the event, which the
 * service copies out after the dispatch.
 */
#include "app/AppleEvents.h"

#include "app/App.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "recording/MovieCapture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

cAppleEvent::cAppleEvent(const QString& eventClass, const QString& eventID, const QVariantMap& parameters)
    : EventClass(eventClass), EventID(eventID), Parameters(parameters)
{
}

// Tells an absent parameter from one that is present but 0 or empty, which the two readers below
// cannot.
bool cAppleEvent::HasParam(const QString& keyword) const
{
    return Parameters.contains(keyword);
}

QString cAppleEvent::StringParam(const QString& keyword) const
{
    return Parameters.value(keyword).toString();
}

int32_t cAppleEvent::IntegerParam(const QString& keyword) const
{
    // Numbers sent as text convert too: "12" gives 12.
    return int32_t(Parameters.value(keyword).toLongLong());
}

namespace Globals {

QString UTF8StringParam(const cAppleEvent& event, const QString& keyword)
{
    const QVariant value = event.Parameters.value(keyword);
    if (value.typeId() == QMetaType::QByteArray) {
        // Bytes without a declared encoding are UTF-16 text.
        const QByteArray bytes = value.toByteArray();
        // The length counts 16-bit units, so 6 bytes make 3 units, and an odd last byte is
        // dropped.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
    }
    return value.toString();
}

} // namespace Globals

namespace AppleEvents {

bool HandleAppleEvent(cAppleEvent& event, const QString& eventClass, const QString& eventID)
{
    // Letter case is ignored, so "movs" selects the same class as "MovS".
    auto is = [](const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; };
    if (!is(eventClass, "MovS"))
        return false;
    if (is(eventID, "SavF"))
        return MovieCapture::RecordFromAE(event);
    if (is(eventID, "gRot")) {
        // The path travels back inside the event, so the caller has to read ReplyFolderItem after
        // this returns.
        event.ReplyFolderItem = QString::fromStdString(Globals::AutoCaptureRootFolder.string());
        return true;
    }
    // A stream name no camera carries answers false.
    if (is(eventID, "StrR"))
        return MovieCapture::startContinualRecordingAE(event);
    if (is(eventID, "EndR"))
        return MovieCapture::stopContinualRecordingAE(event);
    return false;
}

void RegisterService(QObject* owner)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        TessavaneSupport::writeLog(
            QStringLiteral("no D-Bus session bus: recording commands from other programs are not received"),
            QStringLiteral("tlBl"));
        return;
    }
    // Created only once a bus is known to exist; the owner deletes it as its child.
    auto* service = new cAppleEventService(owner);
    // The object is registered before the name, so a program that sees the name appear finds the
    // object already there. If the first step fails, the name is not requested.
    if (!bus.registerObject(QString::fromLatin1(kPath), service, QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService(QString::fromLatin1(kService))) {
        TessavaneSupport::writeLog(QStringLiteral("the D-Bus name ") + QString::fromLatin1(kService) +
                                       QStringLiteral(" is taken: recording commands from other programs are not "
                                                      "received"),
                                   QStringLiteral("tlBl"));
    }
}

} // namespace AppleEvents

bool cAppleEventService::HandleAppleEvent(const QString& eventClass, const QString& eventID,
                                          const QVariantMap& parameters, QString& folder)
{
    cAppleEvent event(eventClass, eventID, parameters);
    bool handled = false;
    try {
        App* app = TheApp();
        // Without an App object, as in tests, the event goes straight to the same dispatch.
        handled = app ? app->Event_HandleAppleEvent(event, eventClass, eventID)
                      : AppleEvents::HandleAppleEvent(event, eventClass, eventID);
    } catch (const std::exception& e) {
        // An exception raised by a service ends the dispatch; the event counts as not handled.
        ReportUnhandledException(e);
        handled = false;
    }
    // Copied after a caught exception too, so the caller gets whatever the event holds by then.
    folder = event.ReplyFolderItem;
    return handled;
}
