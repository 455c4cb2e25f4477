#pragma once
// CSV appends for history files: a header only when the file is new, minimal quoting, and
// the host's text forms (floats as 450.0, NaN and missing as empty cells).
#include <filesystem>

#include "lib/table.hpp"

namespace quillon::lib::csv {

// The cell's text form in a CSV file.
std::string format_cell(const Value& v);
// Quotes a field only when it holds a comma, a quote or a line break.
std::string quote_field(std::string_view field);

// Appends the table's rows to the file, with the header line only when the file does not
// exist yet (or is empty). Other processes may append to the same file: the header test
// and the append happen under an exclusive advisory lock (flock) on it. A symbolic link or
// anything but a regular file under the name is a RuntimeError naming the file. The block
// is written in one go; on failure the file is truncated back to its former size. When the file already has a header, the rows are laid out in its columns
// (columns the table lacks stay empty); a table column the header lacks is a ValueError
// and nothing is written. Returns true when the header was written.
bool append_table(const std::filesystem::path& path, const Table& table);

}  // namespace quillon::lib::csv
