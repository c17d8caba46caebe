#include "base/WindowPlacement.h"

#include "base/Exceptions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace Globals {

void VerifyWindowPosition(QWidget* window)
{
    if (!window)
        throw NilObjectException();
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    const QRect bounds = window->geometry();
    const int left = bounds.left(), top = bounds.top();
    for (const QScreen* screen : screens) {
        const QRect s = screen->geometry();
        // The top edge itself does not count: a title bar there could not be grabbed.
        if (s.left() <= left && left < s.left() + s.width() && s.top() < top && top < s.top() + s.height())
            return;
    }
    const QRect first = screens.first()->geometry();
    window->setGeometry(QRect(QPoint(first.left() + 100, first.top() + 100), bounds.size()));
}

QRect FitInside(const QRect& frame, const QRect& available, const QSize& minimum, bool resizable)
{
    if (available.isEmpty() || available.contains(frame))
        return frame;
    QRect fitted = frame;
    if (resizable)
        fitted.setSize(frame.size().boundedTo(available.size()).expandedTo(minimum).boundedTo(frame.size()));
    // Left and top last, so that they win when the window is larger than the area.
    fitted.moveRight(std::min(fitted.right(), available.right()));
    fitted.moveBottom(std::min(fitted.bottom(), available.bottom()));
    fitted.moveLeft(std::max(fitted.left(), available.left()));
    fitted.moveTop(std::max(fitted.top(), available.top()));
    return fitted;
}

namespace {

// What the frame adds around the window: title bar and borders.
QMargins FrameMargins(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

QSize Framing(const QMargins& margins)
{
    return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

} // namespace

QRect AvailableArea(const QWidget* window)
{
    if (!window)
        throw NilObjectException();
    QScreen* screen = QGuiApplication::screenAt(window->frameGeometry().center());
    if (!screen)
        screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QSize LargestClientSize(const QWidget* window)
{
    const QRect available = AvailableArea(window);
    if (available.isEmpty())
        return QSize();
    return (available.size() - Framing(FrameMargins(window))).expandedTo(QSize(0, 0));
}

void KeepInsideAvailableArea(QWidget* window)
{
    const QRect available = AvailableArea(window);
    // The frame counts: a title bar under a panel or a bottom edge below the screen is what the user sees.
    const QRect frame = window->frameGeometry();
    const QMargins margins = FrameMargins(window);
    const bool resizable = window->minimumSize() != window->maximumSize();
    const QRect fitted = FitInside(frame, available, window->minimumSize() + Framing(margins), resizable);
    if (fitted != frame)
        window->setGeometry(fitted.marginsRemoved(margins));
}

namespace {

// Checks each document window once, as it is first shown: its frame is known by then.
class cNewWindowPlacer : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!w->isWindow() || w->windowType() != Qt::Window || w->property(kPlaced).toBool())
            return false;
        w->setProperty(kPlaced, true);
        // Stored bounds too: they may come from a larger screen. A window that lies inside stays as it is.
        KeepInsideAvailableArea(w);
        return false;
    }

private:
    static constexpr const char* kPlaced = "orlamerePlacedOnOpen";
};

QPointer<cNewWindowPlacer> gPlacer;

} // namespace

void KeepNewWindowsInsideAvailableArea()
{
    if (gPlacer || !QCoreApplication::instance())
        return;
    gPlacer = new cNewWindowPlacer(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(gPlacer);
}

} // namespace Globals
