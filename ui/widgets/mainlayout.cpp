/*
 * Builds the window frame around the working pages and wires its keyboard shortcuts. The
 * constructor lays out the title bar, the sidebar and the main area (banner over page area) and
 * adds the items from FrameItems. It then connects the title bar's toggle, the settings store and
 * the shortcuts. setPage swaps what the page area holds. The settings dialog is made on first use
 * through settingsDialog(), which the constructor also calls on store changes while the store
 * reports the dialog open.
 */
#include "mainlayout.h"

#include "accessiblerole.h"
#include "appservices.h"
#include "focustrap.h"
#include "nomodelbanner.h"
#include "retirewidget.h"
#include "router.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "sidebar.h"
#include "titlebar.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Each shortcut is bound to both Ctrl and Meta with the same key, for example Ctrl+B and Meta+B.
QList<QKeySequence> withCtrlOrMeta(Qt::Key key)
{
    // Qt maps Ctrl to Command on Apple platforms; Meta covers the Command/Super key
    // elsewhere.
    return {QKeySequence(Qt::CTRL | key), QKeySequence(Qt::META | key)};
}

} // namespace

bool MainLayout::isTextEditing(const QWidget *focus)
{
    // A null focus counts as not editing, and so does any widget the checks below do not
    // recognise, unless it carries the textEditing property.
    if (!focus)
        return false;
    if (const auto *line = qobject_cast<const QLineEdit *>(focus))
        return !line->isReadOnly();
    if (const auto *text = qobject_cast<const QTextEdit *>(focus))
        return !text->isReadOnly();
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(focus))
        return !plain->isReadOnly();
    if (const auto *spin = qobject_cast<const QAbstractSpinBox *>(focus))
        return !spin->isReadOnly();
    // A combo box counts only when editable; a plain one just selects from its list.
    if (const auto *combo = qobject_cast<const QComboBox *>(focus))
        return combo->isEditable();
    // Editors built on other widgets say so with this property (the script editor).
    return focus->property("textEditing").toBool();
}

MainLayout::MainLayout(AppServices &context, ModelStoreView &models, FrameItems items,
                       QWidget *page, QWidget *parent)
    : QWidget(parent), m_context(context), m_items(std::move(items)), m_page(page)
{
    setObjectName(QStringLiteral("mainLayout"));
    setAttribute(Qt::WA_StyledBackground);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_titleBar = new TitleBar(context.titleStore(), context.i18n(), context.theme(),
                              context.services(), this);
    // Each factory is called with no parent; an empty factory or a null result is skipped.
    for (const WidgetFactory &item : std::as_const(m_items.titleBarItems)) {
        if (QWidget *widget = item ? item(nullptr) : nullptr)
            m_titleBar->addTrailingWidget(widget);
    }
    outer->addWidget(m_titleBar);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_sidebar = new Sidebar(context.router(), context.i18n(), context.theme(),
                            context.persistentStorage(), this);
    // The footer factory gets the sidebar as its parent.
    if (m_items.sidebarFooter)
        m_sidebar->setFooterWidget(m_items.sidebarFooter(m_sidebar));
    body->addWidget(m_sidebar);

    auto *main = new QWidget(this);
    main->setObjectName(QStringLiteral("mainArea"));
    auto *mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    m_banner = new NoModelBanner(models, context.settingsStore(), context.theme(), main);
    mainLayout->addWidget(m_banner);
    m_pageArea = new QWidget(main);
    m_pageArea->setObjectName(QStringLiteral("pageArea"));
    m_pageArea->setAttribute(Qt::WA_StyledBackground);
    auto *pageLayout = new QVBoxLayout(m_pageArea);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    // m_page was initialised to page, and setPage returns at once when given the current page;
    // clearing it first makes the call below reparent and show the page.
    m_page = nullptr;
    setPage(page);
    mainLayout->addWidget(m_pageArea, 1);
    body->addWidget(main, 1);
    outer->addLayout(body, 1);

    connect(m_titleBar, &TitleBar::toggleSidebarRequested, m_sidebar, &Sidebar::toggle);
    const auto sidebarShown = [this](bool expanded) {
        AccessibleRole::setExpanded(m_titleBar->toggleButton(), expanded);
    };
    connect(m_sidebar, &Sidebar::expandedChanged, this, sidebarShown);
    // Called once by hand so that the toggle button's expanded state matches the sidebar before
    // the sidebar first signals a change.
    sidebarShown(m_sidebar->isExpanded());

    // The first store change while the dialog is reported open creates the dialog; later calls
    // return that same one.
    connect(&context.settingsStore(), &SettingsStore::changed, this, [this] {
        if (m_context.settingsStore().isDialogOpen())
            settingsDialog();
    });

    auto *sidebarShortcut = new QShortcut(this);
    sidebarShortcut->setKeys(withCtrlOrMeta(Qt::Key_B));
    sidebarShortcut->setContext(Qt::WindowShortcut);
    connect(sidebarShortcut, &QShortcut::activated, this, [this] {
        // The focus is read when the keys are pressed, so Ctrl+B inside an editable field is left
        // alone.
        if (!isTextEditing(QApplication::focusWidget()))
            m_sidebar->toggle();
    });

    auto *settingsShortcut = new QShortcut(this);
    settingsShortcut->setKeys(withCtrlOrMeta(Qt::Key_Comma));
    settingsShortcut->setContext(Qt::WindowShortcut);
    connect(settingsShortcut, &QShortcut::activated, this,
            [this] { m_context.settingsStore().openSettings(); });

    // Ctrl/Cmd+1, 2, 3 go to the working pages, also from a text field (none uses them, and
    // the generate page puts the keyboard in its script editor); the page stays put while the
    // settings dialog holds the keyboard.
    const QStringList paths = m_sidebar->paths();
    for (int i = 0; i < paths.size(); ++i) {
        auto *pageShortcut = new QShortcut(this);
        const QKeySequence keys = Sidebar::shortcutFor(i);
        // keys[0].key() drops the modifiers of the first combination, so a second binding with
        // Meta and the same key is added beside it.
        pageShortcut->setKeys({keys, QKeySequence(Qt::META | keys[0].key())});
        pageShortcut->setContext(Qt::WindowShortcut);
        // Each shortcut's lambda gets its own copy of its path.
        const QString path = paths.at(i);
        connect(pageShortcut, &QShortcut::activated, this, [this, path] {
            if (m_context.settingsStore().isDialogOpen())
                return;
            m_context.router().navigate(path);
        });
    }
}

SettingsDialog *MainLayout::settingsDialog()
{
    if (!m_settingsDialog)
        m_settingsDialog = new SettingsDialog(m_context, m_items.settingsTabs, this);
    return m_settingsDialog;
}

void MainLayout::setPage(QWidget *page)
{
    // Passing the current page changes nothing; passing null retires the old page and leaves the
    // area empty.
    if (m_page == page)
        return;
    // retireWidget returns at once on null, so there being no previous page is allowed.
    retireWidget(m_page);
    m_page = page;
    if (page) {
        // Reparenting hides a widget, so it is shown again after being added to the layout.
        page->setParent(m_pageArea);
        m_pageArea->layout()->addWidget(page);
        page->show();
        focusPageIfFocusLost(page);
    }
}
