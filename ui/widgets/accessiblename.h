#pragma once

#include <QString>
#include <QWidget>

// Names a control for screen readers (and as its tooltip) only when the name changes: every
// setAccessibleName tells the reader that the name changed, and controls refreshed many
// times a second (the player's, during playback) would flood it with the same name.
inline void setAccessibleNameIfChanged(QWidget *widget, const QString &name, bool tooltip = true)
{
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
    if (tooltip && widget->toolTip() != name)
        widget->setToolTip(name);
}
