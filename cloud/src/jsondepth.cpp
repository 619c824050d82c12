/*
 * Forwards the service's JSON nesting check to the shared implementation.
 */
#include "jsondepth.h"

#include "jsonnesting.h"

namespace tavro::cloud {

bool nestingWithin(std::string_view text, int limit)
{
    return tavro::jsonNestingWithin(text, limit);
}

} // namespace tavro::cloud
