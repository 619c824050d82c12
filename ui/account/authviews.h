#pragma once

#include "uiregistry.h"

#include <QString>

class AuthStore;
class DiagnosticsLog;
class I18n;
class QWidget;
class Router;
class ShellServices;
class Theme;
class ToastService;

// What the sign-in pages and their frame use; all of it outlives them.
struct AuthViewsContext
{
    AuthStore &auth;
    Router &router;
    ToastService &toasts;
    I18n &i18n;
    Theme &theme;
    ShellServices &services;
    DiagnosticsLog &log;
};

// The sign-in page for one of the five paths; null for any other path.
QWidget *createAuthPage(const QString &path, const AuthViewsContext &context, QWidget *parent);
// The auth layout around a page (takes ownership of the page); setPage swaps the page in place.
RouteFrame createAuthFrame(QWidget *page, const AuthViewsContext &context, QWidget *parent);
