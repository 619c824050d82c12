#pragma once

#include "accountviews.h"

#include <QBasicTimer>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks the user to prove they mean it before the account goes: the account's e-mail typed
// again and, for an e-mail account, the current password. Inside the host window (a panel
// over the dimmed window, like the settings dialog) when a host is given.
class AccountDeletionDialog : public QDialog
{
    Q_OBJECT
public:
    AccountDeletionDialog(const AccountViewsContext &context, QWidget *host = nullptr);
    ~AccountDeletionDialog() override;

    // The typed e-mail matches the account's whatever the case and surrounding spaces, the
    // account has one, and an e-mail account also has a password typed.
    static bool canConfirm(const QString &typedEmail, const QString &accountEmail,
                           const QString &password, bool emailAccount);

    bool asksPassword() const { return m_emailAccount; }
    bool isRunning() const { return m_running; }

    // Shows the dialog over its host, or as a window of its own without one.
    void present();
    void reject() override;

Q_SIGNALS:
    void runningChanged(bool running);

protected:
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void retranslate();
    void refreshButtons();
    void restyle();
    void setRunning(bool running);
    void place();
    void finish();
    QCoro::Task<> confirm();

    AccountViewsContext m_context;
    QString m_accountEmail;
    bool m_emailAccount = false;
    bool m_running = false;
    int m_spinAngle = 0;
    QBasicTimer m_spinTimer;

    QPointer<QWidget> m_backdrop;
    QPointer<QWidget> m_returnFocus;
    QLabel *m_title = nullptr;
    QLabel *m_body = nullptr;
    QLabel *m_prompt = nullptr;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
};
