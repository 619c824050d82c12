#pragma once

#include <string_view>

namespace tavro::cloud {

// Deepest nesting of objects and arrays any request or token of this service needs.
constexpr int kMaxJsonDepth = 32;

// Whether the JSON text nests objects and arrays at most `limit` deep, judged from the raw text
// so that nothing recursive (printing, copying, comparing a parsed value) ever meets a deeper
// one. Strings are skipped, so brackets inside them do not count.
bool nestingWithin(std::string_view text, int limit = kMaxJsonDepth);

} // namespace tavro::cloud
