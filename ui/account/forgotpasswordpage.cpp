/*
 * Runs the password-reset page: one submit button whose text, style and action depend on whether a
 * link has been sent and on a cooldown. The first press checks the address and sends; after a
 * success the page marks itself sent and starts a one-second tick counting down from 60. While the
 * count runs the button is disabled and shows the seconds left; at zero it offers a resend, which
 * starts the same cycle again.
 */
#include "forgotpasswordpage.h"

#include "asynctask.h"
#include "authstore.h"
#include "i18n.h"
#include "router.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

ForgotPasswordPage::ForgotPasswordPage(const AuthViewsContext &context, QWidget *parent)
    : AuthPage(context, QStringLiteral("forgotPasswordPage"), parent)
{
    translate(addTitle(QStringLiteral("forgotPasswordTitle")),
              QStringLiteral("auth.forgotPasswordTitle"));
    translate(addSubtitle(QStringLiteral("forgotPasswordDesc")),
              QStringLiteral("auth.forgotPasswordDesc"));

    m_email = emailInput(QStringLiteral("forgotEmail"));
    addField(QStringLiteral("forgotEmail"), QStringLiteral("auth.email"), m_email,
             [this] { return AuthForms::checkEmail(m_email->text()); });

    addSubmitButton(QStringLiteral("forgotSubmit"));
    // The button's text, look and action depend on the sent mark and the cooldown.
    disconnect(m_submit, &QPushButton::clicked, this, nullptr);
    connect(m_submit, &QPushButton::clicked, this, [this] {
        if (isBlocked())
            return;
        if (m_sent)
            resend();
        else
            submit();
    });

    QPushButton *back = linkButton(QStringLiteral("forgotBackToLogin"));
    translate(back, QStringLiteral("auth.backToLogin"));
    connect(back, &QPushButton::clicked, this,
            [this] { navigateSoon(m_context.router, QStringLiteral("/auth/login")); });
    column()->addWidget(back, 0, Qt::AlignHCenter);

    // One tick is one second of the cooldown; setTickInterval can change it.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &ForgotPasswordPage::tick);

    setTabOrder(m_email, m_submit);
    setTabOrder(m_submit, back);
    // Sets the first button text and look before any send.
    refreshAction();
    updateEnabled();
}

void ForgotPasswordPage::submit()
{
    if (m_sent) {
        // Enter in the field after a send is a resend.
        resend();
        return;
    }
    if (!validateAll())
        return;
    // runDetached owns the task; the page does not wait for it.
    runDetached(send(m_email->text()), m_context.log, QStringLiteral("password reset"));
}

void ForgotPasswordPage::resend()
{
    // What the field holds now, without checking it again: the address was checked once.
    const QString email = m_email->text();
    // A resend during the cooldown, while the page is blocked or with an empty field does nothing.
    if (email.isEmpty() || m_cooldown > 0 || isBlocked())
        return;
    runDetached(send(email), m_context.log, QStringLiteral("password reset"));
}

QCoro::Task<void> ForgotPasswordPage::send(QString email)
{
    // The page may be destroyed while the request is waiting, so its context is copied and the
    // page is reached only through the guarded pointer.
    QPointer<ForgotPasswordPage> self(this);
    const AuthViewsContext context = m_context;
    std::exception_ptr failure;
    try {
        co_await context.auth.resetPassword(email);
    } catch (const TaskAbandoned &) {
        // An abandoned task passes straight through, with no failure shown.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Shown from the copied context, so a failure is reported even when the page is gone; the
        // sent mark and cooldown stay as they were.
        showFailure(context, failure);
        co_return;
    }
    // The toast is shown even if the page has closed; only the page's own state needs it alive.
    context.toasts.success(context.i18n.t(QStringLiteral("auth.resetLinkSentToast")));
    if (!self)
        co_return;
    self->m_sent = true;
    self->setCooldown(CooldownSeconds);
    self->m_tick.start();
}

void ForgotPasswordPage::tick()
{
    // Clamped at zero, so a tick that comes late never drives the count negative; from 60 the
    // sixtieth tick reaches 0 and stops the timer.
    setCooldown(qMax(0, m_cooldown - 1));
    if (m_cooldown == 0)
        m_tick.stop();
}

void ForgotPasswordPage::setCooldown(int seconds)
{
    // Every change of the count updates the text, the enabled state and listeners together.
    m_cooldown = seconds;
    refreshAction();
    updateEnabled();
    Q_EMIT cooldownChanged(seconds);
}

void ForgotPasswordPage::retranslate()
{
    AuthPage::retranslate();
    // The button text depends on the state as well as the language, so it is rebuilt here.
    refreshAction();
}

void ForgotPasswordPage::refreshAction()
{
    QString text;
    QString variant = QStringLiteral("primary");
    if (!m_sent) {
        text = t(QStringLiteral("auth.sendResetLink"));
    } else if (m_cooldown > 0) {
        text = m_context.i18n.t(QStringLiteral("auth.resendIn"),
                                {{QStringLiteral("seconds"), m_cooldown}});
        variant = QStringLiteral("outline");
    } else {
        text = t(QStringLiteral("auth.resendResetLink"));
    }
    m_submit->setText(text);
    m_submit->setAccessibleName(text);
    // The style is re-applied only when the variant really changes, so property-based styling
    // picks up the new look without repolishing every second.
    if (m_submit->property("variant").toString() != variant) {
        m_submit->setProperty("variant", variant);
        m_submit->style()->unpolish(m_submit);
        m_submit->style()->polish(m_submit);
    }
}

void ForgotPasswordPage::updateEnabled()
{
    AuthPage::updateEnabled();
    // Applied after the base rules so the cooldown wins over whatever they enabled.
    if (m_sent && m_cooldown > 0)
        m_submit->setEnabled(false);
}
