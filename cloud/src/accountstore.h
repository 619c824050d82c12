#pragma once

#include "database.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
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
    explicit AccountStore(const std::filesystem::path &file);

    std::optional<UserRecord> userById(const std::string &id);
    std::optional<UserRecord> userByEmail(const std::string &email);
    // False when the address is taken.
    bool insertUser(const UserRecord &user);
    bool updateUser(const UserRecord &user);
    // Deletes the account with its sessions, tokens and the rows of every object under
    // "<userId>/" or uploaded by it, in one transaction; answers those objects' blobs for
    // the caller to remove from disk.
    std::vector<std::string> deleteAccount(const std::string &userId);

    std::string createSession(const std::string &userId);
    bool sessionExists(const std::string &sessionId, const std::string &userId);
    enum class LogoutScope { Global, Local, Others };
    void endSessions(const std::string &userId, const std::string &sessionId, LogoutScope scope);

    std::string issueRefreshToken(const std::string &sessionId);
    struct Rotation
    {
        enum class Status { Rotated, NotFound, Reused } status = Status::NotFound;
        std::string userId;
        std::string sessionId;
        std::string refreshToken;
    };
    // Spends the token and issues its successor in one transaction. A token that was
    // already spent ends its whole session: somebody else may be holding the successor.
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
    // Records the object and answers the blob it replaced, if any.
    std::optional<std::string> putObject(const std::string &bucket, const std::string &name,
                                         const StoredObject &object);

private:
    std::optional<UserRecord> readUser(Statement &statement);
    void bindUser(Statement &statement, const UserRecord &user);
    bool writeUser(std::string_view sql, const UserRecord &user);

    std::mutex m_mutex;
    Database m_db;
};

} // namespace tavro::cloud
