#pragma once

class QWidget;

// Tab and Backtab for a panel drawn over a dimmed window: moves the focus to the next (or
// previous) focusable widget inside container, wrapping around, and never out of it.
// Whether a widget took the focus: never for a hidden container, whose caller then lets
// the window's own focus chain answer.
bool moveFocusWithin(QWidget *container, bool next);
