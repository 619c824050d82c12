#pragma once

#include <QAccessible>

class QWidget;

// Tells assistive technology what a control is where its Qt class says something else: a
// checkable tool button that is really a page tab or a radio choice, a frame that is a list
// item, the window's top widget. Qt's own accessibility interfaces carry it (a factory
// installed once per process); set the role before the widget is first shown.
namespace AccessibleRole {

void set(QWidget *widget, QAccessible::Role role);

// A control that shows or hides a part of the page (a disclosure, the sidebar's toggle):
// its expanded state is heard and its changes are announced.
void setExpanded(QWidget *widget, bool expanded);

// Names a control by a label that only assistive technology reads (a drop-down with no
// visible label: on Linux Qt names drop-downs by their value and takes the name from a
// label linked as their buddy). Call again to change the text; the label follows the
// control's parent.
void setHiddenLabel(QWidget *control, const QString &text);

// A slider whose steps stand for a fraction of its number (Exaggeration 0–10 shows 0.0–1.0,
// a seek bar counts tenths of a second): assistive technology hears value × scale.
void setValueScale(QWidget *slider, double scale, int decimals);

// The active entry of a list that keeps the keyboard focus elsewhere (a search field
// above it): heard as selected and focused, and announced when it becomes active.
void setCurrent(QWidget *entry, bool current);

// A dialog drawn inside the window that keeps the focus while it is open.
void setModal(QWidget *widget);

} // namespace AccessibleRole
