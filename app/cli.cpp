#include "app/cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/chainharvest.hpp"
#include "host/database/repositories.hpp"
#include "lib/errors.hpp"
#include "lib/json_writer.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "services/quotefeed.hpp"

namespace quillon::app {

namespace {

template <class T>
T* find_option(const std::vector<std::pair<std::string, T*>>& options, const std::string& name) {
    for (const auto& [n, target] : options) {
        if (n == name) return target;
    }
    return nullptr;
}

std::vector<Command>& registry() {
    static std::vector<Command> all;
    return all;
}

}  // namespace

std::vector<std::string> CommandLine::parse(const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    // The first fault is kept and the line read on, so that --help after it still answers.
    std::optional<std::string> fault;
    auto fail = [&](std::string reason) {
        if (!fault) fault = std::move(reason);
    };
    bool help = false;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_ended && (a == "--help" || a == "-h")) {
            help = true;
            continue;
        }
        if (options_ended || a.empty() || a[0] != '-') {
            if (a.empty()) {
                fail("empty symbol");
            } else {
                operands.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        // No symbol starts with "-": "-m local" is a mistyped option, not two symbols.
        if (a.rfind("--", 0) != 0) {
            fail("unknown option " + lib::echo_cut(a));
            continue;
        }
        // "--name=value" as GNU-style tools take it; an empty one is a forgotten value.
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const std::optional<std::string> attached =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
        auto value_of = [&]() -> std::optional<std::string> {
            if (attached && attached->empty()) {
                fail(name + " needs a value");
                return std::nullopt;
            }
            if (attached) return attached;
            if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
                fail(name + " needs a value");
                return std::nullopt;
            }
            return args[++i];
        };
        if (auto v = find_option(values, name)) {
            if (auto value = value_of()) *v = *value;
        } else if (auto l = find_option(lists, name)) {
            if (auto value = value_of()) l->push_back(*value);
        } else if (auto f = find_option(flags, name)) {
            if (attached) {
                fail(name + " takes no value");
            } else {
                *f = true;
            }
        } else {
            fail("unknown option " + lib::echo_cut(a));
            continue;
        }
        given.insert(name);
    }
    if (help) throw HelpRequested{};
    if (fault) throw UsageError(*fault);
    if (operands_required && operands.empty()) throw UsageError("no symbols given");
    return operands;
}

void CommandLine::refuse(std::initializer_list<std::string_view> options, std::string_view with) const {
    for (const std::string_view option : options) {
        if (given.contains(option)) {
            throw UsageError(std::string(option) + " does not combine with " + std::string(with));
        }
    }
}

std::string mode_option(const std::string& text) {
    const std::string mode = lib::ascii_lower(text);
    if (mode != "live" && mode != "local") throw UsageError("--mode is live or local, not " + lib::echo_cut(text));
    return mode;
}

std::string quote_type_option(const std::string& text) {
    const std::string type = lib::ascii_upper(text);
    if (type != "LIVE" && type != "FROZEN") {
        throw UsageError("--quote-type is LIVE or FROZEN, not " + lib::echo_cut(text));
    }
    return type;
}

std::vector<std::string> plain_tickers(const std::vector<std::string>& given) {
    std::vector<std::string> symbols =
        services::OptionDataService::_normalise_symbols(services::SymbolList(given.begin(), given.end()));
    if (auto refusal = services::OptionDataService::_plain_ticker_refusal(symbols)) throw lib::RuntimeError(*refusal);
    return symbols;
}

namespace {

// A path the system cannot take, `probe` (the option's path, or a name in its folder), fails
// the option's value.
void refuse_too_long(std::string_view option, const std::string& path, const std::filesystem::path& probe) {
    std::error_code ec;
    (void)std::filesystem::status(probe, ec);
    if (ec == std::errc::filename_too_long) {
        throw lib::RuntimeError(std::string(option) + " " + lib::echo_cut(path) + ": " + ec.message());
    }
}

}  // namespace

void check_path_option(std::string_view option, const std::string& path) { refuse_too_long(option, path, path); }

