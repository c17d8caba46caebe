/*
 * Starts, stops and replaces the one link to the server, and keeps the settings and status line
 * that go with it. Loading finds or creates the settings container, then either starts the link or
 * marks it local. A start retires the current socket, builds a new one from the settings and arms
 * a reconnect timer before connecting. The socket pointer is shared with the session layer, which
 * sends every packet through it.
 */
#include "link/TessavaneTargetModule.h"

#include "link/TessavaneSupport.h"
#include "link/cTessavaneSocket.h"
#include "settings/XMLModule.h"
#include "windows/TessavaneSetupWindow.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLabel>
#include <QLocale>
#include <QThread>
#include <QTime>

namespace TessavaneTargetModule {

std::shared_ptr<cTessavaneSocket> TessavaneSocket;
bool TessavaneIsLocalConnection = false;
CXMLRef TessavaneXML;
QPointer<TessavaneSetupWindow> TessavaneWindow;

// Host names other than "localhost" are not resolved, so one that happens to point at this machine
// still counts as remote.
bool IsLocalAddress(const QString& address)
{
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        address.compare(QLatin1String("127.0.0.1"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress host;
    if (!host.setAddress(address))
        return false;
    if (host.isLoopback())
        return true;
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    return mapped && QHostAddress(v4).isLoopback();
}

void TessavaneLoadTargetInfo(const LinkPeriods& periods)
{
    if (!XMLModule::XMLRoot)
        XMLModule::XMLRoot = CXML::Create();
    CXMLRef container = XMLModule::XMLRoot->GetContainer(QStringLiteral("TessavaneData"), 1);
    if (!container) {
        container = CXML::Create(QStringLiteral("TessavaneData"));
        XMLModule::XMLRoot->InsertContainer(container);
    }
    // Must be set before the start, which reads the address and port from it.
    TessavaneXML = container;
    if (TessavaneXML->GetBooleanValue(QStringLiteral("TessavaneTargetEnabled")))
        TessavaneStartTarget(periods);
    else
        TessavaneIsLocalConnection = true;
}

void TessavaneStartTarget(const LinkPeriods& periods)
{
    if (TessavaneSocket) {
        TessavaneSocket->Disconnect();
        TessavaneSocket->MyPingTimer.reset();
        TessavaneSupport::TessavaneReconnectTimer.reset();
        TessavaneSocket.reset();
    }
    if (!TessavaneXML)
        TessavaneXML = CXML::Create(QStringLiteral("TessavaneData"));

    auto socket = MakeSharedLater<cTessavaneSocket>(periods);
    // Published before connecting, because the session layer sends and records its state through
    // this pointer. Snapshot replies still pending for the previous socket no longer match it and
    // are discarded.
    TessavaneSocket = socket;
    socket->Address = TessavaneXML->GetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("localhost"));
    socket->Port = TessavaneXML->GetIntegerValue(QStringLiteral("TessavaneTargetPort"), 52301);
    TessavaneIsLocalConnection = IsLocalAddress(socket->Address);
    TessavaneShowStatus(QStringLiteral("Connecting... ") +
                        QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat));
    socket->ConnectionState = cTessavaneSocket::Connecting;
    TessavaneSupport::TessavaneReconnectTimer = MakeLater<cTessavaneReconnectTimer>(periods);
    socket->Connect();
}

void TessavaneStopTarget()
{
    // Dropping the socket retires it: it closes and reports nothing more.
    TessavaneSocket.reset();
    // A reconnection left pending could bring the link back after the stop.
    TessavaneSupport::TessavaneReconnectTimer.reset();
    TessavaneIsLocalConnection = true;
}

void TessavaneShowStatus(const QString& message)
{
    // Widgets may be touched only on the main thread, so a message from another thread is dropped,
    // not queued.
    if (!TessavaneWindow || !QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    if (QLabel* label = TessavaneWindow->StatusText())
        label->setText(message);
}

void ShowTessavaneWindow()
{
    if (TessavaneWindow) {
        TessavaneWindow->show();
        TessavaneWindow->raise();
        TessavaneWindow->activateWindow();
        return;
    }
    TessavaneWindow = new TessavaneSetupWindow();
    TessavaneWindow->show();
    TessavaneWindow->LoadFromXML(TessavaneXML);
}

} // namespace TessavaneTargetModule
