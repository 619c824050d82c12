/*
 * Keeps users, sessions, refresh tokens, one-time link tokens and stored-object records in one SQL
 * database behind m_db. Every public method takes m_mutex first, and the *Locked helpers expect
 * the caller to hold it already, so composite operations like insertUserWithLink, changeUser and
 * openSession can reuse them inside a single Transaction. Multi-step writes call commit() only as
 * their last step, and every early return skips it. Tokens leave the store in raw form, but only
 * their sha256 hex is ever written, so each later lookup hashes the presented token first.
 */
#include "accountstore.h"

#include "crypto.h"
#include "timeutil.h"

#include <algorithm>

namespace tavro::cloud {

namespace {

// Every statement is IF NOT EXISTS, so opening an existing file runs the schema again without
// effect. Sessions, refresh tokens and one-time tokens declare ON DELETE CASCADE back to their
// user or session. objects has no foreign key to users, which is why deleteAccount removes those
// rows itself. blob_id is UNIQUE, so no two object rows can share a blob.
constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    email_confirmed_at INTEGER,
    last_sign_in_at INTEGER,
    confirmation_sent_at INTEGER,
    recovery_sent_at INTEGER,
    new_email TEXT,
    email_change_sent_at INTEGER,
    user_metadata TEXT NOT NULL,
    providers TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    revoked INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS one_time_tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    new_email TEXT,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS objects (
    bucket TEXT NOT NULL,
    name TEXT NOT NULL,
    blob_id TEXT NOT NULL UNIQUE,
    owner TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (bucket, name)
);
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS refresh_tokens_by_session ON refresh_tokens(session_id);
CREATE INDEX IF NOT EXISTS objects_by_owner ON objects(owner);
)sql";

// The order here must match readUser's column indices 0..12 and bindUser's placeholders 1..13.
constexpr const char *kUserColumns =
    "id, email, password_hash, email_confirmed_at, last_sign_in_at, confirmation_sent_at, "
    "recovery_sent_at, new_email, email_change_sent_at, user_metadata, providers, created_at, "
    "updated_at";

} // namespace

// Only errors from running the schema get rewrapped with the file name. Anything thrown while
// constructing m_db escapes unchanged, because the initializer list sits outside the try.
AccountStore::AccountStore(const std::filesystem::path &file, std::int64_t sessionLifetimeMs)
    : m_db(file), m_sessionLifetimeMs(sessionLifetimeMs)
{
    try {
        m_db.exec(kSchema);
    } catch (const std::exception &e) {
        throw std::runtime_error(file.string() + " is not a usable database (" + e.what() + ")");
    }
}

// Steps once and reads only the first row; with no row it returns nullopt. Metadata that fails to
// parse or isn't a JSON object becomes {}. A providers value that isn't an array gives an empty
// list, and non-string entries are dropped.
std::optional<UserRecord> AccountStore::readUser(Statement &statement)
{
    if (!statement.step())
        return std::nullopt;
    UserRecord user;
    user.id = statement.text(0);
    user.email = statement.text(1);
    user.passwordHash = statement.optionalText(2);
    user.emailConfirmedAt = statement.optionalInteger(3);
    user.lastSignInAt = statement.optionalInteger(4);
    user.confirmationSentAt = statement.optionalInteger(5);
    user.recoverySentAt = statement.optionalInteger(6);
    user.newEmail = statement.optionalText(7);
    user.emailChangeSentAt = statement.optionalInteger(8);
    user.userMetadata = nlohmann::json::parse(statement.text(9), nullptr, false);
    if (!user.userMetadata.is_object())
        user.userMetadata = nlohmann::json::object();
    const auto providers = nlohmann::json::parse(statement.text(10), nullptr, false);
    if (providers.is_array()) {
        for (const auto &p : providers) {
            if (p.is_string())
                user.providers.push_back(p.get<std::string>());
        }
    }
    user.createdAt = statement.integer(11);
    user.updatedAt = statement.integer(12);
    return user;
}

// Metadata and providers go in as JSON text, which readUser parses back.
void AccountStore::bindUser(Statement &statement, const UserRecord &user)
{
    statement.bind(1, user.id)
        .bind(2, user.email)
        .bind(3, user.passwordHash)
        .bind(4, user.emailConfirmedAt)
        .bind(5, user.lastSignInAt)
        .bind(6, user.confirmationSentAt)
        .bind(7, user.recoverySentAt)
        .bind(8, user.newEmail)
        .bind(9, user.emailChangeSentAt)
        .bind(10, user.userMetadata.dump())
        .bind(11, nlohmann::json(user.providers).dump())
        .bind(12, user.createdAt)
        .bind(13, user.updatedAt);
}

