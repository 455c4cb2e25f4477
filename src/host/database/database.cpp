#include "host/database/database.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "host/database/sqlite_internal.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::host::database {

namespace asio = boost::asio;

namespace {

const lib::log::Logger& logger() {
    static const lib::log::Logger l = lib::log::get("quillon.host.database");
    return l;
}

// Integers: UTC microseconds since 1970 (timestamps). Dates: 'YYYY-MM-DD' text.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS option_contracts (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol             TEXT    NOT NULL CHECK (symbol <> '' AND symbol = upper(symbol)),
    expiry             TEXT    NOT NULL,
    strike             REAL    NOT NULL,
    option_type        TEXT    NOT NULL CHECK (option_type IN ('CALL', 'PUT')),
    bid                REAL,
    ask                REAL,
    mark               REAL,
    delta              REAL,
    gamma              REAL,
    vega               REAL,
    theta              REAL,
    rho                REAL,
    implied_volatility REAL,
    underlying_price   REAL,
    price              REAL,
    timestamp          INTEGER NOT NULL
) STRICT;
-- Every index of the table is keyed so that a newly stored snapshot lands at its end: an
-- index keyed by expiry first takes the rows of each snapshot into one place per expiry,
-- all over the index, and its upkeep was most of the cost of storing a snapshot. The
-- rows of one expiry are found snapshot by snapshot through (symbol, timestamp, expiry).
-- An index of these names that is not as made here (an earlier version's, without the
-- expiry, one another program made) is dropped first and made again.
DROP INDEX IF EXISTS ix_option_contracts_symbol_expiry;
DROP INDEX IF EXISTS ix_option_contracts_symbol_expiry_timestamp;
CREATE INDEX IF NOT EXISTS ix_option_contracts_symbol_timestamp
    ON option_contracts (symbol, timestamp, expiry);
CREATE INDEX IF NOT EXISTS ix_option_contracts_timestamp
    ON option_contracts (timestamp);

CREATE TABLE IF NOT EXISTS stock_prices (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol         TEXT    NOT NULL CHECK (symbol <> '' AND symbol = upper(symbol)),
    timestamp      INTEGER NOT NULL,
    open_price     REAL,
    high_price     REAL,
    low_price      REAL,
    close_price    REAL,
    volume         REAL,
    adjusted_close REAL,
    UNIQUE (symbol, timestamp)
) STRICT;
)sql";

// The columns the repositories read, by table, declared as SCHEMA_SQL declares them (every
// version of this program did, in STRICT tables); a file's table may hold more. The id is
// the table's INTEGER PRIMARY KEY, whatever else is declared of it.
struct Declared {
    const char* name;
    const char* type;
    bool not_null;
};
struct Table {
    const char* name;
    std::span<const Declared> columns;
};
constexpr Declared OPTION_DECLARED[] = {
    {"id", "INTEGER", false},         {"symbol", "TEXT", true},           {"expiry", "TEXT", true},
    {"strike", "REAL", true},         {"option_type", "TEXT", true},      {"bid", "REAL", false},
    {"ask", "REAL", false},           {"mark", "REAL", false},            {"delta", "REAL", false},
    {"gamma", "REAL", false},         {"vega", "REAL", false},            {"theta", "REAL", false},
    {"rho", "REAL", false},           {"implied_volatility", "REAL", false}, {"underlying_price", "REAL", false},
    {"price", "REAL", false},         {"timestamp", "INTEGER", true}};
constexpr Declared STOCK_DECLARED[] = {
    {"id", "INTEGER", false},         {"symbol", "TEXT", true},           {"timestamp", "INTEGER", true},
    {"open_price", "REAL", false},    {"high_price", "REAL", false},      {"low_price", "REAL", false},
    {"close_price", "REAL", false},   {"volume", "REAL", false},          {"adjusted_close", "REAL", false}};
constexpr Table OPTION_TABLE{"option_contracts", OPTION_DECLARED};
constexpr Table STOCK_TABLE{"stock_prices", STOCK_DECLARED};

// The index the option queries name (INDEXED BY).
constexpr const char* QUERIED_INDEX = "ix_option_contracts_symbol_timestamp";

