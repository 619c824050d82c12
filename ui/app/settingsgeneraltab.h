#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>

class DiagnosticsLog;
class EngineConfigClient;
class I18n;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class ShellServices;

// Output folder and completion sound (kept by the engine), version, interface language
// and support contact. Each showing reloads the engine settings and the version.
class SettingsGeneralTab : public QWidget
{
    Q_OBJECT
public:
    // Asked for the engine's config client at each use; it may give null (no engine client
    // yet): the engine rows then stay empty, as when the engine does not answer.
    // supportEmail may be empty: the address is then left out.
    using ConfigProvider = std::function<EngineConfigClient *()>;
    SettingsGeneralTab(ConfigProvider config, ShellServices &services, I18n &i18n, DiagnosticsLog &log,
                       QString supportEmail, QWidget *parent = nullptr);

    // The row that shows the version; the update checker puts its block in here.
    QWidget *versionRow() const { return m_versionRow; }

    // The build's support address, overridable by TAVRO_SUPPORT_EMAIL.
    static QString defaultSupportEmail();

Q_SIGNALS:
    // After each load of the engine settings has settled (loaded or failed); for tests.
    void configSettled();
    // After a folder pick or a switch change has been sent and answered (or failed).
    void configSaved();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> loadConfig();
    QCoro::Task<> pickFolder();
    QCoro::Task<> saveSound(bool on);
    void retranslate();
    void showFolder(const QString &folder);
    void refreshIcons();

    ConfigProvider m_config;
    ShellServices &m_services;
    I18n &m_i18n;
    DiagnosticsLog &m_log;
    QString m_supportEmail;
    int m_loadGeneration = 0;
    bool m_loading = false;

    QLabel *m_description = nullptr;
    QLabel *m_outputLabel = nullptr;
    QLabel *m_outputHint = nullptr;
    QLineEdit *m_outputField = nullptr;
    QToolButton *m_folderButton = nullptr;
    QLabel *m_soundLabel = nullptr;
    QLabel *m_soundHint = nullptr;
    QAbstractButton *m_soundSwitch = nullptr;
    QWidget *m_versionRow = nullptr;
    QLabel *m_versionText = nullptr;
    QLabel *m_languageLabel = nullptr;
    QLabel *m_languageHint = nullptr;
    QComboBox *m_languageSelect = nullptr;
    QLabel *m_supportLabel = nullptr;
    QLabel *m_supportText = nullptr;
};
