// The launcher's environment file (KEY=value lines next to the engine).
#include "fuzzsupport.h"
#include "launcher.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(fuzz::text(data, size));
    std::istringstream in(text);
    for (const auto &[key, value] : lumen::readEnvAssignments(in)) {
        // Whatever is set must be settable: a name with no '=' or NUL, a value with no NUL.
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.find('=') == std::string::npos);
        FUZZ_CHECK(key.find('\0') == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
    }
    return 0;
}
