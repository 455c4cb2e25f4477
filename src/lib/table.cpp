/*
 * Turns records into column-wise tables and selects, sorts, groups and converts their cells.
 * Building from records first tries a single pass for rows with identical keys and falls back to a
 * slower merge of differing keys. The methods rely on names_ and cols_ being parallel and on
 * columns being as long as index_, which holds both the row count and the labels. Filtering,
 * sorting and grouping work out a list of row numbers and let take copy those rows with their
 * labels. compare_values supplies the order for sorting and for non-text grouping, so nulls are
 * set aside before it is called.
 */
#include "lib/table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib {

// The flags start true and non-null cells knock out the types they do not fit. A null rules out
// Bool and Int64 but no other type, so an int beside a missing cell gives Float64, and date-times
// beside one keep their date-time type.
DType infer_dtype(const Column& cells) {
    bool any = false, all_bool = true, all_int = true, all_num = true, all_naive = true, all_aware = true;
    bool any_null = false;
    for (const Value& v : cells) {
        if (v.is_missing() || v.is_none()) {
            any_null = true;
            all_bool = all_int = false;
            continue;
        }
        any = true;
        all_bool = all_bool && v.is_bool();
        all_int = all_int && v.is_int();
        all_num = all_num && v.is_number();
        all_naive = all_naive && v.is_datetime() && !v.datetime().aware;
        all_aware = all_aware && v.is_datetime() && v.datetime().aware;
    }
    // This must come before the tests below: with no cells the all_ flags are still true and the
    // column would pass as Bool.
    if (!any) return any_null ? DType::Float64 : DType::Empty;
    if (all_bool) return DType::Bool;
    if (all_int) return DType::Int64;
    if (all_num) return DType::Float64;
    if (all_naive) return DType::DateTime;
    if (all_aware) return DType::DateTimeUTC;
    return DType::Object;
}

// Empty and Object share the name "object", so a name cannot be mapped back to one DType.
const char* dtype_name(DType t) {
    switch (t) {
        case DType::Empty: return "object";
        case DType::Bool: return "bool";
        case DType::Int64: return "int64";
        case DType::Float64: return "float64";
        case DType::DateTime: return "datetime64[ns]";
        case DType::DateTimeUTC: return "datetime64[ns, UTC]";
        case DType::Object: return "object";
    }
    // Reached just for a value outside the enum. Leaving out a default case lets compilers warn
    // when a new DType has no name here.
    return "object";
}

namespace {

// Frames hold mixed int/float columns as floats: 99 becomes 99.0.
void normalise_numeric(Column& c) {
    bool has_float_or_null = false;
    for (const Value& v : c) {
        if (v.is_double() || v.is_missing() || v.is_none()) {
            has_float_or_null = true;
        } else if (!v.is_int()) {
            // A single cell of another kind, such as text, leaves the column as it was; nothing
            // has been written yet at this point.
            return;
        }
    }
    // A column of ints alone keeps its ints.
    if (!has_float_or_null) return;
    for (Value& v : c) {
        if (v.is_int()) v = Value(static_cast<double>(v.as_int()));
    }
}

// Copies a cell; plain numbers skip the variant's generic copy (an indirect call per cell).
inline void append_cell(Column& c, const Value& v) {
    switch (v.kind()) {
        case Kind::Double: c.emplace_back(std::get<double>(v.storage())); break;
        case Kind::Int: c.emplace_back(std::get<std::int64_t>(v.storage())); break;
        case Kind::DateTime: c.emplace_back(std::get<DateTime>(v.storage())); break;
        default: c.push_back(v); break;
    }
}

// Key names are short; comparing them inline in 8-byte words beats a library call per cell.
// Up to 16 bytes take two (possibly overlapping) words, longer keys a loop and a last word.
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    auto word = [](const char* p) {
        std::uint64_t w;
        // memcpy reads eight bytes from any alignment; dereferencing a cast pointer would be
        // undefined for key text that is not aligned.
        std::memcpy(&w, p, 8);
        return w;
    };
    if (n >= 8) {
        // The loop stops before the last word, which is compared below. For 11 bytes it compares
        // bytes 0 to 7 and the last word covers 3 to 10; for exactly 8 bytes it does not run and
        // the last word covers the whole key.
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (word(x + i) != word(y + i)) return false;
        }
        return word(x + n - 8) == word(y + n - 8);
    }
    // Four to seven bytes fit in two overlapping halves: for 5 bytes these are bytes 0 to 3 and 1
    // to 4.
    if (n >= 4) {
        std::uint32_t u1, v1, u2, v2;
        std::memcpy(&u1, x, 4);
        std::memcpy(&v1, y, 4);
        std::memcpy(&u2, x + n - 4, 4);
        std::memcpy(&v2, y + n - 4, 4);
        return u1 == v1 && u2 == v2;
    }
    // At most three bytes are left here. Two empty keys skip the loop and count as equal.
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// Fresh labels 0 to n-1 for a newly built table; take copies the old labels instead.
std::vector<std::int64_t> labels(std::size_t n) {
    std::vector<std::int64_t> out(n);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

}  // namespace