// The indexes SCHEMA_SQL makes, by name, table and key columns (ascending, BINARY).
struct OwnIndex {
    const char* name;
    const char* table;
    std::vector<std::string> columns;
};
const std::array<OwnIndex, 2>& own_indexes() {
    static const std::array<OwnIndex, 2> all = {
        OwnIndex{QUERIED_INDEX, "option_contracts", {"symbol", "timestamp", "expiry"}},
        OwnIndex{"ix_option_contracts_timestamp", "option_contracts", {"timestamp"}}};
    return all;
}

bool is_busy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs `step` again while it fails with SQLITE_BUSY or SQLITE_LOCKED, for at most `timeout`,
// backing off from 1 ms to 50 ms between tries.
template <class F>
auto retry_while_busy(std::chrono::milliseconds timeout, F step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        try {
            return step();
        } catch (const DatabaseError& e) {
            if (!is_busy(e.code) || std::chrono::steady_clock::now() + pause > deadline) throw;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// A database file that lacks this program's tables, refused by the opens that must not
// create them, or whose tables or index are not as this program makes them. Its message
// names the file on its own.
struct ForeignFile : DatabaseError {
    explicit ForeignFile(const std::string& message) : DatabaseError(SQLITE_ERROR, message) {}
};

[[noreturn]] void not_ours(const std::string& path, const std::string& why) {
    throw ForeignFile(path + " is not a database written by quillon: " + why);
}

bool writable(const std::filesystem::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// SQLite keeps a file's journal and -wal file beside the name it opens: under a second name
// (a hard link) it would miss the ones left under the first and read, or write over, what a
// writer left unfinished there as if it were committed.
void refuse_second_names(const std::filesystem::path& file, const std::string& path) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_nlink > 1)
        throw DatabaseError(SQLITE_CANTOPEN, "open " + path + ": the file has " + std::to_string(st.st_nlink) +
                                                 " names (hard links), and SQLite finds its journal and -wal file "
                                                 "only beside the name it opens");
}

// The existing file `path` names, not a link to it (its journal, -wal and -shm files lie
// beside it), with no second name.
std::filesystem::path existing_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(path, ec);
    if (ec) throw DatabaseError(SQLITE_CANTOPEN, "open " + path + ": " + ec.message());
    refuse_second_names(file, path);
    return file;
}

// A column default that calls a function at each insert (where all a default may cost
// lies): a parenthesis outside its quoted texts. SQLite reports a default in parentheses
// without them.
bool computed_default(std::string_view dflt) {
    char quote = 0;
    for (const char c : dflt) {
        if (quote) {
            if (c == quote) quote = 0;  // a doubled quote closes and opens again
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            quote = c == '[' ? ']' : c;
        } else if (c == '(') {
            return true;
        }
    }
    return false;
}

// Whether the file's header asks for WAL mode (read version 2): SQLite then reads it through
// a -wal and a -shm file beside it, creating them when they are missing.
bool in_wal_mode(const std::filesystem::path& file) {
    unsigned char header[20] = {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (fd < 0) return false;
    const bool read = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    ::close(fd);
    return read && std::memcmp(header, "SQLite format 3", 16) == 0 && header[19] == 2;
}

// Whether a rollback journal beside the file is hot as SQLite judges it (there, not empty, its
// header not zeroed; one we cannot read counts as hot). Only a program that may write the
// file rolls it back; until then the file may hold half of an unfinished transaction.
bool hot_journal(const std::string& journal) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(journal, ec);
    if (ec) return std::filesystem::exists(journal, ec);
    if (size == 0) return false;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    unsigned char first = 0;
    const bool read = ::pread(fd, &first, 1, 0) == 1;
    ::close(fd);
    return !read || first != 0;
}

