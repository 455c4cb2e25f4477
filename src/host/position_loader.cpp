#include "host/position_loader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <unordered_set>

#include "host/broker/simulated_session.hpp"
#include "host/positions.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::host {

using lib::Column;
using lib::Table;
using lib::Value;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.host.positions");

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const std::unordered_set<std::string>& numeric_columns() {
    static const std::unordered_set<std::string> names = {
        "quantity", "multiplier", "delta", "gamma", "vega", "theta", "rho", "underlying_price", "market_price",
        "market_value", "cost_basis", "strike", "open_interest", "bid_ask_spread_pct"};
    return names;
}

Value number_or_nan(const std::optional<double>& v) { return v ? Value(*v) : Value::nan(); }

// The broker's portfolio as a positions table; only the simulated session has one.
Table broker_positions(const std::shared_ptr<broker::BrokerSession>& ib, const std::string& account) {
    if (!ib) throw PositionDataError("No broker session to load positions from");
    auto* session = dynamic_cast<broker::SimulatedBrokerSession*>(ib.get());
    if (session == nullptr) throw PositionDataError("The broker session offers no portfolio");
    const PositionStore store = PositionStore::from_session(*session);

    const std::vector<std::string> names = {"underlying", "symbol", "sec_type", "quantity", "multiplier", "delta",
                                            "gamma", "vega", "theta", "rho", "underlying_price", "market_price",
                                            "market_value", "cost_basis", "conid", "expiry", "strike", "right"};
    std::vector<Column> cols(names.size());
    for (const Position& p : store.positions) {
        if (!account.empty() && p.account != account) continue;
        std::size_t k = 0;
        cols[k++].emplace_back(p.underlying);
        cols[k++].emplace_back(p.symbol);
        cols[k++].emplace_back(p.sec_type);
        cols[k++].push_back(number_or_nan(p.quantity));
        cols[k++].push_back(number_or_nan(p.multiplier));
        // Stocks carry no model Greeks: missing, so the calculator counts a share as delta 1.
        for (const auto* g : {&p.delta, &p.gamma, &p.vega, &p.theta, &p.rho}) cols[k++].push_back(number_or_nan(*g));
        cols[k++].push_back(number_or_nan(p.underlying_price));
        cols[k++].push_back(number_or_nan(p.market_price));
        cols[k++].push_back(number_or_nan(p.market_value));
        // The broker's average cost of an option already includes the multiplier.
        cols[k++].push_back(p.avg_cost && p.quantity ? Value(*p.avg_cost * *p.quantity) : Value::nan());
        cols[k++].emplace_back(p.conid);
        cols[k++].emplace_back(p.expiry);
        cols[k++].push_back(number_or_nan(p.strike));
        cols[k++].emplace_back(p.right);
    }
    return Table::from_columns(names, std::move(cols));
}

std::string where(const std::filesystem::path& file, std::size_t line) {
    return file.string() + " line " + std::to_string(line);
}

// A CSV text as records of fields (RFC 4180 quoting, LF or CRLF line ends), each with the
// line it starts on; blank lines are skipped.
struct CsvRecord {
    std::size_t line = 0;
    std::vector<std::string> fields;
};

