#pragma once

#include <QPointer>
#include <QWidget>

#include "uiregistry.h"

class AppServices;
class ModelStoreView;
class NoModelBanner;
class SettingsDialog;
class Sidebar;
class TitleBar;

// The frame of the working pages: title bar on top; below it the sidebar and the main
// area (the no-model banner over the page). It owns the settings dialog and the two
// keyboard shortcuts: Ctrl/Cmd+B folds the sidebar (not while typing in a text field),
// Ctrl/Cmd+"," opens the settings on the Account tab.
class MainLayout : public QWidget
{
    Q_OBJECT
public:
    // Takes ownership of the page. items: the title bar's items and the settings tabs'
    // contents that the feature libraries contribute.
    MainLayout(AppServices &context, ModelStoreView &models, FrameItems items, QWidget *page,
               QWidget *parent = nullptr);

    QWidget *page() const { return m_page; }
    TitleBar *titleBar() const { return m_titleBar; }
    Sidebar *sidebar() const { return m_sidebar; }
    NoModelBanner *banner() const { return m_banner; }
    // Built when first needed: the dialog is a large part of the frame's start-up cost.
    SettingsDialog *settingsDialog();
    // Replaces the page (deleting the old one) while the frame keeps its state.
    void setPage(QWidget *page);

    // Whether the focus is where typing goes (a line or text field, an editable
    // combo box, a spin box), where the sidebar shortcut must stay out of the way.
    static bool isTextEditing(const QWidget *focus);

private:
    AppServices &m_context;
    FrameItems m_items;
    QPointer<QWidget> m_page;
    QWidget *m_pageArea = nullptr;
    TitleBar *m_titleBar = nullptr;
    Sidebar *m_sidebar = nullptr;
    NoModelBanner *m_banner = nullptr;
    SettingsDialog *m_settingsDialog = nullptr;
};
