#pragma once

class QWidget;

// Keyboard focus shows a ring and a click does not, as users know from the web's
// :focus-visible. A widget that got its focus from Tab, Backtab or a shortcut carries the
// dynamic property focusRing = true (the style sheet draws the ring from it) until it loses
// the focus or the mouse is pressed. Custom-painted widgets ask isShown().
namespace FocusRing {

// Watches the application's focus changes, and lets Return and Enter press the focused
// button; once per process, later calls do nothing.
void install();
bool isShown(const QWidget *widget);

} // namespace FocusRing
