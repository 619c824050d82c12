/*
 * Declares owning wrappers for SQLite: a connection, its prepared statements and a scoped
 * transaction, with the sqlite3 types only forward-declared so that includers need not see the
 * SQLite header.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tavro::cloud {

// One prepared statement; values only ever reach SQL through bind().
class Statement
{
public:
    Statement(sqlite3 *db, std::string_view sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::string_view value);
    Statement &bind(int index, const std::string &value)
    {
        return bind(index, std::string_view(value));
    }
    // These overloads route strings and literals to the string_view one; without them, a literal
    // would be ambiguous between the string_view and optional overloads.
    Statement &bind(int index, const char *value) { return bind(index, std::string_view(value)); }
    Statement &bind(int index, std::int64_t value);
    // An empty optional binds SQL NULL.
    Statement &bind(int index, const std::optional<std::string> &value);
    Statement &bind(int index, const std::optional<std::int64_t> &value);
    Statement &bindNull(int index);

    // True while a row is available; throws on errors (constraint violations included).
    bool step();
    void run();

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

// Thrown for any constraint violation, so a caller can tell a duplicate or a broken reference
// apart from other failures.
class ConstraintError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Database
{
public:
    explicit Database(const std::filesystem::path &file);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void exec(const char *sql);
    // Returned by value although Statement cannot be copied; guaranteed copy elision lets this
    // compile.
    Statement prepare(std::string_view sql);
    // The rows changed by the most recent completed insert, update or delete on this connection.
    int changes() const;

private:
    sqlite3 *m_db = nullptr;
};

// Commits on commit(), rolls back when left any other way.
class Transaction
{
public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Database &m_db;
    bool m_done = false;
};

} // namespace tavro::cloud
