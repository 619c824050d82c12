#pragma once

#include <cstdint>
#include <string>

namespace tavro::cloud {

std::int64_t nowMillis();
// ISO 8601 in UTC with microseconds, the form the hosted service answers with.
std::string isoTime(std::int64_t millis);

} // namespace tavro::cloud
