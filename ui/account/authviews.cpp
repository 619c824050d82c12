/*
 * Maps each of the five sign-in route paths to a new page widget, and wraps a page in an
 * AuthLayout, returning the layout together with a callback that swaps the page shown in it.
 */
#include "authviews.h"

#include "authcallbackpage.h"
#include "authlayout.h"
#include "forgotpasswordpage.h"
#include "loginpage.h"
#include "registerpage.h"
#include "updatepasswordpage.h"

#include <QPointer>

QWidget *createAuthPage(const QString &path, const AuthViewsContext &context, QWidget *parent)
{
    if (path == u"/auth/login")
        return new LoginPage(context, parent);
    if (path == u"/auth/register")
        return new RegisterPage(context, parent);
    if (path == u"/auth/forgot-password")
        return new ForgotPasswordPage(context, parent);
    if (path == u"/auth/update-password")
        return new UpdatePasswordPage(context, parent);
    if (path == u"/auth/callback")
        return new AuthCallbackPage(context, parent);
    return nullptr;
}

RouteFrame createAuthFrame(QWidget *page, const AuthViewsContext &context, QWidget *parent)
{
    auto *layout = new AuthLayout(context, parent);
    layout->setPage(page);
    QPointer<AuthLayout> frame(layout);
    // The callback captures a QPointer rather than the raw layout, so calling it after the layout
    // is destroyed does nothing instead of reaching a deleted widget.
    return {layout, [frame](QWidget *next) {
                if (frame)
                    frame->setPage(next);
            }};
}
