/*
 * Reads the system clock as milliseconds since the Unix epoch, and formats such a count as a UTC
 * timestamp string.
 */
#include "timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavro::cloud {

std::int64_t nowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string isoTime(std::int64_t millis)
{
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[64];
    // The millisecond remainder is multiplied by 1000 to fill six digits, so 1500 ms prints
    // seconds 01 with fraction .500000.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<long long>(millis % 1000) * 1000);
    return buffer;
}

} // namespace tavro::cloud
