#pragma once
// Internal to the strikeboard service: argument conversions by declared kind, slicing and
// reply helpers shared by its source files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/database/models.hpp"
#include "lib/log.hpp"
#include "lib/value.hpp"
#include "services/reply.hpp"
#include "services/strikeboard.hpp"

namespace quillon::services::strikeboard_detail {

const lib::log::Logger& logger();

// Declared kinds; each throws TypeError naming `name` for a value of another kind.
std::string text_arg(const lib::Value& v, std::string_view name);
std::optional<std::string> optional_text_arg(const lib::Value& v, std::string_view name);
double number_arg(const lib::Value& v, std::string_view name);
std::optional<double> optional_number_arg(const lib::Value& v, std::string_view name);
// Fraction dropped toward zero; ValueError for NaN, infinities and values beyond int64.
std::int64_t integer_arg(const lib::Value& v, std::string_view name);

// An expiry as queried (its date) and as echoed (ISO-8601 text of the value given).
struct Expiry {
    lib::Date date;
    std::string iso;
};
// A date, a date-time, or the text "2025-01-17" / "20250117"; nullopt for anything else.
std::optional<Expiry> parse_expiry(const lib::Value& v);
// Required: TypeError for none and other kinds, ValueError for text that is no date.
Expiry expiry_arg(const lib::Value& v, std::string_view name);
// None stays none.
std::optional<Expiry> optional_expiry_arg(const lib::Value& v, std::string_view name);

// A point in time as queried, and its ISO-8601 text as echoed.
struct Moment {
    lib::DateTime time;
    std::string iso;
};
// "YYYY-MM-DD", optionally followed by 'T' or ' ' and "HH:MM[:SS[.ffffff]]", optionally
// "Z" or "+HH:MM" / "-HH:MM". Naive without a zone.
std::optional<lib::DateTime> parse_iso_datetime(std::string_view text);
// A date-time, a date (midnight) or ISO-8601 text. None and other kinds: TypeError; text
// that is no date-time: ValueError.
Moment moment_arg(const lib::Value& v, std::string_view name);
// None stays none.
std::optional<lib::DateTime> optional_moment_arg(const lib::Value& v, std::string_view name);

// The front of `rows` as a slice [:limit] would keep it.
std::size_t kept_count(std::size_t rows, std::int64_t limit);

// None as null.
nlohmann::ordered_json json_of(const std::optional<std::string>& v);
nlohmann::ordered_json json_of(const std::optional<double>& v);
// Each row's to_dict(), in order, for the first `count` rows.
nlohmann::ordered_json row_dicts(const std::vector<host::database::OptionContractRow>& rows, std::size_t count);

// {"ok": false, "error": text}
nlohmann::ordered_json refusal(std::string text);
// An operation's reply known before anything is awaited.
Task<Reply> ready(Reply reply);

}  // namespace quillon::services::strikeboard_detail
