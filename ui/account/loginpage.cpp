/*
 * Builds the sign-in page in the base page's column: provider buttons, an e-mail and password
 * form, a forgot-password link, the submit button and a link to sign-up. Submitting validates
 * every field, then starts signIn without awaiting it. signIn ends either in a success toast and
 * navigation home, or in a failure message with the password reselected. Apart from the form,
 * every change of the auth store calls leaveIfSignedIn, which queues a single replace of the route
 * with home once a user exists, whichever way that user signed in.
 */
#include "loginpage.h"

#include "asynctask.h"
#include "authstore.h"
#include "i18n.h"
#include "passwordinput.h"
#include "providerbuttons.h"
#include "router.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtDebug>

LoginPage::LoginPage(const AuthViewsContext &context, QWidget *parent)
    : AuthPage(context, QStringLiteral("loginPage"), parent)
{
    translate(addTitle(QStringLiteral("loginTitle")), QStringLiteral("auth.loginTitle"));
    translate(addSubtitle(QStringLiteral("loginSubtitle")), QStringLiteral("auth.loginSubtitle"));

    m_providers = new ProviderButtons(m_context, this);
    column()->addWidget(m_providers);
    // The page's busy state mirrors the provider buttons: it is busy while either provider sign-in
    // is pending, and idle once both flags are clear again.
    connect(m_providers, &ProviderButtons::busyChanged, this,
            [this] { setBusy(m_providers->isAnyBusy()); });

    m_email = emailInput(QStringLiteral("loginEmail"));
    // Straight from a sign-up, the address just registered is the one to sign in with.
    m_email->setText(m_context.auth.enteredEmail());
    addField(QStringLiteral("loginEmail"), QStringLiteral("auth.email"), m_email,
             [this] { return AuthForms::checkEmail(m_email->text()); });
    m_password = new PasswordInput(m_context.i18n, m_context.theme, this);
    addField(QStringLiteral("loginPassword"), QStringLiteral("auth.password"), m_password,
             [this] { return AuthForms::checkPassword(m_password->text()); });

    auto *forgotRow = new QHBoxLayout;
    forgotRow->addStretch(1);
    QPushButton *forgot = linkButton(QStringLiteral("loginForgotPassword"));
    translate(forgot, QStringLiteral("auth.forgotPassword"));
    connect(forgot, &QPushButton::clicked, this,
            [this] { navigateSoon(m_context.router, QStringLiteral("/auth/forgot-password")); });
    forgotRow->addWidget(forgot);
    column()->addLayout(forgotRow);

    translate(addSubmitButton(QStringLiteral("loginSubmit")), QStringLiteral("auth.signIn"));

    auto *foot = new QHBoxLayout;
    foot->addStretch(1);
    auto *noAccount = new QLabel(this);
    noAccount->setObjectName(QStringLiteral("loginNoAccount"));
    noAccount->setTextFormat(Qt::PlainText);
    noAccount->setProperty("role", QStringLiteral("muted"));
    translate(noAccount, QStringLiteral("auth.noAccount"));
    QPushButton *signUp = linkButton(QStringLiteral("loginSignUp"));
    translate(signUp, QStringLiteral("auth.signUp"));
    connect(signUp, &QPushButton::clicked, this,
            [this] { navigateSoon(m_context.router, QStringLiteral("/auth/register"), true); });
    foot->addWidget(noAccount);
    foot->addWidget(signUp);
    foot->addStretch(1);
    column()->addLayout(foot);

    // The chain runs e-mail, password, its eye toggle, the forgot link, submit, then sign-up. Each
    // toggle is placed right after its field, so the keyboard reaches it before moving on.
    setTabOrder(m_email, m_password);
    setTabOrder(m_password, m_password->toggleButton());
    setTabOrder(m_password->toggleButton(), forgot);
    setTabOrder(forgot, m_submit);
    setTabOrder(m_submit, signUp);

    // Connected before the first check below, so a user who appears later still takes the page
    // home.
    connect(&m_context.auth, &AuthStore::changed, this, &LoginPage::leaveIfSignedIn);
    updateEnabled();
    // Also checked once at construction, so a page opened while a user already exists leaves
    // without waiting for a store signal.
    leaveIfSignedIn();
}

void LoginPage::leaveIfSignedIn()
{
    // m_leaving makes sure repeated store signals queue only one navigation; without a user
    // nothing happens.
    if (m_leaving || !m_context.auth.user())
        return;
    m_leaving = true;
    // Later, not from inside the store's signal or the page's construction: navigating
    // replaces (and deletes) this page.
    QMetaObject::invokeMethod(
        &m_context.router,
        [self = QPointer<LoginPage>(this), &router = m_context.router] {
            // The queued call may run after another navigation has already deleted the page; the
            // guarded pointer is then null and the call does nothing.
            if (!self)
                return;
            qInfo().noquote() << "[LoginPage] User detected, navigating to home";
            router.replace(QStringLiteral("/"));
        },
        Qt::QueuedConnection);
}

void LoginPage::submit()
{
    if (!validateAll())
        return;
    // The task is started without being awaited; the log and the label go to runDetached along
    // with it. The fields' text is copied into the task's parameters here, while the page still
    // exists.
    runDetached(signIn(m_email->text(), m_password->text()), m_context.log,
                QStringLiteral("sign-in"));
}

QCoro::Task<void> LoginPage::signIn(QString email, QString password)
{
    // The store's listener may take the user home (deleting this page) before the action
    // itself returns, so the rest runs on what outlives the page.
    const AuthViewsContext context = m_context;
    // Lets the code after the await find out whether the page still exists before touching its
    // widgets.
    QPointer<LoginPage> self(this);
    std::exception_ptr failure;
    try {
        co_await context.auth.signInWithEmail(email, password);
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The failure is shown through the copied context, so the message does not depend on the
        // page surviving the await.
        showFailure(context, failure);
        // Most failures are a mistyped password: the keyboard is back in it, ready to retype.
        if (self && self->isVisible()) {
            self->m_password->setFocus(Qt::OtherFocusReason);
            self->m_password->selectAll();
        }
        co_return;
    }
    // The toast and the navigation use the copy too. leaveIfSignedIn may also have queued a
    // replace home from the store's change signal by now.
    context.toasts.success(context.i18n.t(QStringLiteral("auth.loginSuccess")));
    context.router.navigate(QStringLiteral("/"));
}
