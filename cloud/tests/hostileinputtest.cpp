#include "cloudprocess.h"
#include "cloudtestclient.h"

#include <gtest/gtest.h>

using namespace tavro::cloud::testing;
using nlohmann::json;

TEST(HostileInput, SqlMetacharactersAreOnlyData)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const std::string email = "o'brien+x@example.com";
    const std::string password = "' OR '1'='1'; DROP TABLE users; --";
    const json metadata = {{"full_name", "Robert'); DROP TABLE users;--"},
                           {"note", "\"; DELETE FROM sessions; --"}};
    const json session = client.signUp(email, password, metadata);
    EXPECT_EQ(session["user"]["email"], email);
    EXPECT_EQ(session["user"]["user_metadata"], metadata);

    EXPECT_EQ(client.signIn(email, "' OR '1'='1")->status, 400);
    EXPECT_EQ(client.signIn("' OR 1=1 --@example.com", "anything-1")->status, 400);
    EXPECT_EQ(client.signIn("%' OR email LIKE '%", "anything-1")->status, 400);
    const auto ok = client.signIn(email, password);
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(bodyOf(ok)["user"]["user_metadata"], metadata);

    // The tables are intact: a second account works beside the first.
    client.signUp("second@example.com", "second-pass-1");
    EXPECT_EQ(client.signIn("second@example.com", "second-pass-1")->status, 200);
    EXPECT_EQ(client.signIn(email, password)->status, 200);
}

TEST(HostileInput, OversizedAndMalformedBodiesAreRefusedAndTheServiceCarriesOn)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const auto headers = client.headers("");
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    const struct
    {
        const char *name;
        std::string body;
        int status;
    } cases[] = {
        {"over 64 KiB",
         json({{"email", "big@example.com"}, {"password", std::string(70000, 'p')}}).dump(), 413},
        {"deep nesting",
         R"({"email":"deep@example.com","password":"deep-pass-1","data":)" + deep + "}", 400},
        {"not JSON", "{\"email\": ", 400},
        {"not an object", "[1,2,3]", 400},
        {"metadata too large",
         json({{"email", "meta@example.com"},
               {"password", "meta-pass-1"},
               {"data", {{"x", std::string(20000, 'm')}}}})
             .dump(),
         400},
        {"metadata not an object",
         json({{"email", "meta2@example.com"}, {"password", "meta-pass-1"}, {"data", "text"}})
             .dump(),
         400},
        {"password too long",
         json({{"email", "long@example.com"}, {"password", std::string(2000, 'p')}}).dump(), 422},
        {"address with a line break",
         json({{"email", "a@b.co\r\nBcc: x@example.com"}, {"password", "line-pass-1"}}).dump(),
         400},
    };
    for (const auto &c : cases) {
        const auto result =
            client.raw("POST", "/auth/v1/signup", c.body, "application/json", headers);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
        EXPECT_TRUE(bodyOf(result).is_object()) << c.name;
    }

    // Past the transport limit the service may answer 413 or close the connection; either
    // way it stays up.
    const auto huge = client.raw("POST", "/auth/v1/signup", std::string(7 * 1024 * 1024, 'x'),
                                 "application/json", headers);
    if (huge) {
        EXPECT_EQ(huge->status, 413);
    }
    EXPECT_NO_THROW(client.signUp("after@example.com", "after-pass-1"));
}

TEST(HostileInput, TokensNeverReachTheLog)
{
    CloudProcessOptions options;
    options.autoconfirm = false;
    CloudProcess cloud(options);
    TestClient client(cloud);
    ASSERT_EQ(
        client
            .post("/auth/v1/signup", {{"email", "quiet@example.com"}, {"password", "quiet-pass-1"}})
            ->status,
        200);
    const auto mail = cloud.lastMailTo("quiet@example.com");
    ASSERT_TRUE(mail.has_value());
    httplib::Client browser("127.0.0.1", cloud.port());
    const auto opened = browser.Get(pathOf(mail->link).c_str());
    ASSERT_TRUE(opened);
    const auto fragment = fragmentOf(opened->get_header_value("Location"));
    const std::string access = fragment.at("access_token");
    const auto renewed = client.post("/auth/v1/token?grant_type=refresh_token",
                                     {{"refresh_token", fragment.at("refresh_token")}});
    ASSERT_EQ(renewed->status, 200);
    ASSERT_EQ(client.get("/auth/v1/user", access)->status, 200);
    const std::string linkToken = percentDecode(mail->link.substr(
        mail->link.find("token=") + 6,
        mail->link.find('&', mail->link.find("token=")) - mail->link.find("token=") - 6));

    const std::string log = cloud.log();
    EXPECT_NE(log.find("/auth/v1/verify"), std::string::npos) << "requests are logged";
    for (const std::string &secret :
         {access, fragment.at("refresh_token"), bodyOf(renewed)["refresh_token"].get<std::string>(),
          bodyOf(renewed)["access_token"].get<std::string>(), linkToken}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}
