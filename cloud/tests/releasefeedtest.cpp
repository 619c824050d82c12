#include "cloudprocess.h"
#include "cloudtestclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

using namespace tavro::cloud::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path &file, const std::string &content)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

json manifest(const std::string &version, const std::string &url)
{
    return {{"version", version},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}};
}

// The feed folder is shared by the suite; tests that change it put it back.
class ReleaseFeedTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = fs::temp_directory_path() / ("tavro-releases-" + std::to_string(::getpid()));
        fs::remove_all(s_folder);
        writeFile(s_folder / "latest.json", manifest("1.1.0", "tavro-1.1.0.tar.gz").dump());
        writeFile(s_folder / "tavro-1.1.0.tar.gz", "stable package bytes");
        writeFile(s_folder / "beta" / "latest.json",
                  manifest("1.2.0-beta.1", "tavro-1.2.0-beta.1.tar.gz").dump());
        writeFile(s_folder / "beta" / "tavro-1.2.0-beta.1.tar.gz", "beta package bytes");
        CloudProcessOptions options;
        options.extraArguments = {"--releases", s_folder.string(), "--beta-tester",
                                  "Tester@Example.com"};
        s_cloud = std::make_unique<CloudProcess>(options);
        TestClient client(*s_cloud);
        s_testerToken = client.signUp("tester@example.com", "release-pass-1")["access_token"];
        s_otherToken = client.signUp("other@example.com", "release-pass-1")["access_token"];
    }
    static void TearDownTestSuite()
    {
        s_cloud.reset();
        fs::remove_all(s_folder);
    }

    // Like the updater: no public key, the track header and a bearer token when signed in.
    static httplib::Result fetch(const std::string &path, const std::string &track,
                                 const std::string &token = {})
    {
        httplib::Client client("127.0.0.1", s_cloud->port());
        httplib::Headers headers;
        if (!track.empty())
            headers.emplace("x-tavro-update-track", track);
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        return client.Get(path.c_str(), headers);
    }

    static inline fs::path s_folder;
    static inline std::unique_ptr<CloudProcess> s_cloud;
    static inline std::string s_testerToken;
    static inline std::string s_otherToken;
};

} // namespace

TEST_F(ReleaseFeedTest, TheTrackHeaderIsResolvedAgainstTheCallersAccount)
{
    struct Case
    {
        std::string track;
        std::string token;
        std::string resolved;
        std::string source;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"", "", "stable", "default", "1.1.0"},
        {"stable", s_testerToken, "stable", "header", "1.1.0"},
        {"beta", "", "stable", "signed-out", "1.1.0"},
        {"beta", "not-a-token", "stable", "signed-out", "1.1.0"},
        {"beta", s_otherToken, "stable", "not-beta-tester", "1.1.0"},
        {"beta", s_testerToken, "beta", "beta-tester", "1.2.0-beta.1"},
        {"nightly", s_testerToken, "stable", "unknown-track", "1.1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("track '" + c.track + "' token " + (c.token.empty() ? "none" : "given"));
        const auto result = fetch("/releases/latest.json", c.track, c.token);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200);
        EXPECT_EQ(result->get_header_value("x-tavro-update-track-resolved"), c.resolved);
        EXPECT_EQ(result->get_header_value("x-tavro-update-track-source"), c.source);
        EXPECT_EQ(result->get_header_value("x-tavro-update-manifest-served"),
                  c.resolved == "beta" ? "beta/latest.json" : "latest.json");
        EXPECT_EQ(result->get_header_value("x-tavro-update-fallback-manifest"), "false");
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
        const json body = json::parse(result->body);
        EXPECT_EQ(body["version"], c.version);
        // Relative package names come back as addresses under the manifest's own folder.
        const std::string url = body["platforms"]["linux-x86_64"]["url"];
        EXPECT_EQ(url, s_cloud->baseUrl() +
                           (c.resolved == "beta" ? "/releases/beta/" : "/releases/") + "tavro-" +
                           c.version + ".tar.gz");
    }
}

TEST_F(ReleaseFeedTest, ABetaTesterFallsBackToStableWhenNoBetaIsPublished)
{
    const fs::path beta = s_folder / "beta" / "latest.json";
    const fs::path aside = s_folder / "beta-latest.json.aside";
    fs::rename(beta, aside);
    const auto result = fetch("/releases/latest.json", "beta", s_testerToken);
    fs::rename(aside, beta);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("x-tavro-update-track-resolved"), "beta");
    EXPECT_EQ(result->get_header_value("x-tavro-update-manifest-served"), "latest.json");
    EXPECT_EQ(result->get_header_value("x-tavro-update-fallback-manifest"), "true");
    EXPECT_EQ(json::parse(result->body)["version"], "1.1.0");
}

TEST_F(ReleaseFeedTest, PackagesAreServedAndBetaOnesOnlyToBetaTesters)
{
    const auto stable = fetch("/releases/tavro-1.1.0.tar.gz", "");
    ASSERT_TRUE(stable);
    EXPECT_EQ(stable->status, 200);
    EXPECT_EQ(stable->body, "stable package bytes");

    const auto granted = fetch("/releases/beta/tavro-1.2.0-beta.1.tar.gz", "beta", s_testerToken);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->status, 200);
    EXPECT_EQ(granted->body, "beta package bytes");
    for (const std::string &token : {std::string(), s_otherToken}) {
        const auto refused = fetch("/releases/beta/tavro-1.2.0-beta.1.tar.gz", "beta", token);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 404);
        EXPECT_EQ(refused->body.find("beta package"), std::string::npos);
    }
}

TEST_F(ReleaseFeedTest, NothingOutsideTheFolderOrHiddenIsServed)
{
    writeFile(s_folder / ".hidden", "secret");
    for (const char *path :
         {"/releases/.hidden", "/releases/beta/../../cloud.sqlite3", "/releases/%2e%2e/anon_key",
          "/releases/missing.tar.gz", "/releases/beta"}) {
        SCOPED_TRACE(path);
        const auto result = fetch(path, "beta", s_testerToken);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_EQ(result->body.find("secret"), std::string::npos);
    }
}
