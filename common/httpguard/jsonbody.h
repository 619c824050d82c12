#pragma once

#include "jsonnesting.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace tavro::http {

// How a server takes a JSON request body, and what it answers for one it does not take. The
// checks are shared; the words are each server's own.
struct JsonBodyRules
{
    enum class Empty {
        Object,      // an empty body stands for {}
        BlankObject, // so does one of nothing but blanks
        Malformed,   // an empty body is a malformed one
    };

    std::size_t maxBytes = 0;
    int maxDepth = 32;
    Empty empty = Empty::Object;
    bool objectOnly = true;
    Refusal tooLarge;
    Refusal tooDeep;
    Refusal malformed;
    Refusal notObject;
};

// The body as JSON, or the refusal the rules give for it. Nesting is judged on the raw text
// before anything parses it: printing, copying or comparing a parsed value recurses. Never
// throws.
inline Outcome<nlohmann::json> parseJsonBody(std::string_view body, const JsonBodyRules &rules)
{
    if (body.size() > rules.maxBytes)
        return rules.tooLarge;
    const bool empty = rules.empty == JsonBodyRules::Empty::BlankObject
                           ? body.find_first_not_of(" \t\r\n") == std::string_view::npos
                           : body.empty();
    if (empty && rules.empty != JsonBodyRules::Empty::Malformed)
        return nlohmann::json::object();
    if (!jsonNestingWithin(body, rules.maxDepth))
        return rules.tooDeep;
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded())
        return rules.malformed;
    if (rules.objectOnly && !value.is_object())
        return rules.notObject;
    return value;
}

// The same for a route: the refusal is thrown, for the server to answer.
inline nlohmann::json readJsonBody(std::string_view body, const JsonBodyRules &rules)
{
    return parseJsonBody(body, rules).value();
}

} // namespace tavro::http
