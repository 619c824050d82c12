#pragma once

#include "accountviews.h"
#include "shownidentity.h"

#include <QPointer>
#include <QPushButton>
#include <optional>

class AvatarView;
class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QWidgetAction;
class Sidebar;

// The sidebar footer's account button and the menu it opens: who is signed in, the theme,
// the settings, and sign-in or sign-out.
class UserMenu : public QPushButton
{
    Q_OBJECT
public:
    // Below this window width the menu opens under the trigger instead of beside it.
    static constexpr int NarrowWindowWidth = 768;

    // parent is the Sidebar whose footer this is (or any widget, in which case the trigger
    // stays expanded).
    UserMenu(const AccountViewsContext &context, QWidget *parent = nullptr);

    const std::optional<ShownIdentity> &identity() const { return m_identity; }
    QMenu *menu() const { return m_menu; }
    bool isCompact() const { return m_compact; }

    void openMenu();

    // What the avatar, name and chevron need, not a text button's minimum width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;

private:
    void buildMenu();
    void refresh();
    void retranslate();
    void refreshIcons();
    void setCompact(bool compact);

    AccountViewsContext m_context;
    QPointer<Sidebar> m_sidebar;
    std::optional<ShownIdentity> m_identity;
    bool m_compact = false;
    bool m_keyboardUsed = false; // the last press on the trigger came from the keyboard

    AvatarView *m_avatar = nullptr;
    QLabel *m_person = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_chevron = nullptr;

    QMenu *m_menu = nullptr;
    QWidgetAction *m_header = nullptr;
    AvatarView *m_headerAvatar = nullptr;
    QLabel *m_headerName = nullptr;
    QLabel *m_headerEmail = nullptr;
    QMenu *m_themeMenu = nullptr;
    QActionGroup *m_themeGroup = nullptr;
    QAction *m_settings = nullptr;
    QAction *m_login = nullptr;
    QAction *m_logout = nullptr;
};