// The SQLite URI that opens the file at `path` as immutable. Every byte but unreserved ones
// and '/' is percent-encoded, so no character of the name ('?', '#', '%', ...) can end the
// path or change what it names.
std::string immutable_uri(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";  // an empty authority, then the absolute path
    for (const char c : std::filesystem::absolute(path).string()) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '/' ||
                           u == '-' || u == '.' || u == '_' || u == '~';
        if (plain) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(HEX[u >> 4]);
            uri.push_back(HEX[u & 0xF]);
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

namespace detail {

void throw_sqlite(sqlite3* db, int rc) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    // The limit holds for a value and for a row SQLite builds of values (a sort builds one
    // of every column it returns): which of them passed it, SQLite does not tell.
    if ((code & 0xff) == SQLITE_TOOBIG)
        message = "a value, or a row of values, is longer than the " + std::to_string(MAX_VALUE_BYTES) +
                  " bytes one may hold (" + message + ")";
    throw DatabaseError(code, message);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, rc);
}

Connection::Connection(const std::string& path, const DatabaseOptions& options) {
    if (path.empty()) throw lib::ValueError("Database path is empty");
    // SQLite's memory statistics take a global mutex on every allocation; nothing reads
    // them. Only possible before SQLite starts, so a later call is refused and harmless.
    static const bool no_memstatus = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)no_memstatus;
    if (path == ":memory:") {
        connect(path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options);
        return;
    }
    if (options.read_only) {
        open_to_read(path, options);
        return;
    }
    std::error_code ec;
    const std::filesystem::path existing = std::filesystem::canonical(path, ec);
    if (!ec) refuse_second_names(existing, path);
    if (!options.require_schema) {
        const auto parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) lib::files::make_folders(parent);
    }
    // An absolute path is never read as a URI ("file:..."), whatever the library's default.
    connect(std::filesystem::absolute(path).string(), path,
            SQLITE_OPEN_READWRITE | (options.require_schema ? 0 : SQLITE_OPEN_CREATE), options);
}

Connection::Connection(const std::string& path, const DatabaseOptions& options, Probe) : probe_(true) {
    const std::filesystem::path file = existing_file(path);
    std::error_code ec;
    // The writer changes the file and makes its journal, or its -wal and -shm files, beside it.
    auto refuse = [&](const std::string& what) {
        const std::string reason = std::strerror(errno);
        throw DatabaseError(SQLITE_READONLY, "open " + path + ": " + what + " cannot be written (" + reason + ")");
    };
    if (!writable(file)) refuse("the file");
    const bool wal_files = in_wal_mode(file) && std::filesystem::exists(file.string() + "-wal", ec) &&
                           std::filesystem::exists(file.string() + "-shm", ec);
    if (!wal_files && !writable(file.parent_path())) refuse("its folder " + file.parent_path().string());
    connect(file.string(), path, SQLITE_OPEN_READWRITE, options);
}

void Connection::open_to_read(const std::string& path, const DatabaseOptions& options) {
    const std::filesystem::path file = existing_file(path);
    std::error_code ec;
    const std::string wal = file.string() + "-wal";
    const bool wal_exists = std::filesystem::exists(wal, ec);
    if (writable(file) && writable(file.parent_path())) {
        // Such a reader takes part in WAL as a writer would, so that it removes the -wal and
        // -shm files it made when it closes last; query_only keeps it from writing.
        connect(file.string(), path, SQLITE_OPEN_READWRITE, options);
        return;
    }
    // A read-only reader of a file in WAL mode creates the -wal and -shm files when they are
    // missing, and could never remove them: they would be left owned by us, which the file's
    // writers may not be able to use. In a folder we cannot write, it cannot create them at
    // all. Read such a file as immutable instead.
    const bool wal_index_exists = wal_exists && std::filesystem::exists(file.string() + "-shm", ec);
    if (!wal_index_exists && in_wal_mode(file)) {
        open_immutable(file.string(), path, options);
        return;
    }
    try {
        connect(file.string(), path, SQLITE_OPEN_READONLY, options);
    } catch (const DatabaseError& e) {
        // The WAL index is there but not ours to use (no writer holds it, or we cannot read it).
        const int primary = e.code & 0xff;
        if (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN) throw;
        open_immutable(file.string(), path, options);
    }
}

