/*
 * Decides how to answer an HTTP Range header against an object of known size. The header must
 * start with "bytes=", case-insensitively. Each comma-separated spec is then parsed into an
 * inclusive span clipped to the object. Specs that start at or past the end are dropped. The spans
 * are sorted and merged into one, and any gap between them, or a merge covering every byte, falls
 * back to sending the whole object.
 */
#include "byterange.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tavro::cloud {

namespace {

// A client asking for more pieces of an avatar than this is not streaming it.
constexpr std::size_t kMaxSpecs = 16;
// Marks a parsed number that overflowed and stands for "to the end" when a spec has no last byte.
constexpr std::uint64_t kSaturated = UINT64_MAX;

// Strips only spaces and tabs, the whitespace allowed around specs and commas.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only; a number too large for 64 bits saturates, which still compares correctly
// against any object size.
std::optional<std::uint64_t> number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of wrapping. For example, at UINT64_MAX / 10 + 1 the test is true and
        // the value stays UINT64_MAX for every further digit.
        value = value > (kSaturated - digit) / 10 ? kSaturated : value * 10 + digit;
    }
    return value;
}

struct Span
{
    std::uint64_t first;
    std::uint64_t last;
};

} // namespace

ByteRangeAnswer answerRange(std::string_view header, std::uint64_t size)
{
    ByteRangeAnswer whole;
    header = trimmed(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size())
        return whole;
    // Lowercases only ASCII letters, so "Bytes=" and "BYTES=" both match.
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i])
            return whole;
    }
    header.remove_prefix(kUnit.size());

    std::vector<Span> spans;
    std::size_t specs = 0;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view spec = trimmed(header.substr(0, comma));
        // The count includes specs that are later dropped as past the end.
        if (++specs > kMaxSpecs)
            return whole;
        const auto dash = spec.find('-');
        if (dash == std::string_view::npos)
            return whole;
        const auto from = number(spec.substr(0, dash));
        const auto to = number(spec.substr(dash + 1));
        if (from) {
            // A start with something after the dash that is not a number, as in "5-x", rejects the
            // header, while "5-" is an open-ended range.
            if (!to && dash + 1 != spec.size())
                return whole;
            if (to && *to < *from)
                return whole;
            // A start at or beyond the size is dropped rather than rejected. If every spec is
            // dropped this way, the request is unsatisfiable. For example, with size 1000,
            // "900-2000" clips to 900..999.
            if (*from < size)
                spans.push_back({*from, std::min(to.value_or(kSaturated), size - 1)});
        } else {
            // "-n": the last n bytes.
            if (dash != 0 || !to)
                return whole;
            // "-0" and any suffix against an empty object add nothing. "-5000" against 1000 bytes
            // becomes 0..999.
            if (*to > 0 && size > 0)
                spans.push_back({size - std::min(*to, size), size - 1});
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }

    // Reached only when every spec parsed, so a malformed header never gets here.
    if (spans.empty())
        return {ByteRangeAnswer::Kind::Unsatisfiable, 0, 0};
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.first < b.first; });
    Span merged = spans.front();
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // Touching spans merge, as 0-499 with 500-999. A real gap, as 0-9 with 20-29, sends
        // everything. merged.last is at most size - 1, so the + 1 cannot overflow.
        if (spans[i].first > merged.last + 1)
            return whole;
        merged.last = std::max(merged.last, spans[i].last);
    }
    // A merge that covers every byte, for example "0-499,500-" on 1000 bytes, is answered as
    // Whole.
    if (merged.first == 0 && merged.last + 1 == size)
        return whole;
    return {ByteRangeAnswer::Kind::Span, merged.first, merged.last};
}

} // namespace tavro::cloud
