/*
 * Turns the argument list into Options, or into an error message for the first bad argument, and
 * supplies the matching usage text. Each option that takes a value consumes the next argument,
 * while flags only set a field. Repeated single-value options keep the last value, and list
 * options accumulate. --data is required unless help was asked for.
 */
#include "options.h"

#include "crypto.h"
#include "redirects.h"

#include <charconv>

namespace tavro::cloud {

namespace {

// Accepts only a whole decimal int within [minimum, maximum]. "80x" stops before its end,
// from_chars does not parse "+80" or " 80", and a number past int range reports an error code.
std::optional<int> parseInt(const std::string &text, int minimum, int maximum)
{
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < minimum ||
        value > maximum) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Printed on stderr after a parse error and on stdout for help.
std::string usageText()
{
    return "Usage: tavro-cloud --data DIR [--port N] [--autoconfirm] "
           "[--seed-user EMAIL:PASSWORD]... [--access-ttl SECONDS] [--session-ttl SECONDS] "
           "[--request-timeout SECONDS] [--hash-iterations N] [--releases DIR] "
           "[--beta-tester EMAIL]... [--allow-redirect URL]... [--site-url URL] "
           "[--fail-delete-account]\n"
           "Environment: TAVRO_CLOUD_ANON_KEY (public key), TAVRO_CLOUD_JWT_SECRET "
           "(token-signing secret, at least 32 characters); each is generated and kept in DIR "
           "when unset.\n";
}

ParsedOptions parseOptions(const std::vector<std::string> &arguments)
{
    Options options;
    ParsedOptions result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &name = arguments[i];
        // Advances i past the value it returns, so the loop skips that value. It gives nullopt
        // when the option is the last argument. Any following text is taken as the value, even
        // text beginning with --.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size())
                return std::nullopt;
            return arguments[++i];
        };
        // Parsing carries on after help, so a later bad argument still yields an error.
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--autoconfirm") {
            options.autoconfirm = true;
        } else if (name == "--fail-delete-account") {
            options.failDeleteAccount = true;
        } else if (name == "--port") {
            const auto text = value();
            const auto port = text ? parseInt(*text, 0, 65535) : std::nullopt;
            if (!port) {
                result.error = "--port needs a number from 0 to 65535";
                return result;
            }
            options.port = *port;
        } else if (name == "--data") {
            const auto text = value();
            if (!text || text->empty()) {
                result.error = "--data needs a folder";
                return result;
            }
            options.dataDir = *text;
        } else if (name == "--seed-user") {
            const auto text = value();
            // The split is at the first colon, so the password may contain colons but the e-mail
            // may not: "a@b:p:q" gives a@b and p:q. An empty side on either part is refused.
            const auto colon = text ? text->find(':') : std::string::npos;
            if (colon == std::string::npos || colon == 0 || colon + 1 == text->size()) {
                result.error = "--seed-user needs EMAIL:PASSWORD";
                return result;
            }
            options.seedUsers.emplace_back(text->substr(0, colon), text->substr(colon + 1));
        } else if (name == "--access-ttl") {
            const auto text = value();
            // 7 * 24 * 3600 is one week, 604800 seconds.
            const auto ttl = text ? parseInt(*text, 1, 7 * 24 * 3600) : std::nullopt;
            if (!ttl) {
                result.error = "--access-ttl needs a number of seconds from 1 to 604800";
                return result;
            }
            options.accessTtlSeconds = *ttl;
        } else if (name == "--session-ttl") {
            const auto text = value();
            // 365 * 24 * 3600 is 31536000 seconds.
            const auto ttl = text ? parseInt(*text, 1, 365 * 24 * 3600) : std::nullopt;
            if (!ttl) {
                result.error = "--session-ttl needs a number of seconds from 1 to 31536000";
                return result;
            }
            options.sessionTtlSeconds = *ttl;
        } else if (name == "--request-timeout") {
            const auto text = value();
            const auto timeout = text ? parseInt(*text, 1, 300) : std::nullopt;
            if (!timeout) {
                result.error = "--request-timeout needs a number of seconds from 1 to 300";
                return result;
            }
            options.requestTimeoutSeconds = *timeout;
        } else if (name == "--releases") {
            const auto text = value();
            if (!text || text->empty()) {
                result.error = "--releases needs a folder";
                return result;
            }
            options.releasesDir = *text;
        } else if (name == "--beta-tester") {
            const auto text = value();
            // Only the presence of an @ is checked.
            if (!text || text->find('@') == std::string::npos) {
                result.error = "--beta-tester needs an e-mail address";
                return result;
            }
            options.betaTesters.push_back(*text);
        } else if (name == "--allow-redirect" || name == "--site-url") {
            const auto text = value();
            if (!text || !isValidRedirectEntry(*text)) {
                result.error = name + " needs an http:// or https:// address without user "
                                      "info or a fragment";
                return result;
            }
            // --site-url keeps only its last value, while --allow-redirect entries accumulate.
            if (name == "--site-url")
                options.siteUrl = *text;
            else
                options.allowedRedirects.push_back(*text);
        } else if (name == "--hash-iterations") {
            const auto text = value();
            // The floor comes from the password hasher, and the message quotes the same constant.
            const auto iterations =
                text ? parseInt(*text, crypto::PasswordHasher::kMinimumIterations, 10000000)
                     : std::nullopt;
            if (!iterations) {
                result.error = "--hash-iterations needs a number of at least " +
                               std::to_string(crypto::PasswordHasher::kMinimumIterations);
                return result;
            }
            options.hashIterations = *iterations;
        } else {
            // Any other argument, including a stray positional one, ends parsing with an error.
            result.error = "unknown option: " + name;
            return result;
        }
    }
    if (!options.help && options.dataDir.empty()) {
        result.error = "--data DIR is required";
        return result;
    }
    // result.options is set only here, so on every error return it stays empty and error is
    // filled.
    result.options = std::move(options);
    return result;
}

} // namespace tavro::cloud
