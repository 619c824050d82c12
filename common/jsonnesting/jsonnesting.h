#pragma once

#include <string_view>

namespace tavro {

// Whether the JSON text nests objects and arrays at most `limit` deep, judged from the raw
// text so that nothing recursive (the parser, printing, copying a parsed value) ever meets a
// deeper one: a 40 KB body of brackets is enough to overflow the stack otherwise. Brackets
// inside strings do not count.
inline bool jsonNestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace tavro
