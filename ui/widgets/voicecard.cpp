/*
 * Draws one voice as a list row in one of two modes, together with the avatar button inside it.
 * VoiceAvatar paints a rounded gradient square, picked from the voice's name, with a play or pause
 * disc in the middle. VoiceCard keeps the voice and a set of flags (mode, playing, selected,
 * arrow, use offered, highlighted, hovered). Each setter stores its flag and calls refresh, which
 * recomputes every child's text, icon and visibility from the flags at once; paintEvent draws the
 * Select fill or Library outline from the same flags. User actions leave the card only as signals
 * carrying the voice id.
 */
#include "voicecard.h"

#include "accessiblename.h"
#include "accessiblerole.h"
#include "i18n.h"
#include "iconset.h"
#include "theme.h"
#include "voicelabels.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

VoiceAvatar::VoiceAvatar(Theme &theme, QWidget *parent) : QAbstractButton(parent), m_theme(theme)
{
    setObjectName(QStringLiteral("voiceAvatar"));
    setFixedSize(Size, Size);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // qOverload picks the no-argument update() among QWidget's overloads, so any theme change
    // simply repaints the avatar.
    connect(&m_theme, &Theme::themeChanged, this, qOverload<>(&QWidget::update));
}

void VoiceAvatar::setVoiceName(const QString &name)
{
    // Only the gradient index is kept; the name itself is not stored here.
    m_gradient = VoiceLabels::avatarGradientIndex(name);
    update();
}

void VoiceAvatar::setPlaying(bool playing)
{
    m_playing = playing;
    update();
}

void VoiceAvatar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half-pixel insets keep the antialiased edge inside the widget: a 48 px widget gives a box
    // from 0.5 to 47.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const auto [from, to] = VoiceLabels::avatarGradient(m_gradient);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, from);
    fill.setColorAt(1, to);
    QPainterPath shape;
    shape.addRoundedRect(box, 10, 10);
    painter.fillPath(shape, fill);

    // The round button in the middle; brighter under the pointer or the keyboard's focus.
    const qreal diameter = 26;
    // The 26 px disc is centred: around the box's centre at 24, it spans 11 to 37 on each axis.
    const QRectF circle(box.center().x() - diameter / 2, box.center().y() - diameter / 2, diameter,
                        diameter);
    QColor disc(255, 255, 255, underMouse() || hasFocus() ? 250 : 215);
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(circle);
    const int iconSize = 14;
    const QIcon icon =
        IconSet::icon(m_playing ? QStringLiteral("pause") : QStringLiteral("play"), to.darker(150));
    // The icon box is centred and truncated to whole pixels: a centre of 24 gives 17 to 31.
    const QRect iconBox(int(circle.center().x() - iconSize / 2.0),
                        int(circle.center().y() - iconSize / 2.0), iconSize, iconSize);
    icon.paint(&painter, iconBox);
}

namespace {

QLabel *iconLabel(QWidget *parent, const QString &objectName, int size)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setFixedSize(size, size);
    return label;
}

} // namespace

VoiceCard::VoiceCard(I18n &i18n, Theme &theme, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme)
{
    AccessibleRole::set(this, QAccessible::ListItem);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 10, 8);
    row->setSpacing(12);

    m_avatar = new VoiceAvatar(theme, this);
    connect(m_avatar, &QAbstractButton::clicked, this,
            [this] { Q_EMIT playRequested(m_voice.id); });
    row->addWidget(m_avatar);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("voiceName"));
    m_name->setProperty("role", QStringLiteral("title"));
    m_name->setMinimumWidth(20);
    // An Ignored horizontal policy lets the layout give the name less than its full text width,
    // with 20 px as the floor; refreshName then elides the text to fit.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The filter forwards the label's resizes to eventFilter, which elides the name again.
    m_name->installEventFilter(this);
    texts->addWidget(m_name);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("voiceSubtitle"));
    m_subtitle->setProperty("role", QStringLiteral("muted"));
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);

    m_use = new QPushButton(this);
    m_use->setObjectName(QStringLiteral("voiceUse"));
    m_use->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_use, &QPushButton::clicked, this, [this] { Q_EMIT useRequested(m_voice.id); });
    row->addWidget(m_use);

    m_more = new QToolButton(this);
    m_more->setObjectName(QStringLiteral("voiceMore"));
    m_more->setAutoRaise(true);
    // This name is fixed English, like the menu's entries.
    m_more->setAccessibleName(QStringLiteral("More"));
    connect(m_more, &QToolButton::clicked, this, &VoiceCard::openMenu);
    row->addWidget(m_more);

    m_check = iconLabel(this, QStringLiteral("voiceCheck"), 16);
    row->addWidget(m_check);
    m_arrow = iconLabel(this, QStringLiteral("voiceArrow"), 16);
    row->addWidget(m_arrow);

    connect(&m_i18n, &I18n::localeChanged, this, &VoiceCard::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &VoiceCard::refresh);
    // The card's buttons stay while the focus is anywhere in it, so Tab can reach them.
    m_focusWatch =
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget *before, QWidget *now) {
            // Focus moving into, out of or within the card changes whether its buttons are
            // revealed. refresh runs only when either end of the change is the card or lies inside
            // it.
            if ((before && (before == this || isAncestorOf(before))) ||
                (now && (now == this || isAncestorOf(now))))
                refresh();
        });
    refresh();
}

