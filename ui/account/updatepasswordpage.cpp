/*
 * Shows a page for choosing a new password: a field checked by the new-password rules with a live
 * checklist under it, a confirmation field compared against it, and a submit button. submit stops
 * unless every field validates, then runs update without waiting for it. update asks the auth
 * store to change the password. A failure is shown on the page, while success shows a toast and
 * navigates to "/".
 */
#include "updatepasswordpage.h"

#include "asynctask.h"
#include "authstore.h"
#include "i18n.h"
#include "passwordchecklist.h"
#include "passwordinput.h"
#include "router.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

UpdatePasswordPage::UpdatePasswordPage(const AuthViewsContext &context, QWidget *parent)
    : AuthPage(context, QStringLiteral("updatePasswordPage"), parent)
{
    translate(addTitle(QStringLiteral("updatePasswordTitle")),
              QStringLiteral("auth.updatePassword"));
    translate(addSubtitle(QStringLiteral("updatePasswordDesc")),
              QStringLiteral("auth.updatePasswordDesc"));

    m_password = new PasswordInput(m_context.i18n, m_context.theme, this);
    addField(QStringLiteral("updatePassword"), QStringLiteral("auth.newPassword"), m_password,
             [this] { return AuthForms::checkNewPassword(m_password->text()); });
    m_checklist = new PasswordChecklist(m_context.i18n, m_context.theme, this);
    column()->addWidget(m_checklist);
    // The checklist is fed on every keystroke, before any validation runs.
    connect(m_password, &QLineEdit::textChanged, m_checklist, &PasswordChecklist::setPassword);
    m_confirm = new PasswordInput(m_context.i18n, m_context.theme, this);
    addField(
        QStringLiteral("updateConfirmPassword"), QStringLiteral("auth.confirmPassword"), m_confirm,
        [this] { return AuthForms::checkConfirmation(m_password->text(), m_confirm->text()); });

    translate(addSubmitButton(QStringLiteral("updatePasswordSubmit")),
              QStringLiteral("auth.updatePassword"));

    // Each field's visibility toggle comes right after its field in the tab order, and submit
    // comes last.
    setTabOrder(m_password, m_password->toggleButton());
    setTabOrder(m_password->toggleButton(), m_confirm);
    setTabOrder(m_confirm, m_confirm->toggleButton());
    setTabOrder(m_confirm->toggleButton(), m_submit);

    updateEnabled();
}

void UpdatePasswordPage::submit()
{
    if (!validateAll())
        return;
    runDetached(update(m_password->text()), m_context.log, QStringLiteral("password update"));
}

QCoro::Task<void> UpdatePasswordPage::update(QString password)
{
    // The context is copied into the coroutine, so every step after the await reads the copy
    // rather than the page's member.
    const AuthViewsContext context = m_context;
    std::exception_ptr failure;
    try {
        co_await context.auth.updatePassword(password);
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        showFailure(context, failure);
        co_return;
    }
    context.toasts.success(context.i18n.t(QStringLiteral("auth.passwordUpdated")));
    context.router.navigate(QStringLiteral("/"));
}
