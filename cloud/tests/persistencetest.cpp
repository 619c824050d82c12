#include "cloudprocess.h"
#include "cloudtestclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tavro::cloud::testing;
namespace fs = std::filesystem;

namespace {

std::string firstLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

TEST(Persistence, GeneratedKeysAndAccountsSurviveARestartAndStayPrivate)
{
    std::string pattern = (fs::temp_directory_path() / "tavro-cloud-persist-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    CloudProcessOptions options;
    options.dataDir = root / "cloud";

    std::string key;
    nlohmann::json session;
    {
        CloudProcess first(options);
        key = first.anonKey();
        EXPECT_GE(key.size(), 32u);
        TestClient client(first);
        session = client.signUp("kept@example.com", "kept-pass-1");

        const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
        for (const char *name : {"anon_key", "jwt_secret", "cloud.sqlite3"})
            EXPECT_EQ(fs::status(options.dataDir / name).permissions(), ownerOnly) << name;
        EXPECT_EQ(fs::status(options.dataDir).permissions(), fs::perms::owner_all);

        const std::string secret = firstLine(options.dataDir / "jwt_secret");
        EXPECT_GE(secret.size(), 32u);
        EXPECT_NE(secret, key);
        const std::string log = first.log();
        EXPECT_NE(log.find(key), std::string::npos) << "the public key is shown";
        EXPECT_EQ(log.find(secret), std::string::npos) << "the signing secret is not";
    }
    {
        CloudProcess second(options);
        EXPECT_EQ(second.anonKey(), key);
        TestClient client(second);
        EXPECT_EQ(client.get("/auth/v1/user", session["access_token"])->status, 200);
        EXPECT_EQ(client.signIn("kept@example.com", "kept-pass-1")->status, 200);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(Persistence, KeysFromTheEnvironmentWinAndAShortSecretIsRefused)
{
    CloudProcessOptions options;
    options.anonKey = "public-key-from-the-environment";
    CloudProcess cloud(options);
    EXPECT_FALSE(fs::exists(cloud.dataDir() / "anon_key"));
    TestClient client(cloud);
    EXPECT_NO_THROW(client.signUp("env@example.com", "env-pass-12"));

    CloudProcessOptions weak;
    weak.jwtSecret = "too-short";
    EXPECT_THROW(CloudProcess{weak}, std::runtime_error);
}
