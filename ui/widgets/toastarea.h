#pragma once

#include <QHash>
#include <QWidget>

#include "toastservice.h"

class I18n;
class QVBoxLayout;
class Theme;

// Draws the toast service's notifications at the top centre of its parent, just below the
// title bar, newest at the bottom of the stack, above everything else in the window (the
// settings dialog and its backdrop included). Each goes away after its duration or when
// closed; the area lets clicks through wherever no toast is.
class ToastArea : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Width = 380;
    static constexpr int MaxVisible = 5;
    // The least an error stays on screen, whatever its duration: long enough to be read, or
    // heard through a screen reader, to the end.
    static constexpr int MinimumErrorMs = 8000;

    // Top of the stack: over the middle of the title bar, which holds nothing to click or
    // focus, so a toast does not cover the page's first row.
    static constexpr int Top = 6;

    // i18n names the close buttons in the interface's language; without it they are
    // named in English.
    ToastArea(ToastService &toasts, Theme &theme, QWidget *parent);
    ToastArea(ToastService &toasts, Theme &theme, I18n *i18n, QWidget *parent);

    int count() const { return int(m_items.size()); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void add(const Toast &toast);
    void remove(int id);
    void follow();
    QString closeName() const;

    ToastService &m_toasts;
    Theme &m_theme;
    I18n *m_i18n = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QHash<int, QWidget *> m_items;
    QList<int> m_order;
};
