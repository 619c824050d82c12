#pragma once

#include <QHash>
#include <QWidget>

class I18n;
class QLabel;
class QToolButton;
class Theme;

// The theme choice: three picture buttons showing the window in each look; the current
// one is outlined in the accent colour.
class SettingsAppearanceTab : public QWidget
{
    Q_OBJECT
public:
    SettingsAppearanceTab(Theme &theme, I18n &i18n, QWidget *parent = nullptr);

private:
    void retranslate();
    void refresh();

    Theme &m_theme;
    I18n &m_i18n;
    QLabel *m_description = nullptr;
    QLabel *m_themeLabel = nullptr;
    QHash<QString, QToolButton *> m_options;
};
