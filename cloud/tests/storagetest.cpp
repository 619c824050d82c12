#include "cloudprocess.h"
#include "cloudtestclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace tavro::cloud::testing;
using nlohmann::json;

namespace {

class StorageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_cloud = std::make_unique<CloudProcess>(); }
    static void TearDownTestSuite() { s_cloud.reset(); }

    json newAccount(const std::string &stem)
    {
        static int counter = 0;
        return m_client.signUp(stem + std::to_string(++counter) + "@example.com", "storage-pass-1");
    }

    httplib::Result upload(const std::string &method, const std::string &name,
                           const std::string &bytes, const std::string &token,
                           const std::string &type = "image/webp", bool upsert = true)
    {
        auto headers = m_client.headers(token);
        if (upsert)
            headers.emplace("x-upsert", "true");
        return m_client.raw(method, "/storage/v1/object/avatars/" + name, bytes, type, headers);
    }

    static httplib::Result publicRead(const std::string &name)
    {
        httplib::Client browser("127.0.0.1", s_cloud->port()); // no key, like an image loader
        return browser.Get(("/storage/v1/object/public/avatars/" + name).c_str());
    }

    static std::size_t blobCount()
    {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto &entry :
             std::filesystem::directory_iterator(s_cloud->dataDir() / "storage"))
            ++count;
        return count;
    }

    static std::unique_ptr<CloudProcess> s_cloud;
    TestClient m_client{*s_cloud};
};

std::unique_ptr<CloudProcess> StorageTest::s_cloud;

} // namespace

