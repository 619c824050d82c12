/*
 * A sidebar-footer button shows the user's avatar (or a person icon), their name and a chevron,
 * and a click opens a menu built once. The menu holds a who-is-signed-in header, a theme submenu,
 * settings, and sign-in or sign-out. refresh re-reads the shown identity from the auth state and
 * sets texts and visibility. retranslate resets every translated text and then refreshes, and
 * refreshIcons recolours the icons from the palette on each theme change. The sidebar's expanded
 * signal switches compact mode, which hides the name and chevron. event records whether the last
 * input was keyboard or mouse, which openMenu uses to decide whether the first entry starts
 * active.
 */
#include "usermenu.h"

#include "accessiblename.h"
#include "asynctask.h"
#include "authstore.h"
#include "avatarview.h"
#include "i18n.h"
#include "iconset.h"
#include "router.h"
#include "settingsstore.h"
#include "sidebar.h"
#include "theme.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

// The person label is sized to the trigger avatar, so swapping one for the other keeps the
// button's layout.
constexpr int TriggerAvatar = 28;
constexpr int HeaderAvatar = 32;

struct ThemeChoice
{
    QString id;
    QString labelKey;
    QString icon;
};

// Built once. The order is the submenu's order, and id is what each action carries as data and
// what retranslate and refreshIcons match on.
const QList<ThemeChoice> &themeChoices()
{
    static const QList<ThemeChoice> choices{
        {QStringLiteral("light"), QStringLiteral("settings.lightMode"), QStringLiteral("sun")},
        {QStringLiteral("dark"), QStringLiteral("settings.darkMode"), QStringLiteral("moon")},
        {QStringLiteral("system"), QStringLiteral("settings.systemMode"),
         QStringLiteral("monitor")},
    };
    return choices;
}

// The ignored horizontal policy lets a long name be cut rather than widen the button; the header
// labels set it back to Preferred.
QLabel *plainLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

UserMenu::UserMenu(const AccountViewsContext &context, QWidget *parent)
    : QPushButton(parent), m_context(context), m_sidebar(qobject_cast<Sidebar *>(parent))
{
    setObjectName(QStringLiteral("userMenu"));
    setProperty("variant", QStringLiteral("ghost"));
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 6, 6, 6);
    layout->setSpacing(8);
    m_avatar = new AvatarView(m_context.media, m_context.theme, TriggerAvatar, this);
    m_avatar->setObjectName(QStringLiteral("userMenuAvatar"));
    layout->addWidget(m_avatar);
    m_person = new QLabel(this);
    m_person->setObjectName(QStringLiteral("userMenuPerson"));
    m_person->setFixedSize(TriggerAvatar, TriggerAvatar);
    m_person->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_person);
    m_name = plainLabel(QStringLiteral("userMenuName"), this);
    // The child widgets let mouse events through, so a press on the name, chevron or person icon
    // reaches the button.
    m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_name, 1);
    m_chevron = new QLabel(this);
    m_chevron->setObjectName(QStringLiteral("userMenuChevron"));
    m_chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_chevron);
    m_person->setAttribute(Qt::WA_TransparentForMouseEvents);

    buildMenu();
    connect(this, &QPushButton::clicked, this, &UserMenu::openMenu);
    connect(&m_context.auth, &AuthStore::changed, this, &UserMenu::refresh);
    connect(&m_context.i18n, &I18n::localeChanged, this, &UserMenu::retranslate);
    connect(&m_context.theme, &Theme::themeChanged, this, &UserMenu::refreshIcons);
    // The initial compact state is set directly rather than through setCompact, because refresh at
    // the end of the constructor applies it.
    if (m_sidebar) {
        connect(m_sidebar, &Sidebar::expandedChanged, this,
                [this](bool expanded) { setCompact(!expanded); });
        m_compact = !m_sidebar->isExpanded();
    }
    // retranslate already calls refresh; the final refresh runs after the icons are set.
    retranslate();
    refreshIcons();
    refresh();
}

