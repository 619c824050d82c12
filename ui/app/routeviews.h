#pragma once

#include <QHash>
#include <QString>
#include <functional>

class AppContext;
class QWidget;

// The widgets the app root places, supplied from outside so that each page's Part
// registers its own and tests can put in light stand-ins. Every factory parents what it
// builds to the given parent. A missing factory leaves its place empty.
struct RouteViews
{
    using Factory = std::function<QWidget *(AppContext &, QWidget *parent)>;
    // Wraps a page in its frame; the frame takes ownership of the page.
    using FrameFactory = std::function<QWidget *(AppContext &, QWidget *page, QWidget *parent)>;

    FrameFactory mainFrame; // title bar, sidebar, banner, settings dialog around the page
    FrameFactory authFrame; // the sign-in pages' frame
    QHash<QString, Factory> pages; // by route path
    Factory startupScreen;  // "Starting engine..." with the loading indicator
    Factory modelDialog;    // the model download dialog (shown while isModelDialogOpen)
    Factory toastArea;      // draws ToastService's toasts at the top centre
};

// The production set: the frames, pages and areas that exist in this build.
RouteViews defaultRouteViews();
