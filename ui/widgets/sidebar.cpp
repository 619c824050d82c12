/*
 * Builds the page-link column: one checkable tool button per route, stacked over a stretch and an
 * optional footer widget. A click asks the router to navigate, and the router's pathChanged signal
 * is what decides which button is checked, so the highlight always matches the current route.
 * Locale changes re-label the buttons and theme changes re-tint their icons. setExpanded switches
 * between the wide labelled form and the narrow icon-only form, writes the new state to the
 * key-value store and emits expandedChanged.
 */
#include "sidebar.h"

#include "accessiblerole.h"
#include "i18n.h"
#include "iconset.h"
#include "keyvaluestore.h"
#include "router.h"
#include "theme.h"

#include <QKeySequence>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

Sidebar::Sidebar(Router &router, I18n &i18n, Theme &theme, KeyValueStore &storage, QWidget *parent)
    : QFrame(parent), m_router(router), m_i18n(i18n), m_theme(theme), m_storage(storage)
{
    setObjectName(QStringLiteral("sidebar"));
    setProperty("role", QStringLiteral("sidebar"));

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(8, 12, 8, 12);
    m_layout->setSpacing(4);

    // The order of this list fixes each entry's shortcut index (first entry Ctrl+1, fourth Ctrl+4)
    // and the order paths() reports.
    m_entries = {
        {QStringLiteral("/"), QStringLiteral("nav.generate"), QStringLiteral("audio-lines")},
        {QStringLiteral("/voices"), QStringLiteral("nav.voiceLibrary"),
         QStringLiteral("library-big")},
        {QStringLiteral("/clone"), QStringLiteral("nav.clone"), QStringLiteral("mic-vocal")},
        {QStringLiteral("/history"), QStringLiteral("nav.history"), QStringLiteral("history")},
    };
    for (Entry &entry : m_entries) {
        auto *button = new QToolButton(this);
        // Gives object names such as "nav:/voices", one per route.
        button->setObjectName(QStringLiteral("nav:") + entry.path);
        button->setProperty("variant", QStringLiteral("nav"));
        button->setCheckable(true);
        // The checked state is not left to Qt's grouping: refreshChecked sets it from the router
        // path, so when no entry matches the path, no button is checked.
        button->setAutoExclusive(false);
        AccessibleRole::set(button, QAccessible::PageTab);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setIconSize(QSize(18, 18));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setMinimumHeight(34);
        // The path is captured by value, so the slot holds no reference into m_entries.
        const QString path = entry.path;
        connect(button, &QToolButton::clicked, this, [this, path] {
            m_router.navigate(path);
            // The highlight follows the router, not the click.
            refreshChecked();
        });
        m_layout->addWidget(button);
        entry.button = button;
    }
    m_layout->addStretch(1);

    // Icons and text are set before applyExpanded runs, because the tooltips it builds read the
    // accessible names that retranslate sets.
    connect(&m_router, &Router::pathChanged, this, &Sidebar::refreshChecked);
    connect(&m_i18n, &I18n::localeChanged, this, &Sidebar::retranslate);
    connect(&m_theme, &Theme::themeChanged, this, &Sidebar::refreshIcons);
    refreshIcons();
    retranslate();
    refreshChecked();
    applyExpanded();
}

void Sidebar::setExpanded(bool expanded)
{
    // An unchanged value returns early, so nothing is stored and no signal fires; the
    // constructor's initial expanded state is never written.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    applyExpanded();
    m_storage.setItem(StateKey, expanded ? QStringLiteral("true") : QStringLiteral("false"));
    Q_EMIT expandedChanged(expanded);
}

void Sidebar::setFooterWidget(QWidget *widget)
{
    if (m_footer) {
        m_layout->removeWidget(m_footer);
        m_footer->deleteLater();
    }
    m_footer = widget;
    if (widget) {
        // Reparenting hands ownership to the sidebar, and the widget is added after the stretch,
        // so it sits at the bottom.
        widget->setParent(this);
        m_layout->addWidget(widget);
    }
}

QKeySequence Sidebar::shortcutFor(int index)
{
    // Index 0 gives Ctrl+1 and index 3 gives Ctrl+4, because Qt's digit keys are consecutive.
    return QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + index));
}

QString Sidebar::withShortcut(const QString &text, const QKeySequence &shortcut)
{
    // For example, "Clone" and Ctrl+3 give "Clone (Ctrl+3)"; NativeText writes the platform's own
    // modifier names.
    return QStringLiteral("%1 (%2)").arg(text, shortcut.toString(QKeySequence::NativeText));
}

QStringList Sidebar::paths() const
{
    QStringList out;
    for (const Entry &entry : m_entries)
        out << entry.path;
    return out;
}

void Sidebar::retranslate()
{
    setAccessibleName(m_i18n.t(QStringLiteral("nav.sidebar")));
    for (const Entry &entry : std::as_const(m_entries)) {
        const QString label = m_i18n.t(entry.labelKey);
        // Tool buttons put the text tight against the icon; a space gives it air.
        entry.button->setText(QLatin1Char(' ') + label);
        entry.button->setAccessibleName(label);
    }
    // Rerun so the tooltips pick up the new labels.
    applyExpanded();
}

void Sidebar::refreshIcons()
{
    for (const Entry &entry : std::as_const(m_entries))
        entry.button->setIcon(IconSet::icon(entry.icon, m_theme.palette().text));
}

void Sidebar::refreshChecked()
{
    // "/clone?edit=<id>" is still the clone entry's page.
    const QString path = m_router.currentPath().section(u'?', 0, 0);
    for (const Entry &entry : std::as_const(m_entries))
        entry.button->setChecked(path == entry.path);
}

void Sidebar::applyExpanded()
{
    setFixedWidth(m_expanded ? ExpandedWidth : CollapsedWidth);
    m_layout->setContentsMargins(m_expanded ? 8 : 6, 12, m_expanded ? 8 : 6, 12);
    for (int i = 0; i < m_entries.size(); ++i) {
        QToolButton *button = m_entries.at(i).button;
        button->setToolButtonStyle(m_expanded ? Qt::ToolButtonTextBesideIcon
                                              : Qt::ToolButtonIconOnly);
        // The label matters when only the icon shows; the shortcut is worth telling always.
        button->setToolTip(withShortcut(button->accessibleName(), shortcutFor(i)));
        // The style sheet matches on iconOnly only when a widget is polished, so the style is
        // re-polished only when the property actually flips.
        if (button->property("iconOnly").toBool() != !m_expanded) {
            // Icon-only entries drop the side padding, or the icon is squeezed narrow.
            button->setProperty("iconOnly", !m_expanded);
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
    }
    setProperty("collapsed", !m_expanded);
}