void UserMenu::buildMenu()
{
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("userMenuPopup"));

    // The header has no parent until setDefaultWidget, after which the widget action owns it.
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("userMenuHeader"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 8, 16, 8);
    headerLayout->setSpacing(10);
    m_headerAvatar = new AvatarView(m_context.media, m_context.theme, HeaderAvatar, header);
    headerLayout->addWidget(m_headerAvatar);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    m_headerName = plainLabel(QStringLiteral("userMenuHeaderName"), header);
    m_headerName->setProperty("role", QStringLiteral("title"));
    m_headerName->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    texts->addWidget(m_headerName);
    m_headerEmail = plainLabel(QStringLiteral("userMenuHeaderEmail"), header);
    m_headerEmail->setProperty("role", QStringLiteral("hint"));
    m_headerEmail->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    texts->addWidget(m_headerEmail);
    headerLayout->addLayout(texts, 1);
    m_header = new QWidgetAction(m_menu);
    m_header->setObjectName(QStringLiteral("userMenu:header"));
    m_header->setDefaultWidget(header);
    m_menu->addAction(m_header);

    m_themeMenu = new QMenu(m_menu);
    m_themeMenu->setObjectName(QStringLiteral("userMenuTheme"));
    m_themeMenu->menuAction()->setObjectName(QStringLiteral("userMenu:theme"));
    m_themeGroup = new QActionGroup(m_themeMenu);
    m_themeGroup->setExclusive(true);
    for (const ThemeChoice &choice : themeChoices()) {
        auto *action = new QAction(m_themeMenu);
        action->setObjectName(QStringLiteral("userMenu:theme:") + choice.id);
        action->setCheckable(true);
        action->setData(choice.id);
        m_themeGroup->addAction(action);
        m_themeMenu->addAction(action);
        // The id is copied into each lambda, so each action sets its own theme.
        const QString id = choice.id;
        connect(action, &QAction::triggered, this, [this, id] { m_context.theme.setTheme(id); });
    }
    m_menu->addMenu(m_themeMenu);

    m_settings = new QAction(m_menu);
    m_settings->setObjectName(QStringLiteral("userMenu:settings"));
    connect(m_settings, &QAction::triggered, this, [this] { m_context.settings.openSettings(); });
    m_menu->addAction(m_settings);
    m_menu->addSeparator();
    m_login = new QAction(m_menu);
    m_login->setObjectName(QStringLiteral("userMenu:login"));
    connect(m_login, &QAction::triggered, this,
            [this] { m_context.router.navigate(QStringLiteral("/auth/login")); });
    m_menu->addAction(m_login);
    m_logout = new QAction(m_menu);
    m_logout->setObjectName(QStringLiteral("userMenu:logout"));
    connect(m_logout, &QAction::triggered, this, [this] {
        runDetached(m_context.auth.signOut(false), m_context.log,
                    QStringLiteral("[UserMenu] sign out"));
    });
    m_menu->addAction(m_logout);
}

// refresh runs first, so the header reflects the current auth state. In a window narrower than
// NarrowWindowWidth the menu opens 4 px under the trigger. Otherwise it opens 8 px to the right,
// with its bottom level with the trigger's bottom: for a trigger 44 high and a menu 200 high, y is
// 44 − 200 = −156.
void UserMenu::openMenu()
{
    refresh();
    const QSize menuSize = m_menu->sizeHint();
    const QWidget *window = this->window();
    QPoint at;
    if (window && window->width() < NarrowWindowWidth)
        at = mapToGlobal(QPoint(0, height() + 4));
    else
        at = mapToGlobal(QPoint(width() + 8, height() - menuSize.height()));
    // Never a nested event loop: the menu answers through its actions' signals.
    m_menu->popup(at);
    // Opened from the keyboard, the first entry is active at once, as in a menu bar; a
    // click leaves the choice to the pointer.
    // The arrow key itself makes it so: QMenu::setActiveAction would also open the Theme
    // submenu at once, and the keys would go there.
    if (m_keyboardUsed) {
        // At most three Down presses, stopping once some entry other than the header is active;
        // the cap ends the loop even if none ever is.
        for (int i = 0; i < 3 && (!m_menu->activeAction() || m_menu->activeAction() == m_header);
             ++i) {
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
            QCoreApplication::sendEvent(m_menu, &down);
        }
    }
}

// Only records the kind of the last input; every event still goes on to QPushButton.
bool UserMenu::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        m_keyboardUsed = true;
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        m_keyboardUsed = false;
        break;
    default:
        break;
    }
    return QPushButton::event(event);
}

// Both hints come from the layout and never fall below the minimum size, such as the 44 px height.
QSize UserMenu::sizeHint() const
{
    return layout()->sizeHint().expandedTo(minimumSize());
}

QSize UserMenu::minimumSizeHint() const
{
    return layout()->minimumSize().expandedTo(minimumSize());
}

// Unchanged state costs nothing; otherwise refresh reapplies the margins, visibility and tooltip.
void UserMenu::setCompact(bool compact)
{
    if (compact == m_compact)
        return;
    m_compact = compact;
    refresh();
}

