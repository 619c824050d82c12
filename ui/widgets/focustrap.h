#pragma once

class QWidget;

// Tab and Backtab for a panel drawn over a dimmed window: moves the focus to the next (or
// previous) focusable widget inside container, wrapping around, and never out of it.
// Whether a widget took the focus: never for a hidden container, whose caller then lets
// the window's own focus chain answer.
bool moveFocusWithin(QWidget *container, bool next);

// After a page replaced another: the keyboard goes to the page's first control (unless a
// dialog holds it), so that Tab carries on from the page the user went to rather than from
// nowhere or from the navigation that led there.
void focusPageIfFocusLost(QWidget *page);
