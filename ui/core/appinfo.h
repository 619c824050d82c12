#pragma once

#include <QString>

// "TavroSpeech/<version> Qt/<version> <operating system>".
QString userAgentText(const QString &appVersion);

// Where the user finds the frontend and launcher logs, as shown to them.
QString logFolderForDisplay();
