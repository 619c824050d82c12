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

    // The writes below set only the columns they are about, never a copy of the row read
    // earlier: requests on one account run at once, and one that spent a password hash's time
    // between reading and writing would otherwise undo what another changed meanwhile.

    void recordRecoverySent(const std::string &userId, std::int64_t at);

    struct UserChange
    {
        std::optional<std::string> passwordHash; // also adds the "email" provider
        // Merged into the kept metadata key by key; a null removes its key.
        std::optional<nlohmann::json> metadataPatch;
        std::optional<std::string> email;    // takes effect at once, ending a pending change
        std::optional<std::string> newEmail; // waits for its confirmation link
        std::int64_t at = 0;
    };
    enum class ChangeStatus { Changed, UserGone, EmailTaken, MetadataTooLarge };
    struct ChangeOutcome
    {
        ChangeStatus status = ChangeStatus::UserGone;
        std::optional<UserRecord> user; // as it is after the change
    };
    // Applies every part of the change or, when one is refused, none.
    ChangeOutcome changeUser(const std::string &userId, const UserChange &change,
                             std::size_t maxMetadataBytes);

    // What following a mail link proves, in one transaction: an unconfirmed address becomes
    // confirmed (losing its password unless `keepPassword`), and `newEmail`, if any, becomes
    // the account's address. UserGone or EmailTaken leave the account as it was.
    ChangeStatus applyLink(const std::string &userId, std::int64_t at, bool keepPassword,
                           const std::optional<std::string> &newEmail);

    // Deletes the account with its sessions, tokens and the rows of every object under
    // "<userId>/" or uploaded by it, in one transaction; answers those objects' blobs for
    // the caller to remove from disk.
    std::vector<std::string> deleteAccount(const std::string &userId);

    struct OpenedSession
    {
        UserRecord user; // as it is now, with this sign-in recorded
        std::string sessionId;
        std::string refreshToken;
    };
    // Records a sign-in and opens a session with its first refresh token, in one transaction.
    // Nullopt when the account is gone or, with `passwordHash`, when its password is no longer
    // that one: it changed while the caller checked it, and a session opened with the old one
    // would outlive the change that ended every other session.
    std::optional<OpenedSession> openSession(const std::string &userId, std::int64_t at,
                                             const std::optional<std::string> &passwordHash);
    // True while the session exists and has not outlived the session lifetime.
    bool sessionExists(const std::string &sessionId, const std::string &userId);
    enum class LogoutScope { Global, Local, Others };
    void endSessions(const std::string &userId, const std::string &sessionId, LogoutScope scope);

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
    std::optional<UserRecord> userByIdLocked(const std::string &id);
    void bindUser(Statement &statement, const UserRecord &user);
    std::string issueRefreshTokenLocked(const std::string &sessionId);

    bool insertUserLocked(const UserRecord &user);

    std::mutex m_mutex;
    Database m_db;
    std::int64_t m_sessionLifetimeMs;
};

} // namespace tavro::cloud
