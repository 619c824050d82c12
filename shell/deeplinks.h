#pragma once

#include <QStringList>

namespace DeepLinks {

inline const QString Scheme = QStringLiteral("tavrospeech");

// The "tavrospeech" links among a command line's arguments, in order.
QStringList extract(const QStringList &arguments);

} // namespace DeepLinks
