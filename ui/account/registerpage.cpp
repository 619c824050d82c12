/*
 * Builds the sign-up page from the same parts as the sign-in page, plus a new-password rule, a
 * live checklist fed by every password edit, and a confirmation field checked against the
 * password. Submitting validates every field and starts signUp without awaiting it. A successful
 * sign-up either goes home, when the store already holds a user, or saves the address as the
 * entered e-mail and opens the sign-in page, which prefills it from there.
 */
#include "registerpage.h"

#include "asynctask.h"
#include "authstore.h"
#include "i18n.h"
#include "passwordchecklist.h"
#include "passwordinput.h"
#include "providerbuttons.h"
#include "router.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

RegisterPage::RegisterPage(const AuthViewsContext &context, QWidget *parent)
    : AuthPage(context, QStringLiteral("registerPage"), parent)
{
    translate(addTitle(QStringLiteral("registerTitle")), QStringLiteral("auth.registerTitle"));
    translate(addSubtitle(QStringLiteral("registerSubtitle")),
              QStringLiteral("auth.registerSubtitle"));

    m_providers = new ProviderButtons(m_context, this);
    column()->addWidget(m_providers);
    connect(m_providers, &ProviderButtons::busyChanged, this,
            [this] { setBusy(m_providers->isAnyBusy()); });

    m_email = emailInput(QStringLiteral("registerEmail"));
    addField(QStringLiteral("registerEmail"), QStringLiteral("auth.email"), m_email,
             [this] { return AuthForms::checkEmail(m_email->text()); });
    m_password = new PasswordInput(m_context.i18n, m_context.theme, this);
    addField(QStringLiteral("registerPassword"), QStringLiteral("auth.password"), m_password,
             [this] { return AuthForms::checkNewPassword(m_password->text()); });
    m_checklist = new PasswordChecklist(m_context.i18n, m_context.theme, this);
    column()->addWidget(m_checklist);
    // Every keystroke updates the checklist; clearing the field hides it again.
    connect(m_password, &QLineEdit::textChanged, m_checklist, &PasswordChecklist::setPassword);
    m_confirm = new PasswordInput(m_context.i18n, m_context.theme, this);
    addField(QStringLiteral("registerConfirmPassword"), QStringLiteral("auth.confirmPassword"),
             m_confirm, [this] {
                 return AuthForms::checkConfirmation(m_password->text(), m_confirm->text());
             });

    translate(addSubmitButton(QStringLiteral("registerSubmit")), QStringLiteral("auth.signUp"));

    auto *foot = new QHBoxLayout;
    foot->addStretch(1);
    auto *already = new QLabel(this);
    already->setObjectName(QStringLiteral("registerAlreadyHaveAccount"));
    already->setTextFormat(Qt::PlainText);
    already->setProperty("role", QStringLiteral("muted"));
    translate(already, QStringLiteral("auth.alreadyHaveAccount"));
    QPushButton *login = linkButton(QStringLiteral("registerLogin"));
    translate(login, QStringLiteral("auth.login"));
    connect(login, &QPushButton::clicked, this,
            [this] { navigateSoon(m_context.router, QStringLiteral("/auth/login"), true); });
    foot->addWidget(already);
    foot->addWidget(login);
    foot->addStretch(1);
    column()->addLayout(foot);

    // Each eye toggle directly follows its own field, so the chain runs e-mail, password, toggle,
    // confirmation, toggle, submit, then the sign-in link.
    setTabOrder(m_email, m_password);
    setTabOrder(m_password, m_password->toggleButton());
    setTabOrder(m_password->toggleButton(), m_confirm);
    setTabOrder(m_confirm, m_confirm->toggleButton());
    setTabOrder(m_confirm->toggleButton(), m_submit);
    setTabOrder(m_submit, login);

    updateEnabled();
}

void RegisterPage::submit()
{
    if (!validateAll())
        return;
    // Only the e-mail and the password go to the task; the confirmation has already been checked
    // during validation.
    runDetached(signUp(m_email->text(), m_password->text()), m_context.log,
                QStringLiteral("sign-up"));
}

QCoro::Task<void> RegisterPage::signUp(QString email, QString password)
{
    // Copied before the await, so nothing after it touches the page, which the navigation below
    // replaces.
    const AuthViewsContext context = m_context;
    std::exception_ptr failure;
    try {
        co_await context.auth.signUpWithEmail(email, password);
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed sign-up only reports the error; nothing is navigated and the fields keep what
        // was typed.
        showFailure(context, failure);
        co_return;
    }
    // A service that confirms addresses at once signs the new account in: no mail to wait for.
    if (context.auth.user()) {
        // The store already holds the new user here, so the page goes straight home with its own
        // toast.
        context.toasts.success(context.i18n.t(QStringLiteral("auth.accountCreatedSignedIn")));
        context.router.navigate(QStringLiteral("/"));
        co_return;
    }
    context.toasts.success(context.i18n.t(QStringLiteral("auth.accountCreated")));
    // Kept in the store so that the sign-in page opened next starts with this address filled in.
    context.auth.setEnteredEmail(email);
    context.router.navigate(QStringLiteral("/auth/login"));
}
