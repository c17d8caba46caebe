#include "motion/FakeSMTP.h"

#include "link/TessavaneSupport.h"
#include "motion/FakeSMTPSetupWindow.h"

namespace FakeSMTP {

QPointer<FakeSMTPSetupWindow> SMTPSetupWindow;

void startupSMTP()
{
    TessavaneSupport::writeLog(QStringLiteral("starting FakeSMTP Server for motion reception"), QStringLiteral("tlBl"));
    // The listener itself is motion reception's.
}

} // namespace FakeSMTP
