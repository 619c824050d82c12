#pragma once

#include "authviews.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class ButtonSpinner;
class QLabel;
class QPushButton;

// "Sign in with Google" and "Sign in with Apple" above a sign-in form, then the divider.
// Each button has its own busy flag: set when pressed, cleared only on failure. On
// success the browser carries the sign-in on and the page is left when its link returns.
class ProviderButtons : public QWidget
{
    Q_OBJECT
public:
    enum class Provider { Google, Apple };

    ProviderButtons(const AuthViewsContext &context, QWidget *parent);

    bool isBusy(Provider provider) const;
    bool isAnyBusy() const { return m_googleBusy || m_appleBusy; }

Q_SIGNALS:
    void busyChanged();

private:
    QPushButton *makeButton(const QString &name, const QString &mark);
    void press(Provider provider);
    QCoro::Task<void> signIn(Provider provider);
    void setBusy(Provider provider, bool busy);
    void retranslate();

    AuthViewsContext m_context;
    QPushButton *m_google = nullptr;
    QPushButton *m_apple = nullptr;
    ButtonSpinner *m_googleSpinner = nullptr;
    ButtonSpinner *m_appleSpinner = nullptr;
    QLabel *m_divider = nullptr;
    bool m_googleBusy = false;
    bool m_appleBusy = false;
};
