#include "strategies/wingscan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "strategies/chain_table.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {

using host::strategies::ChainItem;
using host::strategies::Settings;
using host::strategies::SettingsReader;
using host::strategies::SignalList;
using host::strategies::TradeSignal;
using lib::Value;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.strategies.wingscan");

bool numeric_or_missing(const Value& v) { return v.is_double() || v.is_int() || v.is_missing() || v.is_none(); }

// The rows in ascending order of their cells, missing cells last, ties in the given order.
// Numbers (the usual strikes) are compared as doubles; other kinds as the table compares
// them (a TypeError for kinds that do not compare, as a table sort gives).
std::vector<std::size_t> ascending_order(const lib::Column& cells, std::vector<std::size_t> rows) {
    const bool numeric = std::all_of(rows.begin(), rows.end(), [&](std::size_t r) { return numeric_or_missing(cells[r]); });
    std::vector<std::size_t> present, missing;
    present.reserve(rows.size());
    for (std::size_t r : rows) (cells[r].is_null() ? missing : present).push_back(r);
    if (numeric) {
        std::vector<std::pair<double, std::size_t>> keyed;
        keyed.reserve(present.size());
        for (std::size_t r : present) keyed.emplace_back(cells[r].number(), r);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) present[i] = keyed[i].second;
    } else {
        std::stable_sort(present.begin(), present.end(),
                         [&](std::size_t x, std::size_t y) { return lib::compare_values(cells[x], cells[y]) < 0; });
    }
    present.insert(present.end(), missing.begin(), missing.end());
    return present;
}

std::vector<std::size_t> all_rows(const lib::Table& t) {
    std::vector<std::size_t> rows(t.num_rows());
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// The rows of each expiry, groups in ascending order of expiry, each group in the order of
// `rows`; rows without an expiry belong to none.
std::vector<std::vector<std::size_t>> expiry_groups(const lib::Column& expiries, const std::vector<std::size_t>& rows) {
    std::vector<std::size_t> group_of(expiries.size(), lib::Grouping::NO_GROUP);
    std::size_t count = 0;
    // Date-times of one kind (the usual case) group by their instant without a sort of every row.
    std::optional<bool> aware;
    bool plain = true;
    for (const Value& v : expiries) {
        if (v.is_null()) continue;
        if (!v.is_datetime() || (aware && *aware != v.datetime().aware)) {
            plain = false;
            break;
        }
        aware = v.datetime().aware;
    }
    if (plain) {
        std::vector<std::int64_t> keys;
        std::unordered_map<std::int64_t, std::size_t> ids;
        for (std::size_t r = 0; r < expiries.size(); ++r) {
            if (expiries[r].is_null()) continue;
            const std::int64_t key = expiries[r].datetime().us;
            auto [it, added] = ids.try_emplace(key, keys.size());
            if (added) keys.push_back(key);
            group_of[r] = it->second;
        }
        std::vector<std::size_t> by_key(keys.size()), rank(keys.size());
        std::iota(by_key.begin(), by_key.end(), 0);
        std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        for (std::size_t i = 0; i < by_key.size(); ++i) rank[by_key[i]] = i;
        for (std::size_t& g : group_of) {
            if (g != lib::Grouping::NO_GROUP) g = rank[g];
        }
        count = keys.size();
    } else {
        lib::Grouping grouping = lib::group_rows(expiries);
        group_of = std::move(grouping.group_of);
        count = grouping.size();
    }
    std::vector<std::vector<std::size_t>> groups(count);
    for (std::size_t r : rows) {
        if (group_of[r] != lib::Grouping::NO_GROUP) groups[group_of[r]].push_back(r);
    }
    return groups;
}

// A strike as a number; a missing strike is NaN and so matches nothing.
double strike_number(const Value& cell) { return cell.is_null() ? std::nan("") : lib::to_float(cell); }

// ISO-8601 text for date-times and dates; any other value as it is.
Value iso_or_value(const Value& v) {
    if (v.is_datetime()) return Value(lib::iso8601(v.datetime()));
    if (v.is_date()) return Value(lib::iso8601(v.date()));
    return v;
}

lib::Date calendar_date(const Value& expiry) {
    if (expiry.is_datetime()) return lib::date_of(expiry.datetime());
    if (expiry.is_date()) return expiry.date();
    throw lib::AttributeError(std::string("'") + lib::kind_name(expiry.kind()) + "' object has no attribute 'date'");
}

// The mapping as the host runtime prints a dict: {'calls': 1, 'puts': 5}.
std::string mapping_text(const lib::log::Fields& fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ", ";
        out += lib::to_repr(Value(fields[i].first)) + ": " + lib::to_repr(fields[i].second);
    }
    return out + "}";
}