std::optional<UserRecord> AccountStore::userById(const std::string &id)
{
    std::lock_guard lock(m_mutex);
    return userByIdLocked(id);
}

// Takes no lock, for callers already inside a locked section such as changeUser or openSession.
std::optional<UserRecord> AccountStore::userByIdLocked(const std::string &id)
{
    auto statement =
        m_db.prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?1");
    statement.bind(1, id);
    return readUser(statement);
}

// Exact string match on the stored address; nothing is normalized here.
std::optional<UserRecord> AccountStore::userByEmail(const std::string &email)
{
    std::lock_guard lock(m_mutex);
    auto statement =
        m_db.prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?1");
    statement.bind(1, email);
    return readUser(statement);
}

bool AccountStore::insertUser(const UserRecord &user)
{
    std::lock_guard lock(m_mutex);
    return insertUserLocked(user);
}

// Any constraint violation gives false, whether it is the UNIQUE email or a duplicate id.
bool AccountStore::insertUserLocked(const UserRecord &user)
{
    auto statement =
        m_db.prepare(std::string("INSERT INTO users (") + kUserColumns +
                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    bindUser(statement, user);
    try {
        statement.run();
    } catch (const ConstraintError &) {
        return false; // the address is taken
    }
    return true;
}

// Inserts the user and its link token in one transaction. If the insert fails, no token is made
// and deliver is never called. deliver runs before commit(), so if it throws, the commit is
// skipped.
bool AccountStore::insertUserWithLink(const UserRecord &user, const std::string &type,
                                      std::int64_t expiresAt,
                                      const std::function<void(const std::string &token)> &deliver)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    if (!insertUserLocked(user))
        return false;
    const std::string token = crypto::randomToken(32);
    m_db.prepare("INSERT INTO one_time_tokens (token_hash, user_id, type, new_email, expires_at) "
                 "VALUES (?1, ?2, ?3, NULL, ?4)")
        .bind(1, crypto::sha256Hex(token))
        .bind(2, user.id)
        .bind(3, type)
        .bind(4, expiresAt)
        .run();
    deliver(token);
    transaction.commit();
    return true;
}

// An unknown id matches no row and is ignored silently.
void AccountStore::recordRecoverySent(const std::string &userId, std::int64_t at)
{
    std::lock_guard lock(m_mutex);
    m_db.prepare("UPDATE users SET recovery_sent_at = ?2 WHERE id = ?1")
        .bind(1, userId)
        .bind(2, at)
        .run();
}

// Applies the parts of a change in order: password, metadata, email, pending email, then
// updated_at once for all of them. If the user is missing, outcome comes back untouched.
AccountStore::ChangeOutcome AccountStore::changeUser(const std::string &userId,
                                                     const UserChange &change,
                                                     std::size_t maxMetadataBytes)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    ChangeOutcome outcome;
    // Read inside the transaction: the metadata merge and the provider list build on the row
    // as it is now, not as the request found it.
    const auto current = userByIdLocked(userId);
    if (!current)
        return outcome;
    // Setting a password adds "email" to the providers at most once.
    if (change.passwordHash) {
        auto providers = current->providers;
        if (std::find(providers.begin(), providers.end(), "email") == providers.end())
            providers.push_back("email");
        m_db.prepare("UPDATE users SET password_hash = ?2, providers = ?3 WHERE id = ?1")
            .bind(1, userId)
            .bind(2, *change.passwordHash)
            .bind(3, nlohmann::json(providers).dump())
            .run();
    }
    // Merge rule: a null value removes the key, anything else overwrites it. For example, the
    // patch {"a":null,"b":1} on {"a":2,"c":3} gives {"b":1,"c":3}. The size limit is checked on
    // the merged text, not on the patch.
    if (change.metadataPatch) {
        auto metadata = current->userMetadata;
        for (const auto &[key, value] : change.metadataPatch->items()) {
            if (value.is_null())
                metadata.erase(key);
            else
                metadata[key] = value;
        }
        const std::string text = metadata.dump();
        if (text.size() > maxMetadataBytes) {
            outcome.status = ChangeStatus::MetadataTooLarge;
            // Returns before commit(), so the password update made above is not committed either.
            return outcome;
        }
        m_db.prepare("UPDATE users SET user_metadata = ?2 WHERE id = ?1")
            .bind(1, userId)
            .bind(2, text)
            .run();
    }
    try {
        if (change.email) {
            // A confirmed email change also clears any pending new_email.
            m_db.prepare("UPDATE users SET email = ?2, new_email = NULL WHERE id = ?1")
                .bind(1, userId)
                .bind(2, *change.email)
                .run();
        }
    } catch (const ConstraintError &) {
        // Reached after the password and metadata updates, which share this transaction's
        // uncommitted fate.
        outcome.status = ChangeStatus::EmailTaken;
        return outcome;
    }
    if (change.newEmail) {
        m_db.prepare("UPDATE users SET new_email = ?2, email_change_sent_at = ?3 WHERE id = ?1")
            .bind(1, userId)
            .bind(2, *change.newEmail)
            .bind(3, change.at)
            .run();
    }
    m_db.prepare("UPDATE users SET updated_at = ?2 WHERE id = ?1")
        .bind(1, userId)
        .bind(2, change.at)
        .run();
    // Read back inside the transaction, so the caller sees exactly the committed row.
    outcome.user = userByIdLocked(userId);
    transaction.commit();
    outcome.status = ChangeStatus::Changed;
    return outcome;
}