VoiceCard::~VoiceCard()
{
    // qApp outlives the card, so the connection is cut here, before QWidget's destructor moves the
    // focus and could trigger refresh.
    disconnect(m_focusWatch);
}

void VoiceCard::setVoice(const Voice &voice)
{
    m_voice = voice;
    setObjectName(QStringLiteral("voiceCard:") + voice.id);
    m_avatar->setVoiceName(voice.name);
    refresh();
}

void VoiceCard::setMode(Mode mode)
{
    m_mode = mode;
    refresh();
}

void VoiceCard::setPlaying(bool playing)
{
    m_playing = playing;
    refresh();
}

void VoiceCard::setSelected(bool selected)
{
    m_selected = selected;
    refresh();
}

void VoiceCard::setShowArrow(bool show)
{
    m_showArrow = show;
    refresh();
}

void VoiceCard::setUseOffered(bool offered)
{
    m_useOffered = offered;
    refresh();
}

void VoiceCard::setHighlighted(bool highlighted)
{
    m_highlighted = highlighted;
    refresh();
}

QList<QWidget *> VoiceCard::tabStops() const
{
    // const_cast is needed because the list holds non-const pointers. The buttons are listed
    // whether or not they are visible.
    return {const_cast<VoiceCard *>(this), m_avatar, m_use, m_more};
}

void VoiceCard::refresh()
{
    const Palette &palette = m_theme.palette();
    const bool library = m_mode == Mode::Library;
    // Only library cards take focus; picker rows leave the keys to their list.
    setFocusPolicy(library ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(library ? Qt::ArrowCursor : Qt::PointingHandCursor);

    m_avatar->setPlaying(m_playing);
    const QString action = m_i18n.t(m_playing ? QStringLiteral("generate.audioPlayer.pause")
                                              : QStringLiteral("generate.audioPlayer.play"));
    // The name joins the action word and the voice name, so each avatar in a list is told apart.
    m_avatar->setAccessibleName(action + QLatin1Char(' ') + m_voice.name);
    m_avatar->setToolTip(action);

    refreshName();
    const QString subtitle = VoiceLabels::subtitle(m_i18n, m_voice);
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    setAccessibleNameIfChanged(this, m_voice.name, false);
    // The description is set only when it differs, so the frequent hover and focus refreshes do
    // not set it again unchanged.
    if (accessibleDescription() != subtitle)
        setAccessibleDescription(subtitle);

    QWidget *focus = QApplication::focusWidget();
    // Buttons are revealed while the card is hovered or while the focus is on the card or any
    // child; Tab onto Use, for example, keeps Use and More visible.
    const bool revealed = m_hovered || (focus && (focus == this || isAncestorOf(focus)));
    m_use->setText(m_i18n.t(QStringLiteral("common.use")));
    m_use->setAccessibleName(m_use->text() + QLatin1Char(' ') + m_voice.name);
    // Use needs Library mode, the offer and the reveal. More instead needs Library mode, a cloned
    // voice and the reveal.
    m_use->setVisible(library && m_useOffered && revealed);
    m_more->setIcon(IconSet::icon(QStringLiteral("ellipsis"), palette.mutedText));
    m_more->setVisible(library && m_voice.isCloned() && revealed);

    // The check mark appears only in Select mode; a selected library card shows none.
    const bool checked = !library && m_selected;
    m_check->setVisible(checked);
    if (checked)
        m_check->setPixmap(IconSet::icon(QStringLiteral("check"), palette.accent).pixmap(16, 16));
    m_arrow->setVisible(m_showArrow);
    if (m_showArrow) {
        QColor dim = palette.mutedText;
        // The arrow uses the muted colour at 60 % opacity.
        dim.setAlphaF(0.6f);
        m_arrow->setPixmap(IconSet::icon(QStringLiteral("chevron-right"), dim).pixmap(16, 16));
    }

    // The library's frame is the shared card look; the picker's rows paint their own
    // highlight (paintEvent).
    const QString role = library ? QStringLiteral("card") : QString();
    // The style is re-polished only on an actual role change, so the style sheet picks up the new
    // role selector without re-polishing on every refresh.
    if (property("role").toString() != role) {
        setProperty("role", role);
        style()->unpolish(this);
        style()->polish(this);
    }
    update();
}

void VoiceCard::paintEvent(QPaintEvent *event)
{
    // The base frame draws first, so the fill and outline go on top of it.
    QFrame::paintEvent(event);
    const Palette &palette = m_theme.palette();
    QColor fill;
    // In Select mode the selection colour wins over hover, and hover and the keyboard highlight
    // share one colour. Library mode gets no fill, only an accent outline when highlighted.
    if (m_mode == Mode::Select) {
        if (m_selected)
            fill = palette.selection;
        else if (m_hovered || m_highlighted)
            fill = palette.hover;
    }
    const bool outline = m_mode == Mode::Library && m_highlighted;
    if (!fill.isValid() && !outline)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outline ? QPen(palette.accent, 1) : QPen(Qt::NoPen));
    painter.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(box, 10, 10);
}

