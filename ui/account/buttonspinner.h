#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAbstractButton;

// A turning circle in place of a button's icon while the button's action runs; the
// button's own icon comes back when it stops.
class ButtonSpinner : public QObject
{
    Q_OBJECT
public:
    explicit ButtonSpinner(QAbstractButton *button);

    void setColor(const QColor &color) { m_color = color; }
    void setSpinning(bool spinning);
    bool isSpinning() const { return m_timer.isActive(); }

private:
    void paintFrame();

    QPointer<QAbstractButton> m_button;
    QTimer m_timer;
    QIcon m_restingIcon;
    QColor m_color;
    int m_angle = 0;
};
