#pragma once
// The host's database: one SQLite connection, its schema, and the session scope that every
// repository call runs in.
//
// Session scope (`with_session`, `SessionFactory`):
//   * Entering waits until no other session is open (sessions share the one connection, so
//     they are serialised in FIFO order), then begins a transaction.
//   * The body returning normally COMMITS. A failed commit rolls back and throws its error.
//   * The body throwing (a cancellation included) ROLLS BACK, then the same exception is
//     rethrown unchanged. The rollback is synchronous, so a pending cancellation cannot
//     interrupt it.
//   * `commit()` / `rollback()` inside the body end the current transaction and begin a new
//     one at once, so later work is still transactional and is committed (or rolled back) by
//     the scope's exit. Committing an empty transaction is harmless.
//   * SQLite is blocking: every awaitable here completes synchronously on the calling
//     (event-loop) thread, except the wait for a busy session lock. A cancellation emitted
//     before any `co_await` makes that await throw operation_aborted, which then passes
//     through the scope as above.
//   * When SQLite ends the transaction on its own after an error (I/O, full disk), further
//     work in the session throws DatabaseError until `rollback()`, and a clean exit throws
//     instead of reporting a commit.
//   * Never open a session inside another session's body: the inner one waits for the outer
//     one forever.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async.hpp"
#include "lib/errors.hpp"

namespace quillon::host::database {

template <class T>
using Task = lib::Task<T>;

// An error reported by SQLite; `code` is its extended result code.
struct DatabaseError : lib::RuntimeError {
    DatabaseError(int code, const std::string& message) : lib::RuntimeError(message), code(code) {}
    int code;
};

// The database layer is not configured (an empty SessionFactory was called). Callers that
// can run without the layer turn this into their "not available" answer.
struct DatabaseNotAvailable : lib::RuntimeError {
    using lib::RuntimeError::RuntimeError;
};

namespace detail {
class Connection;
class SessionLock;
}  // namespace detail

class DbSession;

struct DatabaseOptions {
    // How long a statement waits for a lock held by another process before SQLITE_BUSY.
    std::chrono::milliseconds busy_timeout{5000};
    // Open an existing file for reading only and leave it and its folder as they were: no
    // file, folder, table or -wal/-shm file is left behind, nothing is migrated, and writes
    // fail. A missing file, or one without this program's tables, fails the open. A link is
    // followed to its file first. Where we may write the file and its folder, the reader
    // takes part in WAL (it sees later commits and removes the -wal/-shm files it made when
    // it closes last, unless another program left commits there; it never checkpoints them
    // into the file). A file in WAL mode that we cannot write, or whose folder we cannot
    // write, is read through the -wal/-shm files of a writer when they are there, else as
    // immutable: changes made to it after the open are not seen, and a -wal file beside it
    // holding commits fails the open.
    bool read_only = false;
    // For a writer that only changes what is stored (a cleanup): an existing file without
    // this program's tables fails the open instead of being given them, and a missing file
    // is not created.
    bool require_schema = false;
};

// Storage: tables option_contracts and stock_prices (unique on symbol + timestamp); times
// as INTEGER UTC microseconds since 1970, expiries as 'YYYY-MM-DD' text, none and NaN as
// NULL. The schema version is kept in PRAGMA user_version; a newer file is refused.
//
// One SQLite database: a file path (never read as a URI, so "file:x.db" is a file of that
// name), or ":memory:" (a private, empty database per object). The file (and its parent
// folders) and the schema are created on first use (not when opened read-only or with
// require_schema); files run in WAL mode with synchronous=NORMAL (a commit survives a
// crash of the process; only a power cut may lose the last commits).
// Every open refuses a file whose tables are not STRICT, or declare a column the
// repositories use otherwise than this program does (its type, NOT NULL, a collation other
// than BINARY, the id as the INTEGER PRIMARY KEY): what the queries compare would change.
// A file may come from elsewhere and runs none of its own logic: its triggers, views and
// foreign-key actions never act, its CHECKs are not run, and a writer refuses a file whose
// stores would compute what the file decides (a default computed for a column, an index
// on an expression or over some rows only). A file with more than one name (hard links)
// is refused: SQLite finds a journal or -wal file only beside the name it opens.
// Nothing checkpoints another program's -wal file into a file it refuses or only reads.
// Several processes may open one file at once: the first-use steps that SQLite does not
// wait for (the switch to WAL) are retried within the busy timeout. Use it from one thread
// only (the event-loop thread): a session opened from another thread than the first one is
// refused with RuntimeError.
class Database {
public:
    explicit Database(std::string path, DatabaseOptions options = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& path() const { return path_; }
    bool is_memory() const;
    // Opens the connection and creates the schema now instead of at the first session.
    // Throws DatabaseError; a later call (or session) tries again.
    void open();
    bool is_open() const { return connection_ != nullptr; }

    // Schema version written to PRAGMA user_version.
    static constexpr int SCHEMA_VERSION = 1;

private:
    friend class DbSession;
    friend Task<std::unique_ptr<DbSession>> open_session(Database& db);
    detail::Connection& connection();

    std::string path_;
    DatabaseOptions options_;
    std::unique_ptr<detail::Connection> connection_;
    std::unique_ptr<detail::SessionLock> lock_;
    std::thread::id owner_thread_;
};

// Checks the existing file at `path` as a writer with `options` will open it, and writes
// nothing: the file and its folder writable, SQLite reading its header page and schema, and
// its tables as the writer takes them. Throws DatabaseError naming `path`; the file and its
// folder are left as they were, but for a hot journal, which SQLite rolls back.
void check_file_to_write(const std::string& path, DatabaseOptions options = {});

// The longest path SQLite opens a database file by, counted as SQLite counts it: absolute,
// with its links followed. The journal's name beside the file must fit SQLite's limit too.
std::size_t max_database_path();

// One open session: holds the session lock and an open transaction. Destroying it without
// an explicit close rolls back and releases the lock (for frames destroyed mid-flight).
class DbSession {
public:
    ~DbSession();
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;

