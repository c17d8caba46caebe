// Window placement of the Globals module, which the settings tree's window bounds use too.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

namespace Globals {

// Moves a window whose top-left corner lies on no screen to 100, 100 from the first screen's top-left.
void VerifyWindowPosition(QWidget* window);

// Where a window whose frame is `frame` fits in `available`: unchanged when it lies inside; otherwise
// smaller when it is larger than the area (never under `minimum`, and only when `resizable`), then moved
// in by the least distance. What still cannot fit keeps its top-left at the area's.
QRect FitInside(const QRect& frame, const QRect& available, const QSize& minimum, bool resizable);

// Where a window whose own (client) area is `client` goes so that its frame, `client` with `margins`
// (title bar and borders) around it, fits in `available` as FitInside says; `minimum` is the least client
// size.
QRect FitClientInside(const QRect& client, const QMargins& margins, const QRect& available, const QSize& minimum,
                      bool resizable);

// What the frame adds around a window (title bar and borders) as the window system tells it now. On X11
// it is nothing until the window manager has framed the window, some time after the window is first shown.
QMargins FrameMargins(const QWidget* window);

// Where FrameMargins reads from: the window system unless replaced. Tests replace it to stand for a window
// manager that frames a window only once it is shown; an empty function restores the window system's.
// Returns the function in use before.
using FrameMarginsFunction = std::function<QMargins(const QWidget*)>;
FrameMarginsFunction SetFrameMarginsFunction(FrameMarginsFunction function);

// The available area (the screen without panels and docks) of the screen the window is on: the one under
// its frame's centre, else its own, else the primary one. Empty without any screen.
QRect AvailableArea(const QWidget* window);

// The largest size the window itself (its frame, title bar included, taken off) may have on its screen.
QSize LargestClientSize(const QWidget* window);

// Brings a window inside its screen's available area, title bar included: moved in, and shrunk when
// larger and resizable; it keeps its size where it fits. While the window has no frame yet, it is fitted
// again once the window system tells the frame.
void KeepInsideAvailableArea(QWidget* window);

// From now on every document window opens inside its screen's available area, also one whose stored
// bounds come from a larger screen.
void KeepNewWindowsInsideAvailableArea();

} // namespace Globals