void Connection::open_immutable(const std::string& file, const std::string& path, const DatabaseOptions& options) {
    // An immutable read ignores the -wal file: refuse the file while it holds commits.
    const std::string wal = file + "-wal";
    std::error_code ec;
    const auto wal_size = std::filesystem::file_size(wal, ec);
    if (!ec && wal_size > 0)
        throw DatabaseError(SQLITE_CANTOPEN, "open " + path + ": " + wal +
                                                 " holds commits not yet in the database file, which a reader "
                                                 "that cannot write the file and its folder cannot see");
    // It ignores a hot rollback journal too, and would read what a crashed writer left half
    // done as if it were committed.
    const std::string journal = file + "-journal";
    if (hot_journal(journal))
        throw DatabaseError(SQLITE_CANTOPEN, "open " + path + ": " + journal +
                                                 " holds a transaction a writer left unfinished; opening the database "
                                                 "once with write access to it and its folder rolls it back");
    logger().warning("Reading the database as immutable: it or its folder is not writable, so SQLite cannot "
                     "keep a WAL index beside it; changes made to it from now on are not seen | path={path}",
                     {{"path", path}});
    connect(immutable_uri(file), path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, options);
}

void Connection::connect(const std::string& name, const std::string& path, int flags, const DatabaseOptions& options) {
    // A file opened by its name (not as an immutable URI) keeps its -wal file beside the file
    // a link leads to.
    std::string wal;
    if (name != ":memory:" && (flags & SQLITE_OPEN_URI) == 0) {
        std::error_code ec;
        wal = std::filesystem::weakly_canonical(name, ec).string() + "-wal";
        if (ec || std::filesystem::exists(wal, ec) || ec) wal.clear();
    }
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        throw DatabaseError(rc, "open " + path + ": " + message);
    }
    // Before anything is read: a connection that refuses the file, or only reads it, never
    // checkpoints a -wal file into it at the close (a writer lifts this once the file passed
    // its checks). A -wal file of another program, or of another database, is left as it is.
    made_wal_ = std::move(wal);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    try {
        set_up(path, options);
    } catch (const ForeignFile&) {
        close();
        throw;
    } catch (const DatabaseError& e) {
        close();
        throw DatabaseError(e.code, "open " + path + ": " + e.what());
    } catch (...) {
        close();
        throw;
    }
}

void Connection::set_up(const std::string& path, const DatabaseOptions& options) {
    sqlite3_extended_result_codes(db_, 1);
    // A file from elsewhere runs none of its logic here: its triggers, views and foreign-key
    // actions never act (a trigger could delete what is stored, or never end), and what its
    // schema computes may call only functions without side effects.
    static constexpr std::pair<int, int> HARDENED[] = {{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                                       {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                                                       {SQLITE_DBCONFIG_ENABLE_FKEY, 0},
                                                       {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                                       {SQLITE_DBCONFIG_DEFENSIVE, 1}};
    for (const auto& [option, value] : HARDENED) {
        const int rc = sqlite3_db_config(db_, option, value, nullptr);
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    }
    // What one stored value may cost a reader: a longer one, or one a crafted schema
    // computes, fails its statement instead of being built.
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(MAX_VALUE_BYTES));
    sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
    if (options.read_only || probe_) exec("PRAGMA query_only = ON");
    // The repositories store only normalised symbols and option types, so the table's
    // CHECKs (kept for other writers of the file) need not run for every inserted row; nor
    // do the CHECKs another program put there.
    exec("PRAGMA ignore_check_constraints = ON");
    // Queries over a long history revisit a few thousand pages; SQLite's default 2 MB
    // cache let each of them read its pages from the file again.
    exec("PRAGMA cache_size = -32768");
    // Before anything could be written to a file that is not ours: CREATE TABLE IF NOT
    // EXISTS would keep a table of the name that another program made.
    if (options.read_only || options.require_schema) check_tables(path);
    check_columns(path);
    check_schema_version();
    if (options.read_only) {
        // The writers keep the schema.
        check_queried_index(path);
        return;
    }
    check_stores_run_nothing(path);
    if (probe_) return;
    if (path != ":memory:") {
        // Switching to WAL takes the file's exclusive lock without waiting in the busy
        // handler, so a second process opening a new database at the same moment gets
        // SQLITE_BUSY at once: retry within the busy timeout.
        const std::string mode = retry_while_busy(options.busy_timeout, [&] {
            auto st = prepare("PRAGMA journal_mode = WAL");
            return st.step() ? st.text(0) : std::string();
        });
        // Some file systems refuse WAL; SQLite then keeps its rollback journal.
        if (mode != "wal" && mode != "memory")
            logger().warning("WAL mode not available | path={path} journal_mode={mode}",
                             {{"path", path}, {"mode", mode}});
        // In WAL mode NORMAL syncs at checkpoints, not at every commit: a committed
        // transaction survives a crash of the process (not a power cut).
        if (mode == "wal") exec("PRAGMA synchronous = NORMAL");
    }
    // The file is ours to write: the last writer to close checkpoints it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    retry_while_busy(options.busy_timeout, [&] {
        create_schema();
        return 0;
    });
}