void UserMenu::refresh()
{
    // An identity can be present without being signed in; then the header shows and so does Log
    // in. The label falls back from name to email to the translated "auth.login".
    m_identity = shownIdentity(m_context.auth.state());
    const bool signedIn = m_identity && m_identity->signedIn;
    I18n &i18n = m_context.i18n;

    QString label;
    if (m_identity) {
        const QString initial = avatarInitial({m_identity->name});
        m_avatar->setPicture(m_identity->avatarUrl, initial);
        m_headerAvatar->setPicture(m_identity->avatarUrl, initial);
        label = !m_identity->name.isEmpty() ? m_identity->name : m_identity->email;
        m_headerName->setText(m_identity->name);
        // An empty email shows a sign-in hint under the name.
        m_headerEmail->setText(m_identity->email.isEmpty()
                                   ? i18n.t(QStringLiteral("auth.signInToAccount"))
                                   : m_identity->email);
    }
    if (label.isEmpty())
        label = i18n.t(QStringLiteral("auth.login"));
    m_avatar->setVisible(m_identity.has_value());
    m_person->setVisible(!m_identity.has_value());
    m_name->setText(label);
    m_name->setVisible(!m_compact);
    m_chevron->setVisible(!m_compact);
    // In compact mode the side margins drop to 0 and the content is centred.
    layout()->setContentsMargins(m_compact ? 0 : 4, 6, m_compact ? 0 : 6, 6);
    layout()->setAlignment(m_compact ? Qt::AlignCenter : Qt::Alignment());
    // The tooltip appears only in compact mode, where the name label is hidden.
    setToolTip(m_compact ? label : QString());
    setAccessibleDescription(label);

    // With no identity the header texts are cleared, so the accessible name set just below does
    // not keep a previous user.
    if (!m_identity) {
        m_headerName->clear();
        m_headerEmail->clear();
    }
    // The header is one thing to a screen reader: who is signed in.
    QWidget *header = m_header->defaultWidget();
    setAccessibleNameIfChanged(header, m_headerName->text(), false);
    if (header->accessibleDescription() != m_headerEmail->text())
        header->setAccessibleDescription(m_headerEmail->text());
    setAccessibleNameIfChanged(m_avatar, label, false);
    setAccessibleNameIfChanged(m_headerAvatar, label, false);
    // A hidden widget action leaves its widget where it was drawn last (over "Theme"), so the
    // widget is hidden with it.
    m_header->setVisible(m_identity.has_value());
    m_header->defaultWidget()->setVisible(m_identity.has_value());
    // Log in shows unless signed in, and Log out only when signed in; exactly one of the two is
    // visible.
    m_login->setVisible(!signedIn);
    m_logout->setVisible(signedIn);
}

// Actions are matched to theme choices by their data id. The closing refresh is needed because the
// label fallback and the email hint are translated strings.
void UserMenu::retranslate()
{
    I18n &i18n = m_context.i18n;
    setAccessibleName(i18n.t(QStringLiteral("nav.userMenu")));
    m_themeMenu->setTitle(i18n.t(QStringLiteral("settings.theme")));
    for (QAction *action : m_themeGroup->actions()) {
        for (const ThemeChoice &choice : themeChoices()) {
            if (action->data().toString() == choice.id)
                action->setText(i18n.t(choice.labelKey));
        }
    }
    m_settings->setText(i18n.t(QStringLiteral("settings.settings")));
    m_login->setText(i18n.t(QStringLiteral("auth.login")));
    m_logout->setText(i18n.t(QStringLiteral("auth.logout")));
    refresh();
}

// The Theme submenu shows a moon when the resolved theme is dark and a sun otherwise. Icons take
// colours from the current palette, so this runs on each theme change.
void UserMenu::refreshIcons()
{
    const Theme &theme = m_context.theme;
    const Palette &palette = theme.palette();
    m_person->setPixmap(IconSet::icon(QStringLiteral("user-round"), palette.mutedText)
                            .pixmap(QSize(18, 18), devicePixelRatioF()));
    m_chevron->setPixmap(IconSet::icon(QStringLiteral("chevron-up"), palette.mutedText)
                             .pixmap(QSize(14, 14), devicePixelRatioF()));
    m_themeMenu->setIcon(IconSet::icon(theme.resolvedTheme() == u"dark" ? QStringLiteral("moon")
                                                                        : QStringLiteral("sun"),
                                       palette.text));
    // A checkable entry with an icon shows no check mark under the style sheet: the current
    // look wears a check in place of its icon, in bold.
    for (QAction *action : m_themeGroup->actions()) {
        // This compares against theme() rather than the resolved theme, so "system" can be the
        // marked entry.
        const bool current = action->data().toString() == theme.theme();
        for (const ThemeChoice &choice : themeChoices()) {
            if (action->data().toString() == choice.id)
                action->setIcon(current ? IconSet::icon(QStringLiteral("check"), palette.accent)
                                        : IconSet::icon(choice.icon, palette.text));
        }
        action->setChecked(current);
        QFont font = action->font();
        font.setBold(current);
        action->setFont(font);
    }
    m_settings->setIcon(IconSet::icon(QStringLiteral("settings"), palette.text));
    // A menu entry takes no colour of its own from the style sheet; the icon carries it.
    m_login->setIcon(IconSet::icon(QStringLiteral("log-in"), palette.accent));
    m_logout->setIcon(IconSet::icon(QStringLiteral("log-out"), palette.danger));
}
