/*
 * Shows a title-bar push button only while the update store's gate is open and it holds an
 * available update; clicking it opens the settings on the General tab. render() reruns on every
 * store change and locale change, refreshing visibility, label and tooltip.
 */
#include "updatebutton.h"

#include "i18n.h"
#include "settingsstore.h"
#include "updatestore.h"

UpdateButton::UpdateButton(UpdateStore &store, SettingsStore &settings, I18n &i18n, QWidget *parent)
    : QPushButton(parent), m_store(store), m_i18n(i18n)
{
    setObjectName(QStringLiteral("titleBarUpdateButton"));
    setProperty("variant", QStringLiteral("outline"));
    setProperty("buttonSize", QStringLiteral("sm"));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, &settings,
            [&settings] { settings.openSettings(SettingsStore::GeneralTab); });
    connect(&m_store, &UpdateStore::changed, this, &UpdateButton::render);
    connect(&m_i18n, &I18n::localeChanged, this, &UpdateButton::render);
    // Without this first call the button keeps its default state until one of the signals fires.
    render();
}

void UpdateButton::render()
{
    const auto &known = m_store.state().availableUpdate;
    setVisible(m_store.isGateOpen() && known.has_value());
    setText(m_i18n.t(QStringLiteral("settings.update")));
    if (known)
        setToolTip(m_i18n.t(QStringLiteral("settings.updateAvailable")) + QStringLiteral(": v") +
                   known->version);
}
