/*
 * Shows a question on a panel over its parent page and reports the user's answer as signals,
 * without acting on it. The overlay fills the parent, paints the theme's dimming colour and
 * swallows mouse presses, so only the centred fixed-width panel can be used. The panel holds a
 * title, a rich-text body and Cancel and Confirm buttons. ask() shows the overlay. While busy, the
 * buttons are disabled and Escape emits nothing. Tab stays inside the overlay through
 * moveFocusWithin.
 */
#include "confirmoverlay.h"

#include "focustrap.h"
#include "theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Only the panel's width is fixed; the overlay itself takes the parent's full size, so the panel
// stays centred at 440 px.
constexpr int PanelWidth = 440;

} // namespace

ConfirmOverlay::ConfirmOverlay(Theme &theme, const QString &namePrefix, QWidget *parent)
    : QWidget(parent), m_theme(theme)
{
    setObjectName(namePrefix + QStringLiteral("Confirm"));
    auto *overlayLayout = new QVBoxLayout(this);
    auto *panel = new QFrame(this);
    panel->setObjectName(namePrefix + QStringLiteral("Panel"));
    panel->setProperty("role", QStringLiteral("dialogPanel"));
    panel->setFixedWidth(PanelWidth);
    overlayLayout->addWidget(panel, 0, Qt::AlignCenter);
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(24, 22, 24, 20);
    panelLayout->setSpacing(12);
    m_title = new QLabel(panel);
    m_title->setObjectName(namePrefix + QStringLiteral("Title"));
    m_title->setProperty("role", QStringLiteral("heading"));
    m_title->setWordWrap(true);
    panelLayout->addWidget(m_title);
    m_body = new QLabel(panel);
    m_body->setObjectName(namePrefix + QStringLiteral("Body"));
    m_body->setProperty("role", QStringLiteral("muted"));
    // Markup in the body text is interpreted, so plain strings placed in it are read as HTML.
    m_body->setTextFormat(Qt::RichText);
    m_body->setWordWrap(true);
    panelLayout->addWidget(m_body);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch(1);
    m_cancel = new QPushButton(panel);
    m_cancel->setObjectName(namePrefix + QStringLiteral("Cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outline"));
    // Not auto-default, so inside a dialog neither button becomes the one Return presses while
    // focus is elsewhere.
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_confirm = new QPushButton(panel);
    m_confirm->setObjectName(namePrefix + QStringLiteral("ConfirmButton"));
    m_confirm->setProperty("variant", QStringLiteral("destructive"));
    m_confirm->setAutoDefault(false);
    buttons->addWidget(m_confirm);
    panelLayout->addLayout(buttons);
    // Starts hidden; ask() is what shows it.
    hide();

    // The buttons only emit; hiding the overlay after an answer is left to whoever handles the
    // signals.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (!m_busy)
            Q_EMIT cancelled();
    });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        if (!m_busy)
            Q_EMIT confirmed();
    });
}

void ConfirmOverlay::ask()
{
    // Clears a busy state left from an earlier question, which would otherwise keep both buttons
    // disabled.
    setBusy(false);
    // Without a parent the geometry is left as it was.
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    // Raised before showing so it also covers siblings created after it.
    raise();
    show();
    // Focus starts on the non-destructive choice. OtherFocusReason is not a keyboard reason, so
    // FocusRing shows no ring on it.
    m_cancel->setFocus(Qt::OtherFocusReason);
}

void ConfirmOverlay::setBusy(bool busy)
{
    m_busy = busy;
    m_cancel->setEnabled(!busy);
    m_confirm->setEnabled(!busy);
}

void ConfirmOverlay::paintEvent(QPaintEvent *)
{
    // The whole overlay is filled with the theme's overlay colour; the panel is drawn on top of
    // it.
    QPainter(this).fillRect(rect(), m_theme.palette().overlay);
}

void ConfirmOverlay::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps it from reaching the page behind, so a click outside the panel
    // does nothing.
    event->accept();
}

void ConfirmOverlay::keyPressEvent(QKeyEvent *event)
{
    // Escape is consumed even while busy, so it never reaches the parent page.
    if (event->key() == Qt::Key_Escape) {
        if (!m_busy)
            Q_EMIT cancelled();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ConfirmOverlay::focusNextPrevChild(bool next)
{
    // moveFocusWithin cycles through the overlay's visible, enabled Tab-focusable descendants. It
    // returns false when the overlay is hidden or none qualifies, and only then does Qt's normal
    // chain decide.
    return moveFocusWithin(this, next) || QWidget::focusNextPrevChild(next);
}
