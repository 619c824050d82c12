/*
 * Shows one row per password rule (length, letter, number), each with a mark and a translated
 * hint. setPassword asks AuthForms which rules the text meets, stores those flags in the rows,
 * hides the frame while the text is empty, and calls refresh. refresh redraws every text, colour
 * and mark from the stored flags. Locale and theme changes call refresh again, so the rows follow
 * them without a new password.
 */
#include "passwordchecklist.h"

#include "authforms.h"
#include "i18n.h"
#include "iconset.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int MarkSize = 14;

// Draws a 5-unit dot centred in a MarkSize square, so its corner is at 14 / 2 - 2.5 = 4.5 on both
// axes. The pixmap holds MarkSize times ratio device pixels and carries that ratio, so it stays
// sharp on dense screens.
QPixmap dot(const QColor &color, qreal ratio)
{
    QPixmap pixmap(QSize(MarkSize, MarkSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(MarkSize / 2.0 - 2.5, MarkSize / 2.0 - 2.5, 5, 5));
    return pixmap;
}

} // namespace

PasswordChecklist::PasswordChecklist(I18n &i18n, Theme &theme, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme)
{
    setObjectName(QStringLiteral("passwordChecklist"));
    setProperty("role", QStringLiteral("group"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    // The order of these names fixes the row indices that setPassword writes: 0 is length, 1 is
    // letter, 2 is number.
    const QStringList names{QStringLiteral("length"), QStringLiteral("letter"),
                            QStringLiteral("number")};
    for (const QString &name : names) {
        Row row;
        row.key = QStringLiteral("auth.passwordRules.") + name;
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        row.mark = new QLabel(this);
        row.mark->setFixedSize(MarkSize, MarkSize);
        row.text = new QLabel(this);
        row.text->setObjectName(QStringLiteral("passwordRule:") + name);
        row.text->setTextFormat(Qt::PlainText);
        row.text->setProperty("role", QStringLiteral("hint"));
        line->addWidget(row.mark);
        line->addWidget(row.text, 1);
        layout->addLayout(line);
        m_rows << row;
    }
    connect(&m_i18n, &I18n::localeChanged, this, &PasswordChecklist::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &PasswordChecklist::refresh);
    // Starts from an empty password, so the frame begins hidden with every rule unmet and the
    // texts already filled in.
    setPassword({});
}

void PasswordChecklist::setPassword(const QString &password)
{
    const AuthForms::PasswordRules rules = AuthForms::passwordRules(password);
    // The indices assume exactly the three rows the constructor built, in that order.
    m_rows[0].met = rules.length;
    m_rows[1].met = rules.letter;
    m_rows[2].met = rules.number;
    setVisible(!password.isEmpty());
    refresh();
}

void PasswordChecklist::refresh()
{
    const Palette &palette = m_theme.palette();
    // The ratio is read each time the marks are drawn, not cached at construction.
    const qreal ratio = devicePixelRatioF();
    for (Row &row : m_rows) {
        row.text->setText(m_i18n.t(row.key));
        // Read by tests and screen readers alike: whether the rule is met.
        row.text->setProperty("met", row.met);
        row.text->setAccessibleDescription(row.met ? QStringLiteral("\u2713") : QString());
        // The sheet has no "success" text role; the colour follows the theme from here.
        row.text->setStyleSheet(row.met ? QStringLiteral("color: %1;").arg(palette.success.name())
                                        : QString());
        // A met rule gets the check icon in the success colour at MarkSize; an unmet one gets the
        // muted dot.
        row.mark->setPixmap(row.met ? IconSet::icon(QStringLiteral("check"), palette.success)
                                          .pixmap(QSize(MarkSize, MarkSize), ratio)
                                    : dot(palette.mutedText, ratio));
    }
}
