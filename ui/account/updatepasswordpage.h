#pragma once

#include "authpage.h"

#include <QCoro/QCoroTask>

class PasswordChecklist;
class PasswordInput;

// "/auth/update-password": a new password for the signed-in account, normally reached
// from a password-reset link that has signed the user in.
class UpdatePasswordPage : public AuthPage
{
    Q_OBJECT
public:
    UpdatePasswordPage(const AuthViewsContext &context, QWidget *parent);

protected:
    void submit() override;

private:
    QCoro::Task<void> update(QString password);

    PasswordInput *m_password = nullptr;
    PasswordChecklist *m_checklist = nullptr;
    PasswordInput *m_confirm = nullptr;
};
