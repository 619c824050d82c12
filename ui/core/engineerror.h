#pragma once

#include "tavroerror.h"

#include <QString>
#include <QStringView>

// What the interface does about a failed engine request depends on its kind, not on its words.
// On the wire the kind is a code before the message ("AUTH_REQUIRED: Your session has
// expired"), as the engine writes it and as this application's own failures of the same kind
// are written; the engine client reads the code once, into a kind, and nothing above the
// client looks at the words.
enum class EngineErrorKind {
    AuthRequired,       // nobody is signed in, or the session is no longer valid
    NetworkUnavailable, // the account could not be checked: no network, or no answer
    NetworkTimeout,     // the account service answered too late
    Cancelled,          // the caller's own abort
    Other,
};

namespace EngineErrors {
// The code that names `kind` on the wire ("AUTH_REQUIRED"); empty for Cancelled and Other.
QString codeOf(EngineErrorKind kind);
// The kind a message names by its code; Other when it names none.
EngineErrorKind kindOf(QStringView message);
} // namespace EngineErrors

// A failed engine request: the message to show or log, and its kind.
class EngineError : public TavroError
{
public:
    explicit EngineError(const QString &message)
        : TavroError(message), m_kind(EngineErrors::kindOf(message))
    {}
    EngineError(EngineErrorKind kind, const QString &message) : TavroError(message), m_kind(kind) {}
    // A failure of this application's own, written as the engine writes one of `kind`: its
    // code, a colon, the text ("NETWORK_UNAVAILABLE:Unable to verify ...").
    static EngineError coded(EngineErrorKind kind, const QString &text);
    EngineErrorKind kind() const { return m_kind; }

private:
    EngineErrorKind m_kind;
};
