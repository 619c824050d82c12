// The application's reader of the engine's generation event stream: bytes in pieces of the
// input's choosing (as the network delivers them), cut into events and read as JSON.
#include "fuzzsupport.h"
#include "ssereader.h"

#include <QJsonValue>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

QStringList eventsOf(const QByteArray &stream, const std::vector<std::size_t> &cuts)
{
    SseReader reader;
    QStringList events;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, static_cast<std::size_t>(stream.size()) - at);
        reader.feed(stream.mid(static_cast<qsizetype>(at), static_cast<qsizetype>(cut)),
                    [&events](QStringView piece) {
                        events << piece.toString();
                        return true;
                    });
        at += cut;
    }
    reader.feed(stream.mid(static_cast<qsizetype>(at)), [&events](QStringView piece) {
        events << piece.toString();
        return true;
    });
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> cuts;
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray stream(rest.data(), static_cast<qsizetype>(rest.size()));

    // However the bytes are cut on their way, the same events come out.
    const QStringList events = eventsOf(stream, cuts);
    FUZZ_CHECK(events == eventsOf(stream, {}));
    for (const QString &piece : events) {
        FUZZ_CHECK(!piece.contains(QStringLiteral("\n\n")));
        const SseData event = readSseData(piece);
        if (event.kind == SseData::Kind::Event) {
            (void)event.event.value(QLatin1String("type")).toString();
            (void)event.event.value(QLatin1String("chunk_index")).toInt();
            (void)event.event.value(QLatin1String("job_id")).toDouble();
        } else if (event.kind == SseData::Kind::Malformed) {
            FUZZ_CHECK(!event.error.isEmpty());
        }
    }
    // A reader told to stop hands over nothing more.
    SseReader reader;
    int handed = 0;
    FUZZ_CHECK(reader.feed(stream, [&handed](QStringView) { return ++handed < 1; }) ==
               events.isEmpty());
    FUZZ_CHECK(handed == std::min<int>(1, static_cast<int>(events.size())));
    return 0;
}
