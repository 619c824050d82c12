/*
 * Draws a round account picture as a button: setPicture stores the address and the letter, fetch
 * asks MediaFetch for the image and a finished handler decodes it into m_picture, and paintEvent
 * draws either that image cropped to the disc or the letter on a tinted disc. paintEvent then adds
 * layers on top in order: a dark veil, a spinner driven by m_spinTimer through timerEvent or an
 * upload icon, and a focus ring. setInteractive decides whether the hover and focus layers can
 * appear at all, because a non-interactive view ignores the mouse and takes no focus. A theme
 * change repaints the view.
 */
#include "avatarview.h"

#include "focusring.h"
#include "iconset.h"
#include "mediafetch.h"
#include "theme.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

AvatarView::AvatarView(MediaFetch &media, Theme &theme, int diameter, QWidget *parent)
    : QAbstractButton(parent), m_media(media), m_theme(theme), m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    // Starts non-interactive, so the view is only drawn and mouse presses pass through until a
    // caller opts in.
    setInteractive(false);
    // qOverload picks the argument-less update() so themeChanged, which carries no arguments, can
    // connect to it.
    connect(&m_theme, &Theme::themeChanged, this, qOverload<>(&QWidget::update));
}

AvatarView::~AvatarView() = default; // the download is a child: it stops with the view

QSize AvatarView::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void AvatarView::setPicture(const QString &url, const QString &initial)
{
    // The letter is checked apart from the address, so a new letter repaints even when the picture
    // address stays the same.
    if (initial != m_initial) {
        m_initial = initial;
        update();
    }
    // Same address: the current picture and any download in flight are kept rather than fetched
    // again.
    if (url == m_url)
        return;
    m_url = url;
    // Clearing the old image shows the letter at once until the new picture arrives, so the
    // previous address's image never stands for the new one.
    m_picture = QImage();
    update();
    fetch();
}

void AvatarView::fetch()
{
    // Only one download is kept: the earlier one is aborted and scheduled for deletion, and the
    // QPointer reads null once that object is deleted.
    if (m_download) {
        m_download->abort();
        m_download->deleteLater();
    }
    const QUrl url(m_url);
    // An empty or malformed address leaves m_picture null, so the letter shows and nothing is
    // fetched.
    if (m_url.isEmpty() || !url.isValid())
        return;
    MediaDownload *download = m_media.get(url, this);
    m_download = download;
    // The address is captured by value so the handler can tell whether it still matches; a result
    // for an address that setPicture has since replaced is dropped, though its download is still
    // deleted.
    const QString requested = m_url;
    connect(download, &MediaDownload::finished, this, [this, download, requested] {
        download->deleteLater();
        if (requested != m_url)
            return;
        QImage image;
        // A failed fetch leaves the letter showing; there is nothing the user could do.
        if (download->isOk())
            image.loadFromData(download->body());
        // A failed or undecodable fetch stores a null image, which paintEvent and showsPicture
        // treat as no picture.
        m_picture = image;
        update();
    });
}

void AvatarView::setInteractive(bool interactive)
{
    m_interactive = interactive;
    // A non-interactive view lets clicks reach the widget beneath it and gets no focus, no hand
    // cursor and no hover events.
    setAttribute(Qt::WA_TransparentForMouseEvents, !interactive);
    setFocusPolicy(interactive ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover, interactive);
    update();
}

void AvatarView::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    // Disabling the button is what blocks presses while busy; it also hides the hover veil and
    // icon, whose test in paintEvent requires isEnabled.
    setEnabled(!busy);
    // Each 40 ms tick turns the arc by 24 degrees, so a full turn takes 15 ticks, 600 ms.
    if (busy)
        m_spinTimer.start(40, this);
    else
        m_spinTimer.stop();
    update();
}

void AvatarView::timerEvent(QTimerEvent *event)
{
    // Timers other than m_spinTimer go to the base class.
    if (event->timerId() != m_spinTimer.timerId())
        return QAbstractButton::timerEvent(event);
    m_spinAngle = (m_spinAngle + 24) % 360;
    update();
}

void AvatarView::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AvatarView::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void AvatarView::paintEvent(QPaintEvent *)
{
    const Palette &palette = m_theme.palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The half-pixel inset keeps the antialiased edge of the circle inside the widget's rectangle.
    const QRectF disc = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath circle;
    circle.addEllipse(disc);

    if (!m_picture.isNull()) {
        painter.save();
        painter.setClipPath(circle);
        // Cover the disc: the shorter side fills it, the rest is cut off.
        const QSizeF source = m_picture.size();
        // The larger ratio makes the image cover the disc: a 200×100 image in a disc about 40 px
        // wide gets scale max(0.2, 0.4) = 0.4, so it is drawn 80×40, centred, and the clip cuts
        // about 20 px off each side.
        const qreal scale =
            std::max(disc.width() / source.width(), disc.height() / source.height());
        const QSizeF drawn = source * scale;
        const QRectF target(disc.center().x() - drawn.width() / 2,
                            disc.center().y() - drawn.height() / 2, drawn.width(), drawn.height());
        painter.drawImage(target, m_picture);
        painter.restore();
    } else {
        // Without a picture the disc is painted twice, first with the opaque surface colour and
        // then with the accent at alpha 40 of 255, so the tint looks the same on any background.
        QColor fill = palette.accent;
        fill.setAlpha(40);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.surface);
        painter.drawPath(circle);
        painter.setBrush(fill);
        painter.drawPath(circle);
        QFont font = painter.font();
        // The letter is 42% of the diameter and never under 10 px: a 48 px avatar gets 20 px text.
        font.setPixelSize(std::max(10, int(m_diameter * 0.42)));
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(palette.accent);
        painter.drawText(disc, Qt::AlignCenter, m_initial);
    }

    // Hover counts only on an interactive, enabled view; the veil is also drawn whenever the view
    // is busy.
    const bool hovered = m_interactive && m_hovered && isEnabled();
    if (hovered || m_busy) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 110));
        painter.drawPath(circle);
    }
    // The spinner and the icon share a square that is 34% of the diameter, at least 12 px, centred
    // on the disc.
    const qreal iconSide = std::max(12.0, m_diameter * 0.34);
    const QRectF iconArea(disc.center().x() - iconSide / 2, disc.center().y() - iconSide / 2,
                          iconSide, iconSide);
    if (m_busy) {
        QPen pen(Qt::white, std::max(2.0, m_diameter / 22.0));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // QPainter angles are in sixteenths of a degree; negating the growing m_spinAngle makes
        // the 270-degree arc turn clockwise.
        painter.drawArc(iconArea, -m_spinAngle * 16, 270 * 16);
    } else if (hovered) {
        IconSet::icon(QStringLiteral("upload"), Qt::white).paint(&painter, iconArea.toRect());
    }
    // The ring sits one pixel inside the disc so its 2 px pen stays within the widget, and it only
    // appears on interactive views when FocusRing::isShown allows it.
    if (m_interactive && FocusRing::isShown(this)) {
        painter.setPen(QPen(palette.accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(disc.adjusted(1, 1, -1, -1));
    }
}
