/*
 * Builds the top bar as one row: the sidebar toggle, the page title, a stretch, and a trailing
 * layout that other code fills through addTrailingWidget. The constructor wires three sources to
 * the widgets and calls each handler once, so the bar starts filled. Title store changes set the
 * label, theme changes redraw the toggle icon in the palette's text colour, and locale changes
 * rename the toggle and its tooltip. Presses on the frame go first to startWindowDragOnPress and
 * take QFrame's handling only when it declines them.
 */
#include "titlebar.h"

#include "dragstrip.h"
#include "i18n.h"
#include "iconset.h"
#include "shellservices.h"
#include "theme.h"
#include "titlestore.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

TitleBar::TitleBar(TitleStore &titles, I18n &i18n, Theme &theme, ShellServices &services,
                   QWidget *parent)
    : QFrame(parent), m_titles(titles), m_i18n(i18n), m_theme(theme), m_services(services)
{
    setObjectName(QStringLiteral("titleBar"));
    setProperty("role", QStringLiteral("titlebar"));
    setFixedHeight(Height);
    setCursor(Qt::ArrowCursor);

    auto *layout = new QHBoxLayout(this);
#ifdef Q_OS_MACOS
    // Room for the window buttons.
    layout->setContentsMargins(80, 0, 12, 0);
#else
    layout->setContentsMargins(12, 0, 12, 0);
#endif
    layout->setSpacing(8);

    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("sidebarToggle"));
    m_toggle->setProperty("variant", QStringLiteral("ghost"));
    m_toggle->setProperty("buttonSize", QStringLiteral("icon"));
    m_toggle->setIconSize(QSize(18, 18));
    m_toggle->setFocusPolicy(Qt::StrongFocus);
    connect(m_toggle, &QToolButton::clicked, this, &TitleBar::toggleSidebarRequested);
    layout->addWidget(m_toggle);

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setProperty("role", QStringLiteral("title"));
    m_title->setTextFormat(Qt::PlainText);
    // Presses on the title pass through to the frame, so pressing on the title also reaches
    // mousePressEvent and can start a window drag.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_title);
    layout->addStretch(1);

    // This is a separate layout after the stretch, so added widgets stay at the right end in the
    // order addTrailingWidget receives them.
    m_trailing = new QHBoxLayout;
    m_trailing->setSpacing(8);
    layout->addLayout(m_trailing);

    auto showTitle = [this] {
        m_title->setText(m_titles.title());
        // The accessible name follows the title too, so a screen reader gets the current page
        // after each change.
        m_title->setAccessibleName(m_titles.title());
    };
    connect(&m_titles, &TitleStore::changed, this, showTitle);
    showTitle();
    connect(&m_theme, &Theme::themeChanged, this, &TitleBar::refreshIcons);
    refreshIcons();
    connect(&m_i18n, &I18n::localeChanged, this, &TitleBar::retranslate);
    retranslate();
}

void TitleBar::retranslate()
{
    const QString name = m_i18n.t(QStringLiteral("nav.toggleSidebar"));
    m_toggle->setAccessibleName(name);
    // The tooltip pairs the translated name with Ctrl+B written in the platform's native notation.
    // Only the tooltip shows the shortcut; no key is bound here.
    m_toggle->setToolTip(QStringLiteral("%1 (%2)").arg(
        name, QKeySequence(Qt::CTRL | Qt::Key_B).toString(QKeySequence::NativeText)));
}

void TitleBar::addTrailingWidget(QWidget *widget)
{
    // Reparenting makes the bar own the widget, so it is deleted with the bar.
    widget->setParent(this);
    m_trailing->addWidget(widget);
}

void TitleBar::mousePressEvent(QMouseEvent *event)
{
    // startWindowDragOnPress reports whether it took the press; when it did, the base handler is
    // skipped.
    if (!startWindowDragOnPress(m_services, event))
        QFrame::mousePressEvent(event);
}

void TitleBar::refreshIcons()
{
    m_toggle->setIcon(IconSet::icon(QStringLiteral("panel-left"), m_theme.palette().text));
}