void Connection::check_tables(const std::string& path) {
    // Every writer of this program creates both tables at once.
    static constexpr std::pair<const char*, const char*> TABLES[] = {{"option_contracts", "option chains"},
                                                                      {"stock_prices", "stock prices"}};
    std::string tables, what;
    for (const auto& [table, holds] : TABLES) {
        auto st = prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
        st.bind(1, std::string_view(table));
        if (st.step()) continue;
        tables += (tables.empty() ? "" : " or ") + std::string(table);
        what += (what.empty() ? "" : " or ") + std::string(holds);
    }
    if (!tables.empty())
        throw ForeignFile(path + " holds no " + what + " stored by quillon (no table " + tables + ")");
}

void Connection::check_columns(const std::string& path) {
    auto check = [&](const Table& table) {
        bool strict = false;
        {
            // A virtual table's module answers its reads, whatever it holds.
            auto st = prepare(
                "SELECT type, strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE");
            st.bind(1, std::string_view(table.name));
            if (!st.step()) return;  // a writer makes it
            if (st.text(0) != "table") not_ours(path, std::string(table.name) + " is a " + st.text(0) + " table");
            strict = st.int64(1) != 0;
        }
        {
            std::set<std::string, std::less<>> missing;
            for (const Declared& column : table.columns) missing.insert(column.name);
            // Generated columns are computed as they are read, at a cost the file sets.
            auto st = prepare("SELECT name, hidden FROM pragma_table_xinfo(?1)");
            st.bind(1, std::string_view(table.name));
            while (st.step()) {
                const std::string name = lib::ascii_lower(st.text(0));
                const std::int64_t hidden = st.int64(1);
                if (hidden != 0)
                    not_ours(path, "its column " + std::string(table.name) + "." + lib::echo_cut(name) + " is " +
                                       (hidden == 1 ? "hidden" : "generated"));
                missing.erase(name);
            }
            if (!missing.empty()) {
                std::string names;
                for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
                not_ours(path, std::string(table.name) + " has no column " + names);
            }
        }
        // The queries take each column's values as its declaration makes them compare: under
        // another type's affinity a stored time compares below every text (a cutoff then
        // takes every row, the walk over snapshot times never moves), and a collation other
        // than BINARY keeps them off the index or fails them.
        for (const Declared& column : table.columns) {
            const char* type = nullptr;
            const char* collation = nullptr;
            int not_null = 0, primary_key = 0;
            const int rc = sqlite3_table_column_metadata(db_, "main", table.name, column.name, &type, &collation,
                                                         &not_null, &primary_key, nullptr);
            if (rc != SQLITE_OK) throw_sqlite(db_, rc);
            const std::string named = "its column " + std::string(table.name) + "." + column.name;
            if (!type || lib::ascii_upper(type) != column.type)
                not_ours(path, named + " is declared " + (type ? lib::echo_cut(type) : std::string("without a type")) +
                                   ", not " + column.type);
            if (collation && lib::ascii_upper(collation) != "BINARY")
                not_ours(path, named + " is declared COLLATE " + lib::echo_cut(collation) + ", not BINARY");
            if (std::string_view(column.name) == "id") {
                if (!primary_key) not_ours(path, named + " is not its INTEGER PRIMARY KEY");
            } else if ((not_null != 0) != column.not_null) {
                not_ours(path, named + (column.not_null ? " is not declared NOT NULL" : " is declared NOT NULL"));
            }
        }
        {
            // Another key (DESC, more columns, WITHOUT ROWID) keeps an index of its own: the id
            // is then no alias of the rowid, and is not given to the rows stored.
            auto st = prepare("SELECT 1 FROM pragma_index_list(?1) WHERE origin = 'pk'");
            st.bind(1, std::string_view(table.name));
            if (st.step()) not_ours(path, "its column " + std::string(table.name) + ".id is not its INTEGER PRIMARY KEY");
        }
        // Only a STRICT table keeps to its declarations what other programs store later.
        if (!strict) not_ours(path, std::string(table.name) + " is not a STRICT table");
    };
    check(OPTION_TABLE);
    check(STOCK_TABLE);
}

