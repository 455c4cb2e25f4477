#pragma once
// Text forms that reproduce the host runtime's output: float repr, ".2f", ".2%",
// ISO-8601 date-times, "None"/"True". Everything that turns a value into text for a
// file, a log line or a reply goes through here.
#include <string>
#include <string_view>

#include "lib/value.hpp"

namespace quillon::lib {

// Shortest round-trip form in the host runtime's layout: 450.0, 0.1, 1e-05, 1e+16, nan, inf.
std::string repr_float(double v);
// repr_float appended to `out` (no temporary text: CSV rows are built this way).
void append_repr_float(std::string& out, double v);
// ASCII upper or lower case; other bytes (UTF-8 included) unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
// A stored or received value quoted in a message: its first ECHO_MAX_CHARS characters, then
// "…" when there are more, so that a huge value never floods a log line. Cut between UTF-8
// characters, and after ECHO_MAX_BYTES bytes at the latest: bytes that are no UTF-8 (a run
// of continuation bytes) count as no character, yet are cut all the same.
inline constexpr std::size_t ECHO_MAX_CHARS = 40;
inline constexpr std::size_t ECHO_MAX_BYTES = 4 * ECHO_MAX_CHARS;  // never reached by UTF-8 text
std::string echo_cut(std::string_view text);

// Fixed notation with `digits` decimals ("nan", "inf", "-inf" for the specials).
std::string format_fixed(double v, int digits);
// Percent with `digits` decimals: 0.1234 -> "12.34%"; NaN -> "nan%".
std::string format_percent(double v, int digits);

// "2025-01-17T00:00:00+00:00"; microseconds only when non-zero; naive values carry no offset.
// `sep` is 'T' for isoformat and ' ' for the str() form. A date or wall-clock reading outside
// the years 1 to 9999 has no such text: ValueError.
std::string iso8601(const DateTime& t, char sep = 'T');
std::string iso8601(Date d);

// str() of a value: None, True/False, ints, repr of floats, text as is, ISO dates with ' '.
// Missing prints as "nan", as a missing cell does.
std::string to_str(const Value& v);
// repr() of a value: texts quoted with single quotes; else as to_str.
std::string to_repr(const Value& v);

// Applies a format spec of the host runtime's mini-language subset used in templates:
// "" (str), ".Nf", ".N%", ",", ",.Nf", "d", and for date-times a strftime pattern
// ("%Y-%m-%d", as format_time). Unknown specs fall back to str().
std::string format_value(const Value& v, std::string_view spec);

// Renders a brace template "text {name} more {other:.2f}" from named fields.
// "{{" and "}}" are literal braces; an unknown name is left as written.
std::string render_template(std::string_view tmpl,
                            const std::vector<std::pair<std::string, Value>>& fields);

}  // namespace quillon::lib