// Confirms the user's address through a link and can apply a pending email. Take a row with
// email_confirmed_at NULL and keepPassword false: password_hash becomes NULL and
// email_confirmed_at becomes at. On a row that is already confirmed, both stay as they were and
// only updated_at moves.
AccountStore::ChangeStatus AccountStore::applyLink(const std::string &userId, std::int64_t at,
                                                   bool keepPassword,
                                                   const std::optional<std::string> &newEmail)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    // Every right-hand side sees the row as it was before this statement, so the password goes
    // only when this link is what confirms the address.
    m_db.prepare("UPDATE users SET password_hash = CASE WHEN email_confirmed_at IS NULL AND "
                 "?3 = 0 THEN NULL ELSE password_hash END, "
                 "email_confirmed_at = coalesce(email_confirmed_at, ?2), updated_at = ?2 "
                 "WHERE id = ?1")
        .bind(1, userId)
        .bind(2, at)
        .bind(3, std::int64_t{keepPassword ? 1 : 0})
        .run();
    // updated_at is always set, so zero changed rows can only mean the user no longer exists.
    if (m_db.changes() == 0)
        return ChangeStatus::UserGone;
    // new_email and email_change_sent_at are cleared only when the pending address equals the one
    // applied here.
    if (newEmail) {
        try {
            // A change asked for after this link was spent stays pending.
            m_db.prepare("UPDATE users SET email = ?2, "
                         "new_email = CASE WHEN new_email = ?2 THEN NULL ELSE new_email END, "
                         "email_change_sent_at = CASE WHEN new_email = ?2 THEN NULL "
                         "ELSE email_change_sent_at END WHERE id = ?1")
                .bind(1, userId)
                .bind(2, *newEmail)
                .run();
        } catch (const ConstraintError &) {
            return ChangeStatus::EmailTaken;
        }
    }
    transaction.commit();
    return ChangeStatus::Changed;
}

// Collects the blob ids before deleting the rows, so the caller can remove the blobs themselves;
// this method touches only rows. An object matches if the user owns it or its name starts with
// "<userId>/". For userId "u1", the prefix "u1/" matches "u1/a.wav" but not "u10/a.wav".
std::vector<std::string> AccountStore::deleteAccount(const std::string &userId)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    std::vector<std::string> blobs;
    const std::string prefix = userId + "/";
    {
        // substr() rather than LIKE: object names may hold LIKE's own wildcards.
        auto select = m_db.prepare("SELECT blob_id FROM objects WHERE owner = ?1 OR "
                                   "substr(name, 1, length(?2)) = ?2");
        // The inner scope ends this statement before the DELETEs run.
        select.bind(1, userId).bind(2, prefix);
        while (select.step())
            blobs.push_back(select.text(0));
    }
    m_db.prepare("DELETE FROM objects WHERE owner = ?1 OR substr(name, 1, length(?2)) = ?2")
        .bind(1, userId)
        .bind(2, prefix)
        .run();
    // The user's sessions, refresh tokens and one-time tokens depend on this row through the
    // cascades declared in the schema.
    m_db.prepare("DELETE FROM users WHERE id = ?1").bind(1, userId).run();
    transaction.commit();
    return blobs;
}

