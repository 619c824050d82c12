#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class Analytics;

// The settings dialog's open state and tab, and the model download dialog's open state.
class SettingsStore : public QObject
{
    Q_OBJECT
public:
    // Tab ids in the order of the dialog's tab list.
    static inline const QString AccountTab = QStringLiteral("account");
    static inline const QString AppearanceTab = QStringLiteral("appearance");
    static inline const QString GeneralTab = QStringLiteral("general");
    static inline const QString ModelTab = QStringLiteral("model");
    static QStringList tabs() { return {AccountTab, AppearanceTab, GeneralTab, ModelTab}; }

    struct State
    {
        bool isDialogOpen = false;
        QString activeTab = AccountTab;
        bool isModelDialogOpen = false;
    };

    using QObject::QObject;

    const State &state() const { return m_state; }
    bool isDialogOpen() const { return m_state.isDialogOpen; }
    QString activeTab() const { return m_state.activeTab; }
    bool isModelDialogOpen() const { return m_state.isModelDialogOpen; }

    // Empty tab: the account tab. Lands on the tab also when the dialog is already open.
    void openSettings(const QString &tab = {});
    void setDialogOpen(bool open);
    // Unknown tab ids are ignored.
    void setActiveTab(const QString &tab);
    void openModelDialog() { setModelDialogOpen(true); }
    void setModelDialogOpen(bool open);

Q_SIGNALS:
    void changed();

private:
    State m_state;
};
