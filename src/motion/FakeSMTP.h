// What start-up and the Motion menu need of the SMTP motion receiver. The listener comes with motion
// reception's own work.
#pragma once

#include <QPointer>

class FakeSMTPSetupWindow;

namespace FakeSMTP {

// The open "SMTP Motion Receiver" window, or none.
extern QPointer<FakeSMTPSetupWindow> SMTPSetupWindow;

// Stops a running listener and starts a new one on the root key "FakeSMTPPort" (default 2525).
void startupSMTP();

} // namespace FakeSMTP