// One side of a condor: rows of a table in working order (ascending strike, missing last)
// with their deltas as numbers (NaN where a delta is absent or does not read as one).
struct Side {
    const lib::Table& table;
    const lib::Column& strikes;
    std::vector<std::size_t> order;
    std::vector<double> deltas;

    // `sorted`: the rows already come in working order.
    Side(const lib::Table& t, std::vector<std::size_t> rows, bool sorted)
        : table(t),
          strikes(t.column("strike")),
          order(sorted ? std::move(rows) : ascending_order(strikes, std::move(rows))) {}

    std::size_t size() const { return order.size(); }

    void read_deltas() {
        const lib::Column* column = find_column(table, "delta");
        deltas.reserve(order.size());
        for (std::size_t r : order) deltas.push_back(column ? numeric_cell((*column)[r]) : std::nan(""));
    }

    // The position of the delta closest to the target among those inside
    // [target - tolerance, target + tolerance]; the first wins a tie.
    std::optional<std::size_t> nearest_delta(double target, double tolerance) const {
        const double low = target - tolerance;
        const double high = target + tolerance;
        std::optional<std::size_t> best;
        double best_distance = 0.0;
        for (std::size_t i = 0; i < deltas.size(); ++i) {
            const double d = deltas[i];
            if (!(d >= low && d <= high)) continue;
            const double distance = std::fabs(d - target);
            if (!best || distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        return best;
    }

    std::optional<std::size_t> at_strike(double strike) const {
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (std::fabs(numeric_cell(strikes[order[i]]) - strike) < 1e-6) return i;
        }
        return std::nullopt;
    }

    double strike(std::size_t i) const { return strike_number(strikes[order[i]]); }

    // The leg's row with `delta` in its numeric form (added when the table has no such column).
    lib::Record row(std::size_t i) const {
        lib::Record out = table.row(order[i]);
        out.set("delta", Value(deltas[i]));
        return out;
    }
};

}  // namespace

struct IronCondorStrategy::Parsed {
    double target_delta;
    double premium_threshold;
    double min_credit_pct;
    std::int64_t max_expiries_per_symbol;
    double delta_tolerance;
    double spread_width;
    std::optional<std::vector<std::string>> allowed_symbols;
    Settings rest;

    explicit Parsed(const Settings& given) {
        SettingsReader in(given);
        target_delta = in.fractional("target_delta", 0.16);
        premium_threshold = in.fractional("premium_threshold", 1.0);
        min_credit_pct = in.fractional("min_credit_pct", 0.01);
        max_expiries_per_symbol = in.integer("max_expiries_per_symbol", 3);
        delta_tolerance = in.fractional("delta_tolerance", 0.05);
        spread_width = in.fractional("spread_width", 10.0);
        allowed_symbols = in.text_collection("allowed_symbols");
        rest = in.rest();
    }
};

IronCondorStrategy::IronCondorStrategy(const Settings& settings) : IronCondorStrategy(Parsed(settings)) {}

IronCondorStrategy::IronCondorStrategy(Parsed p)
    : BaseOptionStrategy(std::move(p.rest)),
      target_delta(std::fabs(p.target_delta)),
      premium_threshold(p.premium_threshold),
      min_credit_pct(p.min_credit_pct),
      max_expiries_per_symbol(p.max_expiries_per_symbol),
      delta_tolerance(p.delta_tolerance < 0.0 ? 0.0 : p.delta_tolerance),
      spread_width(p.spread_width < 0.01 ? 0.01 : p.spread_width) {
    if (p.allowed_symbols && !p.allowed_symbols->empty()) {
        for (const std::string& s : *p.allowed_symbols) allowed_symbols.insert(lib::ascii_upper(s));
    } else {
        for (std::string_view s : default_symbols) allowed_symbols.insert(lib::ascii_upper(s));
    }
}