// Without passwordHash, ?3 IS NULL skips the password check. With one, the row matches only if the
// stored hash is equal. Either way, zero changes means an unknown user or a wrong password, and
// both give nullopt.
std::optional<AccountStore::OpenedSession>
AccountStore::openSession(const std::string &userId, std::int64_t at,
                          const std::optional<std::string> &passwordHash)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    m_db.prepare("UPDATE users SET last_sign_in_at = ?2 WHERE id = ?1 AND "
                 "(?3 IS NULL OR password_hash = ?3)")
        .bind(1, userId)
        .bind(2, at)
        .bind(3, passwordHash)
        .run();
    if (m_db.changes() == 0)
        return std::nullopt;
    OpenedSession opened;
    opened.sessionId = crypto::randomUuid();
    m_db.prepare("INSERT INTO sessions (id, user_id, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, opened.sessionId)
        .bind(2, userId)
        .bind(3, at)
        .run();
    opened.refreshToken = issueRefreshTokenLocked(opened.sessionId);
    // Safe to dereference: the UPDATE above just matched this row inside the same transaction.
    opened.user = *userByIdLocked(userId);
    transaction.commit();
    return opened;
}

// A session lives m_sessionLifetimeMs from its creation and is not extended by refreshes. With a
// lifetime of 3600000 and created_at 1000, it is valid while now < 3601000.
bool AccountStore::sessionExists(const std::string &sessionId, const std::string &userId)
{
    std::lock_guard lock(m_mutex);
    auto statement =
        m_db.prepare("SELECT 1 FROM sessions WHERE id = ?1 AND user_id = ?2 AND created_at > ?3");
    statement.bind(1, sessionId).bind(2, userId).bind(3, nowMillis() - m_sessionLifetimeMs);
    return statement.step();
}

// Global ends every session of the user, Local only sessionId, Others all but sessionId. Each
// query is scoped by user_id, so a sessionId of another user matches nothing.
void AccountStore::endSessions(const std::string &userId, const std::string &sessionId,
                               LogoutScope scope)
{
    std::lock_guard lock(m_mutex);
    switch (scope) {
    case LogoutScope::Global:
        m_db.prepare("DELETE FROM sessions WHERE user_id = ?1").bind(1, userId).run();
        break;
    case LogoutScope::Local:
        m_db.prepare("DELETE FROM sessions WHERE user_id = ?1 AND id = ?2")
            .bind(1, userId)
            .bind(2, sessionId)
            .run();
        break;
    case LogoutScope::Others:
        m_db.prepare("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2")
            .bind(1, userId)
            .bind(2, sessionId)
            .run();
        break;
    }
}

// The caller must hold m_mutex and should be inside the transaction that created the session.
std::string AccountStore::issueRefreshTokenLocked(const std::string &sessionId)
{
    const std::string token = crypto::randomToken(24);
    m_db.prepare("INSERT INTO refresh_tokens (token_hash, session_id, created_at) "
                 "VALUES (?1, ?2, ?3)")
        .bind(1, crypto::sha256Hex(token))
        .bind(2, sessionId)
        .bind(3, nowMillis())
        .run();
    return token;
}

// If the token is unknown, rotation comes back with its default status. A token that was already
// revoked and is presented again, or one whose session has expired, deletes the whole session and
// commits that deletion before reporting Reused or Expired.
AccountStore::Rotation AccountStore::rotateRefreshToken(const std::string &token)
{
    std::lock_guard lock(m_mutex);
    Rotation rotation;
    Transaction transaction(m_db);
    const std::string hash = crypto::sha256Hex(token);
    auto find = m_db.prepare("SELECT r.session_id, r.revoked, s.user_id, s.created_at "
                             "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id "
                             "WHERE r.token_hash = ?1");
    find.bind(1, hash);
    if (!find.step())
        return rotation;
    rotation.sessionId = find.text(0);
    const bool revoked = find.integer(1) != 0;
    rotation.userId = find.text(2);
    // This is the complement of sessionExists' test: created_at <= now - lifetime.
    const bool expired = find.integer(3) <= nowMillis() - m_sessionLifetimeMs;
    if (revoked || expired) {
        m_db.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, rotation.sessionId).run();
        transaction.commit();
        rotation.status = revoked ? Rotation::Status::Reused : Rotation::Status::Expired;
        return rotation;
    }
    // Revoking the old token, instead of deleting it, is what lets a later reuse of it be
    // detected.
    m_db.prepare("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?1").bind(1, hash).run();
    rotation.refreshToken = crypto::randomToken(24);
    m_db.prepare("INSERT INTO refresh_tokens (token_hash, session_id, created_at) "
                 "VALUES (?1, ?2, ?3)")
        .bind(1, crypto::sha256Hex(rotation.refreshToken))
        .bind(2, rotation.sessionId)
        .bind(3, nowMillis())
        .run();
    transaction.commit();
    rotation.status = Rotation::Status::Rotated;
    return rotation;
}