Table Table::from_records(const std::vector<Record>& rows) { return from_records(rows, Record{}); }

Table Table::from_records(const std::vector<Record>& rows, const Record& constants) {
    Table t;
    if (from_uniform_records(rows, constants, t)) return t;
    // A failed first attempt may have left names and half-filled columns in t; this assignment
    // discards them.
    t = from_general_records(rows);
    if (!t.empty()) {
        for (const auto& [key, value] : constants) t.set_constant(key, value);
    }
    return t;
}

// Rows of one source share their keys and key order: when every row has the first row's
// (distinct) keys in the same order, the cells go straight to their columns, the keys checked
// as they pass, so the rows are read once. False, with `t` to be discarded, when they differ.
bool Table::from_uniform_records(const std::vector<Record>& rows, const Record& constants, Table& t) {
    // With no rows there is no first row to take the keys from; the general path then returns a
    // table without columns.
    if (rows.empty()) return false;
    const std::size_t n = rows.size();
    const Record& first = rows.front();
    const std::size_t k = first.size();
    // A repeated key would give two columns of one name here, while the general path merges them
    // with the later value winning.
    if (first.has_repeated_keys()) return false;
    t.names_.reserve(k + constants.size());
    for (std::size_t c = 0; c < k; ++c) t.names_.push_back(first.key_at(c));
    // A column a constant replaces is never filled from the rows.
    std::vector<char> replaced(k, 0);
    // A constant whose name is not among the row keys marks nothing here; set_constant appends it
    // as a new column at the end.
    for (const auto& item : constants) {
        for (std::size_t c = 0; c < k; ++c) {
            if (same_key(t.names_[c], item.first)) replaced[c] = 1;
        }
    }
    t.cols_.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (!replaced[c]) t.cols_[c].reserve(n);
    }
    // What the cells of a column have been so far, noted while copying, so that just the columns
    // mixing ints with floats or nulls get the extra conversion pass.
    struct Seen {
        bool ints = false, floats_or_nulls = false, others = false;
    };
    std::vector<Seen> seen(k);
    for (std::size_t r = 0; r < n; ++r) {
        const Record& row = rows[r];
        // Rows of another size end the attempt, even midway; the caller then starts again from the
        // first row.
        if (row.size() != k) return false;
        // Rows of one table share their keys, so only rows from elsewhere have theirs checked.
        const bool checked = row.shares_keys_with(first);
        // Each row's values are a block of their own; fetching the next but one ahead hides
        // most of the wait for them on long chains.
        if (r + 2 < n) {
            const auto& ahead = rows[r + 2].values();
            const char* p = reinterpret_cast<const char*>(ahead.data());
            const char* end = p + ahead.size() * sizeof(Value);
            for (; p < end; p += 64) __builtin_prefetch(p);
        }
        for (std::size_t c = 0; c < k; ++c) {
            // Keys are compared before the skip for replaced columns, so a row that differs just
            // in the name of such a column is still noticed.
            if (!checked && !same_key(row.key_at(c), first.key_at(c))) return false;
            if (replaced[c]) continue;
            const Value& v = row.value_at(c);
            Column& col = t.cols_[c];
            switch (v.kind()) {
                case Kind::Double:
                    // The kind was tested by the switch, so get_if cannot return null, and unlike
                    // std::get it has no throwing path.
                    col.emplace_back(*std::get_if<double>(&v.storage()));
                    seen[c].floats_or_nulls = true;
                    break;
                case Kind::Int:
                    col.emplace_back(*std::get_if<std::int64_t>(&v.storage()));
                    seen[c].ints = true;
                    break;
                case Kind::DateTime:
                    col.emplace_back(*std::get_if<DateTime>(&v.storage()));
                    seen[c].others = true;
                    break;
                case Kind::Missing:
                case Kind::None:
                    col.push_back(v);
                    // Nulls count with the floats because ints beside a null must become floats
                    // too.
                    seen[c].floats_or_nulls = true;
                    break;
                default:
                    col.push_back(v);
                    seen[c].others = true;
                    break;
            }
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        // Ints next to text, dates or bools stay ints; the conversion would leave such a column
        // alone anyway, so the scan is spared.
        if (!replaced[c] && seen[c].ints && seen[c].floats_or_nulls && !seen[c].others) normalise_numeric(t.cols_[c]);
    }
    // The labels must be set before the constants: set_constant takes its length from num_rows(),
    // which reads index_, and would otherwise write no cells.
    t.index_ = labels(n);
    if (k == 0) return true;  // rows without columns: an empty table, constants not applied
    // The columns marked as replaced have been empty up to now; this fills them to the full row
    // count and restores equal column lengths.
    for (const auto& [key, value] : constants) t.set_constant(key, value);
    return true;
}

