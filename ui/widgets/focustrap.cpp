#include "focustrap.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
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

void focusPageIfFocusLost(QWidget *page)
{
    QPointer<QWidget> guarded(page);
    // From the event loop: the page has its size and the old one is out of the way by then.
    QTimer::singleShot(0, page, [guarded] {
        if (!guarded || !guarded->isVisible())
            return;
        // A dialog over the page keeps the keyboard; so does the page itself.
        for (QWidget *at = QApplication::focusWidget(); at && at->isVisible();
             at = at->parentWidget()) {
            if (at == guarded || qobject_cast<QDialog *>(at))
                return;
            if (at->isWindow())
                break;
        }
        for (QWidget *candidate = guarded->nextInFocusChain(); candidate && candidate != guarded;
             candidate = candidate->nextInFocusChain()) {
            if (guarded->isAncestorOf(candidate) && candidate->isVisible() &&
                candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus) &&
                !candidate->focusProxy()) {
                candidate->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
        guarded->setFocus(Qt::OtherFocusReason);
    });
}
