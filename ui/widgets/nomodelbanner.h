#pragma once

#include <QFrame>

class ModelStoreView;
class QLabel;
class QPushButton;
class SettingsStore;
class Theme;

// The amber strip above the page while no speech model is loaded: shown when the
// catalogue is not loading and there is no ready active model. Its button opens the
// settings dialog on the Models tab.
class NoModelBanner : public QFrame
{
    Q_OBJECT
public:
    NoModelBanner(ModelStoreView &models, SettingsStore &settings, Theme &theme,
                  QWidget *parent = nullptr);

    // Whether the banner is due, whatever its visibility.
    static bool isDue(const ModelStoreView &models);

private:
    void refresh();
    void refreshIcon();

    ModelStoreView &m_models;
    SettingsStore &m_settings;
    Theme &m_theme;
    QLabel *m_icon = nullptr;
    QPushButton *m_button = nullptr;
};
