#pragma once

#include <cstddef>
#include <string>

// `bytes` bytes from the operating system's secure random source, as lower-case
// hexadecimal (two digits a byte). For names a client must not be able to guess:
// job ids, result files, voice ids. Throws std::system_error when the source cannot
// be read, rather than answer anything weaker.
std::string secureRandomHex(std::size_t bytes);