// Merges rows whose keys may differ. At the start of row r the columns hold exactly r cells, and
// by its end r + 1; the size checks below use this to tell whether a column has already had its
// cell for the row.
Table Table::from_general_records(const std::vector<Record>& rows) {
    Table t;
    const std::size_t n = rows.size();
    // What each column has held so far, so that the int-to-float rule needs no second pass.
    struct Seen {
        bool ints = false, floats_or_nulls = false, others = false, recheck = false;
        void add(const Value& v) {
            if (v.is_int()) {
                ints = true;
            } else if (v.is_double() || v.is_missing() || v.is_none()) {
                floats_or_nulls = true;
            } else {
                others = true;
            }
        }
    };
    std::vector<Seen> seen;
    // Rows of one source nearly always share their keys and key order, so the k-th key of a
    // row is first tried against the column the k-th key of the previous row went to; only a
    // miss searches the names. One pass, no per-row bookkeeping.
    std::vector<std::size_t> slots;
    for (std::size_t r = 0; r < n; ++r) {
        const Record& row = rows[r];
        // Keys of a record are distinct, so a row with as many keys as there are columns and
        // no new key fills every column.
        bool complete = row.size() == t.names_.size();
        std::size_t k = 0;
        for (const auto& [key, value] : row) {
            std::size_t slot;
            // With rows {a, b}, {b, a}, {b, a} the second row misses twice and rewrites slots from
            // 0, 1 to 1, 0; the third then hits on both keys without a search.
            if (k < slots.size() && same_key(t.names_[slots[k]], key)) {
                slot = slots[k];
            } else {
                // The search comes before adding a column, so a key that merely moved to another
                // place in the row finds its old column.
                if (auto p = t.position(key); p >= 0) {
                    slot = static_cast<std::size_t>(p);
                } else {
                    slot = t.names_.size();
                    t.names_.push_back(key);
                    t.cols_.emplace_back();
                    t.cols_.back().reserve(n);
                    t.cols_.back().resize(r);  // missing cells for the rows before
                    seen.emplace_back();
                    // The cells just filled in for earlier rows are nulls, which matters when the
                    // column goes on to hold ints. In row 0 there are none.
                    seen.back().floats_or_nulls = r > 0;
                    complete = false;
                }
                if (k < slots.size()) {
                    // Remembering the new place lets the following rows hit if they keep this
                    // order.
                    slots[k] = slot;
                } else {
                    slots.push_back(slot);
                }
            }
            Column& c = t.cols_[slot];
            // More than r cells means that this row has already written to the column.
            if (c.size() > r) {
                c.back() = value;  // a key given twice: the later value wins
                // The overwritten value is still counted in the flags. A text replaced by an int
                // would leave others set, so the column is scanned again at the end instead of
                // trusting them.
                seen[slot].recheck = true;
                // A repeated key breaks the count made above: with columns a and b, a row {a, a}
                // has two keys yet leaves b unfilled.
                complete = false;
            } else {
                append_cell(c, value);
                seen[slot].add(value);
            }
            ++k;
        }
        // A row lacking a key leaves a missing cell.
        if (!complete) {
            // Columns still at r cells had no key in this row; the added null may turn their ints
            // into floats.
            for (std::size_t c = 0; c < t.cols_.size(); ++c) {
                if (t.cols_[c].size() <= r) {
                    t.cols_[c].resize(r + 1);
                    seen[c].floats_or_nulls = true;
                }
            }
        }
    }
    for (std::size_t c = 0; c < t.cols_.size(); ++c) {
        // With recheck set the flags may be stale, so normalise_numeric decides from the cells
        // themselves.
        if (seen[c].recheck || (seen[c].ints && seen[c].floats_or_nulls && !seen[c].others))
            normalise_numeric(t.cols_[c]);
    }
    t.index_ = labels(n);
    return t;
}

// Takes over the given vectors after both length checks. Repeated names are accepted; lookups by
// name then find the first such column, while rows read the last. No columns at all gives a table
// with no rows.
Table Table::from_columns(std::vector<std::string> names, std::vector<Column> columns) {
    if (names.size() != columns.size()) throw ValueError("column names and columns differ in number");
    std::size_t n = columns.empty() ? 0 : columns.front().size();
    for (const Column& c : columns) {
        if (c.size() != n) throw ValueError("All arrays must be of the same length");
    }
    Table t;
    t.names_ = std::move(names);
    t.cols_ = std::move(columns);
    t.index_ = labels(n);
    return t;
}

