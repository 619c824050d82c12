#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>

class QWidget;

// Builds a widget under the given parent; the factory captures what the widget needs.
using WidgetFactory = std::function<QWidget *(QWidget *parent)>;

// A frame around pages (the main layout, the sign-in frame). setPage, when given, swaps
// the page in place so the frame (sidebar state, open dialogs) survives navigation
// between its routes; the frame then owns the new page and the app root deletes the old
// one. Without it the frame is rebuilt for each page.
struct RouteFrame
{
    QWidget *widget = nullptr;
    std::function<void(QWidget *page)> setPage;
};
// Wraps a page in its frame; the frame takes ownership of the page.
using FrameFactory = std::function<RouteFrame(QWidget *page, QWidget *parent)>;

// What the main frame places besides the page, contributed by the feature libraries.
struct FrameItems
{
    QList<WidgetFactory> titleBarItems;                // right of the title, in order
    QList<QPair<QString, WidgetFactory>> settingsTabs; // content of a settings tab, by id
    // The user menu, built with the Sidebar as its parent (it follows expandedChanged).
    WidgetFactory sidebarFooter;
};

// Everything the app root places. The root fills it at construction from each feature
// library's registration; tests can put in light stand-ins. A missing factory leaves its
// place empty.
struct UiRegistry
{
    FrameFactory mainFrame;              // title bar, sidebar, banner, settings dialog
    FrameFactory authFrame;              // the sign-in pages' frame
    QHash<QString, WidgetFactory> pages; // by route path
    WidgetFactory startupScreen;         // "Starting engine..." with the loading indicator
    WidgetFactory modelDialog;           // the model download dialog (while isModelDialogOpen)
    WidgetFactory toastArea;             // draws ToastService's toasts at the top centre
    FrameItems frameItems;
};
