#pragma once

#include <QWidget>

class AccountState;
class DiagnosticsLog;
class I18n;
class QGridLayout;
class QLabel;
class QPushButton;
class ToastService;
class UpdateStore;

// For beta testers: what the release feed answers to the updater's headers, and a button
// that copies it for a bug report. English in every locale.
class UpdateDebugPanel : public QWidget
{
    Q_OBJECT
public:
    UpdateDebugPanel(UpdateStore &store, AccountState &auth, ToastService &toasts, I18n &i18n,
                     DiagnosticsLog &log, QWidget *parent = nullptr);

    // The text the copy button puts on the clipboard.
    QString debugText() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void render();
    void copy();
    void refresh();

    UpdateStore &m_store;
    AccountState &m_auth;
    ToastService &m_toasts;
    I18n &m_i18n;
    DiagnosticsLog &m_log;
    QGridLayout *m_grid = nullptr;
    QList<QLabel *> m_values;
    QLabel *m_error = nullptr;
    QPushButton *m_refresh = nullptr;
};
