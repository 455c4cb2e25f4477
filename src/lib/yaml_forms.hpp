#pragma once
// The forms YAML 1.1 gives plain scalars, each recognised in one left-to-right pass without
// backtracking: typing a scalar costs time linear in its length and constant stack, however
// long it is. Internal to the YAML loader (lib/yaml.cpp); declared here for its tests.
#include <optional>
#include <string_view>

namespace quillon::lib::yaml_forms {

// [-+]? then 0b binary, 0 octal, 0, a decimal, 0x hex ("_" may follow the first digit or
// prefix anywhere), or base 60: a decimal then ":" parts of one digit or two below 60.
bool is_int(std::string_view s);
// [-+]? digits "." digits, an exponent only with its sign; "." digits without a sign;
// base 60 with a point; [-+]?.inf in three cases; .nan in three cases.
bool is_float(std::string_view s);
// yyyy-mm-dd, exactly.
bool is_date(std::string_view s);

// The parts of a date-time: yyyy-m-d, "T", "t" or blanks, h:mm:ss, an optional fraction
// after a point (possibly empty), then optionally blanks and a zone ("Z" or [-+]h[:mm]).
struct DateTimeParts {
    std::string_view year, month, day, hour, minute, second;
    std::optional<std::string_view> fraction;
    std::optional<std::string_view> zone;  // the whole zone, "Z" included
    std::optional<std::string_view> zone_sign, zone_hour, zone_minute;
};
std::optional<DateTimeParts> datetime(std::string_view s);

}  // namespace quillon::lib::yaml_forms