SignalList IronCondorStrategy::on_data(const std::vector<ChainItem>& data) {
    struct Best {
        CondorPayload condor;
        double ror;
    };
    // Keyed by the upper-cased symbol, so "spy" and "SPY" items compete for one condor.
    std::vector<std::pair<std::string, Best>> best_by_symbol;

    for (const ChainItem& item : data) {
        const lib::Table table = _to_dataframe(item);
        if (table.empty()) {
            LOG.debug("IronCondor skip snapshot: empty chain");
            continue;
        }
        const lib::Column* symbols = find_column(table, "symbol");
        if (!symbols || (*symbols)[0].is_null()) {
            LOG.debug("IronCondor skip snapshot: missing symbol");
            continue;
        }
        std::string symbol = lib::ascii_upper(lib::to_str((*symbols)[0]));
        if (!allowed_symbols.contains(symbol)) {
            LOG.debug("IronCondor skip snapshot: symbol not allowed | symbol={symbol}", {{"symbol", symbol}});
            continue;
        }
        const std::optional<double> underlying_price = _resolve_underlying_price(item, table);
        // NaN as well: it would slip through the credit share test.
        if (!underlying_price || !(*underlying_price > 0.0)) {
            LOG.debug("IronCondor skip snapshot: invalid underlying | symbol={symbol} price={price}",
                      {{"symbol", symbol}, {"price", Value(underlying_price)}});
            continue;
        }

        // Sorting by strike then grouping keeps each group in strike order; with numeric
        // strikes each group is sorted on its own, and only when it is evaluated.
        const lib::Column& strikes = table.column("strike");
        const bool numeric_strikes = std::all_of(strikes.begin(), strikes.end(), numeric_or_missing);
        const lib::Column& expiries = table.column("expiry");
        std::vector<std::vector<std::size_t>> groups =
            expiry_groups(expiries, numeric_strikes ? all_rows(table) : ascending_order(strikes, all_rows(table)));

        std::int64_t processed_expiries = 0;
        for (std::vector<std::size_t>& rows : groups) {
            const Value& expiry = expiries[rows.front()];
            const Value expiry_text = iso_or_value(expiry);
            const std::optional<std::int64_t> days = days_to_expiry(expiry, now_utc());
            if (!days || *days < MIN_DAYS_TO_EXPIRY) {
                LOG.debug("IronCondor skip expiry: too few days to expiry | symbol={symbol} expiry={expiry}",
                          {{"symbol", symbol}, {"expiry", expiry_text}});
                continue;
            }
            if (max_expiries_per_symbol != 0 && processed_expiries >= max_expiries_per_symbol) break;

            if (numeric_strikes) rows = ascending_order(strikes, std::move(rows));
            const std::size_t first = rows.front();
            const lib::Column& types = table.column("option_type");
            std::vector<std::size_t> call_rows, put_rows;
            for (std::size_t r : rows) {
                const Value& t = types[r];
                if (!t.is_text()) continue;
                if (t.text() == "CALL") call_rows.push_back(r);
                else if (t.text() == "PUT") put_rows.push_back(r);
            }
            if (call_rows.empty() || put_rows.empty()) {
                LOG.debug(
                    "IronCondor skip expiry: missing option side | symbol={symbol} expiry={expiry} "
                    "calls_empty={calls} puts_empty={puts}",
                    {{"symbol", symbol}, {"expiry", expiry_text}, {"calls", call_rows.empty()},
                     {"puts", put_rows.empty()}});
                continue;
            }
            const Value& group_symbol = (*symbols)[first];
            if (!group_symbol.is_text()) {
                // A row without a symbol cannot name the trade; the other expiries still count.
                LOG.debug("IronCondor skip expiry: missing symbol | symbol={symbol} expiry={expiry}",
                          {{"symbol", symbol}, {"expiry", expiry_text}});
                continue;
            }

            CondorResult built = build_condor(group_symbol.text(), expiry, table, std::move(call_rows), table,
                                              std::move(put_rows), *underlying_price, /*sorted=*/true);
            if (!built.condor) continue;
            if (built.total_credit <= 0.0 || built.max_loss <= 0.0) {
                LOG.debug(
                    "IronCondor skip condor: invalid payoff | symbol={symbol} expiry={expiry} "
                    "total_credit={credit} max_loss={loss}",
                    {{"symbol", symbol}, {"expiry", expiry_text}, {"credit", built.total_credit},
                     {"loss", built.max_loss}});
                continue;
            }
            symbol = built.condor->symbol;
            const double ror = built.total_credit / (spread_width - built.total_credit);
            const std::string key = lib::ascii_upper(symbol);
            auto found = std::find_if(best_by_symbol.begin(), best_by_symbol.end(),
                                      [&](const auto& entry) { return entry.first == key; });
            if (found == best_by_symbol.end()) {
                best_by_symbol.emplace_back(key, Best{std::move(*built.condor), ror});
            } else if (ror > found->second.ror) {
                found->second = Best{std::move(*built.condor), ror};
            }
            ++processed_expiries;
        }
    }

    SignalList signals;
    for (const auto& [key, best] : best_by_symbol) {
        const CondorPayload& condor = best.condor;
        auto add_signal = [&](const lib::Record& leg, const char* direction) {
            TradeSignal signal{condor.symbol,
                               condor.expiry.datetime(),
                               lib::to_float(leg.at("strike")),
                               lib::to_str(leg.at("option_type")),
                               direction,
                               condor.rationale};
            signals.push_back(emit_signal(std::move(signal)));
        };
        add_signal(condor.short_call, "SHORT_CONDOR_CALL");
        add_signal(condor.long_call, "LONG_CONDOR_CALL");
        add_signal(condor.short_put, "SHORT_CONDOR_PUT");
        add_signal(condor.long_put, "LONG_CONDOR_PUT");
    }
    return signals;
}