// A linear search that returns the first match, or -1. The result is signed for that reason, so
// callers test it before casting it to an index.
std::ptrdiff_t Table::position(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (same_key(names_[i], name)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

const Column& Table::column(std::string_view name) const {
    auto p = position(name);
    if (p < 0) throw KeyError(std::string(name));
    return cols_[static_cast<std::size_t>(p)];
}

// Cells may be changed through this reference, but the length must stay num_rows(), since other
// methods index the columns without checking.
Column& Table::column(std::string_view name) {
    auto p = position(name);
    if (p < 0) throw KeyError(std::string(name));
    return cols_[static_cast<std::size_t>(p)];
}

void Table::set_column(std::string name, Column values) {
    if (values.size() != num_rows()) {
        // A table with neither columns nor labels takes its row count from the first column: three
        // values give labels 0, 1, 2. Once it has columns or labels, a differing length is refused
        // before anything changes.
        if (names_.empty() && index_.empty()) {
            index_ = labels(values.size());
        } else {
            throw ValueError("Length of values (" + std::to_string(values.size()) +
                             ") does not match length of index (" + std::to_string(num_rows()) + ")");
        }
    }
    auto p = position(name);
    if (p >= 0) {
        cols_[static_cast<std::size_t>(p)] = std::move(values);
    } else {
        // The name and its cells are appended together, so that both vectors keep the same
        // positions.
        names_.push_back(std::move(name));
        cols_.push_back(std::move(values));
    }
}

void Table::set_constant(std::string name, const Value& v) {
    // An existing column is refilled in place, keeping its storage.
    if (auto p = position(name); p >= 0) {
        // vector::assign forbids a value that lives in the same vector, so v must not refer to a
        // cell of this column.
        cols_[static_cast<std::size_t>(p)].assign(num_rows(), v);
        return;
    }
    // The column is made num_rows() long, so the length check in set_column passes.
    set_column(std::move(name), Column(num_rows(), v));
}

// Removes the first column of that name. The labels stay, so a table that loses its last column
// still reports its rows, though empty() is then true.
bool Table::drop_column(std::string_view name) {
    auto p = position(name);
    if (p < 0) return false;
    // Both erasures use the same position; doing just one would shift later names onto the wrong
    // cells.
    names_.erase(names_.begin() + p);
    cols_.erase(cols_.begin() + p);
    return true;
}

// The keys a row of the table has, shared by all its rows: the distinct column names in
// order, each taking its value from the last column of that name (as setting them in turn would).
struct Table::RowLayout {
    std::shared_ptr<const RecordKeys> keys;
    std::vector<std::size_t> source;  // the column of each key
};

// For columns a, b, a the keys are a, b and source is 2, 1: the second a does not add a key but
// redirects the first one to column 2.
Table::RowLayout Table::row_layout() const {
    auto keys = std::make_shared<RecordKeys>();
    keys->reserve(names_.size());
    RowLayout layout;
    layout.source.reserve(names_.size());
    for (std::size_t c = 0; c < names_.size(); ++c) {
        const std::size_t k = keys->find(names_[c]);
        if (k != RecordKeys::npos) {
            // The key keeps its first position and just the column it reads from changes.
            layout.source[k] = c;
            continue;
        }
        keys->push_back(names_[c], true);
        layout.source.push_back(c);
    }
    layout.keys = std::move(keys);
    return layout;
}

// Values are gathered in the order of layout.keys, which the record shares by pointer. The row
// number i is not checked and must be below num_rows().
Record Table::row_of(const RowLayout& layout, std::size_t i) const {
    std::vector<Value> values;
    values.reserve(layout.source.size());
    for (std::size_t c : layout.source) values.push_back(cols_[c][i]);
    return Record(layout.keys, std::move(values));
}

// The layout is built anew on each call; to_records builds it once, which suits reading many rows.
Record Table::row(std::size_t i) const { return row_of(row_layout(), i); }

std::vector<Record> Table::to_records() const {
    std::vector<Record> out;
    out.reserve(num_rows());
    const RowLayout layout = row_layout();
    for (std::size_t i = 0; i < num_rows(); ++i) out.push_back(row_of(layout, i));
    return out;
}

// Row numbers may come in any order and may repeat, but must be below num_rows(), which is not
// checked. From labels 0 to 4, taking rows 3 and 1 gives a table labelled 3, 1.
Table Table::take(const std::vector<std::size_t>& rows) const {
    Table t;
    t.names_ = names_;
    t.cols_.resize(cols_.size());
    for (std::size_t c = 0; c < cols_.size(); ++c) {
        t.cols_[c].reserve(rows.size());
        for (std::size_t r : rows) append_cell(t.cols_[c], cols_[c][r]);
    }
    t.index_.reserve(rows.size());
    for (std::size_t r : rows) t.index_.push_back(index_[r]);
    return t;
}

Table Table::filter(const std::vector<bool>& keep) const {
    // Checked first because a longer mask could make take read past the end of the columns.
    if (keep.size() != num_rows()) throw ValueError("Item wrong length " + std::to_string(keep.size()) +
                                                    " instead of " + std::to_string(num_rows()) + ".");
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i]) rows.push_back(i);
    }
    return take(rows);
}

