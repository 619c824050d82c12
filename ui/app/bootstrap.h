#pragma once

#include <QString>

class QWidget;

// "TavroSpeech/<version> Qt/<version> <operating system>".
QString userAgentText(const QString &appVersion);

// Where the user finds the frontend and launcher logs, as shown to them.
QString logFolderForDisplay();

// The window shown in place of the interface when building it failed. The error text is
// shown as plain text, never interpreted.
QWidget *createFatalStartWindow(const QString &serialisedError, QWidget *parent = nullptr);
