#pragma once

#include <QPushButton>

class I18n;
class SettingsStore;
class UpdateStore;

// The title bar's "Update" button: shown while a newer release is known, it opens the
// settings on the General tab.
class UpdateButton : public QPushButton
{
    Q_OBJECT
public:
    UpdateButton(UpdateStore &store, SettingsStore &settings, I18n &i18n,
                 QWidget *parent = nullptr);

private:
    void render();

    UpdateStore &m_store;
    I18n &m_i18n;
};
