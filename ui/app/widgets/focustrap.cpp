#include "focustrap.h"

#include <QApplication>
#include <QWidget>

bool moveFocusWithin(QWidget *container, bool next)
{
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
