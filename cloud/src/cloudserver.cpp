#include "cloudserver.h"

#include "bearertoken.h"
#include "byterange.h"
#include "jsondepth.h"
#include "objectpath.h"
#include "privatefile.h"
#include "redirects.h"
#include "requestbody.h"
#include "timeutil.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tavro::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxObjectBytes = 5 * 1024 * 1024;
// Room for a multipart envelope around the largest object.
constexpr std::size_t kMaxPayload = kMaxObjectBytes + 64 * 1024;
constexpr std::int64_t kSignupLinkTtlMs = 24LL * 3600 * 1000;
constexpr std::int64_t kRecoveryLinkTtlMs = 3600LL * 1000;
constexpr const char *kBucket = "avatars";
constexpr const char *kDefaultSignInRedirect = "tavrospeech://auth/callback";
constexpr const char *kDefaultRecoveryRedirect = "tavrospeech://auth/update-password";

bool isStoragePath(const std::string &path)
{
    return path.starts_with("/storage/v1/object/");
}

// Objects are uploaded under /storage; every other body is JSON, refused past its own limit
// before it is held rather than after reading up to the upload limit.
std::size_t bodyLimit(const httplib::Request &request)
{
    return isStoragePath(request.path) ? kMaxPayload : kMaxAuthBody;
}

void sendJson(httplib::Response &response, int status, const json &body)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void authError(httplib::Response &response, int status, const std::string &code,
               const std::string &message)
{
    sendJson(response, status, {{"code", status}, {"error_code", code}, {"msg", message}});
}

// The token endpoint answers in the OAuth form as well, for clients that read that.
void grantError(httplib::Response &response, int status, const std::string &code,
                const std::string &message)
{
    sendJson(response, status,
             {{"code", status},
              {"error_code", code},
              {"msg", message},
              {"error", status == 400 ? "invalid_grant" : code},
              {"error_description", message}});
}

