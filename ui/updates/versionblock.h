#pragma once

#include <QWidget>
#include <functional>

class AccountState;
class DiagnosticsLog;
class I18n;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class ShellServices;
class ToastService;
class UpdateDebugPanel;
class UpdateDownload;
class UpdateStore;

// The General tab's version row where in-app updates are allowed: the version and its status,
// the one update button, the download's progress with cancel, and for beta testers the
// update debug panel.
class VersionBlock : public QWidget
{
    Q_OBJECT
public:
    // clockMs measures the download's speed; null: the system clock.
    VersionBlock(UpdateStore &store, ShellServices &services, ToastService &toasts, I18n &i18n,
                 AccountState &auth, DiagnosticsLog &log, std::function<qint64()> clockMs = {},
                 QWidget *parent = nullptr);

    UpdateDownload &download() const { return *m_download; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void render();
    void onButton();

    UpdateStore &m_store;
    ShellServices &m_services;
    I18n &m_i18n;
    AccountState &m_auth;
    DiagnosticsLog &m_log;
    UpdateDownload *m_download = nullptr;
    QString m_currentVersion;

    QLabel *m_title = nullptr;
    QLabel *m_betaBadge = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_button = nullptr;
    QWidget *m_progressRow = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_preparing = nullptr;
    QLabel *m_sizes = nullptr;
    QLabel *m_speed = nullptr;
    QToolButton *m_cancel = nullptr;
    UpdateDebugPanel *m_debugPanel = nullptr;
};
