#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavro::http {

// What a Range header asks of an object of `size` bytes, as both servers read it. Only one
// span is ever served: ranges that overlap or touch are merged, and a header that still names
// several spans, more than a handful, or syntax this reader does not know gets the whole
// object, as a server may always answer. Empty list elements are skipped ("bytes=0-9,"). A
// number too large for 64 bits saturates, which still compares correctly against any size.
// Nothing answered ever exceeds the object.
struct ByteRangeAnswer
{
    enum class Kind { Whole, Span, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t first = 0; // Span: first and last byte, inclusive
    std::uint64_t last = 0;

    // A span of the whole object, which a server may answer either way.
    bool coversAll(std::uint64_t size) const
    {
        return kind == Kind::Span && first == 0 && last + 1 == size;
    }
};

namespace byterange_detail {

// A client asking for more pieces than this is not streaming a file.
inline constexpr std::size_t kMaxSpecs = 16;
inline constexpr std::uint64_t kSaturated = UINT64_MAX;

inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only; `ok` is false for anything else, including nothing.
inline std::uint64_t number(std::string_view text, bool &ok)
{
    ok = !text.empty();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (kSaturated - digit) / 10 ? kSaturated : value * 10 + digit;
    }
    return value;
}

} // namespace byterange_detail

inline ByteRangeAnswer answerByteRange(std::string_view header, std::uint64_t size)
{
    using namespace byterange_detail;
    const ByteRangeAnswer whole;
    header = trimmed(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size())
        return whole;
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i])
            return whole;
    }
    header.remove_prefix(kUnit.size());

    struct Span
    {
        std::uint64_t first;
        std::uint64_t last;
    };
    std::vector<Span> spans;
    std::size_t specs = 0;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view spec = trimmed(header.substr(0, comma));
        if (!spec.empty()) {
            if (++specs > kMaxSpecs)
                return whole;
            const auto dash = spec.find('-');
            if (dash == std::string_view::npos)
                return whole;
            bool hasFrom = false, hasTo = false;
            const std::uint64_t from = number(spec.substr(0, dash), hasFrom);
            const std::uint64_t to = number(spec.substr(dash + 1), hasTo);
            if (hasFrom) {
                if (!hasTo && dash + 1 != spec.size())
                    return whole;
                if (hasTo && to < from)
                    return whole;
                if (from < size)
                    spans.push_back({from, std::min(hasTo ? to : kSaturated, size - 1)});
            } else {
                // "-n": the last n bytes; "-0" selects nothing.
                if (dash != 0 || !hasTo)
                    return whole;
                if (to > 0 && size > 0)
                    spans.push_back({size - std::min(to, size), size - 1});
            }
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }

    if (specs == 0)
        return whole;
    if (spans.empty())
        return {ByteRangeAnswer::Kind::Unsatisfiable, 0, 0};
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.first < b.first; });
    Span merged = spans.front();
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first > merged.last + 1)
            return whole; // apart: that would take a multipart answer
        merged.last = std::max(merged.last, spans[i].last);
    }
    return {ByteRangeAnswer::Kind::Span, merged.first, merged.last};
}

} // namespace tavro::http