Table Table::head(std::size_t n) const {
    // Clamping to num_rows() makes a larger n return the whole table.
    std::vector<std::size_t> rows(std::min(n, num_rows()));
    std::iota(rows.begin(), rows.end(), 0);
    return take(rows);
}

int compare_values(const Value& a, const Value& b) {
    // Built on < alone, so a NaN would come out equal to any number. Callers have to keep nulls
    // away, or sorting loses the consistent order it needs.
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if ((a.is_number() || a.is_bool()) && (b.is_number() || b.is_bool())) {
        // Two ints are compared as ints because doubles cannot tell large neighbours apart: 2^53
        // and 2^53 + 1 would come out equal.
        if (a.is_int() && b.is_int()) return three(a.as_int(), b.as_int());
        return three(a.number(), b.number());
    }
    if (a.is_text() && b.is_text()) return three(a.text(), b.text());
    if (a.is_date() && b.is_date()) return three(a.date().days, b.date().days);
    if (a.is_datetime() && b.is_datetime()) {
        // A naive time names no fixed instant, so it has no order against an aware one.
        if (a.datetime().aware != b.datetime().aware) {
            throw TypeError("Cannot compare tz-naive and tz-aware datetime-like objects");
        }
        // us holds the UTC instant of an aware value, so 12:00+02:00 and 10:00Z on the same day
        // compare equal.
        return three(a.datetime().us, b.datetime().us);
    }
    throw TypeError(std::string("'<' not supported between instances of '") + kind_name(a.kind()) + "' and '" +
                    kind_name(b.kind()) + "'");
}

// Sorts row numbers rather than cells and lets take copy the rows once at the end.
Table Table::sort_by(const std::vector<std::string>& keys, const std::vector<bool>& ascending) const {
    std::vector<const Column*> cols;
    // The lookups come first, so an unknown key throws before any sorting. The pointers stay valid
    // because this table is not changed.
    for (const auto& k : keys) cols.push_back(&column(k));
    std::vector<std::size_t> order(num_rows());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const Value& a = (*cols[k])[x];
            const Value& b = (*cols[k])[y];
            const bool an = a.is_null(), bn = b.is_null();
            if (an || bn) {
                // Two nulls tie, and the next key decides.
                if (an == bn) continue;
                // Decided before the direction is looked at, which keeps nulls at the end in a
                // descending sort too.
                return bn;  // nulls last
            }
            int c = compare_values(a, b);
            // Keys beyond the end of ascending sort upwards. Testing c > 0 instead of reversing
            // the result keeps ties in table order: 2, 1, 2 sorted downwards gives rows 0, 2, 1.
            if (c != 0) return (k < ascending.size() && !ascending[k]) ? c > 0 : c < 0;
        }
        // Rows equal on all keys must not count as less, as stable_sort requires a strict order.
        return false;
    });
    return take(order);
}

// Sorts the row numbers by key so that equal keys stand together, then cuts a table from each run.
// Keys b, a, b, null give order 1, 0, 2 and the groups a with row 1 and b with rows 0 and 2.
std::vector<std::pair<Value, Table>> Table::group_by(std::string_view key) const {
    const Column& keys = column(key);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].is_null()) order.push_back(i);
    }
    // Stability keeps the rows of a group in table order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return compare_values(keys[x], keys[y]) < 0; });
    std::vector<std::pair<Value, Table>> out;
    std::size_t start = 0;
    while (start < order.size()) {
        std::size_t end = start + 1;
        while (end < order.size() && compare_values(keys[order[start]], keys[order[end]]) == 0) ++end;
        // The key is the cell of the first row of the run, which matters when equal keys differ in
        // kind, such as 1 and 1.0.
        out.emplace_back(keys[order[start]],
                         take(std::vector<std::size_t>(order.begin() + static_cast<std::ptrdiff_t>(start),
                                                       order.begin() + static_cast<std::ptrdiff_t>(end))));
        start = end;
    }
    return out;
}

Table Table::reset_index() const {
    Table t = *this;
    t.index_ = labels(num_rows());
    return t;
}