TEST_F(StorageTest, UpsertReplacesTheObjectAndThePublicAddressServesIt)
{
    const json session = newAccount("avatar");
    const std::string uid = session["user"]["id"];
    const std::string token = session["access_token"];
    const std::string name = uid + "/avatar.webp";

    const auto first = upload("POST", name, "RIFF-first-image", token);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(bodyOf(first)["Key"], "avatars/" + name);
    const auto read1 = publicRead(name);
    ASSERT_EQ(read1->status, 200);
    EXPECT_EQ(read1->body, "RIFF-first-image");
    EXPECT_EQ(read1->get_header_value("Content-Type"), "image/webp");
    EXPECT_EQ(read1->get_header_value("X-Content-Type-Options"), "nosniff");

    const auto withoutUpsert = upload("POST", name, "third", token, "image/webp", false);
    ASSERT_TRUE(withoutUpsert);
    EXPECT_EQ(withoutUpsert->status, 409);
    EXPECT_EQ(bodyOf(withoutUpsert)["message"], "The resource already exists");

    const std::size_t blobsBefore = blobCount();
    ASSERT_EQ(upload("PUT", name, "second-image", token, "image/jpeg")->status, 200);
    const auto read2 = publicRead(name);
    EXPECT_EQ(read2->body, "second-image");
    EXPECT_EQ(read2->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(blobCount(), blobsBefore) << "the replaced file is removed";

    // A multipart form, as browser-style clients send, carries the file and its type.
    httplib::MultipartFormDataItems form = {{"cacheControl", "3600", "", ""},
                                            {"", "png-bytes", "avatar.png", "image/png"}};
    httplib::Client client("127.0.0.1", s_cloud->port());
    auto headers = m_client.headers(token);
    headers.emplace("x-upsert", "true");
    const auto multipart =
        client.Post(("/storage/v1/object/avatars/" + uid + "/avatar.png").c_str(), headers, form);
    ASSERT_TRUE(multipart);
    ASSERT_EQ(multipart->status, 200) << multipart->body;
    const auto read3 = publicRead(uid + "/avatar.png");
    EXPECT_EQ(read3->body, "png-bytes");
    EXPECT_EQ(read3->get_header_value("Content-Type"), "image/png");

    EXPECT_EQ(publicRead(uid + "/missing.webp")->status, 404);
}

TEST_F(StorageTest, UploadsAreRefusedOutsideTheUsersFolderOrTheRules)
{
    const json owner = newAccount("owner");
    const json other = newAccount("other");
    const std::string uid = owner["user"]["id"];
    const std::string token = owner["access_token"];
    ASSERT_EQ(upload("POST", uid + "/avatar.webp", "owner-image", token)->status, 200);

    const struct
    {
        const char *name;
        std::string path;
        std::string token;
        std::string type;
        std::size_t size;
        int status;
    } cases[] = {
        {"no token", uid + "/a.webp", "", "image/webp", 10, 401},
        {"forged token", uid + "/a.webp", token + "x", "image/webp", 10, 403},
        {"someone else's folder", uid + "/avatar.webp", other["access_token"], "image/webp", 10,
         403},
        {"bucket root", "avatar.webp", token, "image/webp", 10, 403},
        {"html", uid + "/a.html", token, "text/html", 10, 415},
        {"no type", uid + "/a.webp", token, "", 10, 415},
        {"dot-dot", uid + "/../" + uid + "/b.webp", token, "image/webp", 10, 400},
        {"encoded dot-dot", uid + "/%2e%2e/x.webp", token, "image/webp", 10, 400},
        {"empty segment", uid + "//x.webp", token, "image/webp", 10, 400},
        {"backslash", uid + "/..%5Cx.webp", token, "image/webp", 10, 400},
        {"nul", uid + "/x%00.webp", token, "image/webp", 10, 400},
        {"out of the bucket", "../secrets/" + uid + "/x.webp", token, "image/webp", 10, 400},
        {"too large", uid + "/big.webp", token, "image/webp", 5 * 1024 * 1024 + 1, 413},
    };
    for (const auto &c : cases) {
        const auto result = upload("POST", c.path, std::string(c.size, 'x'), c.token, c.type);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
        EXPECT_TRUE(bodyOf(result)["message"].is_string()) << c.name;
    }
    const auto otherBucket = m_client.raw("POST", "/storage/v1/object/secrets/" + uid + "/x.webp",
                                          "x", "image/webp", m_client.headers(token));
    ASSERT_TRUE(otherBucket);
    EXPECT_EQ(otherBucket->status, 404);
    EXPECT_EQ(upload("POST", uid + "/max.webp", std::string(5 * 1024 * 1024, 'x'), token)->status,
              200)
        << "exactly the limit is fine";
    EXPECT_EQ(publicRead(uid + "/avatar.webp")->body, "owner-image");

    for (const std::string &name :
         {uid + "/../" + uid + "/avatar.webp", std::string("%2e%2e/%2e%2e/cloud.sqlite3")}) {
        const auto result = publicRead(name);
        ASSERT_TRUE(result);
        EXPECT_NE(result->status, 200) << name;
    }
}

TEST_F(StorageTest, DeleteAccountRemovesTheAccountItsSessionsAndItsObjects)
{
    const json doomed = newAccount("doomed");
    const json keeper = newAccount("keeper");
    const std::string uid = doomed["user"]["id"];
    const std::string token = doomed["access_token"];
    ASSERT_EQ(upload("POST", uid + "/avatar.webp", "doomed-image", token)->status, 200);
    ASSERT_EQ(upload("POST", uid + "/old/avatar.jpg", "older", token, "image/jpeg")->status, 200);
    const std::string keeperName = keeper["user"]["id"].get<std::string>() + "/avatar.webp";
    ASSERT_EQ(upload("POST", keeperName, "keeper-image", keeper["access_token"])->status, 200);
    const std::size_t blobsBefore = blobCount();

    const auto refused = m_client.post("/functions/v1/delete-account", json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(bodyOf(refused)["error"].is_string());

    const auto deleted = m_client.post("/functions/v1/delete-account", json::object(), token);
    ASSERT_TRUE(deleted);
    ASSERT_EQ(deleted->status, 200);
    EXPECT_EQ(bodyOf(deleted), json({{"success", true}}));

    EXPECT_EQ(publicRead(uid + "/avatar.webp")->status, 404);
    EXPECT_EQ(publicRead(uid + "/old/avatar.jpg")->status, 404);
    EXPECT_EQ(blobCount(), blobsBefore - 2);
    EXPECT_EQ(publicRead(keeperName)->body, "keeper-image");
    EXPECT_EQ(m_client.get("/auth/v1/user", token)->status, 403);
    EXPECT_EQ(m_client
                  .post("/auth/v1/token?grant_type=refresh_token",
                        {{"refresh_token", doomed["refresh_token"]}})
                  ->status,
              400);
    EXPECT_EQ(m_client.signIn(doomed["user"]["email"], "storage-pass-1")->status, 400);
    EXPECT_EQ(m_client.post("/functions/v1/delete-account", json::object(), token)->status, 401);
    // The address is free again.
    EXPECT_NO_THROW(m_client.signUp(doomed["user"]["email"], "storage-pass-2"));
}
