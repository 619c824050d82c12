/*
 * Keeps the settings dialog's open flag and tab and the model dialog's flag. It emits changed only
 * when a call actually alters one of them.
 */
#include "settingsstore.h"

void SettingsStore::openSettings(const QString &tab)
{
    // An empty or unknown id falls back to the account tab, so openSettings("billing") opens on
    // account.
    const QString target = tab.isEmpty() || !tabs().contains(tab) ? AccountTab : tab;
    if (m_state.isDialogOpen && m_state.activeTab == target)
        return;
    m_state.isDialogOpen = true;
    m_state.activeTab = target;
    Q_EMIT changed();
}

void SettingsStore::setDialogOpen(bool open)
{
    if (m_state.isDialogOpen == open)
        return;
    m_state.isDialogOpen = open;
    Q_EMIT changed();
}

void SettingsStore::setActiveTab(const QString &tab)
{
    if (!tabs().contains(tab) || m_state.activeTab == tab)
        return;
    m_state.activeTab = tab;
    Q_EMIT changed();
}

void SettingsStore::setModelDialogOpen(bool open)
{
    if (m_state.isModelDialogOpen == open)
        return;
    m_state.isModelDialogOpen = open;
    Q_EMIT changed();
}
