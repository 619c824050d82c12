#pragma once

#include <QFrame>

class I18n;
class QHBoxLayout;
class QLabel;
class QToolButton;
class ShellServices;
class Theme;
class TitleStore;

// The 48 px bar across the top of the main layout. It is the window's drag area: a press
// anywhere but on its controls moves the window. Left: the sidebar toggle and the page
// title; right: the engine indicator and, when due, the update button.
class TitleBar : public QFrame
{
    Q_OBJECT
public:
    static constexpr int Height = 48;

    TitleBar(TitleStore &titles, I18n &i18n, Theme &theme, ShellServices &services,
             QWidget *parent = nullptr);

    // Widgets on the right end, in the order added (engine indicator, update button).
    void addTrailingWidget(QWidget *widget);
    QToolButton *toggleButton() const { return m_toggle; }

Q_SIGNALS:
    void toggleSidebarRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    void refreshIcons();
    void retranslate();

    TitleStore &m_titles;
    I18n &m_i18n;
    Theme &m_theme;
    ShellServices &m_services;
    QToolButton *m_toggle = nullptr;
    QLabel *m_title = nullptr;
    QHBoxLayout *m_trailing = nullptr;
};