IronCondorStrategy::CondorResult IronCondorStrategy::_build_condor(const std::string& symbol, const Value& expiry,
                                                                   const lib::Table& calls, const lib::Table& puts,
                                                                   double underlying_price) const {
    return build_condor(symbol, expiry, calls, all_rows(calls), puts, all_rows(puts), underlying_price,
                        /*sorted=*/false);
}

IronCondorStrategy::CondorResult IronCondorStrategy::build_condor(const std::string& symbol, const Value& expiry,
                                                                  const lib::Table& call_table,
                                                                  std::vector<std::size_t> call_rows,
                                                                  const lib::Table& put_table,
                                                                  std::vector<std::size_t> put_rows,
                                                                  double underlying_price, bool sorted) const {
    auto reject = [&](std::string_view reason, const lib::log::Fields& context) {
        _log_rejection(reason, symbol, expiry, context);
        return CondorResult{};
    };
    Side calls(call_table, std::move(call_rows), sorted);
    Side puts(put_table, std::move(put_rows), sorted);
    if (calls.size() < 2 || puts.size() < 2) {
        return reject("insufficient_legs", {{"calls", static_cast<std::int64_t>(calls.size())},
                                            {"puts", static_cast<std::int64_t>(puts.size())}});
    }
    calls.read_deltas();
    puts.read_deltas();

    const double put_target = -target_delta;
    const auto short_put = puts.nearest_delta(put_target, delta_tolerance);
    if (!short_put) return reject("no_put_candidate", {{"delta_target", put_target}, {"tolerance", delta_tolerance}});
    const auto short_call = calls.nearest_delta(target_delta, delta_tolerance);
    if (!short_call) {
        return reject("no_call_candidate", {{"delta_target", target_delta}, {"tolerance", delta_tolerance}});
    }

    const double short_put_strike = puts.strike(*short_put);
    const double short_call_strike = calls.strike(*short_call);
    const double long_put_target = short_put_strike - spread_width;
    const double long_call_target = short_call_strike + spread_width;
    const auto long_put = puts.at_strike(long_put_target);
    if (!long_put) return reject("missing_long_put", {{"target_strike", long_put_target}});
    const auto long_call = calls.at_strike(long_call_target);
    if (!long_call) return reject("missing_long_call", {{"target_strike", long_call_target}});

    if (short_put_strike >= short_call_strike) {
        return reject("invalid_strike_order", {{"short_put", short_put_strike}, {"short_call", short_call_strike}});
    }

    CondorPayload payload;
    payload.symbol = symbol;
    payload.expiry = expiry;
    payload.short_call = calls.row(*short_call);
    payload.long_call = calls.row(*long_call);
    payload.short_put = puts.row(*short_put);
    payload.long_put = puts.row(*long_put);

    const double short_call_price = _price(payload.short_call, "bid");
    const double long_call_price = _price(payload.long_call, "ask");
    const double short_put_price = _price(payload.short_put, "bid");
    const double long_put_price = _price(payload.long_put, "ask");
    // A bought wing priced at 0.0 would make the condor look cheaper than it is.
    if (long_call_price == 0.0) {
        return reject("missing_leg_price", {{"leg", "long_call"}, {"strike", calls.strike(*long_call)}});
    }
    if (long_put_price == 0.0) {
        return reject("missing_leg_price", {{"leg", "long_put"}, {"strike", puts.strike(*long_put)}});
    }
    const double call_credit = short_call_price - long_call_price;
    const double put_credit = short_put_price - long_put_price;
    const double total_credit = call_credit + put_credit;
    if (total_credit < premium_threshold) {
        return reject("credit_below_threshold", {{"credit", total_credit}, {"threshold", premium_threshold}});
    }
    const double credit_pct = total_credit / underlying_price;
    if (credit_pct < min_credit_pct) {
        return reject("credit_pct_below_min", {{"credit_pct", credit_pct}, {"min_pct", min_credit_pct}});
    }

    payload.total_credit = total_credit;
    payload.rationale = "Iron condor credit " + lib::format_fixed(total_credit, 2) + " (" +
                        lib::format_percent(credit_pct, 2) + ") | target delta \u2248" +
                        lib::format_fixed(target_delta, 2) + " | call delta " +
                        lib::format_fixed(calls.deltas[*short_call], 2) + " / put delta " +
                        lib::format_fixed(puts.deltas[*short_put], 2) + " | " + lib::iso8601(calendar_date(expiry)) +
                        " strikes " + lib::repr_float(short_put_strike) + "-" + lib::repr_float(puts.strike(*long_put)) +
                        " / " + lib::repr_float(short_call_strike) + "-" + lib::repr_float(calls.strike(*long_call));
    const double max_loss = spread_width * 100 - total_credit * 100;
    return CondorResult{std::move(payload), total_credit, max_loss};
}

double IronCondorStrategy::_price(const lib::Record& row, std::string_view preference) const {
    static constexpr std::array<std::string_view, 4> SOLD = {"bid", "ask", "mark", "price"};
    static constexpr std::array<std::string_view, 4> BOUGHT = {"ask", "bid", "mark", "price"};
    for (std::string_view field : preference == "bid" ? SOLD : BOUGHT) {
        const Value* v = row.find(field);
        if (!v || v->is_null()) continue;
        const double price = lib::to_float(*v);
        if (price > 0.0) return price;
    }
    return 0.0;
}

lib::Table IronCondorStrategy::_to_dataframe(const ChainItem& snapshot) const {
    return to_chain_table(*this, snapshot, ChainForm::Short);
}

void IronCondorStrategy::_log_rejection(std::string_view reason, const std::optional<std::string>& symbol,
                                        const Value& expiry, const lib::log::Fields& context) const {
    LOG.debug("IronCondor filter | reason={reason} symbol={symbol} expiry={expiry} context={context}",
              {{"reason", reason},
               {"symbol", Value(symbol)},
               {"expiry", iso_or_value(expiry)},
               {"context", context.empty() ? Value::none() : Value(mapping_text(context))}});
}

}  // namespace quillon::strategies
