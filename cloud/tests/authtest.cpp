/*
 * Exercises the auth, storage and function routes of a running server over HTTP. Most tests share
 * one server that SetUpTestSuite starts once with a fixed JWT secret, one seeded account and one
 * extra allowed redirect target, and each test gets its own TestClient bound to it. Because
 * accounts persist across tests on that shared server, tests take fresh addresses from
 * uniqueEmail. Tests that need a different setup start their own process or an in-process server:
 * the sign-in limit, mail confirmation and a one-second token lifetime. Responses are read through
 * the helpers bodyOf, pathOf and fragmentOf.
 */
#include "cloudprocess.h"
#include "cloudtestclient.h"
#include "inprocesscloud.h"
#include "jwt.h"
#include "timeutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>

using namespace tavro::cloud;
using namespace tavro::cloud::testing;
using nlohmann::json;

namespace {

// Passed to the server and reused by the tests, so Jwt can verify issued tokens and forge tokens
// that carry a valid signature.
const std::string kJwtSecret = "auth-test-secret-0123456789-abcdefghijklmnop";

class AuthTest : public ::testing::Test
{
protected:
    // Runs once, before any fixture is constructed, so every test in the suite talks to this one
    // server.
    static void SetUpTestSuite()
    {
        CloudProcessOptions options;
        options.jwtSecret = kJwtSecret;
        // Each entry has the form address:password. Several tests depend on this seeded account:
        // sign-in, the taken address and the takeover refusal.
        options.seedUsers = {"seeded@example.com:seeded-pass-1"};
        // Makes this loopback target an allowed redirect; the browser sign-in test depends on it
        // being accepted while other addresses are refused.
        options.extraArguments = {"--allow-redirect", "http://127.0.0.1:9/"};
        s_cloud = std::make_unique<CloudProcess>(options);
    }
    static void TearDownTestSuite() { s_cloud.reset(); }

    static std::string uniqueEmail(const std::string &stem)
    {
        static int counter = 0;
        return stem + std::to_string(++counter) + "@example.com";
    }

    // Reset in TearDownTestSuite, which stops the server after the suite's last test.
    static std::unique_ptr<CloudProcess> s_cloud;
    // Valid because s_cloud is set in SetUpTestSuite before any fixture is built.
    TestClient m_client{*s_cloud};
};

std::unique_ptr<CloudProcess> AuthTest::s_cloud;

} // namespace

TEST_F(AuthTest, SignUpAnswersASessionAndATakenAddressIsRefused)
{
    const std::string email = uniqueEmail("Sign.Up");
    const json session = m_client.signUp(email, "first-pass-1", {{"full_name", "Ada"}});
    EXPECT_EQ(session["token_type"], "bearer");
    EXPECT_EQ(session["expires_in"], 3600);
    // expires_at holds absolute epoch seconds: now plus the 3600 of expires_in, with 30 seconds
    // allowed for delay.
    EXPECT_NEAR(session["expires_at"].get<double>(), std::time(nullptr) + 3600, 30);
    EXPECT_FALSE(session["refresh_token"].get<std::string>().empty());
    const json &user = session["user"];
    // The 1 in the address holds only if this is the process's first uniqueEmail call.
    EXPECT_EQ(user["email"], "sign.up1@example.com") << "addresses are kept lower-case";
    EXPECT_EQ(user["aud"], "authenticated");
    EXPECT_EQ(user["role"], "authenticated");
    EXPECT_TRUE(user["email_confirmed_at"].is_string());
    EXPECT_EQ(user["user_metadata"]["full_name"], "Ada");
    EXPECT_EQ(user["app_metadata"]["provider"], "email");
    for (const char *field : {"id", "created_at", "updated_at"})
        EXPECT_TRUE(user[field].is_string()) << field;

    // The same address in other letter case still counts as taken, because addresses are stored
    // lower-case.
    const json taken = bodyOf(m_client.post(
        "/auth/v1/signup", {{"email", "SIGN.UP1@example.com"}, {"password", "other-pass-2"}}));
    EXPECT_EQ(taken["code"], 422);
    EXPECT_EQ(taken["msg"], "User already registered");

    // The password abc is too short and is refused with 422, the same status as a taken address.
    const auto weak =
        m_client.post("/auth/v1/signup", {{"email", uniqueEmail("weak")}, {"password", "abc"}});
    ASSERT_TRUE(weak);
    EXPECT_EQ(weak->status, 422);
    EXPECT_NE(bodyOf(weak)["msg"].get<std::string>().find("Password should be at least"),
              std::string::npos);
    // An address with no @ is refused as a bad request (400) rather than 422.
    const auto badAddress =
        m_client.post("/auth/v1/signup", {{"email", "not-an-address"}, {"password", "pass-1234"}});
    ASSERT_TRUE(badAddress);
    EXPECT_EQ(badAddress->status, 400);
}

