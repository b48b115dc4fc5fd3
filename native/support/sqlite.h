#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Owning handles over the SQLite C API: one connection, one prepared statement.
// SQLite's own types and codes stay in sqlite.cpp; callers see only these.
//
// Threads: a Connection opened with OpenFlag::NoMutex, and every Statement prepared
// on it, may be used by one thread at a time; the owner serialises access.
struct sqlite3;
struct sqlite3_stmt;

namespace support::sqlite {

// SQLite's primary result codes that callers may want to tell apart; the rest are `Other`.
enum class ErrorKind {
    Busy,          // another connection holds a lock and the busy timeout ran out
    Locked,        // a conflict inside this connection
    CantOpen,      // the file cannot be opened or created (also: a name SQLite cannot take)
    NotADatabase,  // the file exists but is not an SQLite database
    Corrupt,
    ReadOnly,
    Io,
    NoMemory,
    Constraint,
    Mismatch,  // a value of the wrong type (also: a column read as text that holds none)
    Range,     // a parameter or column index out of range
    Misuse,
    Other,
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    int code = 0;         // SQLite's extended result code, 0 when the error is our own
    std::string message;  // SQLite's description ("file is not a database")
};

template <typename T>
using Result = std::expected<T, Error>;

enum class OpenFlag : unsigned {
    ReadWrite = 1u << 0,
    Create = 1u << 1,
    Uri = 1u << 2,  // names beginning "file:" may be URIs (see Connection::open)
    NoMutex = 1u << 3,
};
constexpr OpenFlag operator|(OpenFlag a, OpenFlag b) {
    return static_cast<OpenFlag>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

enum class Step { Row, Done };

class Statement;

// One open database connection; closed when the handle is destroyed. Movable.
class Connection {
  public:
    // Opens the database file at `path` with `flags`. `path` always names a file,
    // even with OpenFlag::Uri: a relative path whose text begins with "file:" is
    // handed to SQLite as "./file:..." so it is never read as a URI with parameters.
    // A path holding a NUL byte cannot be handed over and fails as `CantOpen`.
    static Result<Connection> open(const std::filesystem::path& path, OpenFlag flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Result codes of later calls carry their extended form (SQLITE_BUSY_SNAPSHOT ...).
    Result<void> enable_extended_result_codes();
    // A call blocked by another connection's lock retries for up to `timeout`.
    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
    // Runs every statement of `sql` in order, stopping at the first failure.
    Result<void> execute_batch(std::string_view sql);
    // Prepares the first statement of `sql`.
    Result<Statement> prepare(std::string_view sql);

  private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// One prepared statement; finalized when the handle is destroyed. Must not outlive
// the Connection it was prepared on. Parameter indexes start at 1, columns at 0.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_int64(int index, std::int64_t value);

    // Steps once: `Row` when a result row is ready, `Done` when the statement has finished.
    Result<Step> step();
    // Steps until the statement has finished, dropping any rows.
    Result<void> run();
    // Back to before its first step with no parameter bound, ending whatever read or
    // write it had begun, so that it can be bound and stepped again. Its result is that
    // of the latest step, which the caller has seen already.
    void reset();

    // The current row's column as text (its bytes as stored); `Mismatch` when the
    // value is not of the text type.
    Result<std::string> column_text(int column) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : m_stmt(stmt), m_db(db) {}
    sqlite3_stmt* m_stmt = nullptr;
    sqlite3* m_db = nullptr;
};

}  // namespace support::sqlite