void storageError(httplib::Response &response, int status, const std::string &error,
                  const std::string &message)
{
    sendJson(response, status,
             {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

void functionError(httplib::Response &response, int status, const std::string &message)
{
    sendJson(response, status, {{"error", message}, {"message", message}});
}

// The request's JSON object (an empty body counts as {}), or nullopt with the refusal sent.
std::optional<json> jsonBody(const httplib::Request &request, httplib::Response &response)
{
    BodyProblem problem = BodyProblem::None;
    auto body = readJsonObject(request.body, problem);
    if (problem == BodyProblem::TooLarge)
        authError(response, 413, "request_too_large", "Request body is too large");
    else if (problem == BodyProblem::Malformed)
        authError(response, 400, "bad_json", "Could not parse request body as JSON");
    return body;
}

std::string redirectParameter(const httplib::Request &request, const json &body)
{
    if (request.has_param("redirect_to"))
        return request.get_param_value("redirect_to");
    return stringField(body, "redirect_to");
}

// The normalised address, or nullopt with the refusal sent.
std::optional<std::string> acceptedEmail(const std::string &given, httplib::Response &response)
{
    auto email = normaliseEmail(given);
    if (!email) {
        authError(response, 400, "validation_failed",
                  "Unable to validate email address: invalid format");
    }
    return email;
}

// Where a mail's link should lead: the address asked for if it is allowed, else the default,
// as the hosted service falls back to its site address.
std::string mailRedirect(const httplib::Request &request, const json &body, const char *fallback,
                         const std::vector<std::string> &allowed)
{
    std::string redirectTo = redirectParameter(request, body);
    return isAllowedRedirect(redirectTo, allowed) ? redirectTo : std::string(fallback);
}

std::string bearerToken(const httplib::Request &request)
{
    return tavro::bearerToken(request.get_header_value("Authorization"));
}

std::string htmlPage(const std::string &title, const std::string &body)
{
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           htmlEscape(title) +
           "</title><style>body{font-family:system-ui,sans-serif;background:#f4f4f5;"
           "color:#18181b;display:flex;justify-content:center;padding-top:12vh;margin:0}"
           "main{background:#fff;border-radius:12px;padding:32px 40px;max-width:440px;"
           "box-shadow:0 2px 12px rgba(0,0,0,.08)}code{word-break:break-all}"
           ".button{display:inline-block;margin-top:16px;padding:10px 28px;border-radius:8px;"
           "background:#18181b;color:#fff;text-decoration:none}</style></head><body><main>"
           "<h1>" +
           htmlEscape(title) + "</h1>" + body + "</main></body></html>\n";
}

void sendPage(httplib::Response &response, int status, const std::string &title,
              const std::string &body)
{
    response.status = status;
    // Nothing on these pages runs script, loads from elsewhere or may be framed.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
    response.set_content(htmlPage(title, body), "text/html; charset=utf-8");
}

// Sends the browser on to `target`, with a link as well for browsers that stop at custom
// schemes.
void sendRedirect(httplib::Response &response, const std::string &target)
{
    sendPage(response, 303, "Returning to Tavro Speech",
             "<p><a id=\"continue\" class=\"button\" href=\"" + htmlEscape(target) +
                 "\">Open Tavro Speech</a></p>");
    response.set_header("Location", target);
}

std::string providerLabel(const std::string &provider)
{
    return provider == "google" ? "Google" : "Apple";
}

std::string mimeType(std::string contentType)
{
    const auto semicolon = contentType.find(';');
    if (semicolon != std::string::npos)
        contentType.resize(semicolon);
    while (!contentType.empty() && contentType.back() == ' ')
        contentType.pop_back();
    std::transform(contentType.begin(), contentType.end(), contentType.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return contentType;
}

bool isAcceptedImageType(const std::string &type)
{
    return type == "image/jpeg" || type == "image/png" || type == "image/webp";
}

std::string identityId(const std::string &userId, const std::string &provider)
{
    const std::string hex = crypto::sha256Hex(userId + "/" + provider);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// The session as the URL fragment a browser sign-in returns with.
std::string sessionFragment(const json &session, const std::string &type)
{
    return encodeParams(
        {{"access_token", session.at("access_token").get<std::string>()},
         {"expires_at", std::to_string(session.at("expires_at").get<std::int64_t>())},
         {"expires_in", std::to_string(session.at("expires_in").get<int>())},
         {"refresh_token", session.at("refresh_token").get<std::string>()},
         {"token_type", "bearer"},
         {"type", type}});
}

json optionalTime(const std::optional<std::int64_t> &millis)
{
    return millis ? json(isoTime(*millis)) : json(nullptr);
}

} // namespace

CloudServer::CloudServer(ServerConfig config)
    : m_config(std::move(config)), m_hasher(m_config.hashIterations), m_jwt(m_config.jwtSecret),
      m_store(m_config.dataDir / "cloud.sqlite3", m_config.sessionTtlSeconds * 1000LL),
      m_outbox(m_config.dataDir / "outbox"), m_blobDir(m_config.dataDir / "storage"),
      m_server(HttpLimits{.requestArrival = std::chrono::seconds(m_config.requestTimeoutSeconds),
                          .bodyLimit = bodyLimit})
{
    makePrivateFolder(m_blobDir);
    cleanLeftovers();
    if (!m_config.releasesDir.empty()) {
        m_releases = std::make_unique<ReleaseFeed>(
            m_config.releasesDir, m_config.betaTesters,
            [this](const httplib::Request &request) -> std::optional<std::string> {
                const auto caller = authenticate(request);
                if (const auto *known = std::get_if<Caller>(&caller))
                    return known->user.email;
                return std::nullopt;
            });
    }
    routes();
}

void CloudServer::cleanLeftovers()
{
    const auto isTemporary = [](const fs::path &file) {
        return file.filename().string().find(".tmp-") != std::string::npos;
    };
    int temporary = 0;
    int orphaned = 0;
    std::error_code error;
    for (const fs::path &folder : {m_config.dataDir, m_outbox.folder(), m_blobDir}) {
        for (const auto &entry : fs::directory_iterator(folder, error)) {
            if (!entry.is_regular_file(error))
                continue;
            const fs::path &file = entry.path();
            if (isTemporary(file)) {
                fs::remove(file, error);
                ++temporary;
            } else if (folder == m_blobDir && !m_store.blobInUse(file.filename().string())) {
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

CloudServer::~CloudServer()
{
    stop();
}

void CloudServer::seedUser(const std::string &email, const std::string &password)
{
    const auto address = normaliseEmail(email);
    if (!address || !passwordProblem(password).empty())
        throw std::runtime_error(
            "--seed-user needs a valid address and a password of 6 or more characters");
    if (m_store.userByEmail(*address))
        return;
    const auto now = nowMillis();
    UserRecord user;
    user.id = crypto::randomUuid();
    user.email = *address;
    user.passwordHash = m_hasher.hash(password);
    user.emailConfirmedAt = now;
    user.providers = {"email"};
    user.createdAt = user.updatedAt = now;
    m_store.insertUser(user);
}

int CloudServer::bind(int port)
{
    m_port = m_server.bindAndListen("127.0.0.1", port);
    return m_port;
}

bool CloudServer::run()
{
    return m_server.listen_after_bind();
}

void CloudServer::stop()
{
    m_server.stop();
}

void CloudServer::reached(std::string_view step) const
{
    if (m_config.beforeAccountWrite)
        m_config.beforeAccountWrite(step);
}

std::string CloudServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string CloudServer::verifyLink(const std::string &token, const std::string &type,
                                    const std::string &redirectTo) const
{
    return baseUrl() + "/auth/v1/verify?" +
           encodeParams({{"token", token}, {"type", type}, {"redirect_to", redirectTo}});
}

json CloudServer::userJson(const UserRecord &user) const
{
    json identities = json::array();
    for (const auto &provider : user.providers) {
        identities.push_back({{"identity_id", identityId(user.id, provider)},
                              {"id", user.id},
                              {"user_id", user.id},
                              {"identity_data",
                               {{"email", user.email},
                                {"email_verified", user.emailConfirmedAt.has_value()},
                                {"sub", user.id}}},
                              {"provider", provider},
                              {"email", user.email},
                              {"last_sign_in_at", optionalTime(user.lastSignInAt)},
                              {"created_at", isoTime(user.createdAt)},
                              {"updated_at", isoTime(user.updatedAt)}});
    }
    json out = {
        {"id", user.id},
        {"aud", "authenticated"},
        {"role", "authenticated"},
        {"email", user.email},
        {"email_confirmed_at", optionalTime(user.emailConfirmedAt)},
        {"confirmed_at", optionalTime(user.emailConfirmedAt)},
        {"phone", ""},
        {"last_sign_in_at", optionalTime(user.lastSignInAt)},
        {"app_metadata",
         {{"provider", user.providers.empty() ? "email" : user.providers.front()},
          {"providers", user.providers}}},
        {"user_metadata", user.userMetadata},
        {"identities", identities},
        {"created_at", isoTime(user.createdAt)},
        {"updated_at", isoTime(user.updatedAt)},
        {"is_anonymous", false},
    };
    if (user.confirmationSentAt)
        out["confirmation_sent_at"] = isoTime(*user.confirmationSentAt);
    if (user.recoverySentAt)
        out["recovery_sent_at"] = isoTime(*user.recoverySentAt);
    if (user.newEmail) {
        out["new_email"] = *user.newEmail;
        out["email_change_sent_at"] = optionalTime(user.emailChangeSentAt);
    }
    return out;
}

json CloudServer::sessionJson(const UserRecord &user, const std::string &sessionId,
                              const std::string &refreshToken, const std::string &method)
{
    const std::int64_t now = nowMillis() / 1000;
    const std::int64_t expiresAt = now + m_config.accessTtlSeconds;
    const json claims = {
        {"aud", "authenticated"},
        {"exp", expiresAt},
        {"iat", now},
        {"iss", baseUrl() + "/auth/v1"},
        {"sub", user.id},
        {"email", user.email},
        {"phone", ""},
        {"app_metadata",
         {{"provider", user.providers.empty() ? "email" : user.providers.front()},
          {"providers", user.providers}}},
        {"user_metadata", user.userMetadata},
        {"role", "authenticated"},
        {"aal", "aal1"},
        {"amr", json::array({{{"method", method}, {"timestamp", now}}})},
        {"session_id", sessionId},
        {"is_anonymous", false},
    };
    return {{"access_token", m_jwt.sign(claims)},      {"token_type", "bearer"},
            {"expires_in", m_config.accessTtlSeconds}, {"expires_at", expiresAt},
            {"refresh_token", refreshToken},           {"user", userJson(user)}};
}

std::optional<json> CloudServer::newSession(const std::string &userId, const std::string &method,
                                            const std::optional<std::string> &passwordHash)
{
    const auto opened = m_store.openSession(userId, nowMillis(), passwordHash);
    if (!opened)
        return std::nullopt;
    return sessionJson(opened->user, opened->sessionId, opened->refreshToken, method);
}

std::variant<CloudServer::Caller, CloudServer::Refusal>
CloudServer::authenticate(const httplib::Request &request)
{
    const std::string token = bearerToken(request);
    if (token.empty())
        return Refusal{401, "no_authorization", "This endpoint requires a valid Bearer token"};
    const auto verified = m_jwt.verify(token, nowMillis() / 1000);
    if (!verified.claims) {
        return Refusal{403, "bad_jwt",
                       std::string("invalid JWT: unable to parse or verify signature, ") +
                           Jwt::describe(verified.failure)};
    }
    const auto &claims = *verified.claims;
    const std::string userId = claims.value("sub", "");
    const std::string sessionId = claims.value("session_id", "");
    auto user = m_store.userById(userId);
    if (!user)
        return Refusal{403, "user_not_found", "User from sub claim in JWT does not exist"};
    // A signed-out or deleted session ends its access tokens too, not only at `exp`.
    if (!m_store.sessionExists(sessionId, userId)) {
        return Refusal{403, "session_not_found",
                       "Session from session_id claim in JWT does not exist"};
    }
    return Caller{std::move(*user), sessionId};
}

void CloudServer::routes()
{
    m_server.set_payload_max_length(kMaxPayload);
    // Headers and body leave in separate writes: with Nagle's algorithm the second waits for
    // the client's delayed acknowledgement, about 40 ms on every kept-alive request.
    m_server.set_tcp_nodelay(true);

    m_server.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            // Refused before the body is read; one arriving past its limit is cut off as it
            // comes (HttpServer).
            const std::string length = request.get_header_value("Content-Length");
            if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
                (length.size() > 18 || std::stoull(length) > m_server.bodyLimit(request))) {
                if (isStoragePath(request.path))
                    storageError(response, 413, "Payload too large",
                                 "The object exceeded the maximum allowed size");
                else
                    authError(response, 413, "request_too_large", "Request body is too large");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Pages a browser opens and public objects carry no key, as with the hosted service.
            const bool open =
                ((request.method == "GET" || request.method == "HEAD") &&
                 request.path.starts_with("/storage/v1/object/public/")) ||
                (request.method == "GET" &&
                 (request.path == "/auth/v1/authorize" || request.path == "/auth/v1/callback" ||
                  request.path == "/auth/v1/verify")) ||
                // A release host is public, like the maker's download page.
                (request.method == "GET" && m_releases && request.path.starts_with("/releases/"));
            if (open)
                return httplib::Server::HandlerResponse::Unhandled;
            const std::string key = request.get_header_value("apikey");
            if (key.empty()) {
                sendJson(response, 401, {{"message", "No API key found in request"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!crypto::constantTimeEquals(key, m_config.anonKey)) {
                sendJson(response, 401, {{"message", "Invalid API key"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    m_server.setErrorHandler([this](const httplib::Request &request, httplib::Response &response) {
        if (!response.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        // A 416 with no body is httplib refusing a Range header it could not parse, before
        // routing. A header that cannot be read is ignored: a public object is served whole.
        constexpr std::string_view kPublic = "/storage/v1/object/public/";
        if (response.status == 416 && (request.method == "GET" || request.method == "HEAD") &&
            request.path.starts_with(kPublic)) {
            readPublicObject(request.path.substr(kPublic.size()), {}, response);
            return httplib::Server::HandlerResponse::Handled;
        }
        const int status = response.status;
        const std::string message = status == 413   ? "Request body is too large"
                                    : status == 404 ? "Not found"
                                                    : "Request failed";
        sendJson(response, status, {{"code", status}, {"msg", message}, {"message", message}});
        return httplib::Server::HandlerResponse::Handled;
    });

    m_server.set_exception_handler(
        [](const httplib::Request &request, httplib::Response &response, std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "tavro-cloud: %s %s failed: %s\n", request.method.c_str(),
                             request.path.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "tavro-cloud: %s %s failed\n", request.method.c_str(),
                             request.path.c_str());
            }
            authError(response, 500, "unexpected_failure", "Internal server error");
        });

    // The path only: queries carry one-time tokens and redirect targets.
    m_server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        std::fprintf(stderr, "tavro-cloud: %s %s %d\n", request.method.c_str(),
                     request.path.c_str(), response.status);
    });

    using Req = const httplib::Request &;
    using Res = httplib::Response &;
    m_server.Post("/auth/v1/signup", [this](Req q, Res s) { signUp(q, s); });
    m_server.Post("/auth/v1/token", [this](Req q, Res s) { token(q, s); });
    m_server.Get("/auth/v1/user", [this](Req q, Res s) { getUser(q, s); });
    m_server.Put("/auth/v1/user", [this](Req q, Res s) { updateUser(q, s); });
    m_server.Post("/auth/v1/logout", [this](Req q, Res s) { logout(q, s); });
    m_server.Post("/auth/v1/recover", [this](Req q, Res s) { recover(q, s); });
    m_server.Get("/auth/v1/authorize", [this](Req q, Res s) { authorize(q, s); });
    m_server.Get("/auth/v1/callback", [this](Req q, Res s) { providerCallback(q, s); });
    m_server.Get("/auth/v1/verify", [this](Req q, Res s) { verify(q, s); });
    m_server.Get("/auth/v1/settings", [this](Req, Res s) {
        sendJson(s, 200,
                 {{"external", {{"email", true}, {"google", true}, {"apple", true}}},
                  {"disable_signup", false},
                  {"mailer_autoconfirm", m_config.autoconfirm}});
    });
    m_server.Post(R"(/storage/v1/object/public/(.+))", [](Req, Res s) {
        storageError(s, 400, "InvalidRequest", "Public objects are read-only");
    });
    m_server.Post(R"(/storage/v1/object/(.+))",
                  [this](Req q, Res s) { uploadObject(q, s, false); });
    m_server.Put(R"(/storage/v1/object/(.+))", [this](Req q, Res s) { uploadObject(q, s, true); });
    m_server.Get(R"(/storage/v1/object/public/(.+))", [this](Req q, Res s) {
        readPublicObject(q.matches[1], q.get_header_value("Range"), s);
    });
    m_server.Post("/functions/v1/delete-account", [this](Req q, Res s) { deleteAccount(q, s); });
    if (m_releases) {
        m_server.Get("/releases/latest.json",
                     [this](Req q, Res s) { m_releases->serveManifest(q, s, baseUrl()); });
        m_server.Get(R"(/releases/(.+))",
                     [this](Req q, Res s) { m_releases->serveFile(q.matches[1], q, s); });
    }
}

void CloudServer::signUp(const httplib::Request &request, httplib::Response &response)
{
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const auto email = acceptedEmail(stringField(*body, "email"), response);
    if (!email)
        return;
    const std::string password = stringField(*body, "password");
    if (password.empty()) {
        authError(response, 422, "validation_failed", "Signup requires a valid password");
        return;
    }
    if (const auto problem = passwordProblem(password); !problem.empty()) {
        authError(response, 422, "weak_password", problem);
        return;
    }
    const auto metadata = metadataField(*body, "data");
    if (!metadata) {
        authError(response, 400, "validation_failed",
                  "User metadata must be a JSON object of at most 16 KiB");
        return;
    }
    const std::string redirectTo =
        mailRedirect(request, *body, kDefaultSignInRedirect, m_config.allowedRedirects);
    if (m_store.userByEmail(*email)) {
        authError(response, 422, "user_already_exists", "User already registered");
        return;
    }

    const auto now = nowMillis();
    UserRecord user;
    user.id = crypto::randomUuid();
    user.email = *email;
    user.passwordHash = m_hasher.hash(password);
    user.userMetadata = *metadata;
    user.providers = {"email"};
    user.createdAt = user.updatedAt = now;
    if (m_config.autoconfirm)
        user.emailConfirmedAt = now;
    else
        user.confirmationSentAt = now;
    // The insert decides a race between two sign-ups for one address.
    if (m_config.autoconfirm) {
        if (!m_store.insertUser(user)) {
            authError(response, 422, "user_already_exists", "User already registered");
            return;
        }
        const auto session = newSession(user.id, "password");
        if (!session) {
            // Deleted before its first session was opened.
            authError(response, 500, "unexpected_failure", "Internal server error");
            return;
        }
        sendJson(response, 200, *session);
        return;
    }
    // The mail is written before the account is committed, so that an account never exists
    // without the mail that confirms it; a retry after a failure starts afresh.
    bool inserted = false;
    try {
        inserted = m_store.insertUserWithLink(
            user, "signup", now + kSignupLinkTtlMs, [&](const std::string &token) {
                m_outbox.send(user.email, "Confirm your signup", "signup",
                              verifyLink(token, "signup", redirectTo));
            });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavro-cloud: sign-up refused, the confirmation mail failed: %s\n",
                     e.what());
        authError(response, 500, "unexpected_failure", "Error sending confirmation email");
        return;
    }
    if (!inserted) {
        authError(response, 422, "user_already_exists", "User already registered");
        return;
    }
    sendJson(response, 200, userJson(user));
}

void CloudServer::token(const httplib::Request &request, httplib::Response &response)
{
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const std::string grantType = request.get_param_value("grant_type");
    if (grantType == "password")
        passwordGrant(*body, response);
    else if (grantType == "refresh_token")
        refreshGrant(*body, response);
    else
        grantError(response, 400, "validation_failed", "unsupported_grant_type");
}

void CloudServer::passwordGrant(const json &body, httplib::Response &response)
{
    const std::string given = stringField(body, "email");
    const std::string password = stringField(body, "password");
    if (given.empty() || password.empty()) {
        grantError(response, 400, "validation_failed", "missing email or password");
        return;
    }
    const std::string email = normaliseEmail(given).value_or(given);
    if (!m_limiter.tryBegin(email)) {
        response.set_header("Retry-After", "300");
        authError(response, 429, "over_request_rate_limit",
                  "Too many requests: too many failed sign-in attempts, try again later");
        return;
    }
    const auto user = m_store.userByEmail(email);
    bool matches = false;
    if (user && user->passwordHash && password.size() <= kMaxPasswordLength)
        matches = m_hasher.verify(password, *user->passwordHash);
    else
        m_hasher.burnVerification(password.substr(0, kMaxPasswordLength));
    if (!matches) {
        grantError(response, 400, "invalid_credentials", "Invalid login credentials");
        return;
    }
    reached("sign-in");
    m_limiter.succeeded(email);
    if (!user->emailConfirmedAt) {
        grantError(response, 400, "email_not_confirmed", "Email not confirmed");
        return;
    }
    // The password checked may have been replaced meanwhile; it must not open a session then.
    const auto session = newSession(user->id, "password", user->passwordHash);
    if (!session) {
        grantError(response, 400, "invalid_credentials", "Invalid login credentials");
        return;
    }
    sendJson(response, 200, *session);
}

void CloudServer::refreshGrant(const json &body, httplib::Response &response)
{
    const std::string refreshToken = stringField(body, "refresh_token");
    if (refreshToken.empty()) {
        grantError(response, 400, "validation_failed", "Refresh Token is missing");
        return;
    }
    const auto rotation = m_store.rotateRefreshToken(refreshToken);
    using Status = AccountStore::Rotation::Status;
    if (rotation.status == Status::NotFound) {
        grantError(response, 400, "refresh_token_not_found",
                   "Invalid Refresh Token: Refresh Token Not Found");
        return;
    }
    if (rotation.status == Status::Reused) {
        grantError(response, 400, "refresh_token_already_used",
                   "Invalid Refresh Token: Already Used");
        return;
    }
    if (rotation.status == Status::Expired) {
        grantError(response, 400, "session_expired", "Invalid Refresh Token: Session Expired");
        return;
    }
    const auto user = m_store.userById(rotation.userId);
    if (!user) {
        grantError(response, 400, "refresh_token_not_found",
                   "Invalid Refresh Token: Refresh Token Not Found");
        return;
    }
    sendJson(response, 200,
             sessionJson(*user, rotation.sessionId, rotation.refreshToken, "token_refresh"));
}

void CloudServer::getUser(const httplib::Request &request, httplib::Response &response)
{
    const auto caller = authenticate(request);
    if (const auto *refusal = std::get_if<Refusal>(&caller)) {
        authError(response, refusal->status, refusal->code, refusal->message);
        return;
    }
    sendJson(response, 200, userJson(std::get<Caller>(caller).user));
}

void CloudServer::updateUser(const httplib::Request &request, httplib::Response &response)
{
    auto caller = authenticate(request);
    if (const auto *refusal = std::get_if<Refusal>(&caller)) {
        authError(response, refusal->status, refusal->code, refusal->message);
        return;
    }
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const UserRecord &user = std::get<Caller>(caller).user;
    const auto now = nowMillis();
    // Only what the request names is written, onto the row as it is then: the password hash
    // below takes long enough for another request to change the account meanwhile.
    AccountStore::UserChange change;
    change.at = now;

    if (body->contains("password")) {
        const std::string password = stringField(*body, "password");
        if (const auto problem = passwordProblem(password); !problem.empty()) {
            authError(response, 422, "weak_password", problem);
            return;
        }
        if (user.passwordHash && m_hasher.verify(password, *user.passwordHash)) {
            authError(response, 422, "same_password",
                      "New password should be different from the old password.");
            return;
        }
        change.passwordHash = m_hasher.hash(password);
    }

    if (body->contains("data")) {
        const auto data = metadataField(*body, "data");
        if (!data) {
            authError(response, 400, "validation_failed",
                      "User metadata must be a JSON object of at most 16 KiB");
            return;
        }
        // Top-level keys are merged; a null removes its key.
        change.metadataPatch = *data;
    }

    if (body->contains("email")) {
        const auto email = acceptedEmail(stringField(*body, "email"), response);
        if (!email)
            return;
        if (*email != user.email) {
            if (m_store.userByEmail(*email)) {
                authError(response, 422, "email_exists",
                          "A user with this email address has already been registered");
                return;
            }
            if (m_config.autoconfirm)
                change.email = *email;
            else
                change.newEmail = *email;
        }
    }

    reached("update-user");
    const auto outcome = m_store.changeUser(user.id, change, kMaxMetadataBytes);
    using Status = AccountStore::ChangeStatus;
    switch (outcome.status) {
    case Status::Changed:
        break;
    case Status::UserGone:
        authError(response, 403, "user_not_found", "User from sub claim in JWT does not exist");
        return;
    case Status::EmailTaken:
        authError(response, 422, "email_exists",
                  "A user with this email address has already been registered");
        return;
    case Status::MetadataTooLarge:
        authError(response, 400, "validation_failed",
                  "User metadata must be a JSON object of at most 16 KiB");
        return;
    }
    // Whoever knew the old password may hold a session: only the one that changed it stays.
    if (change.passwordHash) {
        m_store.endSessions(user.id, std::get<Caller>(caller).sessionId,
                            AccountStore::LogoutScope::Others);
    }
    if (change.newEmail) {
        const std::string token = m_store.createOneTimeToken(
            user.id, "email_change", now + kSignupLinkTtlMs, *change.newEmail);
        m_outbox.send(*change.newEmail, "Confirm your new email address", "email_change",
                      verifyLink(token, "email_change",
                                 mailRedirect(request, *body, kDefaultSignInRedirect,
                                              m_config.allowedRedirects)));
    }
    sendJson(response, 200, userJson(*outcome.user));
}

void CloudServer::logout(const httplib::Request &request, httplib::Response &response)
{
    const auto caller = authenticate(request);
    if (const auto *refusal = std::get_if<Refusal>(&caller)) {
        authError(response, refusal->status, refusal->code, refusal->message);
        return;
    }
    const std::string scopeText =
        request.has_param("scope") ? request.get_param_value("scope") : "global";
    AccountStore::LogoutScope scope;
    if (scopeText == "global") {
        scope = AccountStore::LogoutScope::Global;
    } else if (scopeText == "local") {
        scope = AccountStore::LogoutScope::Local;
    } else if (scopeText == "others") {
        scope = AccountStore::LogoutScope::Others;
    } else {
        authError(response, 400, "validation_failed",
                  "Unsupported logout scope: use global, local or others");
        return;
    }
    const auto &signedIn = std::get<Caller>(caller);
    m_store.endSessions(signedIn.user.id, signedIn.sessionId, scope);
    response.status = 204;
}

void CloudServer::recover(const httplib::Request &request, httplib::Response &response)
{
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const auto email = acceptedEmail(stringField(*body, "email"), response);
    if (!email)
        return;
    const std::string redirectTo =
        mailRedirect(request, *body, kDefaultRecoveryRedirect, m_config.allowedRedirects);
    // The same answer whether or not the address has an account.
    if (const auto user = m_store.userByEmail(*email)) {
        const auto now = nowMillis();
        const std::string token =
            m_store.createOneTimeToken(user->id, "recovery", now + kRecoveryLinkTtlMs);
        reached("recover");
        m_store.recordRecoverySent(user->id, now);
        m_outbox.send(user->email, "Reset your password", "recovery",
                      verifyLink(token, "recovery", redirectTo));
    }
    sendJson(response, 200, json::object());
}

void CloudServer::authorize(const httplib::Request &request, httplib::Response &response)
{
    const std::string provider = request.get_param_value("provider");
    if (provider != "google" && provider != "apple") {
        authError(response, 400, "validation_failed",
                  "Unsupported provider: provider is not enabled");
        return;
    }
    const std::string redirectTo = request.has_param("redirect_to")
                                       ? request.get_param_value("redirect_to")
                                       : std::string(kDefaultSignInRedirect);
    if (!isAllowedRedirect(redirectTo, m_config.allowedRedirects)) {
        sendPage(response, 400, "Sign-in refused",
                 "<p>The address to return to is not allowed. Only the application's own "
                 "links and the addresses this service was told to allow are.</p>");
        return;
    }
    std::string email = provider + ".user@example.com";
    if (request.has_param("login_hint")) {
        const auto hinted = normaliseEmail(request.get_param_value("login_hint"));
        if (!hinted) {
            sendPage(response, 400, "Sign-in refused", "<p>The account address is not valid.</p>");
            return;
        }
        email = *hinted;
    }
    const std::string next =
        "/auth/v1/callback?" +
        encodeParams({{"provider", provider}, {"redirect_to", redirectTo}, {"login_hint", email}});
    const std::string label = providerLabel(provider);
    sendPage(response, 200, "Sign in with " + label,
             "<p>This local account service stands in for " + htmlEscape(label) +
                 ". Continue to sign in as <strong>" + htmlEscape(email) +
                 "</strong>.</p><p>You will be sent back to <code>" + htmlEscape(redirectTo) +
                 "</code>.</p><a id=\"continue\" class=\"button\" href=\"" + htmlEscape(next) +
                 "\">Continue</a>");
}

void CloudServer::providerCallback(const httplib::Request &request, httplib::Response &response)
{
    const std::string provider = request.get_param_value("provider");
    const std::string redirectTo = request.get_param_value("redirect_to");
    const auto email = normaliseEmail(request.get_param_value("login_hint"));
    if ((provider != "google" && provider != "apple") ||
        !isAllowedRedirect(redirectTo, m_config.allowedRedirects) || !email) {
        sendPage(response, 400, "Sign-in refused", "<p>This sign-in link is not valid.</p>");
        return;
    }
    auto user = m_store.userByEmail(*email);
    if (user && std::find(user->providers.begin(), user->providers.end(), provider) ==
                    user->providers.end()) {
        // Linking would let anyone who names an address take over its password account.
        sendPage(response, 400, "Sign-in refused",
                 "<p>This address belongs to an account that does not sign in with " +
                     htmlEscape(providerLabel(provider)) + ".</p>");
        return;
    }
    if (!user) {
        const auto now = nowMillis();
        UserRecord created;
        created.id = crypto::randomUuid();
        created.email = *email;
        created.emailConfirmedAt = now;
        created.providers = {provider};
        created.userMetadata = {{"email", *email},
                                {"email_verified", true},
                                {"full_name", providerLabel(provider) + " User"},
                                {"name", providerLabel(provider) + " User"},
                                {"provider_id", created.id},
                                {"sub", created.id}};
        created.createdAt = created.updatedAt = now;
        if (!m_store.insertUser(created)) {
            sendPage(response, 409, "Sign-in refused", "<p>Please try again.</p>");
            return;
        }
        user = std::move(created);
    }
    const auto session = newSession(user->id, "oauth");
    if (!session) {
        sendPage(response, 409, "Sign-in refused", "<p>Please try again.</p>");
        return;
    }
    sendRedirect(response, redirectTo + "#" + sessionFragment(*session, "oauth"));
}

void CloudServer::verify(const httplib::Request &request, httplib::Response &response)
{
    const std::string type = request.get_param_value("type");
    const std::string token = request.get_param_value("token");
    if (type != "signup" && type != "recovery" && type != "email_change") {
        sendPage(response, 400, "Link not valid", "<p>This link is not valid.</p>");
        return;
    }
    std::string redirectTo = type == "recovery" ? kDefaultRecoveryRedirect : kDefaultSignInRedirect;
    if (request.has_param("redirect_to")) {
        redirectTo = request.get_param_value("redirect_to");
        if (!isAllowedRedirect(redirectTo, m_config.allowedRedirects)) {
            sendPage(response, 400, "Link not valid",
                     "<p>The address to return to is not allowed.</p>");
            return;
        }
    }
    const auto deny = [&](const char *code, const char *description) {
        sendRedirect(response, redirectTo + "#" +
                                   encodeParams({{"error", "access_denied"},
                                                 {"error_code", code},
                                                 {"error_description", description}}));
    };
    const auto spent =
        token.empty() ? std::nullopt : m_store.consumeOneTimeToken(token, type, nowMillis());
    if (!spent) {
        deny("otp_expired", "Email link is invalid or has expired");
        return;
    }
    reached("verify");
    // A sign-up link confirms the password that sign-up chose. Any other link proves only the
    // mailbox: the password of an unconfirmed account may be a stranger's who signed the
    // address up first, so it goes, and the owner sets one in the recovery session.
    const auto applied = m_store.applyLink(spent->userId, nowMillis(), type == "signup",
                                           type == "email_change" ? spent->newEmail : std::nullopt);
    if (applied == AccountStore::ChangeStatus::EmailTaken) {
        deny("email_exists", "A user with this email address has already been registered");
        return;
    }
    // A recovery ends every session: whoever prompted it may have lost control of one.
    if (applied == AccountStore::ChangeStatus::Changed && type == "recovery")
        m_store.endSessions(spent->userId, {}, AccountStore::LogoutScope::Global);
    const auto session =
        applied == AccountStore::ChangeStatus::Changed
            ? newSession(spent->userId, type == "recovery" ? "otp" : "email/signup")
            : std::nullopt;
    if (!session) {
        deny("otp_expired", "Email link is invalid or has expired");
        return;
    }
    sendRedirect(response, redirectTo + "#" + sessionFragment(*session, type));
}

void CloudServer::uploadObject(const httplib::Request &request, httplib::Response &response,
                               bool put)
{
    const std::string target = request.matches[1];
    const auto slash = target.find('/');
    const std::string bucket = target.substr(0, slash);
    if (bucket != kBucket) {
        storageError(response, 404, "Bucket not found", "Bucket not found");
        return;
    }
    const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    if (!isValidObjectName(name)) {
        storageError(response, 400, "InvalidKey", "Invalid key: " + name);
        return;
    }
    const auto caller = authenticate(request);
    if (const auto *refusal = std::get_if<Refusal>(&caller)) {
        storageError(response, refusal->status, "Unauthorized", refusal->message);
        return;
    }
    const auto &[user, sessionId] = std::get<Caller>(caller);
    // Each user writes only in the folder named after their id, so nobody can replace or
    // squat on another user's avatar.
    if (!name.starts_with(user.id + "/")) {
        storageError(response, 403, "Unauthorized", "new row violates row-level security policy");
        return;
    }

    // By reference: copies of a 5 MiB body, times the uploads running at once, add up.
    const std::string *content = &request.body;
    std::string contentType = request.get_header_value("Content-Type");
    if (request.is_multipart_form_data()) {
        const httplib::MultipartFormData *file = nullptr;
        for (const auto &[field, part] : request.files) {
            if (field != "cacheControl" && (file == nullptr || !part.filename.empty()))
                file = &part;
        }
        if (file == nullptr) {
            storageError(response, 400, "InvalidRequest", "No file in the form");
            return;
        }
        content = &file->content;
        contentType = file->content_type;
    }
    if (content->size() > kMaxObjectBytes) {
        storageError(response, 413, "Payload too large",
                     "The object exceeded the maximum allowed size");
        return;
    }
    const std::string type = mimeType(contentType);
    if (!isAcceptedImageType(type)) {
        storageError(response, 415, "invalid_mime_type",
                     "mime type " + (type.empty() ? std::string("(none)") : type) +
                         " is not supported");
        return;
    }
    const bool upsert = put || request.get_header_value("x-upsert") == "true";
    if (!upsert && m_store.object(bucket, name)) {
        storageError(response, 409, "Duplicate", "The resource already exists");
        return;
    }

    // The blob goes first and the row second, so that a row never points at nothing; a blob
    // whose row is not committed is removed here, or at the next start after a crash.
    const std::string blobId = crypto::randomUuid();
    writePrivateFile(m_blobDir / blobId, *content);
    AccountStore::Put stored;
    try {
        stored = m_store.putObject(
            bucket, name,
            StoredObject{blobId, user.id, type, static_cast<std::int64_t>(content->size())},
            sessionId);
    } catch (...) {
        std::error_code ignored;
        fs::remove(m_blobDir / blobId, ignored);
        throw;
    }
    std::error_code ignored;
    if (!stored.stored) {
        fs::remove(m_blobDir / blobId, ignored);
        storageError(response, 403, "Unauthorized", "The session ended during the upload");
        return;
    }
    if (stored.replaced)
        fs::remove(m_blobDir / *stored.replaced, ignored);
    sendJson(response, 200, {{"Id", blobId}, {"Key", bucket + "/" + name}});
}

void CloudServer::readPublicObject(const std::string &target, const std::string &range,
                                   httplib::Response &response)
{
    const auto slash = target.find('/');
    const std::string bucket = target.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    if (bucket != kBucket) {
        storageError(response, 404, "Bucket not found", "Bucket not found");
        return;
    }
    if (!isValidObjectName(name)) {
        storageError(response, 400, "InvalidKey", "Invalid key: " + name);
        return;
    }
    const auto object = m_store.object(bucket, name);
    // Streamed from the file rather than read whole: many readers of a large object at once
    // would otherwise each hold a copy. The open file stays readable if the object is replaced
    // meanwhile.
    auto file = object ? std::make_shared<std::ifstream>(m_blobDir / object->blobId,
                                                         std::ios::binary | std::ios::ate)
                       : nullptr;
    if (!file || !*file) {
        storageError(response, 404, "not_found", "Object not found");
        return;
    }
    const auto total = static_cast<std::uint64_t>(file->tellg());
    response.set_header("Cache-Control", "max-age=3600");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    response.set_header("Accept-Ranges", "bytes");
    const auto stream = [&](std::uint64_t first, std::uint64_t length) {
        response.set_content_provider(
            length, object->contentType,
            [file, first](std::size_t offset, std::size_t left, httplib::DataSink &sink) {
                char buffer[64 * 1024];
                file->seekg(static_cast<std::streamoff>(first + offset));
                file->read(buffer, static_cast<std::streamsize>(std::min(left, sizeof buffer)));
                const auto got = file->gcount();
                return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
            });
    };
    const std::string size = std::to_string(total);
    // A span of the whole object is answered as the object itself.
    auto answer = tavro::http::answerByteRange(range, total);
    if (answer.coversAll(total))
        answer.kind = tavro::http::ByteRangeAnswer::Kind::Whole;
    switch (answer.kind) {
    case tavro::http::ByteRangeAnswer::Kind::Whole:
        response.status = 200;
        // httplib takes a provider of no length for one of unknown length.
        if (total == 0)
            response.set_content(std::string(), object->contentType);
        else
            stream(0, total);
        break;
    case tavro::http::ByteRangeAnswer::Kind::Span:
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(answer.first) + "-" +
                                                 std::to_string(answer.last) + "/" + size);
        stream(answer.first, answer.last - answer.first + 1);
        break;
    case tavro::http::ByteRangeAnswer::Kind::Unsatisfiable:
        response.set_header("Content-Range", "bytes */" + size);
        storageError(response, 416, "InvalidRange", "The range is not satisfiable");
        break;
    }
}

void CloudServer::deleteAccount(const httplib::Request &request, httplib::Response &response)
{
    const auto caller = authenticate(request);
    if (const auto *refusal = std::get_if<Refusal>(&caller)) {
        functionError(response, 401, refusal->message);
        return;
    }
    if (m_config.failDeleteAccount) {
        functionError(response, 500,
                      "Account deletion is failing on this service (--fail-delete-account)");
        return;
    }
    const auto blobs = m_store.deleteAccount(std::get<Caller>(caller).user.id);
    for (const auto &blob : blobs) {
        std::error_code ignored;
        fs::remove(m_blobDir / blob, ignored);
    }
    sendJson(response, 200, {{"success", true}});
}

} // namespace tavro::cloud
