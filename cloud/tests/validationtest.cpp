#include "objectpath.h"
#include "options.h"
#include "redirects.h"

#include <gtest/gtest.h>

using namespace tavro::cloud;

TEST(RedirectAllowList, OnlyTheAppSchemeAndTheAddressesTheServiceAllows)
{
    const std::vector<std::string> none;
    const std::vector<std::string> configured = {"http://127.0.0.1:5173/callback",
                                                 "https://tavro.example", "http://[::1]:8080/"};
    const struct
    {
        std::string url;
        bool byDefault;
        bool whenConfigured;
    } cases[] = {
        {"tavrospeech://auth/callback", true, true},
        {"tavrospeech://auth/update-password", true, true},
        // Loopback is no safer than anywhere else: any local process may listen there.
        {"http://127.0.0.1:6666/steal", false, false},
        {"http://localhost/cb?x=1", false, false},
        {"http://127.0.0.1", false, false},
        {"http://127.0.0.1:5173/callback", false, true},
        {"http://127.0.0.1:5173/callback?x=1", false, true},
        {"http://127.0.0.1:5173/callback/next", false, true},
        {"http://127.0.0.1:5173/callbackx", false, false},
        {"http://127.0.0.1:51734/callback", false, false},
        {"http://127.0.0.1:5173@example.com/callback", false, false},
        {"https://tavro.example", false, true},
        {"https://tavro.example/auth/update-password", false, true},
        {"https://tavro.example.evil.com/", false, false},
        {"https://tavro.example@evil.com/", false, false},
        {"https://tavro.example:444/", false, false},
        {"http://tavro.example/", false, false},
        {"http://[::1]:8080/", false, true},
        {"http://[::1]:8080/cb", false, true},
        {"", false, false},
        {"https://example.com/", false, false},
        {"//example.com/", false, false},
        {"javascript:alert(1)", false, false},
        {"tavrospeech://", false, false},
        {"tavrospeech:/x", false, false},
        {"tavrospeech://auth/callback#other", false, false},
        {"tavrospeech://auth/call back", false, false},
        {"https://tavro.example/#x", false, false},
        {"https://tavro.example/\\@evil.com", false, false},
        {"https://tavro.example/\r\nLocation: x", false, false},
        {"file:///etc/passwd", false, false},
        {"HTTP://example.com/", false, false},
        {"tavrospeech://" + std::string(3000, 'a'), false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isAllowedRedirect(c.url, none), c.byDefault) << c.url;
        EXPECT_EQ(isAllowedRedirect(c.url, configured), c.whenConfigured) << c.url;
    }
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
    const auto parsed = parseOptions({"--port",
                                      "0",
                                      "--data",
                                      "d",
                                      "--autoconfirm",
                                      "--seed-user",
                                      "a@b.co:pa:ss",
                                      "--seed-user",
                                      "c@d.co:x1234567",
                                      "--access-ttl",
                                      "5",
                                      "--hash-iterations",
                                      "2000",
                                      "--session-ttl",
                                      "60",
                                      "--request-timeout",
                                      "3",
                                      "--allow-redirect",
                                      "http://127.0.0.1:5173/callback",
                                      "--allow-redirect",
                                      "https://tavro.example/",
                                      "--site-url",
                                      "https://site.example"});
    ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
    EXPECT_EQ(parsed.options->dataDir, "d");
    EXPECT_TRUE(parsed.options->autoconfirm);
    ASSERT_EQ(parsed.options->seedUsers.size(), 2u);
    EXPECT_EQ(parsed.options->seedUsers[0].second, "pa:ss");
    EXPECT_EQ(parsed.options->accessTtlSeconds, 5);
    EXPECT_EQ(parsed.options->hashIterations, 2000);
    EXPECT_EQ(parsed.options->sessionTtlSeconds, 60);
    EXPECT_EQ(parsed.options->requestTimeoutSeconds, 3);
    EXPECT_EQ(
        parsed.options->allowedRedirects,
        (std::vector<std::string>{"http://127.0.0.1:5173/callback", "https://tavro.example/"}));
    EXPECT_EQ(parsed.options->siteUrl, "https://site.example");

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
        {"--data", "d", "--allow-redirect"},
        {"--data", "d", "--allow-redirect", "127.0.0.1:5173"},
        {"--data", "d", "--allow-redirect", "ftp://127.0.0.1/"},
        {"--data", "d", "--allow-redirect", "http://"},
        {"--data", "d", "--allow-redirect", "http://127.0.0.1@evil.example/"},
        {"--data", "d", "--allow-redirect", "http://127.0.0.1/#x"},
        {"--data", "d", "--allow-redirect", "tavrospeech://auth"},
        {"--data", "d", "--site-url", "evil.example"},
    };
    for (const auto &args : mistakes) {
        const auto result = parseOptions(args);
        EXPECT_FALSE(result.options.has_value()) << args.back();
        EXPECT_FALSE(result.error.empty());
    }
}
