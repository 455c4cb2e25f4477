#include "strategies/wingscan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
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

// Row positions in ascending order of the column, missing cells last, ties in table order.
std::vector<std::size_t> ascending_order(const lib::Column& cells) {
    std::vector<std::size_t> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const bool xn = cells[x].is_null(), yn = cells[y].is_null();
        if (xn || yn) return !xn && yn;
        return lib::compare_values(cells[x], cells[y]) < 0;
    });
    return order;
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

// The delta closest to the target among those inside [target - tolerance, target + tolerance];
// the first in `order` wins a tie.
std::optional<std::size_t> nearest_delta(const std::vector<std::size_t>& order, const std::vector<double>& deltas,
                                         double target, double tolerance) {
    const double low = target - tolerance;
    const double high = target + tolerance;
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t r : order) {
        const double d = deltas[r];
        if (!(d >= low && d <= high)) continue;
        const double distance = std::fabs(d - target);
        if (!best || distance < best_distance) {
            best = r;
            best_distance = distance;
        }
    }
    return best;
}

std::optional<std::size_t> row_at_strike(const std::vector<std::size_t>& order, const lib::Column& strikes,
                                         double strike) {
    for (std::size_t r : order) {
        if (std::fabs(numeric_cell(strikes[r]) - strike) < 1e-6) return r;
    }
    return std::nullopt;
}

// The leg's row with `delta` in its numeric form (added when the table has no such column).
lib::Record leg_row(const lib::Table& side, std::size_t r, const std::vector<double>& deltas) {
    lib::Record row = side.row(r);
    row.set("delta", Value(deltas[r]));
    return row;
}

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

        const std::vector<std::size_t> by_strike = ascending_order(table.column("strike"));
        const lib::Column& expiries = table.column("expiry");
        const lib::Grouping grouping = lib::group_rows(expiries);
        std::vector<std::vector<std::size_t>> groups(grouping.size());
        for (std::size_t r : by_strike) {
            const std::size_t g = grouping.group_of[r];
            if (g != lib::Grouping::NO_GROUP) groups[g].push_back(r);
        }

        std::int64_t processed_expiries = 0;
        for (const std::vector<std::size_t>& rows : groups) {
            const std::size_t first = rows.front();
            const Value& expiry = expiries[first];
            const Value expiry_text = iso_or_value(expiry);
            const std::optional<std::int64_t> days = days_to_expiry(expiry, now_utc());
            if (!days || *days < MIN_DAYS_TO_EXPIRY) {
                LOG.debug("IronCondor skip expiry: too few days to expiry | symbol={symbol} expiry={expiry}",
                          {{"symbol", symbol}, {"expiry", expiry_text}});
                continue;
            }
            if (max_expiries_per_symbol != 0 && processed_expiries >= max_expiries_per_symbol) break;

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

            CondorResult built = _build_condor(group_symbol.text(), expiry, table.take(call_rows),
                                               table.take(put_rows), *underlying_price);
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
    auto reject = [&](std::string_view reason, const lib::log::Fields& context) {
        _log_rejection(reason, symbol, expiry, context);
        return CondorResult{};
    };
    const lib::Column& call_strikes = calls.column("strike");
    const lib::Column& put_strikes = puts.column("strike");
    const std::vector<std::size_t> call_order = ascending_order(call_strikes);
    const std::vector<std::size_t> put_order = ascending_order(put_strikes);

    if (calls.num_rows() < 2 || puts.num_rows() < 2) {
        return reject("insufficient_legs", {{"calls", static_cast<std::int64_t>(calls.num_rows())},
                                            {"puts", static_cast<std::int64_t>(puts.num_rows())}});
    }
    const std::vector<double> call_deltas = numeric_values(calls, "delta");
    const std::vector<double> put_deltas = numeric_values(puts, "delta");

    const double put_target = -target_delta;
    const auto short_put = nearest_delta(put_order, put_deltas, put_target, delta_tolerance);
    if (!short_put) return reject("no_put_candidate", {{"delta_target", put_target}, {"tolerance", delta_tolerance}});
    const auto short_call = nearest_delta(call_order, call_deltas, target_delta, delta_tolerance);
    if (!short_call) {
        return reject("no_call_candidate", {{"delta_target", target_delta}, {"tolerance", delta_tolerance}});
    }

    const double short_put_strike = strike_number(put_strikes[*short_put]);
    const double short_call_strike = strike_number(call_strikes[*short_call]);
    const double long_put_target = short_put_strike - spread_width;
    const double long_call_target = short_call_strike + spread_width;
    const auto long_put = row_at_strike(put_order, put_strikes, long_put_target);
    if (!long_put) return reject("missing_long_put", {{"target_strike", long_put_target}});
    const auto long_call = row_at_strike(call_order, call_strikes, long_call_target);
    if (!long_call) return reject("missing_long_call", {{"target_strike", long_call_target}});

    if (short_put_strike >= short_call_strike) {
        return reject("invalid_strike_order", {{"short_put", short_put_strike}, {"short_call", short_call_strike}});
    }

    CondorPayload payload;
    payload.symbol = symbol;
    payload.expiry = expiry;
    payload.short_call = leg_row(calls, *short_call, call_deltas);
    payload.long_call = leg_row(calls, *long_call, call_deltas);
    payload.short_put = leg_row(puts, *short_put, put_deltas);
    payload.long_put = leg_row(puts, *long_put, put_deltas);

    const double short_call_price = _price(payload.short_call, "bid");
    const double long_call_price = _price(payload.long_call, "ask");
    const double short_put_price = _price(payload.short_put, "bid");
    const double long_put_price = _price(payload.long_put, "ask");
    // A bought wing priced at 0.0 would make the condor look cheaper than it is.
    if (long_call_price == 0.0) {
        return reject("missing_leg_price", {{"leg", "long_call"}, {"strike", strike_number(call_strikes[*long_call])}});
    }
    if (long_put_price == 0.0) {
        return reject("missing_leg_price", {{"leg", "long_put"}, {"strike", strike_number(put_strikes[*long_put])}});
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
                        lib::format_fixed(call_deltas[*short_call], 2) + " / put delta " +
                        lib::format_fixed(put_deltas[*short_put], 2) + " | " +
                        lib::iso8601(calendar_date(expiry)) + " strikes " + lib::repr_float(short_put_strike) + "-" +
                        lib::repr_float(strike_number(put_strikes[*long_put])) + " / " +
                        lib::repr_float(short_call_strike) + "-" +
                        lib::repr_float(strike_number(call_strikes[*long_call]));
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
