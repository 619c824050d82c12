/*
 * Turns each /auth/v1 request into calls on the shared CloudParts (the AccountStore in
 * parts.store, the password hasher, the mail outbox and the JWT signer) and answers in one of two
 * forms: JSON user and session objects in the shape of a hosted auth service, or small HTML pages
 * and 303 redirects for browser flows. Failures travel as thrown Refusal or GrantRefusal values;
 * the only handler that catches anything itself is sign-up, around its confirmation mail. Mail
 * links lead to verify, which spends a one-time token, applies what the link proves and opens a
 * session. Browser flows hand the session back in the URL fragment of an allowed redirect address.
 */
#include "cloudroutes.h"

#include "cloudanswers.h"
#include "redirects.h"
#include "requestbody.h"
#include "timeutil.h"

#include <algorithm>
#include <cstdio>

// The auth area, /auth/v1: accounts, sessions and their tokens, mails' links and the pages a
// browser sees while signing in.
namespace tavro::cloud {

using nlohmann::json;

namespace {

// Sign-up and email-change links stay valid for 24 h: 24 × 3600 × 1000 = 86,400,000 ms, added to
// the current time to give the token's expiry.
constexpr std::int64_t kSignupLinkTtlMs = 24LL * 3600 * 1000;
// Recovery links stay valid for one hour (3,600,000 ms), a shorter window than sign-up links get.
constexpr std::int64_t kRecoveryLinkTtlMs = 3600LL * 1000;
// Where sign-in and confirmation flows lead when no allowed redirect_to was given.
constexpr const char *kDefaultSignInRedirect = "tavrospeech://auth/callback";
// Where recovery flows lead by default, so the application can ask for a new password.
constexpr const char *kDefaultRecoveryRedirect = "tavrospeech://auth/update-password";

// The query parameter wins over the body field when both are present; the body's redirect_to is
// then ignored.
std::string redirectParameter(const httplib::Request &request, const json &body)
{
    if (request.has_param("redirect_to"))
        return request.get_param_value("redirect_to");
    return stringField(body, "redirect_to");
}

// The normalised address; refused when it is not one.
std::string acceptedEmail(const std::string &given)
{
    // normaliseEmail yields nothing for an address it cannot accept, which becomes a 400 here.
    auto email = normaliseEmail(given);
    if (!email)
        throw Refusal{400, "validation_failed", "Unable to validate email address: invalid format"};
    return *email;
}

// Where a mail's link should lead: the address asked for if it is allowed, else the default,
// as the hosted service falls back to its site address.
std::string mailRedirect(const httplib::Request &request, const json &body, const char *fallback,
                         const std::vector<std::string> &allowed)
{
    // A disallowed address silently falls back to the default rather than refusing the request,
    // unlike authorize and verify, which answer an error page.
    std::string redirectTo = redirectParameter(request, body);
    return isAllowedRedirect(redirectTo, allowed) ? redirectTo : std::string(fallback);
}

// The title is escaped both into the title tag and the heading, but `body` is inserted as it is,
// so every caller must escape anything from the request itself before passing it in.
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
    // These pages are the only HTML this file sends; JSON answers go through sendJson instead.
    response.status = status;
    // Nothing on these pages runs script, loads from elsewhere or may be framed.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    // Keeps this page's address out of the Referer of any navigation from it; for /auth/v1/verify
    // that address holds the one-time token in its query.
    response.set_header("Referrer-Policy", "no-referrer");
    // Keeps the pages out of caches, including redirects whose Location carries a session in its
    // fragment.
    response.set_header("Cache-Control", "no-store");
    response.set_content(htmlPage(title, body), "text/html; charset=utf-8");
}

// Sends the browser on to `target`, with a link as well for browsers that stop at custom
// schemes.
void sendRedirect(httplib::Response &response, const std::string &target)
{
    // The target goes into the link escaped, so a fragment holding tokens cannot break out of the
    // href attribute.
    sendPage(response, 303, "Returning to Tavro Speech",
             "<p><a id=\"continue\" class=\"button\" href=\"" + htmlEscape(target) +
                 "\">Open Tavro Speech</a></p>");
    // Set after sendPage, which sets only the other headers, so the 303 carries both the Location
    // and the fallback link.
    response.set_header("Location", target);
}

std::string providerLabel(const std::string &provider)
{
    // Anything but "google" is labelled Apple; every caller has already limited the provider to
    // those two.
    return provider == "google" ? "Google" : "Apple";
}

std::string identityId(const std::string &userId, const std::string &provider)
{
    // The id is derived rather than stored: the first 32 hex digits of SHA-256 over
    // "<userId>/<provider>", split 8-4-4-4-12 so it reads like a UUID. The same user and provider
    // always give the same id, so it stays stable across requests.
    const std::string hex = crypto::sha256Hex(userId + "/" + provider);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// The session as the URL fragment a browser sign-in returns with.
std::string sessionFragment(const json &session, const std::string &type)
{
    // Uses at() so a session missing any of these keys throws instead of yielding an empty value;
    // sessionJson always sets all of them.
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
    // An unset time becomes a JSON null rather than an absent key.
    return millis ? json(isoTime(*millis)) : json(nullptr);
}

json userJson(const UserRecord &user)
{
    // One identity per entry in providers, so a password account with "email" added later lists
    // both; an empty list gives no identities.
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
    // The account's provider is the first in its list, the one it was made with, or "email" when
    // the list is empty.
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
    // These keys appear only when set, rather than as nulls; email_change_sent_at is reported only
    // alongside a pending new_email.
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

std::string verifyLink(const CloudParts &parts, const std::string &token, const std::string &type,
                       const std::string &redirectTo)
{
    // All three values are percent-encoded into the query; verify reads them back by the same
    // names.
    return parts.baseUrl() + "/auth/v1/verify?" +
           encodeParams({{"token", token}, {"type", type}, {"redirect_to", redirectTo}});
}

json sessionJson(const CloudParts &parts, const UserRecord &user, const std::string &sessionId,
                 const std::string &refreshToken, const std::string &method)
{
    // Times in the token are whole seconds: with now = 1000 and accessTtlSeconds = 3600, exp and
    // expires_at are 4600 and expires_in is 3600.
    const std::int64_t now = parts.nowMillis() / 1000;
    const std::int64_t expiresAt = now + parts.config.accessTtlSeconds;
    // The claims repeat userJson's app_metadata so a client reading the token sees the same
    // provider list; amr records how this session was reached, as named by the caller.
    const json claims = {
        {"aud", "authenticated"},
        {"exp", expiresAt},
        {"iat", now},
        {"iss", parts.baseUrl() + "/auth/v1"},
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
    // Only the access token is made here; the refresh token is passed on as the store issued it,
    // and the user object is built from the record the store returned with the session.
    return {{"access_token", parts.jwt.sign(claims)},
            {"token_type", "bearer"},
            {"expires_in", parts.config.accessTtlSeconds},
            {"expires_at", expiresAt},
            {"refresh_token", refreshToken},
            {"user", userJson(user)}};
}

// Signs the account in: nullopt when it is gone or, with `passwordHash`, when its password is no
// longer the one that was checked.
std::optional<json> newSession(CloudParts &parts, const std::string &userId,
                               const std::string &method,
                               const std::optional<std::string> &passwordHash = std::nullopt)
{
    // The store records the sign-in and opens the session together, so the user returned already
    // carries this sign-in's time.
    const auto opened = parts.store.openSession(userId, parts.nowMillis(), passwordHash);
    if (!opened)
        return std::nullopt;
    return sessionJson(parts, opened->user, opened->sessionId, opened->refreshToken, method);
}

void signUp(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    // value() throws std::bad_optional_access when the body is not a JSON object, ending the
    // request before any field is read.
    const json body = readJsonObject(request.body).value();
    const std::string email = acceptedEmail(stringField(body, "email"));
    const std::string password = stringField(body, "password");
    // An empty password gets its own validation_failed answer before passwordProblem can call it
    // weak.
    if (password.empty()) {
        throw Refusal{422, "validation_failed", "Signup requires a valid password"};
    }
    if (const auto problem = passwordProblem(password); !problem.empty()) {
        throw Refusal{422, "weak_password", problem};
    }
    // Refused whenever metadataField yields nothing; the message names the limits a client must
    // keep to.
    const auto metadata = metadataField(body, "data");
    if (!metadata) {
        throw Refusal{400, "validation_failed",
                      "User metadata must be a JSON object of at most 16 KiB"};
    }
    // Worked out before the account exists, so a disallowed redirect never refuses the sign-up, it
    // only changes where the mail leads.
    const std::string redirectTo =
        mailRedirect(request, body, kDefaultSignInRedirect, parts.config.allowedRedirects);
    // Checked before hashing so a taken address costs no hash; the insert below still decides when
    // two sign-ups race.
    if (parts.store.userByEmail(email)) {
        throw Refusal{422, "user_already_exists", "User already registered"};
    }

    const auto now = parts.nowMillis();
    UserRecord user;
    user.id = crypto::randomUuid();
    user.email = email;
    user.passwordHash = parts.hasher.hash(password);
    user.userMetadata = *metadata;
    user.providers = {"email"};
    // Exactly one of the two times is set: confirmed now under autoconfirm, otherwise the time the
    // confirmation mail is sent.
    user.createdAt = user.updatedAt = now;
    if (parts.config.autoconfirm)
        user.emailConfirmedAt = now;
    else
        user.confirmationSentAt = now;
    // The insert decides a race between two sign-ups for one address.
    if (parts.config.autoconfirm) {
        // False when the address was taken between the lookup above and this insert.
        if (!parts.store.insertUser(user)) {
            throw Refusal{422, "user_already_exists", "User already registered"};
        }
        // An autoconfirmed sign-up is signed in at once, with "password" as the sign-in method.
        const auto session = newSession(parts, user.id, "password");
        if (!session) {
            // Deleted before its first session was opened.
            throw Refusal{500, "unexpected_failure", "Internal server error"};
        }
        sendJson(response, 200, *session);
        return;
    }
    // The mail is written before the account is committed, so that an account never exists
    // without the mail that confirms it; a retry after a failure starts afresh.
    bool inserted = false;
    try {
        // insertUserWithLink calls the lambda before committing; an exception from the outbox
        // rolls back the user and token and lands in the catch below as a 500.
        inserted = parts.store.insertUserWithLink(
            user, "signup", now + kSignupLinkTtlMs, [&](const std::string &token) {
                parts.outbox.send(user.email, "Confirm your signup", "signup",
                                  verifyLink(parts, token, "signup", redirectTo));
            });
    } catch (const std::exception &e) {
        // The cause goes only to the server's log; the client sees a fixed message.
        std::fprintf(stderr, "tavro-cloud: sign-up refused, the confirmation mail failed: %s\n",
                     e.what());
        throw Refusal{500, "unexpected_failure", "Error sending confirmation email"};
    }
    if (!inserted) {
        throw Refusal{422, "user_already_exists", "User already registered"};
    }
    // An unconfirmed sign-up answers the user object alone, with no session, until the link is
    // followed.
    sendJson(response, 200, userJson(user));
}

void passwordGrant(CloudParts &parts, const json &body, httplib::Response &response)
{
    const std::string given = stringField(body, "email");
    const std::string password = stringField(body, "password");
    if (given.empty() || password.empty()) {
        // Both fields are required; this refusal comes before the rate limiter, so it never counts
        // against an address.
        throw GrantRefusal{{400, "validation_failed", "missing email or password"}};
    }
    // An address that does not normalise is used as given, so it still passes through the limiter
    // and fails as invalid credentials rather than as a validation error.
    const std::string email = normaliseEmail(given).value_or(given);
    // Attempts are limited per address before any lookup; Retry-After asks the client to wait 300
    // seconds.
    if (!parts.limiter.tryBegin(email)) {
        response.set_header("Retry-After", "300");
        throw Refusal{429, "over_request_rate_limit",
                      "Too many requests: too many failed sign-in attempts, try again later"};
    }
    const auto user = parts.store.userByEmail(email);
    bool matches = false;
    // Every path calls the hasher exactly once: verify when there is a hash and the password is
    // within kMaxPasswordLength, otherwise burnVerification with the password cut to that length.
    // Provider accounts have no hash and so never match.
    if (user && user->passwordHash && password.size() <= kMaxPasswordLength)
        matches = parts.hasher.verify(password, *user->passwordHash);
    else
        parts.hasher.burnVerification(password.substr(0, kMaxPasswordLength));
    if (!matches) {
        throw GrantRefusal{{400, "invalid_credentials", "Invalid login credentials"}};
    }
    parts.reached("sign-in");
    // The limiter is told of success as soon as the password matches, even when the account is
    // still unconfirmed.
    parts.limiter.succeeded(email);
    // Checked only after the password matched, so only someone holding the password learns that
    // the address waits for confirmation.
    if (!user->emailConfirmedAt) {
        throw GrantRefusal{{400, "email_not_confirmed", "Email not confirmed"}};
    }
    // The password checked may have been replaced meanwhile; it must not open a session then.
    const auto session = newSession(parts, user->id, "password", user->passwordHash);
    // The account was deleted or its password changed since the check; both answer like a wrong
    // password.
    if (!session) {
        throw GrantRefusal{{400, "invalid_credentials", "Invalid login credentials"}};
    }
    sendJson(response, 200, *session);
}

void refreshGrant(CloudParts &parts, const json &body, httplib::Response &response)
{
    const std::string refreshToken = stringField(body, "refresh_token");
    if (refreshToken.empty()) {
        throw GrantRefusal{{400, "validation_failed", "Refresh Token is missing"}};
    }
    // One transaction spends the token and issues its successor; a reused or outlived token has
    // already ended its session inside the store by the time its status comes back.
    const auto rotation = parts.store.rotateRefreshToken(refreshToken);
    using Status = AccountStore::Rotation::Status;
    if (rotation.status == Status::NotFound) {
        throw GrantRefusal{
            {400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"}};
    }
    if (rotation.status == Status::Reused) {
        throw GrantRefusal{
            {400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"}};
    }
    if (rotation.status == Status::Expired) {
        throw GrantRefusal{{400, "session_expired", "Invalid Refresh Token: Session Expired"}};
    }
    // Read after the rotation's transaction; an account deleted in between answers as a missing
    // token, although its successor token was already issued.
    const auto user = parts.store.userById(rotation.userId);
    if (!user) {
        throw GrantRefusal{
            {400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"}};
    }
    sendJson(response, 200,
             sessionJson(parts, *user, rotation.sessionId, rotation.refreshToken, "token_refresh"));
}

void token(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const json body = readJsonObject(request.body).value();
    // The grant type comes from the query, not the body, and the body must still parse as a JSON
    // object first.
    const std::string grantType = request.get_param_value("grant_type");
    if (grantType == "password")
        passwordGrant(parts, body, response);
    else if (grantType == "refresh_token")
        refreshGrant(parts, body, response);
    else
        throw GrantRefusal{{400, "validation_failed", "unsupported_grant_type"}};
}

void getUser(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    // value() throws when authenticate yields no caller, so no handler below runs unauthenticated.
    const Caller caller = parts.authenticate(request).value();
    sendJson(response, 200, userJson(caller.user));
}

void updateUser(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const Caller caller = parts.authenticate(request).value();
    const json body = readJsonObject(request.body).value();
    // This is the account as read at authentication; it serves the checks below, while the store
    // writes only the fields in `change`.
    const UserRecord &user = caller.user;
    const auto now = parts.nowMillis();
    // Only what the request names is written, onto the row as it is then: the password hash
    // below takes long enough for another request to change the account meanwhile.
    AccountStore::UserChange change;
    change.at = now;

    if (body.contains("password")) {
        // passwordProblem runs before the same-password check, so a weak password is refused
        // without paying for a verify.
        const std::string password = stringField(body, "password");
        if (const auto problem = passwordProblem(password); !problem.empty()) {
            throw Refusal{422, "weak_password", problem};
        }
        // Compared against the hash as it was at authentication; a provider account with no hash
        // never counts as the same password.
        if (user.passwordHash && parts.hasher.verify(password, *user.passwordHash)) {
            throw Refusal{422, "same_password",
                          "New password should be different from the old password."};
        }
        change.passwordHash = parts.hasher.hash(password);
    }

    if (body.contains("data")) {
        // The patch alone must pass metadataField; the store can still answer MetadataTooLarge
        // against kMaxMetadataBytes.
        const auto data = metadataField(body, "data");
        if (!data) {
            throw Refusal{400, "validation_failed",
                          "User metadata must be a JSON object of at most 16 KiB"};
        }
        // Top-level keys are merged; a null removes its key.
        change.metadataPatch = *data;
    }

    if (body.contains("email")) {
        const std::string email = acceptedEmail(stringField(body, "email"));
        // Naming the current address changes nothing; the lookup only gives an early answer, and
        // the store still reports EmailTaken on a race.
        if (email != user.email) {
            if (parts.store.userByEmail(email)) {
                throw Refusal{422, "email_exists",
                              "A user with this email address has already been registered"};
            }
            // With autoconfirm the address changes at once; otherwise it waits as newEmail until
            // its link is followed.
            if (parts.config.autoconfirm)
                change.email = email;
            else
                change.newEmail = email;
        }
    }

    parts.reached("update-user");
    // Every part of the change is applied or none is; outcome.user is the account as it stands
    // afterwards.
    const auto outcome = parts.store.changeUser(user.id, change, kMaxMetadataBytes);
    using Status = AccountStore::ChangeStatus;
    // The switch names every status, so only Changed reaches the code below.
    switch (outcome.status) {
    case Status::Changed:
        break;
    case Status::UserGone:
        throw Refusal{403, "user_not_found", "User from sub claim in JWT does not exist"};
    case Status::EmailTaken:
        throw Refusal{422, "email_exists",
                      "A user with this email address has already been registered"};
    case Status::MetadataTooLarge:
        throw Refusal{400, "validation_failed",
                      "User metadata must be a JSON object of at most 16 KiB"};
    }
    // Whoever knew the old password may hold a session: only the one that changed it stays.
    if (change.passwordHash) {
        // Runs after the change commits, sparing the caller's own session; the new password is
        // already stored by then.
        parts.store.endSessions(user.id, caller.sessionId, AccountStore::LogoutScope::Others);
    }
    if (change.newEmail) {
        // The token carries the new address, so verify can apply it; it reuses the 24 h sign-up
        // lifetime.
        const std::string token = parts.store.createOneTimeToken(
            user.id, "email_change", now + kSignupLinkTtlMs, *change.newEmail);
        parts.outbox.send(*change.newEmail, "Confirm your new email address", "email_change",
                          verifyLink(parts, token, "email_change",
                                     mailRedirect(request, body, kDefaultSignInRedirect,
                                                  parts.config.allowedRedirects)));
    }
    sendJson(response, 200, userJson(*outcome.user));
}

void logout(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const Caller caller = parts.authenticate(request).value();
    // With no scope parameter every session of the account ends, this one included.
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
        throw Refusal{400, "validation_failed",
                      "Unsupported logout scope: use global, local or others"};
    }
    const auto &signedIn = caller;
    parts.store.endSessions(signedIn.user.id, signedIn.sessionId, scope);
    // 204 sends no body.
    response.status = 204;
}

void recover(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const json body = readJsonObject(request.body).value();
    const std::string email = acceptedEmail(stringField(body, "email"));
    const std::string redirectTo =
        mailRedirect(request, body, kDefaultRecoveryRedirect, parts.config.allowedRedirects);
    // The same answer whether or not the address has an account.
    if (const auto user = parts.store.userByEmail(email)) {
        const auto now = parts.nowMillis();
        // The token is stored before the mail is sent, so the link in the mail can always be
        // found.
        const std::string token =
            parts.store.createOneTimeToken(user->id, "recovery", now + kRecoveryLinkTtlMs);
        parts.reached("recover");
        // Recorded only for existing accounts; recovery_sent_at then shows up in userJson.
        parts.store.recordRecoverySent(user->id, now);
        parts.outbox.send(user->email, "Reset your password", "recovery",
                          verifyLink(parts, token, "recovery", redirectTo));
    }
    sendJson(response, 200, json::object());
}

void authorize(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const std::string provider = request.get_param_value("provider");
    // Only these two providers are offered; anything else, including a missing provider, is
    // refused as JSON.
    if (provider != "google" && provider != "apple") {
        throw Refusal{400, "validation_failed", "Unsupported provider: provider is not enabled"};
    }
    // With no redirect_to the default sign-in address is used; unlike mailRedirect, a disallowed
    // one gets an error page, not the default.
    const std::string redirectTo = request.has_param("redirect_to")
                                       ? request.get_param_value("redirect_to")
                                       : std::string(kDefaultSignInRedirect);
    if (!isAllowedRedirect(redirectTo, parts.config.allowedRedirects)) {
        sendPage(response, 400, "Sign-in refused",
                 "<p>The address to return to is not allowed. Only the application's own "
                 "links and the addresses this service was told to allow are.</p>");
        return;
    }
    // Without a login_hint the sign-in uses a fixed placeholder address for the provider.
    std::string email = provider + ".user@example.com";
    if (request.has_param("login_hint")) {
        const auto hinted = normaliseEmail(request.get_param_value("login_hint"));
        if (!hinted) {
            sendPage(response, 400, "Sign-in refused", "<p>The account address is not valid.</p>");
            return;
        }
        email = *hinted;
    }
    // Everything the callback needs rides in its query; the callback checks each value again,
    // since the link can be edited before it is followed.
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

void providerCallback(CloudParts &parts, const httplib::Request &request,
                      httplib::Response &response)
{
    const std::string provider = request.get_param_value("provider");
    const std::string redirectTo = request.get_param_value("redirect_to");
    // All three values are checked again here: provider, an allowed redirect and an address that
    // normalises.
    const auto email = normaliseEmail(request.get_param_value("login_hint"));
    if ((provider != "google" && provider != "apple") ||
        !isAllowedRedirect(redirectTo, parts.config.allowedRedirects) || !email) {
        sendPage(response, 400, "Sign-in refused", "<p>This sign-in link is not valid.</p>");
        return;
    }
    auto user = parts.store.userByEmail(*email);
    if (user && std::find(user->providers.begin(), user->providers.end(), provider) ==
                    user->providers.end()) {
        // Linking would let anyone who names an address take over its password account.
        sendPage(response, 400, "Sign-in refused",
                 "<p>This address belongs to an account that does not sign in with " +
                     htmlEscape(providerLabel(provider)) + ".</p>");
        return;
    }
    // A new account made through a provider is confirmed at once and has no password hash.
    if (!user) {
        const auto now = parts.nowMillis();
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
        // False when another request took the address since the lookup; the browser is asked to
        // try again.
        if (!parts.store.insertUser(created)) {
            sendPage(response, 409, "Sign-in refused", "<p>Please try again.</p>");
            return;
        }
        user = std::move(created);
    }
    // Nullopt when the account was deleted between the lookup and now.
    const auto session = newSession(parts, user->id, "oauth");
    if (!session) {
        sendPage(response, 409, "Sign-in refused", "<p>Please try again.</p>");
        return;
    }
    // The session goes in the fragment, after '#', where browsers keep it out of the requests they
    // send.
    sendRedirect(response, redirectTo + "#" + sessionFragment(*session, "oauth"));
}

void verify(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    const std::string type = request.get_param_value("type");
    const std::string token = request.get_param_value("token");
    // Only the three link types this file mails out are accepted.
    if (type != "signup" && type != "recovery" && type != "email_change") {
        sendPage(response, 400, "Link not valid", "<p>This link is not valid.</p>");
        return;
    }
    // With no redirect_to the default depends on the type; a given one must be allowed or the link
    // is refused outright.
    std::string redirectTo = type == "recovery" ? kDefaultRecoveryRedirect : kDefaultSignInRedirect;
    if (request.has_param("redirect_to")) {
        redirectTo = request.get_param_value("redirect_to");
        if (!isAllowedRedirect(redirectTo, parts.config.allowedRedirects)) {
            sendPage(response, 400, "Link not valid",
                     "<p>The address to return to is not allowed.</p>");
            return;
        }
    }
    // Errors also go back to the redirect address in its fragment, so the application can show
    // them.
    const auto deny = [&](const char *code, const char *description) {
        sendRedirect(response, redirectTo + "#" +
                                   encodeParams({{"error", "access_denied"},
                                                 {"error_code", code},
                                                 {"error_description", description}}));
    };
    // An empty token is never looked up; a token found is deleted whether or not it has expired.
    const auto spent = token.empty()
                           ? std::nullopt
                           : parts.store.consumeOneTimeToken(token, type, parts.nowMillis());
    if (!spent) {
        deny("otp_expired", "Email link is invalid or has expired");
        return;
    }
    parts.reached("verify");
    // A sign-up link confirms the password that sign-up chose. Any other link proves only the
    // mailbox: the password of an unconfirmed account may be a stranger's who signed the
    // address up first, so it goes, and the owner sets one in the recovery session.
    const auto applied =
        parts.store.applyLink(spent->userId, parts.nowMillis(), type == "signup",
                              type == "email_change" ? spent->newEmail : std::nullopt);
    // The new address was taken after the link was sent; the spent token cannot be used again.
    if (applied == AccountStore::ChangeStatus::EmailTaken) {
        deny("email_exists", "A user with this email address has already been registered");
        return;
    }
    // A recovery ends every session: whoever prompted it may have lost control of one.
    if (applied == AccountStore::ChangeStatus::Changed && type == "recovery")
        parts.store.endSessions(spent->userId, {}, AccountStore::LogoutScope::Global);
    // UserGone leaves session empty and answers as an expired link; recovery sessions are marked
    // "otp", the others "email/signup".
    const auto session =
        applied == AccountStore::ChangeStatus::Changed
            ? newSession(parts, spent->userId, type == "recovery" ? "otp" : "email/signup")
            : std::nullopt;
    if (!session) {
        deny("otp_expired", "Email link is invalid or has expired");
        return;
    }
    // The fragment's type is the link's type, so the application can tell a recovery from a
    // confirmation.
    sendRedirect(response, redirectTo + "#" + sessionFragment(*session, type));
}

} // namespace

void registerAuthRoutes(httplib::Server &server, CloudParts &parts)
{
    using Req = const httplib::Request &;
    using Res = httplib::Response &;
    // Each handler captures this pointer, so `parts` must outlive the server.
    CloudParts *p = &parts;
    server.Post("/auth/v1/signup", [p](Req q, Res s) { signUp(*p, q, s); });
    server.Post("/auth/v1/token", [p](Req q, Res s) { token(*p, q, s); });
    server.Get("/auth/v1/user", [p](Req q, Res s) { getUser(*p, q, s); });
    server.Put("/auth/v1/user", [p](Req q, Res s) { updateUser(*p, q, s); });
    server.Post("/auth/v1/logout", [p](Req q, Res s) { logout(*p, q, s); });
    server.Post("/auth/v1/recover", [p](Req q, Res s) { recover(*p, q, s); });
    server.Get("/auth/v1/authorize", [p](Req q, Res s) { authorize(*p, q, s); });
    server.Get("/auth/v1/callback", [p](Req q, Res s) { providerCallback(*p, q, s); });
    server.Get("/auth/v1/verify", [p](Req q, Res s) { verify(*p, q, s); });
    // Advertises email, Google and Apple sign-in and whether sign-ups are confirmed without mail.
    server.Get("/auth/v1/settings", [p](Req, Res s) {
        sendJson(s, 200,
                 {{"external", {{"email", true}, {"google", true}, {"apple", true}}},
                  {"disable_signup", false},
                  {"mailer_autoconfirm", p->config.autoconfirm}});
    });
}

} // namespace tavro::cloud
