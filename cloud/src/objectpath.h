#pragma once

#include <string_view>

namespace tavro::cloud {

// An object name stays inside its bucket: relative, "/"-separated, no empty, "." or ".."
// segments, no backslashes or control characters, at most 1024 bytes.
bool isValidObjectName(std::string_view name);

} // namespace tavro::cloud
