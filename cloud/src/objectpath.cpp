/*
 * Validates an object name byte by byte, then segment by segment.
 */
#include "objectpath.h"

namespace tavro::cloud {

bool isValidObjectName(std::string_view name)
{
    if (name.empty() || name.size() > 1024)
        return false;
    for (char c : name) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\')
            return false;
    }
    std::size_t start = 0;
    // Using <= lets a trailing slash yield a final empty segment. As a result "a/", "/a" and
    // "a//b" are all rejected.
    while (start <= name.size()) {
        const auto end = name.find('/', start);
        const auto segment = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

} // namespace tavro::cloud