    // Commits the work so far and begins a new transaction. Throws DatabaseError; when the
    // commit fails the transaction is left for the scope's exit to roll back.
    Task<void> commit();
    // Rolls back the work so far and begins a new transaction.
    Task<void> rollback();

    bool is_open() const { return open_; }
    Database& database() const { return *db_; }

    // For the repositories: the connection, with a transaction guaranteed to be open.
    // Throws RuntimeError when the session is closed, DatabaseError when SQLite rolled the
    // transaction back on its own after an error (call rollback() to go on).
    detail::Connection& connection();

    // Scope exits; used by with_session. close_commit throws (after rolling back) when the
    // commit fails; close_rollback never throws.
    void close_commit();
    void close_rollback() noexcept;

private:
    friend Task<std::unique_ptr<DbSession>> open_session(Database& db);
    explicit DbSession(Database& db);
    void begin();
    void release() noexcept;

    Database* db_;
    bool holds_lock_ = false;
    bool open_ = false;
    bool poisoned_ = false;
};

// Waits for the session lock, then begins a transaction. The caller owns the session and
// must end it with close_commit() or close_rollback(); prefer with_session.
Task<std::unique_ptr<DbSession>> open_session(Database& db);

namespace detail {
template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
    using type = T;
};
}  // namespace detail

// Runs `body(session)` (which returns Task<T>) in one session scope; see the top of this
// file for commit and rollback. Returns what the body returned.
template <class F>
auto with_session(Database& db, F body)
    -> Task<typename detail::AwaitableValue<std::invoke_result_t<F&, DbSession&>>::type> {
    using T = typename detail::AwaitableValue<std::invoke_result_t<F&, DbSession&>>::type;
    std::unique_ptr<DbSession> session = co_await open_session(db);
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await body(*session);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            session->close_rollback();
            std::rethrow_exception(error);
        }
        session->close_commit();
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await body(*session));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            session->close_rollback();
            std::rethrow_exception(error);
        }
        session->close_commit();
        co_return std::move(*result);
    }
}

// The host's `get_db_session`: a nullable handle on the database. Default-constructed it
// stands for an absent layer; calling it then throws DatabaseNotAvailable (before any
// suspension). Copies share the database, which stays alive while a scope runs.
class SessionFactory {
public:
    SessionFactory() = default;
    explicit SessionFactory(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    explicit operator bool() const { return db_ != nullptr; }
    const std::shared_ptr<Database>& database() const { return db_; }

    // `co_await get_db_session([&](DbSession& s) -> Task<T> { ... })`
    template <class F>
    auto operator()(F body) const
        -> Task<typename detail::AwaitableValue<std::invoke_result_t<F&, DbSession&>>::type> {
        return run(require(), std::move(body));
    }

private:
    std::shared_ptr<Database> require() const;

    template <class F>
    static auto run(std::shared_ptr<Database> db, F body)
        -> Task<typename detail::AwaitableValue<std::invoke_result_t<F&, DbSession&>>::type> {
        co_return co_await with_session(*db, std::move(body));
    }

    std::shared_ptr<Database> db_;
};

}  // namespace quillon::host::database
