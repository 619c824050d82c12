#pragma once

#include "database.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cloud {

struct UserRecord
{
    std::string id;
    std::string email;
    std::optional<std::string> passwordHash; // none for accounts made through a provider
    std::optional<std::int64_t> emailConfirmedAt;
    std::optional<std::int64_t> lastSignInAt;
    std::optional<std::int64_t> confirmationSentAt;
    std::optional<std::int64_t> recoverySentAt;
    std::optional<std::string> newEmail;
    std::optional<std::int64_t> emailChangeSentAt;
    nlohmann::json userMetadata = nlohmann::json::object();
    std::vector<std::string> providers; // the first is the one the account was made with
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
};

struct StoredObject
{
    std::string blobId;
    std::string owner;
    std::string contentType;
    std::int64_t size = 0;
};

// The service's persistent state in one SQLite file. Every value goes through bound
// parameters; refresh and one-time tokens are kept only as SHA-256 digests.
class AccountStore
{
public:
    // Sessions, and with them their refresh and access tokens, end `sessionLifetimeMs` after
    // they began, however often they are refreshed. Throws std::runtime_error naming the file
    // when it is not a usable database.
    AccountStore(const std::filesystem::path &file, std::int64_t sessionLifetimeMs);

    std::optional<UserRecord> userById(const std::string &id);
    std::optional<UserRecord> userByEmail(const std::string &email);
    // False when the address is taken.
    bool insertUser(const UserRecord &user);
    // Inserts the user with a one-time link token of `type` and hands the token to `deliver`
    // before committing: when delivery throws, neither the user nor the token is kept. False
    // when the address is taken.
    bool insertUserWithLink(const UserRecord &user, const std::string &type, std::int64_t expiresAt,
                            const std::function<void(const std::string &token)> &deliver);
    bool updateUser(const UserRecord &user);
    // Deletes the account with its sessions, tokens and the rows of every object under
    // "<userId>/" or uploaded by it, in one transaction; answers those objects' blobs for
    // the caller to remove from disk.
    std::vector<std::string> deleteAccount(const std::string &userId);

    std::string createSession(const std::string &userId);
    // True while the session exists and has not outlived the session lifetime.
    bool sessionExists(const std::string &sessionId, const std::string &userId);
    enum class LogoutScope { Global, Local, Others };
    void endSessions(const std::string &userId, const std::string &sessionId, LogoutScope scope);

    std::string issueRefreshToken(const std::string &sessionId);
    struct Rotation
    {
        enum class Status { Rotated, NotFound, Reused, Expired } status = Status::NotFound;
        std::string userId;
        std::string sessionId;
        std::string refreshToken;
    };
    // Spends the token and issues its successor in one transaction. A token that was
    // already spent ends its whole session: somebody else may be holding the successor. So
    // does a token whose session has outlived the session lifetime.
    Rotation rotateRefreshToken(const std::string &token);

    std::string createOneTimeToken(const std::string &userId, const std::string &type,
                                   std::int64_t expiresAt,
                                   const std::optional<std::string> &newEmail = std::nullopt);
    struct OneTimeToken
    {
        std::string userId;
        std::optional<std::string> newEmail;
    };
    // Single use: a token found is deleted at once, expired or not.
    std::optional<OneTimeToken> consumeOneTimeToken(const std::string &token,
                                                    const std::string &type, std::int64_t now);

    std::optional<StoredObject> object(const std::string &bucket, const std::string &name);
    struct Put
    {
        bool stored = false;                 // false: the uploader's session has ended
        std::optional<std::string> replaced; // the blob the object had before
    };
    // Records the object if the uploader's session (and so the uploader) still exists, checked
    // in the same transaction, so that an upload racing the account's deletion either lands
    // before it (and is deleted with the account) or is refused.
    Put putObject(const std::string &bucket, const std::string &name, const StoredObject &object,
                  const std::string &sessionId);
    // Whether any object row refers to the blob.
    bool blobInUse(const std::string &blobId);

private:
    std::optional<UserRecord> readUser(Statement &statement);
    void bindUser(Statement &statement, const UserRecord &user);
    bool writeUser(std::string_view sql, const UserRecord &user);

    bool insertUserLocked(const UserRecord &user);

    std::mutex m_mutex;
    Database m_db;
    std::int64_t m_sessionLifetimeMs;
};

} // namespace tavro::cloud
