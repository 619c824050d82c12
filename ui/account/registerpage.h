#pragma once

#include "authpage.h"

#include <QCoro/QCoroTask>

class PasswordChecklist;
class PasswordInput;
class ProviderButtons;

// "/auth/register": the provider buttons and the sign-up form with the password rules.
// A new account is not signed in; the user confirms the address by mail first.
class RegisterPage : public AuthPage
{
    Q_OBJECT
public:
    RegisterPage(const AuthViewsContext &context, QWidget *parent);

protected:
    void submit() override;

private:
    QCoro::Task<void> signUp(QString email, QString password);

    ProviderButtons *m_providers = nullptr;
    QLineEdit *m_email = nullptr;
    PasswordInput *m_password = nullptr;
    PasswordChecklist *m_checklist = nullptr;
    PasswordInput *m_confirm = nullptr;
};