bool operator==(const Table& a, const Table& b) {
    // Labels count as well, so a filtered table differs from a rebuilt one with the same cells but
    // other labels. Matching names and labels also mean matching dimensions, which the indexing
    // into b below relies on.
    if (a.names_ != b.names_ || a.index_ != b.index_) return false;
    for (std::size_t c = 0; c < a.cols_.size(); ++c) {
        for (std::size_t r = 0; r < a.cols_[c].size(); ++r) {
            const Value& x = a.cols_[c][r];
            const Value& y = b.cols_[c][r];
            // NaN is not equal to itself, so two nulls of one kind are matched here by kind.
            if (!(x == y) && !(x.is_null() && y.is_null() && x.kind() == y.kind())) return false;
        }
    }
    return true;
}

// Compares each non-null cell with the values kept so far, so the cost grows with cells times
// distinct values; suited to columns with few distinct values.
Column unique_values(const Column& c) {
    Column out;
    for (const Value& v : c) {
        if (v.is_null()) continue;
        if (std::none_of(out.begin(), out.end(), [&](const Value& u) { return u == v; })) out.push_back(v);
    }
    return out;
}

Column to_numeric(const Column& c) {
    Column out;
    out.reserve(c.size());
    bool floaty = false;
    for (const Value& v : c) {
        out.push_back(to_numeric_coerce(v));
        floaty = floaty || out.back().is_double();
    }
    // The float may come last, so ints are converted after the whole column has been seen: an int
    // 1 followed by bad text ends as 1.0, NaN.
    if (floaty) {
        for (Value& v : out) {
            if (v.is_int()) v = Value(static_cast<double>(v.as_int()));
        }
    }
    return out;
}

Column to_numeric_strict(const Column& c) {
    Column out;
    out.reserve(c.size());
    for (const Value& v : c) {
        if (v.is_missing() || v.is_none()) {
            out.push_back(Value::nan());
        } else if (v.is_text()) {
            Value n = to_numeric_coerce(v);
            // Coercion yields NaN for bad text and for text that itself means NaN; parse_float
            // tells the two apart, and text it accepts is let through.
            if (n.is_nan() && !parse_float(v.text())) {
                throw ValueError("Unable to parse string \"" + echo_cut(v.text()) + "\"");
            }
            out.push_back(n);
        } else if (v.is_number() || v.is_bool()) {
            out.push_back(to_numeric_coerce(v));
        } else {
            throw TypeError(std::string("Invalid object type ") + kind_name(v.kind()));
        }
    }
    // A second pass applies the rule that one float or NaN makes the whole column float.
    return to_numeric(out);
}

double sum_skipna(const Column& c) {
    double s = 0.0;
    for (const Value& v : c) {
        // One NaN would turn the whole sum into NaN, so it is skipped like the other nulls. Bools
        // are added by their number().
        if ((v.is_number() || v.is_bool()) && !v.is_nan()) s += v.number();
    }
    return s;
}

Column rolling_mean(const Column& c, std::size_t window) {
    // A zero window would make the block arithmetic below divide by zero.
    if (window == 0) throw ValueError("window must be an integer 0 or greater");
    const std::size_t n = c.size();
    // The result starts as NaN, so the rows skipped in the last loop need no write.
    Column out(n, Value::nan());
    if (n < window) return out;
    auto usable = [](const Value& v) { return (v.is_number() || v.is_bool()) && !v.is_nan(); };
    // A running sum that subtracts what leaves the window keeps the rounding error of a huge
    // value (and the NaN of inf - inf) in every later mean. Instead, cut the rows into blocks
    // of `window` rows: a window is a suffix of one block plus a prefix of the next, so its
    // sum adds its own values only, and the whole pass stays linear.
    std::vector<double> value(n, 0.0);
    // Nulls stand as 0.0 in the sums; the null count further down decides whether a sum is used at
    // all.
    for (std::size_t i = 0; i < n; ++i) {
        if (usable(c[i])) value[i] = c[i].number();
    }
    std::vector<double> prefix(n), suffix(n);
    // For 1, 2, 3, 4, 5 and window 3, prefix is 1, 3, 6, 4, 9. Row 0 starts a block, so prefix[i -
    // 1] is not read there.
    for (std::size_t i = 0; i < n; ++i) prefix[i] = (i % window == 0 ? 0.0 : prefix[i - 1]) + value[i];
    for (std::size_t i = n; i-- > 0;) {
        // The last block may be shorter than window, so the last row ends a block too. In the same
        // example suffix is 6, 5, 3, 9, 5.
        const bool block_end = (i + 1) % window == 0 || i + 1 == n;
        suffix[i] = (block_end ? 0.0 : suffix[i + 1]) + value[i];
    }
    // Nulls in the window are counted, never summed: any one of them makes the mean missing.
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!usable(c[i])) ++nulls;
        // The cell at i - window has just left the window; if it was a null, it no longer blocks
        // the mean.
        if (i >= window && !usable(c[i - window])) --nulls;
        if (i + 1 < window || nulls != 0) continue;
        const std::size_t first = i + 1 - window;
        // A window that starts on a block boundary is exactly that block, and adding prefix[i]
        // would count it twice. In the example row 4 has first = 2, so the sum is 3 + 9 = 12 and
        // the mean 4.
        const double sum = first % window == 0 ? suffix[first] : suffix[first] + prefix[i];
        out[i] = Value(sum / static_cast<double>(window));
    }
    return out;
}

