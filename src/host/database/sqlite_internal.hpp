#pragma once
// Thin RAII wrapper over the SQLite C API, private to the database folder (keeps sqlite3.h
// out of the public headers). Values are only ever bound as parameters.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/database/database.hpp"

namespace quillon::host::database::detail {

// DatabaseError with SQLite's own words for the failure; the caller says what it was doing.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);

// The longest text or blob (and row) a connection reads or stores: SQLite's length limit.
inline constexpr std::size_t MAX_VALUE_BYTES = std::size_t{1} << 20;

// A prepared statement borrowed from the connection's cache. Resets and clears its
// bindings when it goes out of scope, so the cached statement is ready for the next use.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    void bind_null(int i) { check(sqlite3_bind_null(stmt_, i)); }
    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
    // NaN is bound as NULL explicitly (SQLite would do the same silently).
    void bind(int i, double v) {
        if (std::isnan(v)) return bind_null(i);
        check(sqlite3_bind_double(stmt_, i, v));
    }
    void bind(int i, std::string_view v) {
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind(int i, const std::optional<double>& v) {
        if (v) bind(i, *v);
        else bind_null(i);
    }

    // Steps once: true when a row is ready, false when done. Throws DatabaseError.
    bool step();
    // Runs a statement that returns no rows.
    void run() {
        while (step()) {
        }
    }

    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    // One column lookup instead of two: this runs for every number of every row read.
    std::optional<double> opt_real(int col) const {
        sqlite3_value* v = sqlite3_column_value(stmt_, col);
        if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
        return sqlite3_value_double(v);
    }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    Connection(const std::string& path, const DatabaseOptions& options);
    // Opens the existing file at `path` as a writer with `options` would, runs the writer's
    // checks and writes nothing: see check_file_to_write.
    struct Probe {};
    Connection(const std::string& path, const DatabaseOptions& options, Probe);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* raw() const { return db_; }
    // Runs SQL without parameters (schema, transaction control).
    void exec(const char* sql);
    // A cached prepared statement for `sql`; one borrower at a time per statement.
    Statement prepare(const std::string& sql);
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

private:
    // A reader's open: as a WAL reader that cleans up after itself where it may write the
    // file and its folder, else read-only or, where that would leave files, immutable.
    void open_to_read(const std::string& path, const DatabaseOptions& options);
    void open_immutable(const std::string& file, const std::string& path, const DatabaseOptions& options);
    // Opens `name` (a path, or a URI with SQLITE_OPEN_URI in `flags`) and sets the connection
    // up; `path` names the file in errors. On failure nothing is left open.
    void connect(const std::string& name, const std::string& path, int flags, const DatabaseOptions& options);
    void set_up(const std::string& path, const DatabaseOptions& options);
    // Throws (naming `path`) when the file lacks this program's tables.
    void check_tables(const std::string& path);
    // Throws (naming `path`) when a table there lacks a column the repositories read, or is
    // virtual, or holds a generated or hidden column, or is not STRICT, or declares a column
    // the repositories read otherwise than this program does (type, NOT NULL, collation, the
    // id as the INTEGER PRIMARY KEY).
    void check_columns(const std::string& path);
    // Throws (naming `path`) when the index the option queries name is missing or cannot
    // serve their seeks.
    void check_queried_index(const std::string& path);
    // Throws (naming `path`) when storing in the file would run what the file decides, or
    // when the schema cannot take this program's indexes.
    void check_stores_run_nothing(const std::string& path);
    void check_schema_version();
    void create_schema();
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
    bool probe_ = false;
    // The -wal file this connection made by reading the file in WAL mode; removed (with the
    // -shm file) at the close while it holds nothing.
    std::string made_wal_;
};

}  // namespace quillon::host::database::detail
