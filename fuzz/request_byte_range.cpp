// The Range header as both servers read it (the engine's files, the cloud's storage objects).
#include "byterange.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::uint64_t sizes[] = {0, 1, 2, 10, 1000, 5u << 20, 0xFFFFFFFFFFFFFFFFull};
    if (size == 0)
        return 0;
    const std::uint64_t objectSize = sizes[data[0] % std::size(sizes)];
    using Kind = tavro::http::ByteRangeAnswer::Kind;
    const auto answer = tavro::http::answerByteRange(fuzz::text(data + 1, size - 1), objectSize);
    if (answer.kind == Kind::Span) {
        FUZZ_CHECK(objectSize > 0);
        FUZZ_CHECK(answer.first <= answer.last);
        FUZZ_CHECK(answer.last < objectSize);
    }
    return 0;
}
