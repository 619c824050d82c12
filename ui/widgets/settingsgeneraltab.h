#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

class DiagnosticsLog;
class EngineSettingsStore;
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
    // The engine rows show the engine settings store; they stay empty while it has nothing
    // loaded. supportEmail may be empty: the address is then left out.
    SettingsGeneralTab(EngineSettingsStore &engine, ShellServices &services, I18n &i18n,
                       DiagnosticsLog &log, QString supportEmail, QWidget *parent = nullptr);

    // The row that shows the version; the update checker puts its block in here.
    QWidget *versionRow() const { return m_versionRow; }
    // Shows the "Beta" badge beside the version.
    void setBetaTester(bool betaTester);
    // Where in-app updates are allowed, the update checker's block takes the version row's
    // place; the tab owns it.
    void setVersionBlock(QWidget *block);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> pickFolder();
    void retranslate();
    void showEngineSettings();
    void refreshIcons();

    EngineSettingsStore &m_engine;
    ShellServices &m_services;
    I18n &m_i18n;
    QLabel *m_versionTitle = nullptr;
    DiagnosticsLog &m_log;
    QString m_supportEmail;

    QLabel *m_description = nullptr;
    QLabel *m_outputLabel = nullptr;
    QLabel *m_outputHint = nullptr;
    QLineEdit *m_outputField = nullptr;
    QLabel *m_outputError = nullptr;
    QToolButton *m_folderButton = nullptr;
    QLabel *m_soundLabel = nullptr;
    QLabel *m_soundHint = nullptr;
    QAbstractButton *m_soundSwitch = nullptr;
    QWidget *m_versionRow = nullptr;
    QLabel *m_versionText = nullptr;
    QLabel *m_betaBadge = nullptr;
    QLabel *m_languageLabel = nullptr;
    QLabel *m_languageHint = nullptr;
    QComboBox *m_languageSelect = nullptr;
    QLabel *m_supportLabel = nullptr;
    QLabel *m_supportText = nullptr;
};