TEST_F(AuthTest, PasswordGrantAcceptsOnlyTheRightPair)
{
    // Mixed case in the address still matches the lower-case stored account.
    const auto ok = m_client.signIn("Seeded@Example.com", "seeded-pass-1");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(bodyOf(ok)["user"]["email"], "seeded@example.com");

    // A wrong password and an unknown address must give identical answers, so a response never
    // tells whether an address exists.
    for (const auto &[email, password] : std::vector<std::pair<std::string, std::string>>{
             {"seeded@example.com", "wrong-pass-1"}, {"nobody@example.com", "seeded-pass-1"}}) {
        const auto refused = m_client.signIn(email, password);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << email;
        const json body = bodyOf(refused);
        EXPECT_EQ(body["msg"], "Invalid login credentials") << email;
        EXPECT_EQ(body["error"], "invalid_grant") << email;
        EXPECT_EQ(body["error_description"], "Invalid login credentials") << email;
    }
}

TEST_F(AuthTest, RefreshTokensRotateAndASpentOneEndsTheSession)
{
    const json first = m_client.signUp(uniqueEmail("rotate"), "rotate-pass-1");
    const std::string refresh1 = first["refresh_token"];
    const auto rotated =
        m_client.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh1}});
    ASSERT_TRUE(rotated);
    ASSERT_EQ(rotated->status, 200);
    const json second = bodyOf(rotated);
    const std::string refresh2 = second["refresh_token"];
    EXPECT_NE(refresh2, refresh1);
    EXPECT_EQ(second["user"]["id"], first["user"]["id"]);
    EXPECT_EQ(m_client.get("/auth/v1/user", second["access_token"])->status, 200);

    // Replaying the spent first token is reported as reuse, which is a different message from an
    // unknown token.
    const auto reused =
        m_client.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh1}});
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 400);
    EXPECT_EQ(bodyOf(reused)["msg"], "Invalid Refresh Token: Already Used");

    // Whoever replayed the old token may hold the new one: the whole session is gone.
    const auto successor =
        m_client.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh2}});
    ASSERT_TRUE(successor);
    EXPECT_EQ(successor->status, 400);
    // The access token of the revoked session is refused as well, even though its signature and
    // expiry are still valid.
    EXPECT_EQ(m_client.get("/auth/v1/user", second["access_token"])->status, 403);

    // A token the server never issued gets the Not Found message, not the reuse message.
    const auto unknown =
        m_client.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "made-up"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(bodyOf(unknown)["msg"], "Invalid Refresh Token: Refresh Token Not Found");
}

