#pragma once

class AuthStore;
class DiagnosticsLog;
class I18n;
class MediaFetch;
class QWidget;
class Router;
class SettingsStore;
class ShellServices;
class Theme;
class ToastService;

// What the Account tab and the user menu need; every object outlives the widgets.
struct AccountViewsContext
{
    AuthStore &auth;
    Router &router;
    ToastService &toasts;
    I18n &i18n;
    Theme &theme;
    ShellServices &services;
    SettingsStore &settings;
    DiagnosticsLog &log;
    MediaFetch &media;
};

// The settings dialog's Account tab: the profile, the avatar, the display name, the usage
// statistics, sign-out and the account's deletion.
QWidget *createAccountTab(const AccountViewsContext &context, QWidget *parent);

// The sidebar footer's user menu. parent is the Sidebar: the menu shows only the avatar
// while it is collapsed.
QWidget *createUserMenu(const AccountViewsContext &context, QWidget *parent);