namespace {

// What the schema holds under an index's name, and the index's key columns as SQLite
// reports them.
struct IndexShape {
    struct Key {
        std::string column;  // lower case; empty for an expression
        std::string collation;  // upper case
        bool descending = false;
    };
    std::string type;   // of the schema object of the name: "index", "table", ...; empty for none
    std::string table;  // lower case
    bool unique = false;
    bool partial = false;
    std::vector<Key> keys;

    // Exactly as SCHEMA_SQL makes `own`.
    bool is(const OwnIndex& own) const {
        if (type != "index" || table != own.table || unique || partial || keys.size() != own.columns.size())
            return false;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].column != own.columns[i] || keys[i].collation != "BINARY" || keys[i].descending) return false;
        }
        return true;
    }
};

IndexShape index_shape(Connection& c, std::string_view name) {
    IndexShape shape;
    {
        auto st = c.prepare("SELECT type, tbl_name FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE");
        st.bind(1, name);
        if (!st.step()) return shape;
        shape.type = st.text(0);
        shape.table = lib::ascii_lower(st.text(1));
    }
    if (shape.type != "index") return shape;
    {
        auto st = c.prepare("SELECT \"unique\", partial FROM pragma_index_list(?1) WHERE name = ?2 COLLATE NOCASE");
        st.bind(1, std::string_view(shape.table));
        st.bind(2, name);
        if (st.step()) {
            shape.unique = st.int64(0) != 0;
            shape.partial = st.int64(1) != 0;
        }
    }
    auto st = c.prepare("SELECT name, coll, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
    st.bind(1, name);
    while (st.step()) {
        // An expression has no name.
        shape.keys.push_back({st.is_null(0) ? std::string() : lib::ascii_lower(st.text(0)),
                              lib::ascii_upper(st.text(1)), st.int64(2) != 0});
    }
    return shape;
}

}  // namespace

void Connection::check_queried_index(const std::string& path) {
    // The option queries name it (INDEXED BY) and seek it by symbol, then time: missing,
    // they fail; on other columns (every key counts: one on symbol and expiry is no help), or
    // partial, each seek would read the whole index. A collation other than BINARY cannot
    // serve `symbol = ?`.
    const IndexShape shape = index_shape(*this, QUERIED_INDEX);
    if (shape.type != "index") not_ours(path, std::string("no index ") + QUERIED_INDEX);
    const auto key_is = [&](std::size_t i, const char* column) {
        return shape.keys.size() > i && shape.keys[i].column == column && shape.keys[i].collation == "BINARY";
    };
    if (shape.table != "option_contracts" || shape.partial || !key_is(0, "symbol") || !key_is(1, "timestamp"))
        not_ours(path, std::string("index ") + QUERIED_INDEX + " is not on (symbol, timestamp) over every row");
}