// Returns the raw token; only its hash is stored. newEmail may be nullopt.
std::string AccountStore::createOneTimeToken(const std::string &userId, const std::string &type,
                                             std::int64_t expiresAt,
                                             const std::optional<std::string> &newEmail)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    // Only the newest link of a kind works; an older mail's link is void.
    m_db.prepare("DELETE FROM one_time_tokens WHERE user_id = ?1 AND type = ?2")
        .bind(1, userId)
        .bind(2, type)
        .run();
    const std::string token = crypto::randomToken(32);
    m_db.prepare("INSERT INTO one_time_tokens (token_hash, user_id, type, new_email, expires_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, crypto::sha256Hex(token))
        .bind(2, userId)
        .bind(3, type)
        .bind(4, newEmail)
        .bind(5, expiresAt)
        .run();
    transaction.commit();
    return token;
}

// The token must match both hash and type. A wrong type leaves it in place.
std::optional<AccountStore::OneTimeToken>
AccountStore::consumeOneTimeToken(const std::string &token, const std::string &type,
                                  std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    const std::string hash = crypto::sha256Hex(token);
    auto find = m_db.prepare(
        "SELECT user_id, new_email, expires_at FROM one_time_tokens WHERE token_hash = ?1 "
        "AND type = ?2");
    find.bind(1, hash).bind(2, type);
    if (!find.step())
        return std::nullopt;
    OneTimeToken result{find.text(0), find.optionalText(1)};
    // An expiry equal to now already counts as expired. For example, expires_at 500 with now 500
    // is expired.
    const bool expired = find.integer(2) <= now;
    // Deleted and committed even when expired, so each token can be spent or refused only once.
    m_db.prepare("DELETE FROM one_time_tokens WHERE token_hash = ?1").bind(1, hash).run();
    transaction.commit();
    if (expired)
        return std::nullopt;
    return result;
}

std::optional<StoredObject> AccountStore::object(const std::string &bucket, const std::string &name)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_db.prepare("SELECT blob_id, owner, content_type, size FROM objects "
                                  "WHERE bucket = ?1 AND name = ?2");
    statement.bind(1, bucket).bind(2, name);
    if (!statement.step())
        return std::nullopt;
    return StoredObject{statement.text(0), statement.text(1), statement.text(2),
                        statement.integer(3)};
}

// Requires a session row linking sessionId to object.owner; otherwise put comes back with stored
// unset. If a row already existed under (bucket, name), its blob id is returned in replaced so the
// caller can free it, and the upsert overwrites the row.
AccountStore::Put AccountStore::putObject(const std::string &bucket, const std::string &name,
                                          const StoredObject &object, const std::string &sessionId)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    Put put;
    {
        auto session = m_db.prepare("SELECT 1 FROM sessions WHERE id = ?1 AND user_id = ?2");
        session.bind(1, sessionId).bind(2, object.owner);
        if (!session.step())
            return put;
    }
    {
        auto find = m_db.prepare("SELECT blob_id FROM objects WHERE bucket = ?1 AND name = ?2");
        find.bind(1, bucket).bind(2, name);
        if (find.step())
            put.replaced = find.text(0);
    }
    m_db.prepare("INSERT INTO objects (bucket, name, blob_id, owner, content_type, size, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (bucket, name) "
                 "DO UPDATE SET blob_id = excluded.blob_id, owner = excluded.owner, "
                 "content_type = excluded.content_type, size = excluded.size, "
                 "updated_at = excluded.updated_at")
        .bind(1, bucket)
        .bind(2, name)
        .bind(3, object.blobId)
        .bind(4, object.owner)
        .bind(5, object.contentType)
        .bind(6, object.size)
        .bind(7, nowMillis())
        .run();
    transaction.commit();
    put.stored = true;
    return put;
}

// A blob counts as in use while any object row still names it.
bool AccountStore::blobInUse(const std::string &blobId)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_db.prepare("SELECT 1 FROM objects WHERE blob_id = ?1");
    statement.bind(1, blobId);
    return statement.step();
}

} // namespace tavro::cloud
