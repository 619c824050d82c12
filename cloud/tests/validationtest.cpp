#include "objectpath.h"
#include "options.h"
#include "redirects.h"

#include <gtest/gtest.h>

using namespace tavro::cloud;

TEST(RedirectAllowList, OnlyTheAppSchemeAndLoopbackHttp)
{
    for (const char *allowed : {"tavrospeech://auth/callback", "tavrospeech://auth/update-password",
                                "http://127.0.0.1:5173/callback", "http://localhost/cb?x=1",
                                "http://[::1]:8080/", "http://127.0.0.1"}) {
        EXPECT_TRUE(isAllowedRedirect(allowed)) << allowed;
    }
    for (const char *refused : {"",
                                "https://example.com/",
                                "http://example.com/",
                                "http://127.0.0.1@example.com/",
                                "http://localhost:80@example.com/",
                                "http://127.0.0.1.example.com/",
                                "http://localhost.example.com/",
                                "http://127.0.0.1\\@example.com/",
                                "//example.com/",
                                "javascript:alert(1)",
                                "tavrospeech://",
                                "tavrospeech:/x",
                                "http://127.0.0.1:0/",
                                "http://127.0.0.1:65536/",
                                "http://127.0.0.1:/",
                                "http://127.0.0.1:80x/",
                                "http://[::1/",
                                "tavrospeech://auth/callback#other",
                                "tavrospeech://auth/call back",
                                "http://127.0.0.1/\r\nLocation: x",
                                "file:///etc/passwd",
                                "HTTP://example.com/"}) {
        EXPECT_FALSE(isAllowedRedirect(refused)) << refused;
    }
    EXPECT_FALSE(isAllowedRedirect("tavrospeech://" + std::string(3000, 'a')));
}

TEST(ObjectNames, StayInsideTheBucket)
{
    for (const char *good : {"u1/avatar.webp", "u1/a b.png", "u1/..x/y", "u1/x.."})
        EXPECT_TRUE(isValidObjectName(good)) << good;
    const std::string withNul("u1/a\0b", 6);
    for (const std::string &bad :
         {std::string(), std::string("/etc/passwd"), std::string("../x"), std::string("u1/../x"),
          std::string("u1/./x"), std::string("u1//x"), std::string("u1/"), std::string("u1\\x"),
          std::string("u1/a\nb"), withNul, std::string(1025, 'a'), std::string("..")}) {
        EXPECT_FALSE(isValidObjectName(bad)) << bad;
    }
}

TEST(Escaping, HtmlAndUrlEncodingLeaveNothingActive)
{
    EXPECT_EQ(htmlEscape(R"(<a href="x" onclick='y'>&</a>)"),
              "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(urlEncode("a b&c=d#e/é"), "a%20b%26c%3Dd%23e%2F%C3%A9");
    EXPECT_EQ(encodeParams({{"k&", "v="}, {"x", ""}}), "k%26=v%3D&x=");
}

TEST(Options, ParsesTheCommandLineAndRefusesMistakes)
{
    const auto parsed =
        parseOptions({"--port", "0", "--data", "d", "--autoconfirm", "--seed-user", "a@b.co:pa:ss",
                      "--seed-user", "c@d.co:x1234567", "--access-ttl", "5", "--hash-iterations",
                      "2000", "--session-ttl", "60", "--request-timeout", "3"});
    ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
    EXPECT_EQ(parsed.options->dataDir, "d");
    EXPECT_TRUE(parsed.options->autoconfirm);
    ASSERT_EQ(parsed.options->seedUsers.size(), 2u);
    EXPECT_EQ(parsed.options->seedUsers[0].second, "pa:ss");
    EXPECT_EQ(parsed.options->accessTtlSeconds, 5);
    EXPECT_EQ(parsed.options->hashIterations, 2000);
    EXPECT_EQ(parsed.options->sessionTtlSeconds, 60);
    EXPECT_EQ(parsed.options->requestTimeoutSeconds, 3);

    const std::vector<std::vector<std::string>> mistakes = {
        {"--port", "0"},
        {"--data", "d", "--port", "70000"},
        {"--data", "d", "--port"},
        {"--data", "d", "--seed-user", "no-colon"},
        {"--data", "d", "--seed-user", ":pw"},
        {"--data", "d", "--access-ttl", "0"},
        {"--data", "d", "--hash-iterations", "999"},
        {"--data", "d", "--session-ttl", "0"},
        {"--data", "d", "--request-timeout", "301"},
        {"--data", "d", "--frobnicate"},
    };
    for (const auto &args : mistakes) {
        const auto result = parseOptions(args);
        EXPECT_FALSE(result.options.has_value()) << args.back();
        EXPECT_FALSE(result.error.empty());
    }
}
