/*
 * Shows a loading indicator while a sign-in callback completes, then routes home or to login
 * depending on whether the cloud client has a session. The work is queued on the router, so it
 * starts only after the constructor returns. The page's QPointer is checked first, so a page
 * destroyed before then starts nothing.
 */
#include "authcallbackpage.h"

#include "asynctask.h"
#include "authstore.h"
#include "cloudclient.h"
#include "loadingindicator.h"
#include "router.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QtDebug>

AuthCallbackPage::AuthCallbackPage(const AuthViewsContext &context, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    setObjectName(QStringLiteral("authCallbackPage"));
    auto *layout = new QVBoxLayout(this);
    auto *indicator =
        new LoadingIndicator(m_context.theme, QStringLiteral("Completing login..."), this);
    indicator->setObjectName(QStringLiteral("authCallbackIndicator"));
    layout->addStretch(1);
    layout->addWidget(indicator, 0, Qt::AlignCenter);
    layout->addStretch(1);
    // After construction: the navigation replaces this page, which the app root is still
    // placing at this point.
    QMetaObject::invokeMethod(
        &m_context.router,
        [self = QPointer<AuthCallbackPage>(this), context = m_context] {
            if (self)
                runDetached(complete(context), context.log, QStringLiteral("auth callback"));
        },
        Qt::QueuedConnection);
}

// The context is taken by value, and no page member is touched, so the coroutine keeps working
// after navigation destroys the page. A CloudError navigates to login, while any other failure
// replaces the route with login.
QCoro::Task<void> AuthCallbackPage::complete(AuthViewsContext context)
{
    std::optional<CloudSession> session;
    try {
        session = co_await context.auth.cloud().getSession();
    } catch (const CloudError &error) {
        // The service answered the read with an error.
        qWarning().noquote() << "Auth callback error:" << error.what();
        context.router.navigate(QStringLiteral("/auth/login"));
        co_return;
    } catch (const std::exception &error) {
        qWarning().noquote() << "Auth callback failed:" << error.what();
        context.router.replace(QStringLiteral("/auth/login"));
        co_return;
    }
    // A read that succeeds but yields no session also ends on the login route.
    context.router.replace(session ? QStringLiteral("/") : QStringLiteral("/auth/login"));
}
