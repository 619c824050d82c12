/*
 * Puts a rotating loader image in place of a button's icon while spinning. setSpinning saves the
 * button's icon and starts a 60 ms timer; each tick advances the angle by 30 degrees and
 * paintFrame renders a fresh rotated pixmap into the button. Stopping puts the saved icon back.
 * The spinner is the button's child and holds it through a QPointer, so it does nothing once the
 * button is gone.
 */
#include "buttonspinner.h"

#include "iconset.h"

#include <QAbstractButton>
#include <QPainter>
#include <QSvgRenderer>

ButtonSpinner::ButtonSpinner(QAbstractButton *button) : QObject(button), m_button(button)
{
    m_timer.setInterval(60);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        paintFrame();
    });
}

void ButtonSpinner::setSpinning(bool spinning)
{
    if (!m_button || spinning == isSpinning())
        return;
    if (spinning) {
        m_restingIcon = m_button->icon();
        m_angle = 0;
        m_timer.start();
        paintFrame();
    } else {
        m_timer.stop();
        m_button->setIcon(m_restingIcon);
    }
}

void ButtonSpinner::paintFrame()
{
    if (!m_button)
        return;
    // An invalid icon size falls back to 16×16.
    const QSize size = m_button->iconSize().isValid() ? m_button->iconSize() : QSize(16, 16);
    const qreal ratio = m_button->devicePixelRatioF();
    const QColor color = m_color.isValid() ? m_color : m_button->palette().buttonText().color();
    QSvgRenderer renderer(IconSet::tintedSvg(QStringLiteral("loader-circle"), color));
    // The pixmap is sized in device pixels and tagged with the ratio so it stays sharp on
    // high-density screens.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(size.width() / 2.0, size.height() / 2.0);
    // The translate, rotate and translate-back sequence turns the image about its own centre
    // rather than its corner.
    painter.rotate(m_angle);
    painter.translate(-size.width() / 2.0, -size.height() / 2.0);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    m_button->setIcon(QIcon(pixmap));
}
