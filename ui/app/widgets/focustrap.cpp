#include "focustrap.h"

#include <QApplication>
#include <QWidget>

bool moveFocusWithin(QWidget *container, bool next)
{
    // A hidden container holds nothing for the keyboard: Qt asks it where focus goes while it
    // hides, and its own children, still "visible to" it, must not be the answer.
    if (!container->isVisible())
        return false;
    QWidget *start = QApplication::focusWidget();
    if (!start || !container->isAncestorOf(start))
        start = container;
    QWidget *candidate = start;
    for (;;) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == start)
            return false;
        if (container->isAncestorOf(candidate) && candidate->isVisibleTo(container) &&
            candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus) &&
            !candidate->focusProxy()) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}
