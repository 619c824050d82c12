// What both servers' connections let through to the HTTP library: the head buffered and its
// over-long Range lines dropped, the body counted against its limit, requests kept apart.
// The input arrives in pieces of chosen sizes, as reads from a socket do.
#include "fuzzsupport.h"
#include "requestgate.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

namespace {

// Every line of a complete head that is a Range header is short enough for the library.
void checkHead(const std::string &head)
{
    std::size_t start = head.find('\n');
    while (start != std::string::npos && start + 1 < head.size()) {
        const std::size_t end = head.find('\n', start + 1);
        const std::string_view line(head.data() + start + 1,
                                    (end == std::string::npos ? head.size() : end) - start - 1);
        if (tavro::RequestGate::isHeader(line, "range"))
            FUZZ_CHECK(line.size() <= tavro::RequestGate::kMaxRangeHeaderBytes);
        start = end;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    tavro::RequestGate gate;
    std::vector<char> out(in.ConsumeIntegralInRange<std::size_t>(1, 4096));
    const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 256);
    gate.begin();
    int requests = 0;
    std::size_t served = 0;
    while (in.remaining_bytes() > 0 && requests < 8) {
        const std::string piece = in.ConsumeRandomLengthString(512);
        gate.received(piece.data(), piece.size());
        if (!gate.headBuffered())
            continue;
        if (!gate.head().empty())
            checkHead(gate.head());
        const long n = gate.serve(out.data(), out.size());
        if (n < 0) {
            FUZZ_CHECK(gate.broken() && gate.mustClose());
            break;
        }
        FUZZ_CHECK(static_cast<std::size_t>(n) <= out.size());
        served += static_cast<std::size_t>(n);
        if (served > 0 && !gate.head().empty() && in.ConsumeBool()) {
            const auto announced =
                in.ConsumeBool() ? std::optional<std::size_t>(in.ConsumeIntegral<std::uint8_t>())
                                 : std::nullopt;
            gate.headParsed(announced, limit);
            if (!gate.mustClose()) {
                gate.begin();
                served = 0;
                ++requests;
            }
        }
    }
    (void)gate.overLimit();
    return 0;
}
