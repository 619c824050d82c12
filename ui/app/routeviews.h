#pragma once

#include <QHash>
#include <QString>
#include <functional>

class AppContext;
class QWidget;

// A frame around pages (the main layout, the sign-in frame). setPage, when given, swaps
// the page in place so the frame (sidebar state, open dialogs) survives navigation
// between its routes; the frame then owns the new page and the app root deletes the old
// one. Without it the frame is rebuilt for each page.
struct RouteFrame
{
    QWidget *widget = nullptr;
    std::function<void(QWidget *page)> setPage;
};

// The widgets the app root places, supplied from outside so that each page's Part
// registers its own and tests can put in light stand-ins. Every factory parents what it
// builds to the given parent. A missing factory leaves its place empty.
struct RouteViews
{
    using Factory = std::function<QWidget *(AppContext &, QWidget *parent)>;
    // Wraps a page in its frame; the frame takes ownership of the page.
    using FrameFactory = std::function<RouteFrame(AppContext &, QWidget *page, QWidget *parent)>;

    FrameFactory mainFrame;        // title bar, sidebar, banner, settings dialog around the page
    FrameFactory authFrame;        // the sign-in pages' frame
    QHash<QString, Factory> pages; // by route path
    Factory startupScreen;         // "Starting engine..." with the loading indicator
    Factory modelDialog;           // the model download dialog (shown while isModelDialogOpen)
    Factory toastArea;             // draws ToastService's toasts at the top centre
};

// The production set: the frames, pages and areas that exist in this build.
RouteViews defaultRouteViews();
