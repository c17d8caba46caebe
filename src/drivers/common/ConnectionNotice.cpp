#include "drivers/common/ConnectionNotice.h"

#include "link/TessavaneSupport.h"

void cConnectionNotice::Up(const QString& subject, const QString& source)
{
    up_ = true;
    if (lossLogged_) {
        lossLogged_ = false;
        TessavaneSupport::writeLog(subject + QStringLiteral(" restored"), QStringLiteral("tlBl"), source);
    }
}

bool cConnectionNotice::Ended(bool lost, const QString& subject, const QString& source)
{
    if (!up_)
        return false;
    up_ = false;
    if (lost && !lossLogged_) {
        lossLogged_ = true;
        TessavaneSupport::writeLog(subject + QStringLiteral(" lost"), QStringLiteral("tlBl"), source);
    }
    return true;
}