TEST_F(AuthTest, UserEndpointRefusesBadSignaturesExpiredTokensAndEndedSessions)
{
    const json session = m_client.signUp(uniqueEmail("verify"), "verify-pass-1");
    const std::string token = session["access_token"];
    const auto ok = m_client.get("/auth/v1/user", token);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(bodyOf(ok)["id"], session["user"]["id"]);

    // Claims exactly like the real ones, signed with the real secret, but stale.
    const auto claims = Jwt(kJwtSecret).verify(token, std::time(nullptr)).claims;
    ASSERT_TRUE(claims.has_value());
    json expired = *claims;
    expired["exp"] = std::time(nullptr) - 5;
    json otherSession = *claims;
    // A well-formed id that matches no session: the signature is valid, so only the session lookup
    // can refuse it.
    otherSession["session_id"] = "00000000-0000-4000-8000-000000000000";

    // A missing token gets 401, while any token that is present but invalid gets 403.
    const struct
    {
        const char *name;
        std::string token;
        int status;
    } cases[] = {
        {"no token", "", 401},
        {"other secret", Jwt("some-other-secret-0123456789-abcdefghijkl").sign(*claims), 403},
        {"tampered", token.substr(0, token.size() - 3) + "AAA", 403},
        {"expired", Jwt(kJwtSecret).sign(expired), 403},
        {"unknown session", Jwt(kJwtSecret).sign(otherSession), 403},
    };
    for (const auto &c : cases) {
        const auto refused = m_client.get("/auth/v1/user", c.token);
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->status, c.status) << c.name;
        // Every refusal must still carry a string msg, whatever the status.
        EXPECT_TRUE(bodyOf(refused)["msg"].is_string()) << c.name;
    }
}

TEST_F(AuthTest, ShortLivedTokensExpireOnTheirOwn)
{
    // The service's clock is moved rather than waited for: expiry itself is what is tested.
    std::atomic<std::int64_t> skewMillis{0};
    // The callback sets ServerConfig before the server starts. The clock lambda reads skewMillis
    // on each call, so changing the atomic later moves the server's time forward without a lock.
    InProcessCloud cloud([&skewMillis](ServerConfig &config) {
        config.accessTtlSeconds = 1;
        config.clock = [&skewMillis] { return nowMillis() + skewMillis.load(); };
    });
    // This client is given the port and anon key of its own server directly, not a CloudProcess.
    TestClient client(cloud.port(), InProcessCloud::kAnonKey);
    const json session = client.signUp("brief@example.com", "brief-pass-1");
    EXPECT_EQ(session["expires_in"], 1);
    const std::string token = session["access_token"];
    ASSERT_EQ(client.get("/auth/v1/user", token)->status, 200);
    // exp is in whole seconds: after two it has passed whatever the rounding.
    skewMillis = 2100;
    const auto refused = client.get("/auth/v1/user", token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(bodyOf(refused)["msg"].get<std::string>().find("expired"), std::string::npos);
    // The refresh token still gets a fresh one, with a later expiry.
    const auto renewed = client.post("/auth/v1/token?grant_type=refresh_token",
                                     {{"refresh_token", session["refresh_token"]}});
    ASSERT_TRUE(renewed);
    ASSERT_EQ(renewed->status, 200);
    // The renewal is stamped with the server clock, now 2.1 s ahead, so its expires_at is later
    // than the first one.
    EXPECT_GT(bodyOf(renewed)["expires_at"].get<std::int64_t>(),
              session["expires_at"].get<std::int64_t>());
    EXPECT_EQ(client.get("/auth/v1/user", bodyOf(renewed)["access_token"])->status, 200);
}

TEST_F(AuthTest, UpdateUserMergesMetadataAndChangesPasswordAndEmail)
{
    const std::string email = uniqueEmail("update");
    const json session = m_client.signUp(email, "update-pass-1", {{"given_name", "Ada"}});
    const std::string token = session["access_token"];

    // Keys under data are merged into user_metadata, and a null value removes a key: given_name
    // disappears and full_name is added.
    const json updated = bodyOf(
        m_client.put("/auth/v1/user",
                     {{"data", {{"full_name", "Ada Lovelace"}, {"given_name", nullptr}}}}, token));
    EXPECT_EQ(updated["user_metadata"], json({{"full_name", "Ada Lovelace"}}));

    // Setting the same password again is refused with 422, and the old password keeps working
    // until the change below.
    const auto same = m_client.put("/auth/v1/user", {{"password", "update-pass-1"}}, token);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 422);
    ASSERT_EQ(m_client.put("/auth/v1/user", {{"password", "update-pass-2"}}, token)->status, 200);
    EXPECT_EQ(m_client.signIn(email, "update-pass-1")->status, 400);
    EXPECT_EQ(m_client.signIn(email, "update-pass-2")->status, 200);

    // The seeded account exists on the shared server, so moving to its address is refused as
    // taken.
    const auto taken = m_client.put("/auth/v1/user", {{"email", "seeded@example.com"}}, token);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 422);
    const std::string moved = uniqueEmail("moved");
    // On the shared server the new address takes effect at once, unlike the confirmation flow in
    // AuthMail.
    const json movedUser = bodyOf(m_client.put("/auth/v1/user", {{"email", moved}}, token));
    EXPECT_EQ(movedUser["email"], moved);
    EXPECT_EQ(m_client.signIn(moved, "update-pass-2")->status, 200);

    // An empty bearer token means no credentials, so the answer is 401 before the body is looked
    // at.
    EXPECT_EQ(m_client.put("/auth/v1/user", {{"password", "x"}}, "")->status, 401);
}

