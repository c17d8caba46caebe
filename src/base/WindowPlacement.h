// Window placement of the Globals module, which the settings tree's window bounds use too.
#pragma once

class QWidget;

namespace Globals {

// Moves a window whose top-left corner lies on no screen to 100, 100 from the first screen's top-left.
void VerifyWindowPosition(QWidget* window);

} // namespace Globals
