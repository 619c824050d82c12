#pragma once

#include <string_view>

namespace tavro::cloud {

// Deepest nesting of objects and arrays any request or token of this service needs.
constexpr int kMaxJsonDepth = 32;

// Whether the JSON text nests objects and arrays at most `limit` deep (see jsonNestingWithin).
bool nestingWithin(std::string_view text, int limit = kMaxJsonDepth);

} // namespace tavro::cloud
