#pragma once

#include <cstdint>
#include <string_view>

namespace tavro::cloud {

// What to send for a Range header against an object of `size` bytes. Only one span is ever
// served: ranges that overlap or touch are merged, and a request that still names several
// spans, or more than a handful, gets the whole object, as a server may always answer. An
// unparsable header is ignored the same way. Nothing announced ever exceeds the object.
struct ByteRangeAnswer
{
    enum class Kind { Whole, Span, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t first = 0; // Span: first and last byte, inclusive
    std::uint64_t last = 0;
};

ByteRangeAnswer answerRange(std::string_view header, std::uint64_t size);

} // namespace tavro::cloud
