#pragma once

#include <QString>

class QWidget;

// The window shown in place of the interface when building it failed. The error text is
// shown as plain text, never interpreted.
QWidget *createFatalStartWindow(const QString &serialisedError, QWidget *parent = nullptr);
