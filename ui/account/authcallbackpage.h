#pragma once

#include "authviews.h"

#include <QCoro/QCoroTask>
#include <QWidget>

// "/auth/callback": where a sign-in that returned into the application itself lands. It
// reads the cloud session once and moves on to "/" or back to the sign-in page.
class AuthCallbackPage : public QWidget
{
    Q_OBJECT
public:
    AuthCallbackPage(const AuthViewsContext &context, QWidget *parent);

private:
    static QCoro::Task<void> complete(AuthViewsContext context);

    AuthViewsContext m_context;
};
