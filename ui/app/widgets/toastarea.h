#pragma once

#include <QHash>
#include <QWidget>

#include "toastservice.h"

class QVBoxLayout;
class Theme;

// Draws the toast service's notifications at the top centre of its parent, newest at the
// bottom of the stack. Each goes away after its duration or when closed; the area lets
// clicks through wherever no toast is.
class ToastArea : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Width = 380;
    static constexpr int MaxVisible = 5;

    ToastArea(ToastService &toasts, Theme &theme, QWidget *parent);

    int count() const { return int(m_items.size()); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void add(const Toast &toast);
    void remove(int id);
    void follow();

    ToastService &m_toasts;
    Theme &m_theme;
    QVBoxLayout *m_layout = nullptr;
    QHash<int, QWidget *> m_items;
    QList<int> m_order;
};
