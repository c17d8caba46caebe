// Window placement of the Globals module, which the settings tree's window bounds use too.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace Globals {

// Moves a window whose top-left corner lies on no screen to 100, 100 from the first screen's top-left.
void VerifyWindowPosition(QWidget* window);

// Where a window whose frame is `frame` fits in `available`: unchanged when it lies inside; otherwise
// smaller when it is larger than the area (never under `minimum`, and only when `resizable`), then moved
// in by the least distance. What still cannot fit keeps its top-left at the area's.
QRect FitInside(const QRect& frame, const QRect& available, const QSize& minimum, bool resizable);

// Brings a window the program has not placed itself inside its screen's available area (the screen
// without panels and docks), keeping its size where it fits.
void KeepInsideAvailableArea(QWidget* window);

// From now on every document window opens inside its screen's available area, unless the program places
// it itself (stored bounds).
void KeepNewWindowsInsideAvailableArea();

} // namespace Globals
