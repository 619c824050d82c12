#pragma once

#include <QObject>

class Theme;

// Paints the whole application in the theme's look (palette and one style sheet) at
// once, now and on every change.
class ThemeApplier : public QObject
{
    Q_OBJECT
public:
    explicit ThemeApplier(Theme &theme, QObject *parent = nullptr);
    ~ThemeApplier() override;

private:
    void apply();

    Theme &m_theme;
};
