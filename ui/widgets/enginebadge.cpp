/*
 * Draws the engine's state as a coloured dot painted in the left margin, next to a label with the
 * model's short name. setStatus stores state, model and error, and refresh() rebuilds the label,
 * tooltip, accessible name and pulse from them. In the Loading state an endless animation drives
 * the dot's opacity; every other state stops it at full opacity. A locale change reruns refresh().
 * A theme change only repaints, because dotColor() reads the resolved theme at paint time.
 */
#include "enginebadge.h"

#include "accessiblerole.h"
#include "focusring.h"
#include "i18n.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

namespace {

constexpr int DotSize = 8;

} // namespace

// Both turbo ids map to the key "flash" and the multilingual id to "global"; any other id is its
// own key.
QString modelShortName(const I18n &i18n, const QString &modelId)
{
    const bool turbo =
        modelId == QLatin1String("tavro-turbo") || modelId == QLatin1String("chatterbox-turbo");
    const bool global = modelId == QLatin1String("chatterbox-multilingual");
    const QString key = turbo    ? QStringLiteral("flash")
                        : global ? QStringLiteral("global")
                                 : modelId;
    const QString fallback = global  ? QStringLiteral("Global")
                             : turbo ? QStringLiteral("Flash")
                                     : modelId;
    const QString dictKey = QStringLiteral("settings.modelTab.models.%1.name").arg(key);
    const QString name = i18n.t(dictKey);
    // A lookup that returns the key unchanged counts as missing. For an unknown id "x" without an
    // entry, the result is then "x".
    return name == dictKey ? fallback : name;
}

EngineBadge::EngineBadge(I18n &i18n, Theme &theme, QWidget *parent)
    : QWidget(parent), m_i18n(i18n), m_theme(theme)
{
    setObjectName(QStringLiteral("engineIndicator"));
    // A Tab stop so keyboard users reach the state and its reason, heard as a status.
    setFocusPolicy(Qt::TabFocus);
    AccessibleRole::set(this, QAccessible::StatusBar);
    auto *layout = new QHBoxLayout(this);
    // The left margin of 8 + 14 = 22 px makes room for the dot, which is drawn from x 8 to 16,
    // leaving a 6 px gap before the name.
    layout->setContentsMargins(DotSize + 14, 4, 6, 4);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("engineModelName"));
    m_name->setProperty("role", QStringLiteral("hint"));
    // Plain text, so a raw model id used as fallback is never read as markup.
    m_name->setTextFormat(Qt::PlainText);
    layout->addWidget(m_name);
    setMinimumHeight(24);

    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(1.0);
    // Opacity goes from 1.0 down to 0.35 at the midpoint and back to 1.0 over 1500 ms; a loop
    // count of -1 repeats it until stopped.
    m_pulse->setKeyValueAt(0.5, 0.35);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(1500);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_dotOpacity = v.toReal();
        update();
    });

    connect(&m_i18n, &I18n::localeChanged, this, &EngineBadge::refresh);
    // qOverload selects the argument-less update(), since QWidget::update is overloaded.
    connect(&m_theme, &Theme::themeChanged, this, qOverload<>(&QWidget::update));
    // Sets the label, tooltip and accessible name for the initial Connecting state before any
    // status arrives.
    refresh();
}

QString EngineBadge::stateName(State state)
{
    switch (state) {
    case State::Connecting:
        return QStringLiteral("connecting");
    case State::Ready:
        return QStringLiteral("ready");
    case State::Loading:
        return QStringLiteral("loading");
    case State::Error:
        return QStringLiteral("error");
    case State::Offline:
        return QStringLiteral("offline");
    }
    // Reached only for a value outside the enum; the empty result then yields the dictionary key
    // "backend.status.".
    return {};
}

void EngineBadge::setStatus(State state, std::optional<QString> model, std::optional<QString> error)
{
    m_state = state;
    m_model = std::move(model);
    m_error = std::move(error);
    refresh();
}

QColor EngineBadge::dotColor() const
{
    // On the light window the lighter hues fall below 3:1, too faint for a sole signal;
    // their darker shades keep the same meaning.
    if (m_theme.resolvedTheme() != u"dark") {
        switch (m_state) {
        case State::Connecting:
            return QColor(0xd9, 0x77, 0x06);
        case State::Ready:
            return QColor(0x16, 0xa3, 0x4a);
        case State::Loading:
            return QColor(0x25, 0x63, 0xeb);
        case State::Error:
            return QColor(0xdc, 0x26, 0x26);
        case State::Offline:
            return QColor(0x71, 0x71, 0x7a);
        }
    }
    switch (m_state) {
    case State::Connecting:
        return QColor(0xea, 0xb3, 0x08);
    case State::Ready:
        return QColor(0x22, 0xc5, 0x5e);
    case State::Loading:
        return QColor(0x3b, 0x82, 0xf6);
    case State::Error:
        return QColor(0xef, 0x44, 0x44);
    case State::Offline:
        return QColor(0x9c, 0xa3, 0xaf);
    }
    // Reached only for a value outside the enum: an invalid QColor.
    return {};
}

void EngineBadge::refresh()
{
    // A model passed with any state other than Ready is stored but not shown.
    const bool showModel = m_state == State::Ready && m_model && !m_model->isEmpty();
    const QString shortName = showModel ? modelShortName(m_i18n, *m_model) : QString();
    m_name->setText(shortName);
    // The window's minimum width keeps it above the narrow layout that would hide the name.
    m_name->setVisible(showModel);

    // For example, Ready looks up "backend.status.ready".
    const QString stateText = m_i18n.t(QStringLiteral("backend.status.") + stateName(m_state));
    QString described = stateText;
    // Ready with the short name "Flash" gives "<ready text> (Flash)".
    if (showModel) {
        // A name that carries its own brackets ("全球版 (Global)") is set apart rather
        // than bracketed again.
        described += shortName.contains(QLatin1Char('(')) ? QStringLiteral(" · %1").arg(shortName)
                                                          : QStringLiteral(" (%1)").arg(shortName);
    }
    // A non-empty error takes over the tooltip and accessible name whatever the state.
    const bool failed = m_error && !m_error->isEmpty();
    setToolTip(failed ? *m_error : described);
    // The dot's colour is no word: assistive technology hears the state, then the error.
    setAccessibleName(failed ? stateText + QStringLiteral(": ") + *m_error : described);

    if (m_state == State::Loading) {
        // Leaving a running pulse alone keeps its phase through repeated Loading updates instead
        // of restarting it.
        if (m_pulse->state() != QAbstractAnimation::Running)
            m_pulse->start();
    } else {
        m_pulse->stop();
        // Reset because stopping leaves the last animated value, which could be as low as 0.35.
        m_dotOpacity = 1.0;
    }
    update();
}

void EngineBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (FocusRing::isShown(this)) {
        painter.setPen(QPen(m_theme.palette().accent, 2));
        painter.setBrush(Qt::NoBrush);
        // The rectangle is inset by 1 px so the 2 px pen falls inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    QColor dot = dotColor();
    dot.setAlphaF(float(m_dotOpacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    // Centred vertically: at the minimum height of 24 the dot's top is (24 - 8) / 2 = 8.
    painter.drawEllipse(QRectF(8, (height() - DotSize) / 2.0, DotSize, DotSize));
}
