#pragma once

#include <QWidget>

// Takes a widget out of view at once and deletes it once control is back in the event loop.
// Pages and frames are replaced from inside their own event handlers (a menu entry, a
// button, a dialog that navigates), and those handlers go on touching their widget after
// the signal that changed the route returns: deleting it there frees memory still in use.
inline void retireWidget(QWidget *widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setEnabled(false);
    widget->deleteLater();
}
