// The Range header of the engine's file answers (previews, results, trimmed clips).
#include "fuzzsupport.h"
#include "httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first byte picks the file's size: empty, tiny, ordinary and near the 64-bit end.
    static const std::uint64_t sizes[] = {0, 1, 2, 10, 1000, 1u << 20, 0xFFFFFFFFFFFFFFFFull};
    if (size == 0)
        return 0;
    const std::uint64_t fileSize = sizes[data[0] % std::size(sizes)];
    httplib::Request req;
    req.headers.emplace("Range", std::string(fuzz::text(data + 1, size - 1)));
    ByteRange range;
    switch (resolveRange(req, fileSize, range)) {
    case RangeAnswer::Partial:
        FUZZ_CHECK(fileSize > 0);
        FUZZ_CHECK(range.first <= range.last);
        FUZZ_CHECK(range.last < fileSize);
        break;
    case RangeAnswer::Whole:
    case RangeAnswer::Unsatisfiable:
        break;
    }
    return 0;
}
