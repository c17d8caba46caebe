#include "base/WindowPlacement.h"

#include "base/Exceptions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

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

QSize Framing(const QMargins& margins)
{
    return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

} // namespace

QRect FitClientInside(const QRect& client, const QMargins& margins, const QRect& available, const QSize& minimum,
                      bool resizable)
{
    return FitInside(client.marginsAdded(margins), available, minimum + Framing(margins), resizable)
        .marginsRemoved(margins);
}

namespace {

QMargins SystemFrameMargins(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

FrameMarginsFunction& frameMarginsFunction()
{
    static FrameMarginsFunction function;
    return function;
}

} // namespace

QMargins FrameMargins(const QWidget* window)
{
    if (!window)
        throw NilObjectException();
    const FrameMarginsFunction& function = frameMarginsFunction();
    return function ? function(window) : SystemFrameMargins(window);
}

FrameMarginsFunction SetFrameMarginsFunction(FrameMarginsFunction function)
{
    return std::exchange(frameMarginsFunction(), std::move(function));
}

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

namespace {

// Fits a window that was fitted without a frame again once the window system tells its frame: on X11 the
// window manager frames a window only after it is mapped, and a window fitted before that has its title
// bar above the area. The frame is looked at on the events that follow the framing (the window exposed,
// moved, resized or activated); the first frame seen ends the watch.
class cFrameWatcher : public QObject
{
public:
    // One watch a window: none when one is on.
    static void Watch(QWidget* window)
    {
        if (!window->property(kWatched).toBool())
            new cFrameWatcher(window);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::WindowActivate:
            break;
        default:
            return false;
        }
        if (watched == window_)
            watchHandle();
        if (FrameMargins(window_).isNull())
            return false;
        // Framed: fit once more, then nothing is left to watch.
        window_->removeEventFilter(this);
        if (handle_)
            handle_->removeEventFilter(this);
        window_->setProperty(kWatched, false);
        if (!(window_->windowState() & Qt::WindowMinimized))
            KeepInsideAvailableArea(window_);
        deleteLater();
        return false;
    }

private:
    explicit cFrameWatcher(QWidget* window) : QObject(window), window_(window)
    {
        window->setProperty(kWatched, true);
        window->installEventFilter(this);
        watchHandle();
    }

    // The window's surface gets the expose events; it exists once the window is created.
    void watchHandle()
    {
        QWindow* handle = window_->windowHandle();
        if (!handle || handle == handle_)
            return;
        if (handle_)
            handle_->removeEventFilter(this);
        handle_ = handle;
        handle_->installEventFilter(this);
    }

    static constexpr const char* kWatched = "orlamereFrameWatched";
    QWidget* window_; // the parent: it outlives the watch
    QPointer<QWindow> handle_;
};

} // namespace

void KeepInsideAvailableArea(QWidget* window)
{
    // A maximised or full-screen window is the window manager's to place.
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const QRect available = AvailableArea(window);
    // The frame counts: a title bar under a panel or a bottom edge below the screen is what the user sees.
    const QRect client = window->geometry();
    const QMargins margins = FrameMargins(window);
    const bool resizable = window->minimumSize() != window->maximumSize();
    const QRect fitted = FitClientInside(client, margins, available, window->minimumSize(), resizable);
    if (fitted != client)
        window->setGeometry(fitted);
    // No frame yet: it may come once the window is shown.
    if (margins.isNull())
        cFrameWatcher::Watch(window);
}

namespace {

// Checks each document window once, as it is first shown (and once more when its frame comes later).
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
