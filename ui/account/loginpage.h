#pragma once

#include "authpage.h"

#include <QCoro/QCoroTask>

class ProviderButtons;
class PasswordInput;

// "/auth/login": the provider buttons and the e-mail sign-in form. Leaves for "/" as soon
// as the store holds a user, whoever signed in.
class LoginPage : public AuthPage
{
    Q_OBJECT
public:
    LoginPage(const AuthViewsContext &context, QWidget *parent);

protected:
    void submit() override;

private:
    QCoro::Task<void> signIn(QString email, QString password);
    void leaveIfSignedIn();

    ProviderButtons *m_providers = nullptr;
    QLineEdit *m_email = nullptr;
    PasswordInput *m_password = nullptr;
    bool m_leaving = false;
};
