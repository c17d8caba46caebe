/*
 * Restarts the helper process on the first timer run that sees a new clock hour.
 */
#include "liveview/cRestartBackgroundTimer.h"

#include "link/TessavaneSupport.h"
#include "liveview/PictureManipulation.h"

cRestartBackgroundTimer::cRestartBackgroundTimer(QObject* parent)
    : cTimer(parent), lastRestartCheck(QDateTime::currentDateTime())
{
    SetPeriod(300000);
    SetMode(ModeMultiple);
}

void cRestartBackgroundTimer::Event_Action(const QDateTime& now)
{
    // With a start at 10:58, the run at 11:03 restarts the helper; later runs before 12:00 do
    // nothing.
    if (now.time().hour() == lastRestartCheck.time().hour())
        return;
    TessavaneSupport::writeLog(QStringLiteral("restarting image processor helper process."), QStringLiteral("tlBl"));
    PictureManipulation::restartHelper();
    lastRestartCheck = now;
}
