// Return and Enter press a window's default button in plain windows too: a dialog does it by itself, a
// plain window does nothing with a key its focused control leaves unhandled.
#pragma once

class QPushButton;
class QWidget;

namespace DefaultButton {

// Makes `button` the default button of `window`: a Return or Enter that no control inside the window
// takes (a text field passes it on) presses the button while it is visible and enabled.
void Install(QWidget* window, QPushButton* button);

} // namespace DefaultButton