std::optional<DateTime> parse_iso_datetime(std::string_view s) {
    // Reads exactly len digits at pos. It returns false when the text ends too soon or holds
    // anything else, so a sign or a space is refused.
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h = 0, mi = 0, se = 0;
    // The length is tested before s[4] and s[7] are read, so a short text is refused without
    // indexing past its end.
    if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    std::size_t p = 10;
    std::int64_t micros = 0;
    if (p < s.size() && (s[p] == 'T' || s[p] == ' ')) {
        // The time part takes nine characters including its separator; the length test again
        // precedes the direct indexing. Seconds are required, so "T12:30" is refused.
        if (!num(p + 1, 2, h) || s.size() < p + 9 || s[p + 3] != ':' || !num(p + 4, 2, mi) || s[p + 6] != ':' ||
            !num(p + 7, 2, se)) {
            return std::nullopt;
        }
        p += 9;
        if (p < s.size() && s[p] == '.') {
            ++p;
            std::size_t digits = 0;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                // Digits beyond the sixth are read but cut off, not rounded: .1234567 gives 123456
                // microseconds.
                if (digits < 6) micros = micros * 10 + (s[p] - '0');
                ++digits;
                ++p;
            }
            if (digits == 0) return std::nullopt;
            // Short fractions are scaled up to microseconds: .5 is read as 5 and becomes 500000.
            for (std::size_t k = digits; k < 6; ++k) micros *= 10;
        }
    }
    DateTime t = make_datetime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                               static_cast<unsigned>(mi), static_cast<unsigned>(se), micros);
    // Without a zone the result stays naive; to_utc_datetime is what reads it as UTC.
    if (p == s.size()) return t;
    if (s[p] == 'Z' && p + 1 == s.size()) return DateTime::utc(t.us);
    // The offset must be exactly six characters and end the text. The zone tests follow the
    // optional time part, so a bare date may carry a zone as well.
    if ((s[p] == '+' || s[p] == '-') && s.size() == p + 6 && s[p + 3] == ':') {
        int oh, om;
        if (!num(p + 1, 2, oh) || !num(p + 4, 2, om)) return std::nullopt;
        // The sign covers hours and minutes together: -05:30 gives -19800 seconds.
        std::int32_t off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        // Local time minus offset is the UTC instant: 12:00+02:00 is stored as 10:00 UTC, with
        // 7200 kept as the offset.
        return DateTime{t.us - std::int64_t{off} * US_PER_SECOND, true, off};
    }
    return std::nullopt;
}

Value to_utc_datetime(const Value& v) {
    switch (v.kind()) {
        case Kind::Missing:
        case Kind::None: return Value();
        case Kind::DateTime: return Value(as_utc(v.datetime()));
        // A date becomes midnight UTC of that day.
        case Kind::Date: return Value(DateTime::utc(std::int64_t{v.date().days} * US_PER_DAY));
        case Kind::Text:
            if (auto t = parse_iso_datetime(v.text())) return Value(as_utc(*t));
            // The length test guards the two index reads. Just the date separators are replaced,
            // on a copy, so a time or zone after them is parsed by the same rules.
            if (v.text().size() >= 10 && v.text()[4] == '/' && v.text()[7] == '/') {
                std::string dashed = v.text();
                dashed[4] = dashed[7] = '-';
                if (auto t = parse_iso_datetime(dashed)) return Value(as_utc(*t));
            }
            // Tried last, and just for texts of eight characters.
            if (v.text().size() == 8) {
                if (auto d = parse_yyyymmdd(v.text())) return Value(DateTime::utc(std::int64_t{d->days} * US_PER_DAY));
            }
            throw ValueError("Unknown datetime string format, unable to parse: " + echo_cut(v.text()));
        case Kind::Double:
            // NaN counts as missing. Other doubles fall through to the error, and so do ints: a
            // bare number is not taken for a timestamp.
            if (v.is_nan()) return Value();
            [[fallthrough]];
        default: throw ValueError(std::string("cannot convert ") + kind_name(v.kind()) + " to a UTC date-time");
    }
}

