/*
 * Starts the cloud service as a separate process over a temporary data folder and checks what it
 * keeps on disk. The tests cover generated keys and accounts surviving a restart with owner-only
 * permissions, keys from the environment taking precedence, a short secret being refused, uploads
 * cut short by a kill leaving no temporary or unrecorded files after a restart, and damaged files
 * being reported and left untouched. Restarts reuse the same dataDir, so each later CloudProcess
 * reads what the earlier one wrote.
 */
#include "cloudprocess.h"
#include "cloudtestclient.h"
#include "database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace tavro::cloud::testing;
namespace fs = std::filesystem;

namespace {

// Returns the text before the first newline, without the newline itself, so it can be compared
// with the key and searched for in the log. The result is empty if the file cannot be read.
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
    // The data folder sits under root so that one remove_all at the end clears everything.
    options.dataDir = root / "cloud";

    std::string key;
    nlohmann::json session;
    {
        // The block ends the first process's lifetime before the second one is built on the same
        // folder.
        CloudProcess first(options);
        key = first.anonKey();
        EXPECT_GE(key.size(), 32u);
        TestClient client(first);
        session = client.signUp("kept@example.com", "kept-pass-1");

        // Each permission set is compared whole, so any extra group or other bit fails, and the
        // folder must be exactly 0700.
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
        // Getting the same key back shows that it was read from disk rather than generated again.
        // The old access token being accepted shows the signing secret was kept as well.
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
    // With the key supplied this way, the service is expected to write no anon_key file.
    options.anonKey = "public-key-from-the-environment";
    CloudProcess cloud(options);
    EXPECT_FALSE(fs::exists(cloud.dataDir() / "anon_key"));
    TestClient client(cloud);
    EXPECT_NO_THROW(client.signUp("env@example.com", "env-pass-12"));

    CloudProcessOptions weak;
    weak.jwtSecret = "too-short";
    // The refusal has to surface as a runtime_error from the CloudProcess constructor.
    EXPECT_THROW(CloudProcess{weak}, std::runtime_error);
}

namespace {

fs::path makeFolder(const char *stem)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

// Recursive, and it matches ".tmp-" anywhere in a file name, so it finds both the planted names
// and real ones in any subfolder.
std::vector<std::string> temporaryFilesUnder(const fs::path &folder)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// Each objects row contributes its blob_id, and the set merges duplicates so the result can be
// compared with the file names in storage.
std::set<std::string> recordedBlobs(const fs::path &database)
{
    tavro::cloud::Database db(database);
    auto select = db.prepare("SELECT blob_id FROM objects");
    std::set<std::string> blobs;
    while (select.step())
        blobs.insert(select.text(0));
    return blobs;
}

// Not recursive, and it throws filesystem_error if the storage folder does not exist.
std::set<std::string> storedBlobs(const fs::path &storage)
{
    std::set<std::string> blobs;
    for (const auto &entry : fs::directory_iterator(storage))
        blobs.insert(entry.path().filename().string());
    return blobs;
}

} // namespace

TEST(Persistence, WritesCutShortByAKillLeaveNothingBehindAfterARestart)
{
    const fs::path root = makeFolder("tavro-cloud-kill");
    CloudProcessOptions options;
    options.dataDir = root / "cloud";
    options.seedUsers = {"writer@example.com:writer-pass-1"};
    const std::string bytes(256 * 1024, 'w');
    std::mutex acknowledgedMutex;
    std::vector<std::string> acknowledged;
    std::size_t leftoversFromKills = 0;

    // Four rounds restart the service on the same folder and kill it later each time: after 150,
    // 190, 230 and 270 ms.
    for (int round = 0; round < 4; ++round) {
        CloudProcess cloud(options);
        TestClient client(cloud);
        const auto signedIn = client.signIn("writer@example.com", "writer-pass-1");
        ASSERT_EQ(signedIn->status, 200);
        const std::string token = bodyOf(signedIn)["access_token"];
        const std::string uid = bodyOf(signedIn)["user"]["id"];
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            // Names combine uid, round, thread and index, so no upload overwrites another. A
            // writer stops at its first failed or non-200 response, which means only uploads that
            // got a 200 are listed as acknowledged.
            writers.emplace_back([&, t] {
                TestClient writer(cloud);
                for (int k = 0; k < 1000; ++k) {
                    const std::string name = uid + "/" + std::to_string(round) + "-" +
                                             std::to_string(t) + "-" + std::to_string(k) + ".png";
                    const auto result = writer.raw("POST", "/storage/v1/object/avatars/" + name,
                                                   bytes, "image/png", writer.headers(token));
                    if (!result || result->status != 200)
                        return;
                    std::lock_guard lock(acknowledgedMutex);
                    acknowledged.push_back(name);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 40 * round));
        cloud.kill();
        // Writers are joined only after the kill, because their loops end on the first failed
        // request.
        for (auto &writer : writers)
            writer.join();
        const auto blobs = storedBlobs(options.dataDir / "storage");
        const auto rows = recordedBlobs(options.dataDir / "cloud.sqlite3");
        // A kill that leaves nothing behind is possible, so leftovers are recorded rather than
        // asserted. The planted files below make the restart check independent of timing.
        leftoversFromKills += temporaryFilesUnder(options.dataDir).size();
        for (const auto &blob : blobs)
            leftoversFromKills += rows.count(blob) == 0 ? 1 : 0;
    }
    RecordProperty("leftovers_from_kills", static_cast<int>(leftoversFromKills));
    // Without at least one acknowledged upload, the read-back loop would check nothing.
    ASSERT_FALSE(acknowledged.empty());

    // What a kill at a less lucky moment leaves, planted so that every kind is there.
    const fs::path storage = options.dataDir / "storage";
    std::ofstream(storage / "0f0e0d0c-0000-4000-8000-000000000000.tmp-AbCdEf") << "half";
    std::ofstream(storage / "0f0e0d0c-0000-4000-8000-000000000001") << "no row";
    std::ofstream(options.dataDir / "outbox" / "1-1.mail.tmp-AbCdEf") << "To: x";
    std::ofstream(options.dataDir / "anon_key.tmp-AbCdEf") << "half a key";

    {
        CloudProcess restarted(options);
        // gtest evaluates the streamed message only on failure, so front() runs only when the list
        // is not empty.
        EXPECT_TRUE(temporaryFilesUnder(options.dataDir).empty())
            << temporaryFilesUnder(options.dataDir).front();
        EXPECT_NE(restarted.log().find("removed what interrupted writes left"), std::string::npos)
            << restarted.log();
        // A plain client with no key or token reads through the public path, and each acknowledged
        // file must come back byte for byte.
        httplib::Client browser("127.0.0.1", restarted.port());
        for (const auto &name : acknowledged) {
            const auto read = browser.Get(("/storage/v1/object/public/avatars/" + name).c_str());
            ASSERT_TRUE(read);
            ASSERT_EQ(read->status, 200) << "acknowledged, then lost: " << name;
            ASSERT_EQ(read->body, bytes) << name;
        }
    }
    // Exact set equality means the planted blob with no row was removed and no row points to a
    // missing file.
    EXPECT_EQ(storedBlobs(storage), recordedBlobs(options.dataDir / "cloud.sqlite3"))
        << "every stored file has its record";
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(Persistence, DamagedFilesAreReportedAndNoKeyIsReplacedSilently)
{
    const struct
    {
        const char *name;
        const char *file;
        std::string content;
        // starts says whether the process should come up, and logSays is text expected in the log
        // or in the exception message.
        bool starts;
        const char *logSays;
    } cases[] = {
        {"garbage database", "cloud.sqlite3", std::string(8192, 'g'), false,
         "cloud.sqlite3 is not a usable database"},
        {"truncated database", "cloud.sqlite3", "SQLite format 3", false,
         "cloud.sqlite3 is not a usable database"},
        {"zero-length database", "cloud.sqlite3", "", true, "cloud.sqlite3 is empty"},
        {"empty public key", "anon_key", "", false, "anon_key is empty"},
        {"empty signing secret", "jwt_secret", "\n", false, "jwt_secret is empty"},
        {"unprintable signing secret", "jwt_secret",
         std::string("\x01\x02secret-with-control-bytes-0123456789\x7f", 40), false,
         "jwt_secret holds no usable key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = makeFolder("tavro-cloud-damaged");
        CloudProcessOptions options;
        options.dataDir = root / "cloud";
        // Whether the service lets go of what it opened before giving up.
        options.extraEnvironment = {"ASAN_OPTIONS=detect_leaks=1"};
        fs::create_directories(options.dataDir);
        std::ofstream(options.dataDir / c.file, std::ios::binary) << c.content;
        std::string log;
        // A successful start takes the log from the process, and a refusal takes it from the
        // exception. Each branch then checks that the outcome matches starts.
        try {
            CloudProcess cloud(options);
            log = cloud.log();
            EXPECT_TRUE(c.starts) << log;
            TestClient client(cloud);
            EXPECT_NO_THROW(client.signUp("fresh@example.com", "fresh-pass-1"));
        } catch (const std::runtime_error &e) {
            log = e.what();
            EXPECT_FALSE(c.starts) << log;
        }
        EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
        EXPECT_EQ(log.find("detected memory leaks"), std::string::npos) << log;
        // For refused cases the file is read back whole and must equal what was planted, so an
        // empty anon_key, for example, was not replaced by a newly generated key.
        if (!c.starts) {
            std::ifstream kept(options.dataDir / c.file, std::ios::binary);
            const std::string now((std::istreambuf_iterator<char>(kept)),
                                  std::istreambuf_iterator<char>());
            EXPECT_EQ(now, c.content) << "left as it was found";
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
}