void Connection::check_stores_run_nothing(const std::string& path) {
    // Triggers, views and foreign keys are off (set_up) and CHECKs are not run; what a store
    // would still compute as the file decides is a default the program does not give and an
    // index on an expression, or over some rows only, kept up at every insert and delete.
    for (const char* table : {OPTION_TABLE.name, STOCK_TABLE.name}) {
        {
            auto st = prepare("SELECT name, dflt_value FROM pragma_table_xinfo(?1) WHERE dflt_value IS NOT NULL");
            st.bind(1, std::string_view(table));
            while (st.step()) {
                if (computed_default(st.text(1)))
                    not_ours(path, "its column " + std::string(table) + "." + lib::echo_cut(st.text(0)) +
                                       " takes a computed default");
            }
        }
        std::vector<std::pair<std::string, bool>> indexes;  // name, partial
        {
            auto st = prepare("SELECT name, partial FROM pragma_index_list(?1)");
            st.bind(1, std::string_view(table));
            while (st.step()) indexes.emplace_back(st.text(0), st.int64(1) != 0);
        }
        for (const auto& [name, partial] : indexes) {
            // The writer makes its own indexes right (create_schema).
            const bool own = std::any_of(own_indexes().begin(), own_indexes().end(), [&](const OwnIndex& o) {
                return lib::ascii_lower(name) == o.name;
            });
            if (own) continue;
            const IndexShape shape = index_shape(*this, name);
            const bool expression = std::any_of(shape.keys.begin(), shape.keys.end(),
                                                [](const IndexShape::Key& k) { return k.column.empty(); });
            if (partial || expression)
                not_ours(path, "its index " + lib::echo_cut(name) + " on " + table + " is " +
                                   (partial ? "partial" : "on an expression"));
        }
    }
    // CREATE INDEX IF NOT EXISTS fails on another kind of object of the name.
    for (const OwnIndex& own : own_indexes()) {
        const IndexShape shape = index_shape(*this, own.name);
        if (!shape.type.empty() && shape.type != "index")
            not_ours(path, "its " + shape.type + " " + own.name + " takes the name of quillon's index");
    }
}

void Connection::close() noexcept {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    // The -wal and -shm files this connection made go when it closes last, unless another
    // program has since left commits there.
    std::error_code ec;
    if (db_ && !made_wal_.empty() && std::filesystem::file_size(made_wal_, ec) == 0 && !ec)
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
}

Connection::~Connection() { close(); }

void Connection::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        sqlite3_free(err);
        throw_sqlite(db_, rc);
    }
}

Statement Connection::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
        it = cache_.emplace(sql, stmt).first;
    }
    return Statement(db_, it->second);
}

void Connection::check_schema_version() {
    std::int64_t version = 0;
    {
        auto st = prepare("PRAGMA user_version");
        if (st.step()) version = st.int64(0);
    }
    if (version > Database::SCHEMA_VERSION)
        throw DatabaseError(SQLITE_ERROR, "Database schema version " + std::to_string(version) +
                                              " is newer than this program supports (" +
                                              std::to_string(Database::SCHEMA_VERSION) + ")");
}

