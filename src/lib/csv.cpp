#include "lib/csv.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib::csv {

namespace {

[[noreturn]] void io_error(const std::string& what, const std::filesystem::path& path) {
    throw RuntimeError(what + " " + path.string() + ": " + std::strerror(errno));
}

// A plain loop: find_first_of searches the four characters once per byte of the field.
bool needs_quotes(std::string_view field) {
    for (char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

// Splits one CSV line into fields (quoted fields may hold commas and doubled quotes).
std::vector<std::string> split_line(std::string_view line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back().push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back().push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

[[noreturn]] void bad_header(const std::filesystem::path& path, const std::string& why) {
    throw HeaderRefused("cannot append to " + path.string() + ": its header " + why);
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The first line of the open, non-empty file split into names, read through the descriptor.
// Reading stops once the line is longer than CSV_MAX_HEADER_BYTES. A byte-order mark (as
// spreadsheet programs save CSV) is no part of the first name; an empty line names no
// column the rows could go under, so it is refused.
std::vector<std::string> read_header(int fd, const std::filesystem::path& path) {
    std::string line;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_error("cannot read", path);
        }
        if (n == 0) break;
        const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        line.append(buf, nl ? static_cast<std::size_t>(nl - buf) : static_cast<std::size_t>(n));
        if (line.size() > CSV_MAX_HEADER_BYTES) {
            bad_header(path, "line is longer than " + std::to_string(CSV_MAX_HEADER_BYTES) + " bytes");
        }
        if (nl) break;
        at += n;
    }
    std::string_view text = line;
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty()) bad_header(path, "line is empty");
    return split_line(text);
}

// Whether the open, non-empty file's last byte is a line break.
bool ends_in_line_break(int fd, off_t size, const std::filesystem::path& path) {
    char last = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &last, 1, size - 1);
        if (n == 1) return last == '\n';
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // shrunk under us by a writer that takes no lock
        io_error("cannot read", path);
    }
}

// Whether the open file's last line (its line break left out) ends inside a quoted field,
// read as a CSV reader reads it from the line's start. Only that line is read: back from
// the end to its start, then through it.
bool last_line_ends_quoted(int fd, off_t end, const std::filesystem::path& path) {
    char buf[4096];
    auto read_at = [&](off_t at, std::size_t n) {
        for (;;) {
            const ssize_t got = ::pread(fd, buf, n, at);
            if (got == static_cast<ssize_t>(n)) return;
            if (got < 0 && errno == EINTR) continue;
            if (got >= 0) errno = EIO;  // shrunk under us by a writer that takes no lock
            io_error("cannot read", path);
        }
    };
    off_t start = end;
    while (start > 0) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(start, sizeof buf));
        read_at(start - static_cast<off_t>(n), n);
        const void* nl = ::memrchr(buf, '\n', n);
        if (nl) {
            start = start - static_cast<off_t>(n) + (static_cast<const char*>(nl) - buf) + 1;
            break;
        }
        start -= static_cast<off_t>(n);
    }
    enum { FieldStart, Unquoted, Quoted, QuoteInQuoted } state = FieldStart;
    for (off_t at = start; at < end;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(end - at, sizeof buf));
        read_at(at, n);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (state == Quoted) {
                if (c == '"') state = QuoteInQuoted;
            } else if (state == QuoteInQuoted && c == '"') {
                state = Quoted;  // a doubled quote
            } else if (c == ',' || c == '\r') {
                state = FieldStart;  // a lone carriage return ends a record as a line break does
            } else if (state == FieldStart && c == '"') {
                state = Quoted;
            } else {
                state = Unquoted;  // a quote inside an unquoted field is text
            }
        }
        at += static_cast<off_t>(n);
    }
    return state == Quoted;
}

// Refuses a header the table's rows cannot be laid out in as a few columns: empty or
// repeated names (trailing commas by the thousand), too many columns, a table column it
// lacks, or with TableOnly a name the table lacks.
void check_header(const std::vector<std::string>& header, const Table& table, HeaderColumns rule,
                  const std::filesystem::path& path) {
    if (header.size() > CSV_MAX_HEADER_COLUMNS) {
        bad_header(path, "has " + std::to_string(header.size()) + " columns, more than " +
                             std::to_string(CSV_MAX_HEADER_COLUMNS));
    }
    for (std::size_t c = 0; c < header.size(); ++c) {
        if (header[c].empty()) bad_header(path, "has an empty name in column " + std::to_string(c + 1));
    }
    std::vector<std::string_view> sorted(header.begin(), header.end());
    std::sort(sorted.begin(), sorted.end());
    if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
        bad_header(path, "names the column '" + echo_cut(*dup) + "' twice");
    }
    for (const auto& name : table.columns()) {
        if (!std::binary_search(sorted.begin(), sorted.end(), std::string_view(name))) {
            bad_header(path, "has no column '" + echo_cut(name) + "'");
        }
    }
    if (rule == HeaderColumns::TableOnly) {
        for (const auto& name : header) {
            if (!table.has_column(name)) bad_header(path, "has the unknown column '" + echo_cut(name) + "'");
        }
    }
}