TEST_F(AuthTest, LogoutEndsTheSessionsTokensInTheAskedScope)
{
    const std::string email = uniqueEmail("logout");
    const json first = m_client.signUp(email, "logout-pass-1");
    const json second = bodyOf(m_client.signIn(email, "logout-pass-1"));
    const json third = bodyOf(m_client.signIn(email, "logout-pass-1"));

    // Local scope ends only the session that owns this token: its access and refresh tokens are
    // refused, and the second session survives.
    const auto local =
        m_client.post("/auth/v1/logout?scope=local", json::object(), first["access_token"]);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 204);
    EXPECT_EQ(m_client.get("/auth/v1/user", first["access_token"])->status, 403);
    EXPECT_EQ(m_client
                  .post("/auth/v1/token?grant_type=refresh_token",
                        {{"refresh_token", first["refresh_token"]}})
                  ->status,
              400);
    EXPECT_EQ(m_client.get("/auth/v1/user", second["access_token"])->status, 200);

    // Without a scope, as the hosted service: every session of the account ends.
    ASSERT_EQ(m_client.post("/auth/v1/logout", json::object(), second["access_token"])->status,
              204);
    EXPECT_EQ(m_client.get("/auth/v1/user", second["access_token"])->status, 403);
    EXPECT_EQ(m_client.get("/auth/v1/user", third["access_token"])->status, 403);
    // Logout without a token is 401, matching the other routes that need a user.
    EXPECT_EQ(m_client.post("/auth/v1/logout", json::object(), "")->status, 401);
}

TEST_F(AuthTest, EveryKeyedRouteRefusesAWrongOrMissingPublicKey)
{
    // A raw httplib client, so the apikey header is exactly what the loop below sets, or absent.
    httplib::Client client("127.0.0.1", s_cloud->port());
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/auth/v1/signup"},
        {"POST", "/auth/v1/token?grant_type=password"},
        {"GET", "/auth/v1/user"},
        {"PUT", "/auth/v1/user"},
        {"POST", "/auth/v1/logout"},
        {"POST", "/auth/v1/recover"},
        {"POST", "/storage/v1/object/avatars/x/a.png"},
        {"POST", "/functions/v1/delete-account"},
    };
    for (const auto &[method, path] : routes) {
        // Two cases per route: a wrong key, and an empty string that leaves the header out.
        for (const std::string &key : {std::string("wrong-key"), std::string()}) {
            httplib::Headers headers;
            if (!key.empty())
                headers.emplace("apikey", key);
            const auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                : method == "PUT"
                                    ? client.Put(path.c_str(), headers, "{}", "application/json")
                                    : client.Post(path.c_str(), headers, "{}", "application/json");
            ASSERT_TRUE(result) << path;
            EXPECT_EQ(result->status, 401) << method << " " << path << " key '" << key << "'";
            // The message tells a missing key apart from a wrong one.
            EXPECT_EQ(bodyOf(result)["message"],
                      key.empty() ? "No API key found in request" : "Invalid API key");
        }
    }
}

