#pragma once

#include "httpexchange.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// How the engine's answers read, shared by the client's requests and its generation stream.

// The engine's `detail` when the body is JSON with a non-empty one, else the fallback. A
// detail that is not text (a list of validation errors, say) is shown as its JSON text.
QString engineErrorText(const QByteArray &body, const QString &fallback);

QByteArray compactJson(const QJsonValue &value);