std::vector<CsvRecord> split_csv(std::string_view text, const std::filesystem::path& file) {
    std::vector<CsvRecord> out;
    std::size_t i = 0, line = 1;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < text.size()) {
        CsvRecord rec{line, {}};
        std::string field;
        bool quoted_any = false;
        for (;;) {
            if (i < text.size() && text[i] == '"' && field.empty()) {
                // A quoted field: doubled quotes stand for one, line breaks are kept.
                quoted_any = true;
                ++i;
                for (;;) {
                    if (i >= text.size()) throw PositionDataError(where(file, rec.line) + ": unterminated quoted field");
                    const char c = text[i++];
                    if (c == '"') {
                        if (i < text.size() && text[i] == '"') {
                            field.push_back('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') ++line;
                    field.push_back(c);
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                    throw PositionDataError(where(file, line) + ": text after a closing quote");
            }
            while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field.push_back(text[i++]);
            rec.fields.push_back(std::move(field));
            field.clear();
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == '\r') ++i;
            if (i < text.size() && text[i] == '\n') ++i;
            ++line;
            break;
        }
        const bool blank = rec.fields.size() == 1 && rec.fields[0].empty() && !quoted_any;
        if (!blank) out.push_back(std::move(rec));
    }
    return out;
}

std::string trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// A contract id: an integer, or a number written with a fraction; nullopt otherwise.
std::optional<Value> conid_cell(const std::string& text) {
    const std::string t = trimmed(text);
    std::int64_t id = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec == std::errc() && p == t.data() + t.size()) return Value(id);
    if (auto d = lib::parse_float(t)) return Value(*d);
    return std::nullopt;
}

// A number by the host's float() rules. Plain decimal text, the usual case, is read in one
// step; anything else (blanks, a leading '+', underscores, inf/nan) takes the full rules.
std::optional<Value> number_cell(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.eE-") == std::string::npos;
    if (plain) {
        double d = 0.0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec == std::errc() && p == text.data() + text.size()) return Value(d);
    }
    if (auto d = lib::parse_float(text)) return Value(*d);
    return std::nullopt;
}

// Rows of `t` whose `account` cell equals the account; the whole table without that column
// or for the empty account.
std::shared_ptr<const Table> select_account(std::shared_ptr<const Table> t, const std::string& account) {
    if (account.empty() || !t->has_column("account")) return t;
    const Column& acc = t->column("account");
    std::vector<bool> keep(acc.size());
    for (std::size_t i = 0; i < acc.size(); ++i) keep[i] = acc[i].is_text() && acc[i].text() == account;
    return std::make_shared<const Table>(t->filter(keep).reset_index());
}

// An option counted at 1.0 per contract is most likely a slip of the file's writer; it is
// counted as the rules say, and said once per file, with the first such line.
void warn_options_without_multiplier(const Table& t, const std::filesystem::path& file,
                                     const std::vector<CsvRecord>& records) {
    if (!t.has_column("sec_type")) return;
    const Column& sec = t.column("sec_type");
    const Column* multiplier = t.has_column("multiplier") ? &t.column("multiplier") : nullptr;
    std::size_t count = 0, first = 0;
    for (std::size_t i = 0; i < sec.size(); ++i) {
        if (!sec[i].is_text() || lib::ascii_upper(sec[i].text()) != "OPT") continue;
        if (multiplier != nullptr && !(*multiplier)[i].is_null()) continue;
        if (count++ == 0) first = records[i + 1].line;
    }
    if (count == 0) return;
    LOG.warning("Option rows without a multiplier count 1.0 per contract | file={file} line={line} rows={rows}",
                {{"file", Value(file.string())},
                 {"line", Value(static_cast<std::int64_t>(first))},
                 {"rows", Value(static_cast<std::int64_t>(count))}});
}

}  // namespace

const std::vector<std::string>& position_columns() {
    static const std::vector<std::string> names = {
        "underlying", "symbol", "sec_type", "quantity", "multiplier", "delta", "gamma", "vega", "theta", "rho",
        "underlying_price", "market_price", "market_value", "cost_basis", "conid", "expiry", "strike", "right",
        "open_interest", "bid_ask_spread_pct"};
    return names;
}