// Gets its own server so that the failure count cannot affect the shared server's seeded accounts.
TEST(AuthLimits, RepeatedFailedSignInsAreAnsweredWith429)
{
    CloudProcessOptions options;
    options.seedUsers = {"target@example.com:target-pass-1",
                         "bystander@example.com:bystander-pass-1"};
    CloudProcess cloud(options);
    TestClient client(cloud);
    // The first five wrong passwords get ordinary 400 refusals, and the sixth attempt is limited.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client.signIn("target@example.com", "guess-" + std::to_string(i))->status, 400);
    const auto limited = client.signIn("target@example.com", "target-pass-1");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429) << "the right password does not lift the limit";
    EXPECT_EQ(bodyOf(limited)["code"], 429);
    EXPECT_TRUE(limited->has_header("Retry-After"));
    // Case and spaces do not open a second counter.
    EXPECT_EQ(client.signIn(" TARGET@example.com", "guess-9")->status, 429);
    // The limit is kept per address, so another account still signs in.
    EXPECT_EQ(client.signIn("bystander@example.com", "bystander-pass-1")->status, 200);
}

TEST(AuthMail, SignUpConfirmationLinkSignsInOnceAndOnlyThen)
{
    CloudProcessOptions options;
    // Turning off autoconfirm makes sign-up send a confirmation mail instead of returning a
    // session.
    options.autoconfirm = false;
    CloudProcess cloud(options);
    TestClient client(cloud);
    const auto signup =
        client.post("/auth/v1/signup?redirect_to=tavrospeech%3A%2F%2Fauth%2Fcallback",
                    {{"email", "confirm@example.com"}, {"password", "confirm-pass-1"}});
    ASSERT_TRUE(signup);
    ASSERT_EQ(signup->status, 200);
    const json user = bodyOf(signup);
    // Without confirmation the answer is the user alone, with no tokens.
    EXPECT_FALSE(user.contains("access_token"));
    EXPECT_TRUE(user["email_confirmed_at"].is_null());
    EXPECT_TRUE(user["confirmation_sent_at"].is_string());

    const auto early = client.signIn("confirm@example.com", "confirm-pass-1");
    EXPECT_EQ(early->status, 400);
    EXPECT_EQ(bodyOf(early)["msg"], "Email not confirmed");

    // Reads the mail files the server wrote into its data folder and returns the newest one to
    // this address.
    const auto mail = cloud.lastMailTo("confirm@example.com");
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(mail->type, "signup");
    ASSERT_TRUE(mail->link.starts_with(cloud.baseUrl() + "/auth/v1/verify?")) << mail->link;

    httplib::Client browser("127.0.0.1", cloud.port());
    const auto opened = browser.Get(pathOf(mail->link).c_str()); // no apikey: a browser
    ASSERT_TRUE(opened);
    // Verification answers with a 303 whose Location carries the session in the URL fragment.
    EXPECT_EQ(opened->status, 303);
    const std::string location = opened->get_header_value("Location");
    EXPECT_TRUE(location.starts_with("tavrospeech://auth/callback#")) << location;
    const auto fragment = fragmentOf(location);
    EXPECT_EQ(fragment.at("type"), "signup");
    EXPECT_EQ(fragment.at("token_type"), "bearer");
    EXPECT_EQ(fragment.at("expires_in"), "3600");
    EXPECT_FALSE(fragment.at("refresh_token").empty());
    const auto me = client.get("/auth/v1/user", fragment.at("access_token"));
    ASSERT_EQ(me->status, 200);
    EXPECT_TRUE(bodyOf(me)["email_confirmed_at"].is_string());

    // Opening the same link again redirects with an error in place of tokens.
    const auto again = browser.Get(pathOf(mail->link).c_str());
    ASSERT_TRUE(again);
    const auto spent = fragmentOf(again->get_header_value("Location"));
    EXPECT_EQ(spent.count("access_token"), 0u) << "a link works once";
    EXPECT_EQ(spent.at("error_code"), "otp_expired");
    EXPECT_EQ(client.signIn("confirm@example.com", "confirm-pass-1")->status, 200);

    // A new address takes effect only through the link mailed to it.
    const std::string token = fragment.at("access_token");
    // With confirmation on, the change is held as new_email until the mail sent to the new address
    // is opened.
    const auto change = client.put("/auth/v1/user", {{"email", "renamed@example.com"}}, token);
    ASSERT_EQ(change->status, 200);
    EXPECT_EQ(bodyOf(change)["email"], "confirm@example.com");
    EXPECT_EQ(bodyOf(change)["new_email"], "renamed@example.com");
    EXPECT_EQ(client.signIn("renamed@example.com", "confirm-pass-1")->status, 400);
    const auto changeMail = cloud.lastMailTo("renamed@example.com");
    ASSERT_TRUE(changeMail.has_value());
    EXPECT_EQ(changeMail->type, "email_change");
    const auto changed = browser.Get(pathOf(changeMail->link).c_str());
    ASSERT_TRUE(changed);
    EXPECT_EQ(fragmentOf(changed->get_header_value("Location")).at("type"), "email_change");
    EXPECT_EQ(client.signIn("renamed@example.com", "confirm-pass-1")->status, 200);
    EXPECT_EQ(client.signIn("confirm@example.com", "confirm-pass-1")->status, 400);
}

