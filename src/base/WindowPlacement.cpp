#include "base/WindowPlacement.h"

#include "base/Exceptions.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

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

} // namespace Globals