// Holds an exclusive advisory lock on the file until it goes out of scope (closing the
// descriptor releases it too).
struct FileLock {
    FileLock(int fd, const std::filesystem::path& path) : fd(fd) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) io_error("cannot lock", path);
        }
    }
    ~FileLock() { ::flock(fd, LOCK_UN); }
    int fd;
};

void write_all(int fd, const std::string& block, const std::filesystem::path& path) {
    const char* p = block.data();
    std::size_t left = block.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_error("cannot append to", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string format_cell(const Value& v) {
    if (v.is_null()) return "";
    return to_str(v);
}

std::string quote_field(std::string_view field) {
    if (!needs_quotes(field)) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

bool append_table(const std::filesystem::path& path, const Table& table, HeaderColumns header_columns) {
    // O_NOFOLLOW: a link planted under the file's name must not redirect the append
    // elsewhere. O_NONBLOCK: a FIFO there fails instead of waiting for a reader.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (errno == ELOOP) throw RuntimeError("cannot open " + path.string() + ": it is a symbolic link");
        io_error("cannot open", path);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Other processes append to the same day's file: the header test and the append are
    // one step under the lock, so exactly one of the first appenders writes the header.
    struct stat st {};
    if (::fstat(fd, &st) != 0) io_error("cannot read", path);
    if (!S_ISREG(st.st_mode)) throw RuntimeError("cannot append to " + path.string() + ": not a regular file");
    FileLock lock(fd, path);
    if (::fstat(fd, &st) != 0) io_error("cannot read", path);
    const bool is_new = st.st_size == 0;
    std::vector<std::string> layout = table.columns();
    // A writer killed mid-line (or a header saved without a line end) leaves a last line
    // open: our first row must not be glued onto it. Killed inside a quoted field, it would
    // take our rows in as that field's text, line breaks and all: such a file is left alone.
    bool open_line = false;
    if (!is_new) {
        layout = read_header(fd, path);
        check_header(layout, table, header_columns, path);
        open_line = !ends_in_line_break(fd, st.st_size, path);
        if (last_line_ends_quoted(fd, open_line ? st.st_size : st.st_size - 1, path)) {
            throw AppendRefused("cannot append to " + path.string() +
                                ": its last line ends inside a quoted field, which would take in the appended rows");
        }
    }

    std::vector<const Column*> cols;
    for (const auto& name : layout) cols.push_back(table.has_column(name) ? &table.column(name) : nullptr);

    std::string block;
    // Cells of the table's own columns; the header's other columns add one comma each.
    block.reserve(table.num_rows() * (table.num_columns() * 12 + cols.size()) + 256);
    if (open_line) block.push_back('\n');
    if (is_new) {
        for (std::size_t c = 0; c < layout.size(); ++c) {
            if (c) block.push_back(',');
            block += quote_field(layout[c]);
        }
        block.push_back('\n');
    }
    for (std::size_t r = 0; r < table.num_rows(); ++r) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (c) block.push_back(',');
            if (!cols[c]) continue;
            const Value& v = (*cols[c])[r];
            // Numbers, most of the cells, need no quotes and no text of their own.
            if (v.is_double()) {
                const double d = v.as_double_exact();
                if (!std::isnan(d)) append_repr_float(block, d);  // NaN: an empty cell
                continue;
            }
            const std::string cell = format_cell(v);
            if (needs_quotes(cell)) block += quote_field(cell);
            else block += cell;
        }
        block.push_back('\n');
    }

    const off_t before = st.st_size;
    try {
        write_all(fd, block, path);
    } catch (...) {
        // Leave the file as it was: no half line, no half block. The lock is still held, so
        // no other append can have landed behind ours.
        if (::ftruncate(fd, before) != 0) { /* the write error is the one to report */ }
        throw;
    }
    return is_new;
}

}  // namespace quillon::lib::csv
