// parquet-dump [--] FILE [COLUMN...]
// Prints the schema as one JSON line, then one JSON object per row; nothing when the file
// or a column named cannot be read.
// Rendering: NaN and infinities are the strings "NaN", "Infinity", "-Infinity" (JSON has no
// such numbers); timestamps are ISO-8601 text with the unit's fraction digits and a "Z"
// when adjusted to UTC; dates are YYYY-MM-DD; a time or date outside the years 1 to 9999,
// which the program refuses, is the text "outside the years 1 to 9999: N UNIT since
// 1970-01-01" with its stored count; binary values are lowercase hex strings; decimals are
// numbers; invalid UTF-8 in text becomes U+FFFD.

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/text.hpp"

namespace pq = quillon::lib::parquet;
namespace files = quillon::lib::files;

namespace {

void put_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Copy a well-formed multi-byte sequence, replace anything else.
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && len == 4) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

void put_hex(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    out += '"';
}

template <class T>
void put_number(std::string& out, T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return void(out += "\"NaN\"");
        if (std::isinf(v)) return void(out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

void put_date(std::string& out, int64_t days) {
    int64_t y;
    unsigned m, d;
    civil(days, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    out += buf;
}

// A day no reader of the program accepts: its count as stored, never a date of five digits or
// before year 1.
bool put_outside_years(std::string& out, int64_t days, int64_t count, const char* unit) {
    if (days >= quillon::lib::MIN_WRITTEN_DAYS && days <= quillon::lib::MAX_WRITTEN_DAYS) return false;
    out += "\"outside the years 1 to 9999: ";
    put_number(out, count);
    out += ' ';
    out += unit;
    out += " since 1970-01-01\"";
    return true;
}

void put_timestamp(std::string& out, int64_t ticks, const pq::ColumnType& t) {
    const int64_t per_sec = t.unit == pq::TimeUnit::Millis ? 1000 : t.unit == pq::TimeUnit::Micros ? 1000000 : 1000000000;
    const int digits = t.unit == pq::TimeUnit::Millis ? 3 : t.unit == pq::TimeUnit::Micros ? 6 : 9;
    int64_t secs = ticks / per_sec, frac = ticks % per_sec;
    if (frac < 0) {
        frac += per_sec;
        --secs;
    }
    int64_t days = secs / 86400, sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const char* unit = t.unit == pq::TimeUnit::Millis ? "milliseconds" : t.unit == pq::TimeUnit::Micros ? "microseconds" : "nanoseconds";
    if (put_outside_years(out, days, ticks, unit)) return;
    out += '"';
    put_date(out, days);
    char buf[48];
    std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld.%0*lld%s", static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60), digits,
                  static_cast<long long>(frac), t.utc_adjusted ? "Z" : "");
    out += buf;
    out += '"';
}

void put_value(std::string& out, const pq::Column& c, size_t row) {
    if (c.is_null(row)) return void(out += "null");
    switch (c.type.kind) {
        case pq::Kind::Boolean: out += c.bools[row] ? "true" : "false"; break;
        case pq::Kind::Int32: put_number(out, c.i32[row]); break;
        case pq::Kind::Int64: put_number(out, c.i64[row]); break;
        case pq::Kind::Float: put_number(out, c.f32[row]); break;
        case pq::Kind::Double:
        case pq::Kind::Decimal: put_number(out, c.f64[row]); break;
        case pq::Kind::String: put_string(out, c.bytes[row]); break;
        case pq::Kind::Binary:
        case pq::Kind::FixedBinary: put_hex(out, c.bytes[row]); break;
        case pq::Kind::Timestamp: put_timestamp(out, c.i64[row], c.type); break;
        case pq::Kind::Date:
            if (put_outside_years(out, c.i32[row], c.i32[row], "days")) break;
            out += '"';
            put_date(out, c.i32[row]);
            out += '"';
            break;
    }
}

std::string schema_line(const pq::FileSchema& s) {
    std::string out = "{\"num_rows\":";
    put_number(out, s.num_rows);
    out += ",\"row_groups\":";
    put_number(out, s.row_groups.size());
    out += ",\"created_by\":";
    put_string(out, s.created_by);
    out += ",\"columns\":[";
    for (size_t i = 0; i < s.columns.size(); ++i) {
        const pq::ColumnInfo& c = s.columns[i];
        if (i) out += ',';
        out += "{\"name\":";
        put_string(out, c.name);
        out += ",\"physical\":";
        put_string(out, c.physical_type);
        out += ",\"logical\":";
        put_string(out, c.logical_type);
        out += ",\"type\":";
        put_string(out, c.type ? pq::kind_name(c.type->kind) : "unsupported");
        out += ",\"nullable\":";
        out += c.nullable ? "true" : "false";
        out += '}';
    }
    out += "],\"metadata\":{";
    for (size_t i = 0; i < s.metadata.size(); ++i) {
        if (i) out += ',';
        put_string(out, s.metadata[i].first);
        out += ':';
        put_string(out, s.metadata[i].second);
    }
    out += "}}";
    return out;
}

constexpr const char* USAGE =
    "usage: parquet-dump FILE [COLUMN...]\n"
    "Prints the schema of a Parquet file as one JSON line, then each row as a JSON object\n"
    "(only the COLUMNs named, when any are). After -- every argument is the file or a column,\n"
    "even one starting with -.\n";

// As quillon words a mistake on the command line: the reason, then the usage, exit 2.
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "parquet-dump: %s\n\n%s", quillon::lib::log::escape_controls(reason).c_str(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The file to dump must never take the place of a closed stdout or stderr.
    quillon::lib::files::hold_closed_standard_streams();
    // A reader that went away (parquet-dump FILE | head) is a failed write, reported as one.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Options as quillon takes them: the first fault is kept and the line read on, so that
    // --help after it still answers; after -- every argument is an operand.
    std::vector<std::string> operands;
    std::optional<std::string> fault;
    bool help = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_ended || a.empty() || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--") {
            options_ended = true;
        } else if (!fault) {
            fault = "unknown option " + quillon::lib::echo_cut(a);
        }
    }
    try {
        if (help) {
            files::write_stdout(USAGE);
            files::flush_stdout();
            return 0;
        }
        if (fault) return usage_error(*fault);
        if (operands.empty()) return usage_error("no file given");
        const std::string& file = operands[0];
        const pq::FileSchema schema = pq::read_schema(file);
        pq::ReadOptions opts;
        opts.columns.assign(operands.begin() + 1, operands.end());
        // Read whole before the first line, so that a file or a column refused prints nothing.
        const pq::ColumnTable t = pq::read_table(file, opts);
        files::write_stdout(schema_line(schema) + '\n');
        std::string line;
        for (size_t r = 0; r < t.num_rows(); ++r) {
            line = "{";
            for (size_t ci = 0; ci < t.columns.size(); ++ci) {
                if (ci) line += ',';
                put_string(line, t.columns[ci].name);
                line += ':';
                put_value(line, t.columns[ci], r);
            }
            line += "}\n";
            files::write_stdout(line);
        }
        files::flush_stdout();
    } catch (const std::exception& e) {
        // A path or a value from the file may hold control characters: one line, escaped.
        std::fprintf(stderr, "parquet-dump: %s\n", quillon::lib::log::escape_controls(e.what()).c_str());
        return 1;
    }
    return 0;
}
