#pragma once

struct RouteViews;
struct ShellContext;
class QWidget;

// The shell's interface factory: a fresh AppContext and AppRoot over the shell's
// long-lived parts. Deleting the returned widget tears down the whole interface layer.
QWidget *buildInterface(ShellContext &shell);

// The same over the given views (tests). A failure to build shows the fatal start window.
QWidget *buildInterfaceWith(ShellContext &shell, RouteViews views);
