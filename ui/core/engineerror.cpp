#include "engineerror.h"

#include <array>
#include <utility>

namespace {

const std::array<std::pair<EngineErrorKind, QStringView>, 3> Codes{{
    {EngineErrorKind::NetworkTimeout, u"NETWORK_TIMEOUT"},
    {EngineErrorKind::NetworkUnavailable, u"NETWORK_UNAVAILABLE"},
    {EngineErrorKind::AuthRequired, u"AUTH_REQUIRED"},
}};

} // namespace

QString EngineErrors::codeOf(EngineErrorKind kind)
{
    for (const auto &[known, code] : Codes) {
        if (known == kind)
            return code.toString();
    }
    return {};
}

EngineErrorKind EngineErrors::kindOf(QStringView message)
{
    // The engine puts the code first; a relay may put words of its own before it, so the
    // code is looked for anywhere in the message.
    for (const auto &[kind, code] : Codes) {
        if (message.contains(code))
            return kind;
    }
    return EngineErrorKind::Other;
}

EngineError EngineError::coded(EngineErrorKind kind, const QString &text)
{
    const QString code = EngineErrors::codeOf(kind);
    return EngineError(kind, code.isEmpty() ? text : code + u':' + text);
}
