#pragma once

#include <QWidget>

class ShellServices;

// Pressing on it moves the native window. As a strip it is invisible, 2rem high, laid over
// the top edge of its parent and kept there on resize, for screens without a title bar.
class DragStrip : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Height = 32;

    explicit DragStrip(ShellServices &services, QWidget *parent);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow();

    ShellServices &m_services;
};

// For widgets that are a drag area themselves (the title bar): a press on them, not on
// one of their controls, moves the window.
bool startWindowDragOnPress(ShellServices &services, QMouseEvent *event);