Table read_positions_csv(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw PositionDataError("Positions file not found: " + file.string());
    std::string text;
    try {
        // A regular file only: a FIFO would wait for a writer, a device never end.
        text = lib::files::read_regular_file(file, SIZE_MAX);
    } catch (const lib::Error&) {
        std::throw_with_nested(PositionDataError("Positions file cannot be read: " + file.string()));
    }

    const std::vector<CsvRecord> records = split_csv(text, file);
    if (records.empty()) throw PositionDataError("Positions file has no header line: " + file.string());

    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (std::size_t c = 0; c < records[0].fields.size(); ++c) {
        std::string name = trimmed(records[0].fields[c]);
        if (name.empty()) throw PositionDataError(where(file, records[0].line) + ": column " + std::to_string(c + 1) + " has no name");
        if (!seen.insert(name).second)
            throw PositionDataError(where(file, records[0].line) + ": column " + std::to_string(c + 1) + " repeats an earlier name");
        names.push_back(std::move(name));
    }

    // Nothing can be summed per underlying without it.
    if (!seen.count("underlying")) throw PositionDataError("Positions file has no underlying column: " + file.string());

    const auto& numeric = numeric_columns();
    std::vector<int> kind(names.size());  // 0 text, 1 number, 2 conid
    for (std::size_t c = 0; c < names.size(); ++c) kind[c] = names[c] == "conid" ? 2 : numeric.count(names[c]) ? 1 : 0;
    // A row without its size would be counted as nothing. A missing multiplier is common on
    // share rows and counts 1.
    std::vector<bool> required(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) required[c] = names[c] == "quantity";

    std::vector<Column> cols(names.size());
    for (auto& col : cols) col.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        const CsvRecord& rec = records[r];
        if (rec.fields.size() != names.size()) {
            throw PositionDataError(where(file, rec.line) + ": " + std::to_string(rec.fields.size()) + " fields, the header has " +
                                    std::to_string(names.size()));
        }
        for (std::size_t c = 0; c < names.size(); ++c) {
            const std::string& cell = rec.fields[c];
            const bool empty = cell.find_first_not_of(" \t") == std::string::npos;
            if (kind[c] == 0) {
                cols[c].push_back(cell.empty() ? Value::none() : Value(cell));
            } else if (empty) {
                if (required[c]) throw PositionDataError(where(file, rec.line) + ": " + names[c] + " is missing");
                cols[c].push_back(Value(NaN));
            } else if (auto v = kind[c] == 2 ? conid_cell(cell) : number_cell(cell)) {
                // An infinity turns sums and shares into NaN and breaches vanish; a written
                // nan is missing, which a quantity may not be.
                const double d = v->is_double() ? v->as_double_exact() : 0.0;
                if (std::isinf(d) || (required[c] && std::isnan(d)))
                    throw PositionDataError(where(file, rec.line) + ": " + names[c] + " is not a finite number");
                cols[c].push_back(std::move(*v));
            } else {
                throw PositionDataError(where(file, rec.line) + ": " + names[c] + " is not a number");
            }
        }
    }
    Table table = Table::from_columns(std::move(names), std::move(cols));
    warn_options_without_multiplier(table, file, records);
    return table;
}

PositionSource::PositionSource(std::shared_ptr<broker::BrokerSession> ib) : origin_(std::move(ib)) {}

PositionSource PositionSource::csv_file(std::filesystem::path file) { return PositionSource(FromOrigin{}, Origin(std::move(file))); }

PositionSource PositionSource::table(std::shared_ptr<const Table> positions) {
    return PositionSource(FromOrigin{}, Origin(std::move(positions)));
}

std::shared_ptr<const Table> PositionSource::fetch(const std::string& account) const {
    if (const auto* ib = std::get_if<std::shared_ptr<broker::BrokerSession>>(&origin_)) {
        return std::make_shared<const Table>(broker_positions(*ib, account));
    }
    if (const auto* file = std::get_if<std::filesystem::path>(&origin_)) {
        auto positions = std::make_shared<const Table>(read_positions_csv(*file));
        // Taking the whole file for one account would answer other accounts' positions as its own.
        if (!account.empty() && !positions->has_column("account")) {
            throw PositionDataError("Positions file has no account column to select account '" +
                                    lib::echo_cut(account) + "' by: " + file->string());
        }
        return select_account(std::move(positions), account);
    }
    const auto& held = std::get<std::shared_ptr<const Table>>(origin_);
    if (!held) return std::make_shared<const Table>();
    return select_account(held, account);
}

}  // namespace quillon::host
