/*
 * Lays an invisible strip Height pixels high over the full width of its parent's top edge, and
 * turns a left press on it into a native window drag through ShellServices. It watches its
 * parent's Resize and ChildAdded events to re-fit and re-raise itself. startWindowDragOnPress is
 * the shared press handler that other drag areas call.
 */
#include "dragstrip.h"

#include "shellservices.h"

#include <QEvent>
#include <QMouseEvent>

DragStrip::DragStrip(ShellServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("windowDragStrip"));
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    // With no parent there is nothing to follow, and follow() returns early.
    if (parent)
        parent->installEventFilter(this);
    follow();
}

void DragStrip::mousePressEvent(QMouseEvent *event)
{
    if (!startWindowDragOnPress(m_services, event))
        QWidget::mousePressEvent(event);
}

bool DragStrip::eventFilter(QObject *watched, QEvent *event)
{
    // ChildAdded re-raises the strip so a newly added child does not cover it.
    if (watched == parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded))
        follow();
    return QWidget::eventFilter(watched, event);
}

void DragStrip::follow()
{
    if (!parentWidget())
        return;
    setGeometry(0, 0, parentWidget()->width(), Height);
    // Above everything else, also above widgets added after it.
    raise();
}

bool startWindowDragOnPress(ShellServices &services, QMouseEvent *event)
{
    // Other buttons return false so the caller can pass the press on to its own base handler.
    if (event->button() != Qt::LeftButton)
        return false;
    services.startDragging();
    event->accept();
    return true;
}
