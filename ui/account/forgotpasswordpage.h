#pragma once

#include "authpage.h"

#include <QCoro/QCoroTask>
#include <QTimer>

// "/auth/forgot-password": sends a password-reset link, then offers to send it again once
// a 60-second cooldown has run out.
class ForgotPasswordPage : public AuthPage
{
    Q_OBJECT
public:
    static constexpr int CooldownSeconds = 60;

    ForgotPasswordPage(const AuthViewsContext &context, QWidget *parent);

    int cooldown() const { return m_cooldown; }
    bool isSent() const { return m_sent; }
    // How long one second of the cooldown lasts (tests shorten or stretch it).
    void setTickInterval(int ms) { m_tick.setInterval(ms); }

Q_SIGNALS:
    void cooldownChanged(int seconds);

protected:
    void submit() override;
    void retranslate() override;
    void updateEnabled() override;

private:
    void resend();
    QCoro::Task<void> send(QString email);
    void setCooldown(int seconds);
    void tick();
    void refreshAction();

    QLineEdit *m_email = nullptr;
    QTimer m_tick;
    int m_cooldown = 0;
    bool m_sent = false;
};