namespace {

// The nearest part of an option's path that exists, from `part` (the path of a folder, the
// folder of a file) upward, which must be a folder: a file there, or a link to nothing,
// leaves no room for what the path names. "." when no part exists.
std::filesystem::path existing_part(std::string_view option, const std::string& path, std::filesystem::path part) {
    while (!part.empty()) {
        std::error_code ec;
        const auto status = std::filesystem::status(part, ec);
        const bool link_to_nothing = !std::filesystem::exists(status) &&
                                     std::filesystem::is_symlink(std::filesystem::symlink_status(part, ec));
        if (std::filesystem::exists(status) || link_to_nothing) {
            if (std::filesystem::is_directory(status)) return part;
            const std::string where = part == std::filesystem::path(path) ? "" : ": " + lib::echo_cut(part.string());
            throw lib::RuntimeError(std::string(option) + " " + lib::echo_cut(path) + where + " is not a folder");
        }
        if (!part.has_relative_path()) break;
        part = part.parent_path();
    }
    return part.empty() ? "." : part;
}

// Whether a new file or folder can be made in an existing folder, asked without leaving a
// name behind even if the process is killed: a file without a name is opened there and
// closed. Where the file system has no such files, its mount and the access rights answer,
// and the kernel's own file systems (/proc, /sys), which take no folders of ours, refuse.
// 0 when one can be made, else the reason as an errno.
int cannot_make_in(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return errno;
    if (fs.f_flags & ST_RDONLY) return EROFS;
    static constexpr decltype(fs.f_type) KERNEL_FILE_SYSTEMS[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEBUGFS_MAGIC,      TRACEFS_MAGIC,      SECURITYFS_MAGIC,
        PSTOREFS_MAGIC,   BPF_FS_MAGIC,   EFIVARFS_MAGIC,     CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};
    if (std::find(std::begin(KERNEL_FILE_SYSTEMS), std::end(KERNEL_FILE_SYSTEMS), fs.f_type) !=
        std::end(KERNEL_FILE_SYSTEMS)) {
        return EOPNOTSUPP;
    }
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

void check_folder_option(std::string_view option, const std::string& path) {
    check_path_option(option, path);
    (void)existing_part(option, path, path);
}

void check_folder_to_read(std::string_view option, const std::string& path) {
    check_folder_option(option, path);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return;
    // Listing it takes read access, opening its files search access.
    int error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        ::close(fd);
        if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) error = errno;
    }
    if (error) {
        throw lib::RuntimeError(std::string(option) + " " + lib::echo_cut(path) + ": the folder cannot be read (" +
                                std::strerror(error) + ")");
    }
}

void check_folder_to_store(std::string_view option, const std::string& path) {
    check_path_option(option, path);
    // The longest name stored in such a folder: the temporary name of a snapshot of a
    // symbol of 32 characters (".SYMBOL_YYYYMMDD_HHMMSS.parquet.tmp-XXXXXX").
    constexpr std::size_t LONGEST_STORED_NAME = 1 + 32 + 16 + 8 + 11;
    refuse_too_long(option, path, std::filesystem::path(path) / std::string(LONGEST_STORED_NAME, 'x'));
    const std::filesystem::path folder = existing_part(option, path, path);
    if (const int error = cannot_make_in(folder)) {
        std::error_code ec;
        const bool there = std::filesystem::equivalent(folder, path, ec);
        throw lib::RuntimeError(std::string(option) + " " + lib::echo_cut(path) + ": no " + (there ? "file" : "folder") +
                                " can be made in " + lib::echo_cut(folder.string()) + " (" + std::strerror(error) +
                                ")");
    }
}

