/*
 * A password field with a child tool button drawn over its right end that switches the echo mode
 * between hidden and plain text. The echo mode is the only record of whether the text is revealed:
 * isRevealed reads it, and refresh sets the button's icon, tooltip and accessible name from it.
 * refresh runs again on locale and theme changes.
 */
#include "passwordinput.h"

#include "i18n.h"
#include "iconset.h"
#include "theme.h"

#include <QEvent>
#include <QStyle>
#include <QToolButton>

namespace {
constexpr int ToggleSize = 28;
constexpr int ToggleMargin = 4;
} // namespace

PasswordInput::PasswordInput(I18n &i18n, Theme &theme, QWidget *parent)
    : QLineEdit(parent), m_i18n(i18n), m_theme(theme)
{
    setEchoMode(QLineEdit::Password);
    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("passwordToggle"));
    m_toggle->setProperty("variant", QStringLiteral("ghost"));
    m_toggle->setProperty("buttonSize", QStringLiteral("icon"));
    m_toggle->setCursor(Qt::PointingHandCursor);
    m_toggle->setFocusPolicy(Qt::StrongFocus);
    m_toggle->setFixedSize(ToggleSize, ToggleSize);
    m_toggle->setIconSize(QSize(16, 16));
    // Typed text must never run under the button.
    setTextMargins(0, 0, ToggleSize, 0);
    // A click flips the current state; setRevealed then refreshes the icon and the label to match.
    connect(m_toggle, &QToolButton::clicked, this, [this] { setRevealed(!isRevealed()); });
    connect(&m_i18n, &I18n::localeChanged, this, &PasswordInput::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &PasswordInput::refresh);
    refresh();
}

void PasswordInput::setRevealed(bool revealed)
{
    setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    refresh();
}

void PasswordInput::refresh()
{
    const bool revealed = isRevealed();
    m_toggle->setIcon(IconSet::icon(revealed ? QStringLiteral("eye-off") : QStringLiteral("eye"),
                                    m_theme.palette().mutedText));
    const QString name = m_i18n.t(revealed ? QStringLiteral("auth.hidePassword")
                                           : QStringLiteral("auth.showPassword"));
    m_toggle->setAccessibleName(name);
    m_toggle->setToolTip(name);
}

void PasswordInput::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    // The button sits at the right edge and is centred vertically: in a field 200 wide and 36 high
    // it lands at x = 200 - 28 - 4 = 168, y = (36 - 28) / 2 = 4.
    m_toggle->move(width() - ToggleSize - ToggleMargin, (height() - ToggleSize) / 2);
}

void PasswordInput::changeEvent(QEvent *event)
{
    QLineEdit::changeEvent(event);
    // The button follows the field's enabled state, so the eye cannot be toggled while the field
    // itself is disabled.
    if (event->type() == QEvent::EnabledChange)
        m_toggle->setEnabled(isEnabled());
}
