/*
 * Wraps SQLite's C handles in movable owners and turns each failing result code into an Error
 * through make_error. Connection::open builds the native flags and a UTF-8 name, then hands the
 * handle to a Connection at once so that it is closed on every path. Statements come only from
 * Connection::prepare and keep the connection's raw handle, so that a failed bind, step or read
 * reports the connection's message. Failures found before SQLite is called come from own_error
 * with code 0.
 */
#include "support/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace support::sqlite {

namespace {

// Only the low byte is examined, so an extended code maps like its primary code: SQLITE_IOERR_READ
// carries SQLITE_IOERR there and becomes Io. Any code not listed becomes Other.
ErrorKind kind_of(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
            return ErrorKind::Busy;
        case SQLITE_LOCKED:
            return ErrorKind::Locked;
        case SQLITE_CANTOPEN:
            return ErrorKind::CantOpen;
        case SQLITE_NOTADB:
            return ErrorKind::NotADatabase;
        case SQLITE_CORRUPT:
            return ErrorKind::Corrupt;
        case SQLITE_READONLY:
            return ErrorKind::ReadOnly;
        case SQLITE_IOERR:
            return ErrorKind::Io;
        case SQLITE_NOMEM:
            return ErrorKind::NoMemory;
        case SQLITE_CONSTRAINT:
            return ErrorKind::Constraint;
        case SQLITE_MISMATCH:
            return ErrorKind::Mismatch;
        case SQLITE_RANGE:
            return ErrorKind::Range;
        case SQLITE_MISUSE:
            return ErrorKind::Misuse;
        default:
            return ErrorKind::Other;
    }
}

// The one place where SQLite's result codes become our errors. The connection's
// message describes its latest failed call; without a connection the code's own text serves.
Error make_error(sqlite3* db, int code) {
    const char* message = nullptr;
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK)
        message = sqlite3_errmsg(db);
    if (message == nullptr)
        message = sqlite3_errstr(code);
    return Error{kind_of(code), code, message};
}

// Code 0 marks a failure found here, not one reported by SQLite.
Error own_error(ErrorKind kind, std::string message) {
    return Error{kind, 0, std::move(message)};
}

// Read-only is chosen whenever ReadWrite is absent, so exactly one access mode is always set; each
// other flag maps one to one.
int native_flags(OpenFlag flags) {
    const auto has = [flags](OpenFlag f) {
        return (static_cast<unsigned>(flags) & static_cast<unsigned>(f)) != 0;
    };
    int out = 0;
    if (has(OpenFlag::ReadWrite)) {
        out |= SQLITE_OPEN_READWRITE;
    } else {
        out |= SQLITE_OPEN_READONLY;
    }
    if (has(OpenFlag::Create))
        out |= SQLITE_OPEN_CREATE;
    if (has(OpenFlag::Uri))
        out |= SQLITE_OPEN_URI;
    if (has(OpenFlag::NoMutex))
        out |= SQLITE_OPEN_NOMUTEX;
    return out;
}

// The path's UTF-8 bytes, copied unchanged into a char string, the form sqlite3_open_v2 takes for
// file names.
std::string utf8_name(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, OpenFlag flags) {
    std::string name = utf8_name(path);
    // A NUL would end the C string early and open a different, shorter name.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(
            own_error(ErrorKind::CantOpen, "file name holds a NUL byte: cannot be opened"));
    }
    // With URI names allowed SQLite parses any name starting "file:" (exactly that,
    // case-sensitive) as a URI with query parameters; "./" keeps it a plain file name.
    if (path.is_relative() && name.starts_with("file:"))
        name.insert(0, "./");

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, native_flags(flags), nullptr);
    Connection connection(db);  // closes the handle on every path, including a failed open
    // A failed open can still return a handle, whose message explains the failure; a null handle
    // leaves only the code's own text.
    if (rc != SQLITE_OK) {
        if (db == nullptr)
            return std::unexpected(make_error(nullptr, rc));
        return std::unexpected(make_error(db, rc));
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // sqlite3_close_v2 puts off the close while statements on the handle remain unfinalized.
        if (m_db != nullptr)
            sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (m_db != nullptr)
        sqlite3_close_v2(m_db);
}

Result<void> Connection::enable_extended_result_codes() {
    const int rc = sqlite3_extended_result_codes(m_db, 1);
    if (rc != SQLITE_OK)
        return std::unexpected(make_error(m_db, rc));
    return {};
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    // SQLite takes an int, so a longer timeout is cut to INT_MAX: 3'000'000'000 ms becomes
    // 2'147'483'647 ms, about 24.8 days.
    const int rc = sqlite3_busy_timeout(m_db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (rc != SQLITE_OK)
        return std::unexpected(make_error(m_db, rc));
    return {};
}

Result<void> Connection::execute_batch(std::string_view sql) {
    const std::string text(sql);  // sqlite3_exec wants a terminated string
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error error = make_error(m_db, rc);
        // When sqlite3_exec gives its own message, that text replaces the connection's. The
        // message was allocated by SQLite, so it goes back through sqlite3_free, which also takes
        // null.
        if (message != nullptr)
            error.message = message;
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    sqlite3_free(message);
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    // SQLite takes the length as an int; passing the length explicitly means sql need not be
    // terminated.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(own_error(ErrorKind::Other, "statement text too long"));
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(make_error(m_db, rc));
    }
    if (stmt == nullptr) {  // only blanks or comments
        return std::unexpected(own_error(ErrorKind::Misuse, "no statement in the text"));
    }
    // The connection's raw handle goes along so that later failures can fetch its message.
    return Statement(stmt, m_db);
}

Statement::Statement(Statement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr)), m_db(other.m_db) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (m_stmt != nullptr)
            sqlite3_finalize(m_stmt);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_db = other.m_db;
    }
    return *this;
}

Statement::~Statement() {
    if (m_stmt != nullptr)
        sqlite3_finalize(m_stmt);
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(own_error(ErrorKind::Other, "text too long to bind"));
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so `value` need not outlive
    // the call.
    const int rc = sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return std::unexpected(make_error(m_db, rc));
    return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(m_stmt, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK)
        return std::unexpected(make_error(m_db, rc));
    return {};
}

// Any other code, such as SQLITE_BUSY, becomes an error.
Result<Step> Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return Step::Row;
    if (rc == SQLITE_DONE)
        return Step::Done;
    return std::unexpected(make_error(m_db, rc));
}

Result<void> Statement::run() {
    for (;;) {
        auto stepped = step();
        if (!stepped)
            return std::unexpected(std::move(stepped.error()));
        if (*stepped == Step::Done)
            return {};
    }
}

void Statement::reset() {
    // The code that sqlite3_reset returns is dropped; clear_bindings then turns every bound
    // parameter back into NULL.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Result<std::string> Statement::column_text(int column) const {
    if (column < 0 || column >= sqlite3_column_count(m_stmt)) {
        return std::unexpected(own_error(ErrorKind::Range, "column index out of range"));
    }
    // The type is checked first so that NULL, numbers and blobs fail instead of being converted to
    // text.
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) {
        return std::unexpected(own_error(ErrorKind::Mismatch, "column value is not text"));
    }
    // Text is fetched before its size, so the size counts the bytes of that text. A null pointer
    // for a value of text type means SQLite ran out of memory.
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (text == nullptr)
        return std::unexpected(make_error(m_db, SQLITE_NOMEM));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

}  // namespace support::sqlite
