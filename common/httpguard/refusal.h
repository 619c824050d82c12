#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavro {

// A request turned down: its HTTP status, a short code a program can tell apart (may be empty)
// and the words for a person. Route code throws it, and each server turns it into its own wire
// shape in one place, its exception handler. Code below the routes hands it back instead, in an
// Outcome (or an optional Refusal when there is nothing else to hand back), so that a caller
// may still choose another answer. Deliberately not a std::exception: a handler's catch-all for
// failures must never swallow a refusal.
struct Refusal
{
    int status = 400;
    std::string code;
    std::string message;
};

// A value, or the refusal given instead of it.
template <typename T> class Outcome
{
public:
    Outcome(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Outcome(Refusal refusal) : m_state(std::in_place_index<1>, std::move(refusal)) {}

    bool ok() const { return m_state.index() == 0; }
    const Refusal *refusal() const { return std::get_if<1>(&m_state); }

    // The value; throws the refusal when there is none, which a route lets go to its server.
    T &value() &
    {
        if (const Refusal *r = refusal())
            throw *r;
        return std::get<0>(m_state);
    }
    const T &value() const &
    {
        if (const Refusal *r = refusal())
            throw *r;
        return std::get<0>(m_state);
    }
    T value() &&
    {
        if (const Refusal *r = refusal())
            throw *r;
        return std::move(std::get<0>(m_state));
    }

private:
    std::variant<T, Refusal> m_state;
};

// Throws the refusal, if any: for a route calling code that only answers whether it refused.
inline void refuseIf(const std::optional<Refusal> &refusal)
{
    if (refusal)
        throw *refusal;
}

} // namespace tavro
