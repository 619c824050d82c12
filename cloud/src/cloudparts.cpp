/*
 * Builds the server's shared parts from a ServerConfig and gets them ready to serve. The
 * constructor wires the hasher, JWT signer, SQLite store, outbox and blob folder to paths under
 * the data directory, and fills in a default clock. composeCloud then creates the blob folder and
 * deletes leftovers of interrupted writes. When a releases folder is configured, it also attaches
 * a release feed that identifies callers through authenticate. authenticate checks a bearer
 * token's signature and expiry, then requires the user and session it names to still be in the
 * store.
 */
#include "cloudparts.h"

#include "bearertoken.h"
#include "privatefile.h"
#include "timeutil.h"

#include <cstdio>

namespace tavro::cloud {

namespace fs = std::filesystem;

namespace {

// Removes what writes cut short by a crash leave behind: temporary files, and blobs that no
// object row refers to (written, but the row never committed).
void cleanLeftovers(CloudParts &parts)
{
    const auto isTemporary = [](const fs::path &file) {
        // A file counts as temporary if ".tmp-" appears anywhere in its name.
        return file.filename().string().find(".tmp-") != std::string::npos;
    };
    int temporary = 0;
    int orphaned = 0;
    // Filesystem errors are collected here and not acted on. A missing folder just yields no
    // entries.
    std::error_code error;
    for (const fs::path &folder : {parts.config.dataDir, parts.outbox.folder(), parts.blobDir}) {
        for (const auto &entry : fs::directory_iterator(folder, error)) {
            if (!entry.is_regular_file(error))
                continue;
            const fs::path &file = entry.path();
            if (isTemporary(file)) {
                fs::remove(file, error);
                ++temporary;
            } else if (folder == parts.blobDir &&
                       !parts.store.blobInUse(file.filename().string())) {
                fs::remove(file, error);
                ++orphaned;
            }
        }
    }
    if (temporary > 0 || orphaned > 0) {
        std::fprintf(stderr,
                     "tavro-cloud: removed what interrupted writes left: %d temporary file(s), "
                     "%d stored object(s) without a record\n",
                     temporary, orphaned);
    }
}

} // namespace

// These initialisers read config after it is moved in, which works only while config is declared
// ahead of the members that use it.
CloudParts::CloudParts(ServerConfig configuration)
    : config(std::move(configuration)), hasher(config.hashIterations), jwt(config.jwtSecret),
      store(config.dataDir / "cloud.sqlite3", config.sessionTtlSeconds * 1000LL),
      outbox(config.dataDir / "outbox"), blobDir(config.dataDir / "storage")
{
    // A supplied clock is kept; otherwise the wall clock in milliseconds is used.
    if (!config.clock)
        config.clock = [] { return tavro::cloud::nowMillis(); };
}

std::unique_ptr<CloudParts> composeCloud(ServerConfig config)
{
    auto parts = std::make_unique<CloudParts>(std::move(config));
    // The blob folder must exist before cleanLeftovers scans it.
    makePrivateFolder(parts->blobDir);
    cleanLeftovers(*parts);
    if (!parts->config.releasesDir.empty()) {
        // The raw pointer stays valid when the unique_ptr is moved, because the parts object
        // itself does not move.
        CloudParts *known = parts.get();
        parts->releases = std::make_unique<ReleaseFeed>(
            parts->config.releasesDir, parts->config.betaTesters,
            [known](const httplib::Request &request) -> std::optional<std::string> {
                const auto caller = known->authenticate(request);
                // Any refusal, whatever its reason, reads to the feed as an anonymous caller.
                if (!caller.ok())
                    return std::nullopt;
                return caller.value().user.email;
            });
    }
    return parts;
}

std::int64_t CloudParts::nowMillis() const
{
    return config.clock();
}

std::string CloudParts::baseUrl() const
{
    // Always the loopback address, using whatever port is stored at the time of the call.
    return "http://127.0.0.1:" + std::to_string(port.load());
}

void CloudParts::reached(std::string_view step) const
{
    // Calls the configured hook with the step name; with none set this does nothing.
    if (config.beforeAccountWrite)
        config.beforeAccountWrite(step);
}

tavro::Outcome<Caller> CloudParts::authenticate(const httplib::Request &request)
{
    const std::string token = tavro::bearerToken(request.get_header_value("Authorization"));
    // A missing header or a header without a bearer token is 401. Every later failure is 403.
    if (token.empty())
        return Refusal{401, "no_authorization", "This endpoint requires a valid Bearer token"};
    // Expiry is checked in seconds, so the millisecond clock is divided by 1000.
    const auto verified = jwt.verify(token, nowMillis() / 1000);
    if (!verified.claims) {
        return Refusal{403, "bad_jwt",
                       std::string("invalid JWT: unable to parse or verify signature, ") +
                           Jwt::describe(verified.failure)};
    }
    const auto &claims = *verified.claims;
    // A missing claim reads as an empty string and is left to the store lookups to reject.
    const std::string userId = claims.value("sub", "");
    const std::string sessionId = claims.value("session_id", "");
    auto user = store.userById(userId);
    if (!user)
        return Refusal{403, "user_not_found", "User from sub claim in JWT does not exist"};
    // A signed-out or deleted session ends its access tokens too, not only at `exp`.
    if (!store.sessionExists(sessionId, userId)) {
        return Refusal{403, "session_not_found",
                       "Session from session_id claim in JWT does not exist"};
    }
    return Caller{std::move(*user), sessionId};
}

} // namespace tavro::cloud