TEST_F(AuthTest, RecoveryMailLeadsToARecoverySessionAndRevealsNothingAboutAddresses)
{
    const std::string email = uniqueEmail("recover");
    m_client.signUp(email, "recover-pass-1");
    // The shared server's outbox already holds mails from earlier tests, so only the increase is
    // checked.
    const auto before = s_cloud->mails().size();
    const auto asked = m_client.post("/auth/v1/recover?redirect_to=https%3A%2F%2Fexample.com%2F",
                                     {{"email", email}});
    ASSERT_EQ(asked->status, 200);
    // An unknown address gets the same body and status, but no mail: the count rises by exactly
    // one.
    const auto unknown = m_client.post("/auth/v1/recover", {{"email", "ghost@example.com"}});
    ASSERT_EQ(unknown->status, 200);
    EXPECT_EQ(unknown->body, asked->body);
    EXPECT_EQ(s_cloud->mails().size(), before + 1);

    const auto mail = s_cloud->lastMailTo(email);
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(mail->type, "recovery");
    httplib::Client browser("127.0.0.1", s_cloud->port());
    const auto opened = browser.Get(pathOf(mail->link).c_str());
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 303);
    const std::string location = opened->get_header_value("Location");
    // The disallowed address asked for was replaced by the app's own page.
    EXPECT_TRUE(location.starts_with("tavrospeech://auth/update-password#")) << location;
    const auto fragment = fragmentOf(location);
    EXPECT_EQ(fragment.at("type"), "recovery");
    const std::string token = fragment.at("access_token");
    // The recovery session's token is enough to set a new password without the old one.
    EXPECT_EQ(m_client.put("/auth/v1/user", {{"password", "recover-pass-2"}}, token)->status, 200);
    EXPECT_EQ(m_client.signIn(email, "recover-pass-2")->status, 200);

    // A verify link whose target was changed to a foreign address is refused before use.
    const std::string tampered = "/auth/v1/verify?token=x&type=recovery&redirect_to=" +
                                 std::string("https%3A%2F%2Fexample.com%2F");
    const auto refused = browser.Get(tampered.c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(refused->has_header("Location"));
}

