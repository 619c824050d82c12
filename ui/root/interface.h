#pragma once

#include "appcontext.h"

struct ShellContext;
class QWidget;

// The shell's interface factory: a fresh AppContext and AppRoot over the shell's
// long-lived parts. Deleting the returned widget tears down the whole interface layer.
QWidget *buildInterface(ShellContext &shell);

// The same with the given options (tests). A failure to build anything, the context's
// objects included, shows the fatal start window instead.
QWidget *buildInterfaceWith(ShellContext &shell, AppContext::Options options);
