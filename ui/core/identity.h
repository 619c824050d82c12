#pragma once

#include <QString>

// The product's identity, fixed at build time.
namespace Identity {
inline const QString NAME = QStringLiteral("Tavro Speech");
inline const QString SCHEME = QStringLiteral("tavrospeech");
inline const QString BUNDLE_ID = QStringLiteral("com.tavrospeech.desktop");
inline const QString SHORT_NAME = QStringLiteral("tavrospeech");
} // namespace Identity
