// The release feed's latest.json as the application's updater reads it.
#include "fuzzsupport.h"
#include "releasemanifest.h"
#include "tavroerror.h"

// Each input is the body of latest.json from a fixed feed, read as an installed 2.2.8 on
// linux-x86_64 would read it. An offer must be strictly newer (compare gives 1), point at http or
// https, and carry a signature. A refusal must carry a message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QUrl feed(QStringLiteral("https://releases.example.test/stable/latest.json"));
    const QByteArray body(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const auto offer = readReleaseManifest(body, feed, QStringLiteral("2.2.8"),
                                               QStringLiteral("linux-x86_64"));
        if (offer) {
            FUZZ_CHECK(compareReleaseVersions(offer->version, QStringLiteral("2.2.8")) == 1);
            FUZZ_CHECK(offer->url.scheme() == u"https" || offer->url.scheme() == u"http");
            FUZZ_CHECK(!offer->signature.isEmpty());
        }
    } catch (const TavroError &error) {
        FUZZ_CHECK(!error.message().isEmpty());
    }
    // Versions of any shape order consistently against each other.
    const QString text = QString::fromUtf8(body.left(64));
    const auto forward = compareReleaseVersions(text, QStringLiteral("2.2.8-beta.1"));
    const auto backward = compareReleaseVersions(QStringLiteral("2.2.8-beta.1"), text);
    FUZZ_CHECK(forward.has_value() == backward.has_value());
    if (forward)
        FUZZ_CHECK(*forward == -*backward);
    return 0;
}