void Connection::create_schema() {
    check_schema_version();
    exec("BEGIN IMMEDIATE");
    try {
        // CREATE INDEX IF NOT EXISTS would keep an index of the name that is not as made here:
        // an earlier version's, without the expiry, or another program's, which the readers
        // then refuse.
        for (const OwnIndex& own : own_indexes()) {
            const IndexShape shape = index_shape(*this, own.name);
            if (shape.type == "index" && !shape.is(own)) exec(("DROP INDEX " + std::string(own.name)).c_str());
        }
        exec(SCHEMA_SQL);
        const std::string set_version = "PRAGMA user_version = " + std::to_string(Database::SCHEMA_VERSION);
        exec(set_version.c_str());
        exec("COMMIT");
    } catch (...) {
        if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// FIFO lock that hands the single connection to one session at a time. A waiter is woken
// by cancelling its timer; `granted` tells that wake-up apart from a cancellation.
class SessionLock {
public:
    struct Waiter {
        explicit Waiter(const lib::Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool granted = false;
    };

    Task<void> acquire() {
        if (!locked_) {
            locked_ = true;
            co_return;
        }
        auto ex = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
        // Runs also when the frame is destroyed without being resumed.
        struct Guard {
            SessionLock* lock;
            std::shared_ptr<Waiter> waiter;
            bool owned = false;
            ~Guard() {
                if (owned) return;
                if (waiter->granted) lock->release();
                else std::erase(lock->waiters_, waiter);
            }
        } guard{this, waiter};
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!waiter->granted)
            throw boost::system::system_error(asio::error::operation_aborted, "session lock");
        guard.owned = true;
    }

    void release() noexcept {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;  // ownership passes on; locked_ stays true
        try {
            next->timer.cancel();
        } catch (...) {
        }
    }

private:
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// ---- Database ----

void check_file_to_write(const std::string& path, DatabaseOptions options) {
    options.read_only = false;
    // A writer making the file at this moment holds it for a while (its switch to WAL).
    retry_while_busy(options.busy_timeout, [&] {
        const detail::Connection probe(path, options, detail::Connection::Probe{});
        return 0;
    });
}

std::size_t max_database_path() {
    constexpr std::size_t JOURNAL_SUFFIX = std::string_view("-journal").size();
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const int limit = vfs ? vfs->mxPathname : 0;
    return limit > static_cast<int>(JOURNAL_SUFFIX) ? static_cast<std::size_t>(limit) - JOURNAL_SUFFIX : 0;
}

Database::Database(std::string path, DatabaseOptions options)
    : path_(std::move(path)), options_(options), lock_(std::make_unique<detail::SessionLock>()) {}

Database::~Database() = default;

bool Database::is_memory() const { return path_ == ":memory:"; }

void Database::open() {
    if (connection_) return;
    connection_ = std::make_unique<detail::Connection>(path_, options_);
    logger().info("Opened database | path={path}", {{"path", path_}});
}

detail::Connection& Database::connection() {
    open();
    return *connection_;
}

// ---- DbSession ----

DbSession::DbSession(Database& db) : db_(&db), holds_lock_(true) {}

DbSession::~DbSession() {
    if (open_) close_rollback();
    else release();
}

void DbSession::release() noexcept {
    if (!holds_lock_) return;
    holds_lock_ = false;
    db_->lock_->release();
}

void DbSession::begin() {
    db_->connection().exec("BEGIN");
    open_ = true;
    poisoned_ = false;
}

detail::Connection& DbSession::connection() {
    if (!open_) throw lib::RuntimeError("Database session is closed");
    auto& c = db_->connection();
    // SQLite ends the whole transaction on some errors (I/O, full disk, busy commit); going
    // on in autocommit mode would silently split the session's work.
    if (poisoned_ || !c.in_transaction()) {
        poisoned_ = true;
        throw DatabaseError(SQLITE_ABORT,
                            "The session's transaction was rolled back after an earlier error; "
                            "call rollback() to go on");
    }
    return c;
}

Task<void> DbSession::commit() {
    auto& c = connection();
    c.exec("COMMIT");
    c.exec("BEGIN");
    co_return;
}

Task<void> DbSession::rollback() {
    if (!open_) throw lib::RuntimeError("Database session is closed");
    auto& c = db_->connection();
    if (c.in_transaction()) c.exec("ROLLBACK");
    c.exec("BEGIN");
    poisoned_ = false;
    co_return;
}

void DbSession::close_commit() {
    if (!open_) throw lib::RuntimeError("Database session is closed");
    try {
        auto& c = connection();
        c.exec("COMMIT");
    } catch (...) {
        close_rollback();
        throw;
    }
    open_ = false;
    release();
}

void DbSession::close_rollback() noexcept {
    if (open_) {
        open_ = false;
        try {
            auto& c = db_->connection();
            if (c.in_transaction()) c.exec("ROLLBACK");
        } catch (...) {
            logger().error_exc("Rollback failed | path={path}", {{"path", db_->path()}},
                               std::current_exception());
        }
    }
    release();
}

Task<std::unique_ptr<DbSession>> open_session(Database& db) {
    const auto me = std::this_thread::get_id();
    if (db.owner_thread_ == std::thread::id{}) db.owner_thread_ = me;
    else if (db.owner_thread_ != me)
        throw lib::RuntimeError("Database used from a second thread; keep it on the event-loop thread");
    co_await db.lock_->acquire();
    std::unique_ptr<DbSession> session;
    try {
        session.reset(new DbSession(db));
    } catch (...) {
        db.lock_->release();
        throw;
    }
    // From here on the session owns the lock and releases it however this ends.
    session->begin();
    co_return session;
}

std::shared_ptr<Database> SessionFactory::require() const {
    if (!db_) throw DatabaseNotAvailable("Database layer is not configured");
    return db_;
}

}  // namespace quillon::host::database
