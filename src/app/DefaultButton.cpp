/*
 * Makes Return and Enter click a chosen button in a window. Install marks the button as default
 * and attaches a key filter to the window, which clicks while the button is visible and enabled.
 */
#include "app/DefaultButton.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace DefaultButton {

namespace {

// Sees the keys that reach the window itself: those its focused control did not take.
class cReturnKeyFilter : public QObject
{
public:
    // The button is the parent, so the filter is deleted with it and Qt then drops it from the
    // window.
    cReturnKeyFilter(QWidget* window, QPushButton* button) : QObject(button), window_(window), button_(button)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != window_ || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keypad Enter carries the keypad flag, which must not count as a held modifier.
        const Qt::KeyboardModifiers held = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || held != Qt::NoModifier)
            return false;
        if (!button_ || !button_->isVisible() || !button_->isEnabled())
            return false;
        // The click may run code that deletes the button and this filter with it, so no member is
        // used afterwards.
        button_->click();
        return true;
    }

private:
    QPointer<QWidget> window_;
    QPointer<QPushButton> button_;
};

} // namespace

void Install(QWidget* window, QPushButton* button)
{
    if (!window || !button)
        return;
    button->setDefault(true);
    new cReturnKeyFilter(window, button);
}

} // namespace DefaultButton