void VoiceCard::refreshName()
{
    // Before the first layout the width is 0 and the full name is shown; later resizes elide it
    // again through eventFilter.
    const int width = m_name->width();
    m_name->setText(width > 0
                        ? m_name->fontMetrics().elidedText(m_voice.name, Qt::ElideRight, width)
                        : m_voice.name);
    // The tooltip carries the full name only when the text was cut.
    m_name->setToolTip(m_name->text() == m_voice.name ? QString() : m_voice.name);
}

void VoiceCard::openMenu()
{
    // The menu is built on first use as a child of the card; later opens reuse it.
    if (!m_menu) {
        m_menu = new QMenu(this);
        m_menu->setObjectName(QStringLiteral("voiceMenu"));
        // Fixed English words by design, like the picker's texts.
        QAction *edit = m_menu->addAction(QStringLiteral("Edit"));
        edit->setObjectName(QStringLiteral("voiceEdit"));
        edit->setIcon(IconSet::icon(QStringLiteral("pencil"), m_theme.palette().text));
        connect(edit, &QAction::triggered, this, [this] { Q_EMIT editRequested(m_voice.id); });
        QAction *remove = m_menu->addAction(QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("voiceDelete"));
        remove->setIcon(IconSet::icon(QStringLiteral("trash-2"), m_theme.palette().danger));
        connect(remove, &QAction::triggered, this, [this] { Q_EMIT deleteRequested(m_voice.id); });
    }
    // The menu opens just below the More button's bottom-left corner.
    m_menu->popup(m_more->mapToGlobal(QPoint(0, m_more->height())));
}

void VoiceCard::enterEvent(QEnterEvent *event)
{
    // Hover changes both the button reveal and the Select-mode fill, so the whole card refreshes.
    m_hovered = true;
    refresh();
    QFrame::enterEvent(event);
}

void VoiceCard::leaveEvent(QEvent *event)
{
    m_hovered = false;
    refresh();
    QFrame::leaveEvent(event);
}

void VoiceCard::focusInEvent(QFocusEvent *event)
{
    // Focus on the card itself is handled here; focus on its children comes through the
    // focusChanged watch.
    refresh();
    QFrame::focusInEvent(event);
}

void VoiceCard::focusOutEvent(QFocusEvent *event)
{
    refresh();
    QFrame::focusOutEvent(event);
}

void VoiceCard::keyPressEvent(QKeyEvent *event)
{
    // Return on a library card uses the voice, as its Use button does; in the picker the
    // list's own keys choose.
    if (m_mode == Mode::Library && m_useOffered &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        Q_EMIT useRequested(m_voice.id);
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void VoiceCard::mouseReleaseEvent(QMouseEvent *event)
{
    // The release counts only inside the card, so dragging off before releasing cancels the
    // selection.
    if (m_mode == Mode::Select && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint())) {
        Q_EMIT selectRequested(m_voice.id);
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

bool VoiceCard::eventFilter(QObject *watched, QEvent *event)
{
    // The name is cut to the width its label finally gets, which the layout decides.
    if (watched == m_name && event->type() == QEvent::Resize)
        refreshName();
    return QFrame::eventFilter(watched, event);
}
