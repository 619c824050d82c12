// Links that reach the application from outside: the "tavrospeech" links among a command
// line's arguments, the tokens or refusal in a sign-in link's fragment, and the claims read
// from the access token it carries.
#include "callbacklink.h"
#include "cloudsession.h"
#include "deeplinks.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QStringList arguments = text.split(QLatin1Char('\n'));
    for (const QString &link : DeepLinks::extract(arguments))
        FUZZ_CHECK(arguments.contains(link));

    const CallbackLink link = readCallbackLink(text);
    FUZZ_CHECK(link.hasFragment == text.contains(QLatin1Char('#')));
    FUZZ_CHECK(!link.refusal.contains(QLatin1Char('+')));
    (void)CloudSession::tokenClaims(link.accessToken);
    (void)CloudSession::tokenExpiry(link.accessToken);
    // The raw text as a token too: the fragment's decoding would hide most shapes from it.
    (void)CloudSession::tokenClaims(text);
    (void)CloudSession::tokenExpiry(text);
    return 0;
}