Column to_utc_datetime(const Column& c) {
    Column out;
    out.reserve(c.size());
    // The first cell that cannot be converted throws, so the caller gets no partly converted
    // column.
    for (const Value& v : c) out.push_back(to_utc_datetime(v));
    return out;
}

Series series_by(const Table& t, std::string_view values, std::string_view index) {
    // Both columns are copied, so the series does not depend on the table afterwards. The index is
    // looked up first, so it is the one named when both are absent.
    return Series{std::string(values), std::string(index), t.column(index), t.column(values)};
}

Grouping group_rows(const Column& keys) {
    Grouping out;
    // Starting from NO_GROUP means rows with a null key need no further write.
    out.group_of.assign(keys.size(), Grouping::NO_GROUP);
    // Text keys (the common case) go through a hash map; other kinds through a sort.
    const bool all_text = std::all_of(keys.begin(), keys.end(), [](const Value& v) { return v.is_null() || v.is_text(); });
    // A column of nulls alone also takes this branch and ends with no groups.
    if (all_text) {
        std::unordered_map<std::string_view, std::size_t> seen;
        for (std::size_t r = 0; r < keys.size(); ++r) {
            if (keys[r].is_null()) continue;
            // Groups are first numbered as they appear: keys b, a, b give group_of 0, 1, 0 and
            // first_row 0, 1.
            auto [it, added] = seen.try_emplace(keys[r].text(), out.first_row.size());
            if (added) out.first_row.push_back(r);
            out.group_of[r] = it->second;
        }
        // Renumber the groups in ascending key order.
        std::vector<std::size_t> order(out.first_row.size());
        std::iota(order.begin(), order.end(), 0);
        // The keys of two groups differ, so there are no ties and a plain sort is enough.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return keys[out.first_row[a]].text() < keys[out.first_row[b]].text();
        });
        std::vector<std::size_t> rank(order.size());
        std::vector<std::size_t> first(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            // rank is the inverse of order: it maps an old group number to its sorted place. For
            // b, a, b it is 1, 0, so group_of becomes 1, 0, 1 and first_row becomes 1, 0.
            rank[order[i]] = i;
            first[i] = out.first_row[order[i]];
        }
        for (std::size_t& g : out.group_of) {
            if (g != Grouping::NO_GROUP) g = rank[g];
        }
        // Replaced after the loop, since the sort and the loop above still read the old first_row.
        out.first_row = std::move(first);
        return out;
    }
    std::vector<std::size_t> order;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        if (!keys[r].is_null()) order.push_back(r);
    }
    // A stable sort puts the lowest row of equal keys first, so first_row holds the same row that
    // the text branch would pick.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return compare_values(keys[x], keys[y]) < 0; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        // A key that differs from that of the newest group opens the next one; the i == 0 test
        // keeps back() from being called on an empty vector.
        if (i == 0 || compare_values(keys[out.first_row.back()], keys[order[i]]) != 0) out.first_row.push_back(order[i]);
        out.group_of[order[i]] = out.first_row.size() - 1;
    }
    return out;
}

Table group_sum(const Table& t, std::string_view key, const std::vector<std::string>& value_columns) {
    const Column& keys = t.column(key);
    std::vector<const Column*> values;
    values.reserve(value_columns.size());
    // Value columns are looked up before grouping, so an unknown name throws before that work is
    // done.
    for (const auto& name : value_columns) values.push_back(&t.column(name));
    const Grouping groups = group_rows(keys);

    // Indexed by value column, then group. Starting at 0.0 gives a group without numeric cells the
    // sum 0.0.
    std::vector<std::vector<double>> sums(values.size(), std::vector<double>(groups.size(), 0.0));
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const std::size_t g = groups.group_of[r];
        if (g == Grouping::NO_GROUP) continue;
        for (std::size_t c = 0; c < values.size(); ++c) {
            const Value& v = (*values[c])[r];
            if ((v.is_number() || v.is_bool()) && !v.is_nan()) sums[c][g] += v.number();
        }
    }

    std::vector<std::string> names{std::string(key)};
    names.insert(names.end(), value_columns.begin(), value_columns.end());
    std::vector<Column> cols(names.size());
    for (auto& c : cols) c.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Adding by ascending group number yields sorted keys. With keys b, a, b and values 1, 2,
        // 4 the rows are a, 2.0 and b, 5.0.
        cols[0].push_back(keys[groups.first_row[g]]);
        for (std::size_t c = 0; c < values.size(); ++c) cols[c + 1].push_back(Value(sums[c][g]));
    }
    // With no groups the result still has its named columns, with zero rows.
    return Table::from_columns(std::move(names), std::move(cols));
}

}  // namespace quillon::lib