json cell_json(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: return v.as_double_exact();  // NaN is written as null
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

json snapshot_json(const core::OptionChainSnapshot& s, bool with_rows) {
    json expiries = json::array();
    std::set<json> seen;
    for (const auto& row : s.options) {
        json e = cell_json(row.get("expiry"));
        if (seen.insert(e).second) expiries.push_back(std::move(e));
    }
    json out = {{"symbol", s.symbol},
                {"underlying_price", s.underlying_price},
                {"timestamp", lib::iso8601(s.timestamp)},
                {"options", s.options.size()},
                {"expiries", expiries}};
    if (with_rows) {
        json rows = json::array();
        for (const auto& row : s.options) {
            json r = json::object();
            for (const auto& [k, v] : row) r[k] = cell_json(v);
            rows.push_back(std::move(r));
        }
        out["rows"] = std::move(rows);
    }
    return out;
}

void write_output(std::string_view text) {
    // A full disk or a closed pipe shows only at the write or the flush: check both.
    lib::files::write_stdout(text);
    lib::files::flush_stdout();
}

void print_json(const json& doc) {
    // Written in blocks, so that a large reply is never held whole as text.
    lib::JsonWriter out(write_output);
    out.value(doc);
    out.finish();
}

namespace {

// The file a path names once its links are followed, as SQLite follows them to open or make
// it (a link to a missing file leads there too): the path itself when it is no link.
std::filesystem::path link_target(const std::string& path) {
    std::filesystem::path p = path;
    std::error_code ec;
    // Loops were refused before; the count only bounds the walk.
    for (int hops = 0; hops < 64 && std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)); ++hops) {
        const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

// Refuses a --db path that is there but no regular file (a device, a folder) before SQLite
// opens it, SQLite's ":memory:", and with must_exist a path that is not there at all.
void check_database_file(const std::string& path, bool must_exist) {
    // The one name SQLite takes for something else than the file it names.
    if (path == ":memory:") throw lib::RuntimeError("--db takes a file path, not :memory: (./:memory: names a file)");
    check_path_option("--db", path);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Links that lead back to themselves name no file, missing or not.
    if (ec == std::errc::too_many_symbolic_link_levels) throw lib::RuntimeError(lib::echo_cut(path) + " is a loop of symbolic links");
    // SQLite fails a longer one only once it opens it, after a store has written its files.
    std::error_code full_ec;
    const std::string full = std::filesystem::weakly_canonical(std::filesystem::absolute(link_target(path)), full_ec);
    if (const std::size_t most = host::database::max_database_path(); !full_ec && full.size() > most) {
        throw lib::RuntimeError("--db " + lib::echo_cut(path) + ": File name too long for SQLite (" +
                                std::to_string(full.size()) + " bytes as a full path, at most " +
                                std::to_string(most) + ")");
    }
    if (!std::filesystem::exists(status)) {
        if (must_exist) {
            throw lib::RuntimeError("no database file at " + lib::echo_cut(path) + " (quillon fetch stores one)");
        }
        return;
    }
    // SQLite would open a device or a folder and leave a journal beside it.
    if (!std::filesystem::is_regular_file(status)) {
        throw lib::RuntimeError(lib::echo_cut(path) + " is not a database file");
    }
}

// Whether the file starts as every SQLite database does (an empty file is a new one);
// nullopt, errno set, when it cannot be read. Read without SQLite, which would leave a
// journal or a lock behind on a file that is none.
std::optional<bool> holds_sqlite(const std::string& path) {
    static constexpr char MAGIC[16] = "SQLite format 3";  // with its NUL
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char header[sizeof MAGIC] = {};
    const ssize_t n = ::pread(fd, header, sizeof header, 0);
    const int error = errno;
    ::close(fd);
    if (n < 0) {
        errno = error;
        return std::nullopt;
    }
    return n == 0 || (n == sizeof header && std::memcmp(header, MAGIC, sizeof header) == 0);
}

std::string not_sqlite(const std::string& path) { return lib::echo_cut(path) + " is not an SQLite database"; }

}  // namespace

void check_database_to_store(const std::string& path) {
    check_database_file(path, /*must_exist=*/false);
    // "newdir/" names a folder: the writer would make it, then fail to open it.
    const std::filesystem::path name = std::filesystem::path(path).filename();
    if (name.empty() || name == "." || name == "..")
        throw lib::RuntimeError("--db " + lib::echo_cut(path) + " names a folder, not a file");
    if (const std::optional<bool> sqlite = holds_sqlite(path)) {
        if (!*sqlite) throw lib::RuntimeError(not_sqlite(path));
        // As the writer will open it: SQLite reading its header page and schema, the tables
        // as the writer takes them, the file and its folder writable.
        host::database::check_file_to_write(path);
        return;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        throw lib::RuntimeError("cannot read the database " + lib::echo_cut(path) + ": " + std::strerror(errno));
    }
    // A new file. SQLite makes the file a link leads to, in the folder it names, which must
    // be there; for a plain path the writer makes the missing folders, in the nearest one
    // that exists.
    const std::filesystem::path target = link_target(path);
    std::filesystem::path folder = target.parent_path();
    std::error_code ec;
    if (target != std::filesystem::path(path)) {
        if (folder.empty()) folder = ".";
        if (!std::filesystem::is_directory(folder, ec)) {
            throw lib::RuntimeError("cannot create the database " + lib::echo_cut(path) + ": it is a link to " +
                                    lib::echo_cut(target.string()) + ", and " + lib::echo_cut(folder.string()) +
                                    " is no folder");
        }
    } else {
        folder = existing_part("--db", path, folder);
    }
    if (const int error = cannot_make_in(folder)) {
        throw lib::RuntimeError("cannot create the database " + lib::echo_cut(path) + ": no file can be made in " +
                                lib::echo_cut(folder.string()) + " (" + std::strerror(error) + ")");
    }
}

host::database::DatabaseLayer open_stored_database(const std::string& path, bool read_only) {
    check_database_file(path, /*must_exist=*/true);
    // One that cannot be read is left to SQLite, which names the reason.
    if (holds_sqlite(path) == false) throw lib::RuntimeError(not_sqlite(path));
    host::database::DatabaseOptions options;
    options.read_only = read_only;
    options.require_schema = true;
    // A cleanup checks its file as the storing commands do, before SQLite opens it read-only
    // unasked and leaves its -wal and -shm files there.
    if (!read_only) host::database::check_file_to_write(path, options);
    auto layer = host::database::make_database_layer(path, options);
    layer.get_db_session.database()->open();
    return layer;
}

std::string terminal_safe(std::string_view text) { return lib::log::escape_controls(text); }

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : lib::echo_cut(text)) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

RegisterCommand::RegisterCommand(Command command) {
    auto& all = registry();
    all.insert(std::upper_bound(all.begin(), all.end(), command,
                                [](const Command& a, const Command& b) { return a.order < b.order; }),
               command);
}

const std::vector<Command>& commands() { return registry(); }

}  // namespace quillon::app
