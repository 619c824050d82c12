#include "database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace tavro::cloud {

namespace {

[[noreturn]] void fail(sqlite3 *db, int code)
{
    const std::string message = std::string("database error: ") + sqlite3_errmsg(db);
    // Masking with 0xff reduces an extended code to its primary one, so every kind of constraint
    // violation, unique or foreign key alike, becomes ConstraintError.
    if ((code & 0xff) == SQLITE_CONSTRAINT)
        throw ConstraintError(message);
    throw std::runtime_error(message);
}

} // namespace

Statement::Statement(sqlite3 *db, std::string_view sql) : m_db(db)
{
    const int rc =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
    if (rc != SQLITE_OK)
        fail(db, rc);
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

Statement &Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step runs.
    const int rc = sqlite3_bind_text64(m_statement, index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        fail(m_db, rc);
    return *this;
}

Statement &Statement::bind(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(m_statement, index, value);
    if (rc != SQLITE_OK)
        fail(m_db, rc);
    return *this;
}

Statement &Statement::bind(int index, const std::optional<std::string> &value)
{
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<std::int64_t> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bindNull(int index)
{
    const int rc = sqlite3_bind_null(m_statement, index);
    if (rc != SQLITE_OK)
        fail(m_db, rc);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The extended code lets fail still recognise constraint violations; nothing follows because
    // fail never returns.
    fail(m_db, sqlite3_extended_errcode(m_db));
}

void Statement::run()
{
    // Steps until SQLITE_DONE and discards any rows, for statements run only for their effect.
    while (step()) {
    }
}

std::string Statement::text(int column) const
{
    const auto *data = sqlite3_column_text(m_statement, column);
    if (data == nullptr)
        return {};
    // The length is read after sqlite3_column_text so that it counts the UTF-8 bytes, which keeps
    // embedded zero bytes; a NULL column yields an empty string.
    return std::string(reinterpret_cast<const char *>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

std::optional<std::string> Statement::optionalText(int column) const
{
    // The type is checked first because text gives an empty string for NULL as well.
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    return text(column);
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const
{
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    return integer(column);
}

Database::Database(const std::filesystem::path &file)
{
    // FULLMUTEX serialises every call on the connection, so one Database can be used from several
    // threads.
    const int rc = sqlite3_open_v2(
        file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        const std::string message =
            "cannot open database: " + std::string(m_db ? sqlite3_errmsg(m_db) : "out of memory");
        // sqlite3_open_v2 may hand back a handle even when it fails, so that handle is closed
        // before throwing.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error(message);
    }
    // Waits up to 5000 ms for a lock another connection holds before a call reports busy.
    sqlite3_busy_timeout(m_db, 5000);
    try {
        exec("PRAGMA foreign_keys = ON");
        // WAL lets readers go on while a writer commits.
        exec("PRAGMA journal_mode = WAL");
        // With WAL this still never corrupts; a power cut may lose only the last commits.
        exec("PRAGMA synchronous = NORMAL");
    } catch (const std::exception &e) {
        // A destructor does not run for a constructor that throws.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error(file.string() + " is not a usable database (" + e.what() + ")");
    }
}

Database::~Database()
{
    sqlite3_close(m_db);
}

void Database::exec(const char *sql)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(m_db, sqlite3_extended_errcode(m_db));
}

Statement Database::prepare(std::string_view sql)
{
    return Statement(m_db, sql);
}

int Database::changes() const
{
    return sqlite3_changes(m_db);
}

Transaction::Transaction(Database &db) : m_db(db)
{
    // IMMEDIATE takes the write lock at once, so a busy database is met here, under the busy
    // timeout, rather than at the first write inside the transaction.
    m_db.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (!m_done) {
        try {
            // Errors are swallowed because a destructor must not throw, and it may run while
            // another exception unwinds.
            m_db.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit()
{
    m_db.exec("COMMIT");
    // Set only after COMMIT succeeds, so the destructor still rolls back after a failed commit.
    m_done = true;
}

} // namespace tavro::cloud
