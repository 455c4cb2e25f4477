#pragma once
// CSV appends for history files: a header only when the file is new, minimal quoting, and
// the host's text forms (floats as 450.0, NaN and missing as empty cells).
#include <filesystem>

#include "lib/errors.hpp"
#include "lib/table.hpp"

namespace quillon::lib::csv {

// The cell's text form in a CSV file.
std::string format_cell(const Value& v);
// Quotes a field only when it holds a comma, a quote or a line break.
std::string quote_field(std::string_view field);

// The longest first line of an existing file read as its header, in bytes (newline left out):
// a longer one is refused, so a file that is no CSV is never read whole into memory.
inline constexpr std::size_t CSV_MAX_HEADER_BYTES = 64 * 1024;
// The most columns an existing file's header may name: every appended row carries them all.
inline constexpr std::size_t CSV_MAX_HEADER_COLUMNS = 1024;

// Which columns an existing header may hold besides the table's.
enum class HeaderColumns {
    AnyMore,     // more columns, left empty in the appended rows
    TableOnly,   // exactly the table's columns, in any order
};

// An existing file whose text the table's rows cannot be appended to; the file is left as it
// was. Unlike a failed read or write, it says nothing about the folder or the disk.
struct AppendRefused : ValueError {
    using ValueError::ValueError;
};
// Its header is one the table's rows cannot be laid out in.
struct HeaderRefused : AppendRefused {
    using AppendRefused::AppendRefused;
};

// Appends the table's rows to the file, with the header line only when the file does not
// exist yet (or is empty). Other processes may append to the same file: the header test
// and the append happen under an exclusive advisory lock (flock) on it. A symbolic link or
// anything but a regular file under the name is a RuntimeError naming the file. The block
// is written in one go, on a line of its own (a line break first when the file does not end
// in one); on failure the file is truncated back to its former size. When the file already
// has a header (a UTF-8 byte-order mark before it is kept and read as no part of the first
// name), the rows are laid out in its columns (columns the table lacks stay empty). Nothing
// is written and a HeaderRefused names the file when that header is empty, longer than
// CSV_MAX_HEADER_BYTES, names more than CSV_MAX_HEADER_COLUMNS columns, has an empty or
// repeated name, lacks a column of the table, or (TableOnly) names a column the table
// lacks; and an AppendRefused when its last line ends inside a quoted field (a row torn
// there), which would take in every appended row as its text. Returns true when the header
// was written.
bool append_table(const std::filesystem::path& path, const Table& table,
                  HeaderColumns header_columns = HeaderColumns::AnyMore);

}  // namespace quillon::lib::csv