TEST_F(AuthTest, BrowserSignInReturnsTokensInTheFragmentOnlyToAllowedTargets)
{
    httplib::Client browser("127.0.0.1", s_cloud->port());
    const auto page = browser.Get(
        "/auth/v1/authorize?provider=google&redirect_to=tavrospeech%3A%2F%2Fauth%2Fcallback");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    // The continue link is cut out of the HTML by plain text search, up to the closing quote.
    const std::string marker = "id=\"continue\" class=\"button\" href=\"";
    const auto at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos) << page->body;
    std::string href = page->body.substr(at + marker.size());
    href = href.substr(0, href.find('"'));
    // erase() rather than replace(): GCC 12 at -O3 warns falsely about the latter (-Wrestrict).
    for (std::size_t amp; (amp = href.find("&amp;")) != std::string::npos;)
        href.erase(amp + 1, 4);

    const auto continued = browser.Get(href.c_str());
    ASSERT_TRUE(continued);
    ASSERT_EQ(continued->status, 303);
    const std::string location = continued->get_header_value("Location");
    EXPECT_TRUE(location.starts_with("tavrospeech://auth/callback#")) << location;
    const auto fragment = fragmentOf(location);
    // Each of these keys must appear exactly once in the fragment.
    for (const char *key : {"access_token", "refresh_token", "expires_in", "token_type", "type"})
        EXPECT_EQ(fragment.count(key), 1u) << key;
    const json user = bodyOf(m_client.get("/auth/v1/user", fragment.at("access_token")));
    EXPECT_EQ(user["app_metadata"]["provider"], "google");
    EXPECT_EQ(user["identities"][0]["provider"], "google");

    // Hostile text in an allowed target is shown escaped, never as markup.
    const auto hostile = browser.Get(
        "/auth/v1/"
        "authorize?provider=apple&redirect_to=http%3A%2F%2F127.0.0.1%3A9%2F%3Fq%3D%3Cscript%3E");
    ASSERT_EQ(hostile->status, 200);
    EXPECT_EQ(hostile->body.find("<script>"), std::string::npos);
    EXPECT_NE(hostile->body.find("&lt;script&gt;"), std::string::npos);

    for (const char *target :
         {"https%3A%2F%2Fexample.com%2Fcb", "http%3A%2F%2F127.0.0.1%40example.com%2F",
          "http%3A%2F%2Flocalhost.example.com%2F", "javascript%3Aalert(1)"}) {
        for (const char *path :
             {"/auth/v1/authorize?provider=google&redirect_to=",
              "/auth/v1/callback?provider=google&login_hint=x%40example.com&redirect_to="}) {
            const auto refused = browser.Get((std::string(path) + target).c_str());
            ASSERT_TRUE(refused) << path << target;
            EXPECT_EQ(refused->status, 400) << path << target;
            EXPECT_FALSE(refused->has_header("Location")) << path << target;
            EXPECT_EQ(refused->body.find("access_token"), std::string::npos);
        }
    }
    // A provider outside those the server accepts is refused.
    EXPECT_EQ(browser.Get("/auth/v1/authorize?provider=github")->status, 400);

    // Naming a password account's address does not sign anyone into it.
    const auto takeover =
        browser.Get("/auth/v1/callback?provider=google&login_hint=seeded%40example.com"
                    "&redirect_to=tavrospeech%3A%2F%2Fauth%2Fcallback");
    ASSERT_TRUE(takeover);
    EXPECT_EQ(takeover->status, 400);
    EXPECT_FALSE(takeover->has_header("Location"));
}
