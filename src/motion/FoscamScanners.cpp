#include "motion/FoscamScanners.h"

#include "app/Globals.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "motion/FakeSMTP.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/MotionSensingSupport.h"
#include "motion/cFoscamLogScanner.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace MotionSensingSupport {

QPointer<FoscamMotionWindow> gFoscamMotionWindow;

void loadFoscamMotionSensors()
{
    gFoscamMotionScanners.clear();
    // A copy: loading a scanner must not disturb the walk.
    const auto cameras = Globals::CamIndexByID;
    for (const auto& [id, camera] : cameras) {
        if (!camera)
            continue;
        const CXMLRef record = camera->GetXML();
        // A camera without its record cannot be polled.
        if (!record || record->GetContainerCount(QStringLiteral("foscamMotion")) < 1)
            continue;
        const CXMLRef settings = record->GetContainer(QStringLiteral("foscamMotion"), 1);
        if (!settings->GetBooleanValue(QStringLiteral("FoscamMotion")))
            continue;
        const double uniqueID = record->GetDoubleValue(QStringLiteral("UniqueID"));
        // A camera met once per stream still gets one scanner.
        if (gFoscamMotionScanners.count(uniqueID) || !Globals::CamIndexByID.count(uniqueID))
            continue;
        cFoscamLogScanner::Create()->loadFromXML(settings, uniqueID);
    }
}

void unloadFoscamScanners()
{
    const auto scanners = gFoscamMotionScanners;
    for (const auto& [id, scanner] : scanners) {
        if (!scanner)
            continue;
        scanner->Disconnect();
        scanner->disconnectUnits();
    }
    // The mail listener's units still on go off too, before the link is flushed.
    FakeSMTP::SwitchOffPendingUnits();

    if (!TessavaneTargetModule::TessavaneSocket)
        return;
    QElapsedTimer waited;
    waited.start();
    while (TessavaneTargetModule::TessavaneSocket && TessavaneTargetModule::TessavaneSocket->BytesLeftToSend() > 0 &&
           waited.elapsed() < FlushLimitMs) {
        TessavaneTargetModule::TessavaneSocket->Poll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace MotionSensingSupport
