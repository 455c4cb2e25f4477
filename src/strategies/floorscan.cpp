#include "strategies/floorscan.hpp"

#include <cmath>

#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/chain_table.hpp"
#include "strategies/expiry_rows.hpp"
#include "strategies/market_gate.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {

using host::MarketState;
using host::strategies::ChainItem;
using host::strategies::Settings;
using host::strategies::SettingsReader;
using host::strategies::SignalList;
using host::strategies::TradeSignal;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.strategies.floorscan");

// Rows whose option_type, upper-cased, is "PUT". A column of numbers only cannot be
// upper-cased at all: TypeError, as the text accessor of a frame refuses it.
std::vector<bool> put_rows(const lib::Table& subset) {
    const lib::Column& types = subset.column("option_type");
    const lib::DType t = lib::infer_dtype(types);
    if (t == lib::DType::Bool || t == lib::DType::Int64 || t == lib::DType::Float64)
        throw lib::TypeError("Can only use .str accessor with string values!");
    std::vector<bool> keep(types.size(), false);
    for (std::size_t r = 0; r < types.size(); ++r) {
        keep[r] = types[r].is_text() && lib::ascii_upper(types[r].text()) == "PUT";
    }
    return keep;
}

// The highest strike among the rows marked (first on ties).
std::optional<std::size_t> highest_strike(const std::vector<double>& strikes, const std::vector<bool>& among) {
    std::optional<std::size_t> best;
    for (std::size_t r = 0; r < strikes.size(); ++r) {
        if (among[r] && (!best || strikes[r] > strikes[*best])) best = r;
    }
    return best;
}

}  // namespace

struct PutCreditSpreadStrategy::Parsed {
    double spread_width;
    std::int64_t min_days_to_expiry;
    std::int64_t max_days_to_expiry;
    double min_credit;
    double short_target_delta;
    double short_otm_pct;
    std::shared_ptr<host::MarketStateProvider> market_state_provider;
    std::vector<MarketState> required_states;
    Settings rest;
};

PutCreditSpreadStrategy::Parsed PutCreditSpreadStrategy::parse(const Settings& settings) {
    SettingsReader in(settings);
    Parsed p{in.fractional("spread_width", 5.0),
             in.integer("min_days_to_expiry", 18),
             in.integer("max_days_to_expiry", 45),
             in.fractional("min_credit", 0.75),
             std::abs(in.fractional("short_target_delta", 0.25)),
             in.fractional("short_otm_pct", 0.05),
             in.provider("market_state_provider"),
             {},
             {}};
    if (auto names = in.text_collection("required_states")) {
        for (const std::string& name : *names) {
            const std::optional<MarketState> state = host::market_state_from_value(name);
            if (!state) throw lib::ValueError("required_states: unknown market state " + name);
            p.required_states.push_back(*state);
        }
    }
    const std::vector<MarketState> default_states = {MarketState::BULL, MarketState::UPTREND};
    if (p.required_states.empty()) p.required_states = default_states;
    p.rest = in.rest();
    return p;
}

PutCreditSpreadStrategy::PutCreditSpreadStrategy(const Settings& settings)
    : PutCreditSpreadStrategy(parse(settings)) {}

PutCreditSpreadStrategy::PutCreditSpreadStrategy(Parsed p)
    : BaseOptionStrategy(std::move(p.rest)),
      spread_width(p.spread_width),
      min_days_to_expiry(p.min_days_to_expiry),
      max_days_to_expiry(p.max_days_to_expiry),
      min_credit(p.min_credit),
      short_target_delta(p.short_target_delta),
      short_otm_pct(p.short_otm_pct),
      market_state_provider(std::move(p.market_state_provider)),
      required_states(std::move(p.required_states)) {}

SignalList PutCreditSpreadStrategy::on_data(const std::vector<ChainItem>& data) {
    const lib::DateTime now = now_utc();
    SignalList signals;
    for (const ChainItem& snapshot : data) {
        const lib::Table chain = _to_dataframe(snapshot);
        if (chain.empty() || !chain.has_column("expiry")) continue;
        const std::optional<double> underlying_price = _resolve_underlying_price(snapshot, chain);
        if (!underlying_price || *underlying_price <= 0) continue;

        // One symbol for the whole snapshot: the first row's, else the snapshot's own.
        const lib::Value found =
            chain.has_column("symbol") ? chain.at(0, "symbol") : _snapshot_value(snapshot, "symbol");
        if (found.is_null()) {
            // Nothing to ask the provider about or to signal under.
            LOG.warning("Skipping put credit spread snapshot without a symbol | underlying_price={price:.2f}",
                        {{"price", *underlying_price}});
            continue;
        }
        const std::optional<std::string> symbol = lib::to_str(found);

        const std::optional<MarketState> state = _get_market_state(symbol);
        if (!_state_allows(symbol, state)) continue;

        // One group per expiry, in ascending order; rows in table order.
        const ExpiryRows groups = expiry_rows(chain.column("expiry"));
        for (std::size_t g : groups.ascending()) {
            const std::optional<lib::DateTime> expiry = _normalize_expiry(groups.values[g]);
            if (!expiry) continue;
            const std::int64_t days = days_to_expiry(*expiry, now);
            if (days < 0) continue;  // already expired: never a trade, whatever the minimum
            if (days < min_days_to_expiry || days > max_days_to_expiry) continue;
            auto signal =
                _build_credit_spread(chain.take(groups.rows(g)), symbol, *expiry, days, *underlying_price, state);
            if (signal) signals.push_back(std::move(signal));
        }
    }
    return signals;
}

std::optional<TradeSignal> PutCreditSpreadStrategy::_build_credit_spread(const lib::Table& subset,
                                                                         const std::optional<std::string>& symbol,
                                                                         const lib::DateTime& expiry,
                                                                         std::int64_t days_to_expiry,
                                                                         double underlying_price,
                                                                         std::optional<MarketState> state) {
    if (!subset.has_column("option_type")) return std::nullopt;
    const lib::Table puts = subset.filter(put_rows(subset));
    if (puts.num_rows() == 0) return std::nullopt;

    const std::optional<std::size_t> short_put = _select_short_put(puts, underlying_price);
    if (!short_put) return std::nullopt;
    const std::vector<double> strikes = numeric_values(puts, "strike");
    const double short_strike = strikes[*short_put];
    const std::optional<std::size_t> long_put = _select_long_put(puts, short_strike);
    if (!long_put) return std::nullopt;
    const double long_strike = strikes[*long_put];

    const std::optional<double> short_price = _price_from_row(puts, *short_put, "bid");
    const std::optional<double> long_price = _price_from_row(puts, *long_put, "ask");
    if (!short_price || !long_price) return std::nullopt;

    const double net_credit = *short_price - *long_price;
    if (net_credit < min_credit) {
        LOG.info("Skipping put credit spread due to low credit | symbol={symbol} credit={credit:.2f} min={minimum:.2f}",
                 {{"symbol", lib::Value(symbol)}, {"credit", net_credit}, {"minimum", min_credit}});
        return std::nullopt;
    }
    const double width = short_strike - long_strike;
    if (width <= 0) return std::nullopt;
    const double max_loss = width - net_credit;
    if (max_loss <= 0) return std::nullopt;
    const double risk_reward = net_credit / max_loss;

    const std::string rationale = "Bull put spread: short " + lib::format_fixed(short_strike, 2) + "P long " +
                                  lib::format_fixed(long_strike, 2) + "P credit " + lib::format_fixed(net_credit, 2) +
                                  " width " + lib::format_fixed(width, 2) + " DTE " + std::to_string(days_to_expiry) +
                                  " state " + (state ? std::string(host::value(*state)) : std::string("unknown")) +
                                  " R/R " + lib::format_fixed(risk_reward, 2);

    std::string signal_symbol;
    if (symbol && !symbol->empty()) {
        signal_symbol = *symbol;
    } else if (puts.has_column("symbol")) {
        signal_symbol = lib::to_str(puts.at(*short_put, "symbol"));
    }
    return emit_signal(TradeSignal{signal_symbol, expiry, short_strike, "PUT", "BULL_PUT_CREDIT_SPREAD", rationale});
}

std::optional<std::size_t> PutCreditSpreadStrategy::_select_short_put(const lib::Table& puts,
                                                                      double underlying_price) const {
    if (!puts.has_column("strike")) return std::nullopt;
    const std::vector<double> strikes = numeric_values(puts, "strike");
    const std::size_t n = strikes.size();
    const double preferred_floor = underlying_price * (1 - short_otm_pct);
    // At or below the money; preferably no further than short_otm_pct below it.
    std::vector<bool> otm(n, false), preferred(n, false);
    bool any_otm = false, any_preferred = false;
    for (std::size_t r = 0; r < n; ++r) {
        otm[r] = strikes[r] <= underlying_price;  // false for a missing strike
        preferred[r] = otm[r] && strikes[r] >= preferred_floor;
        any_otm = any_otm || otm[r];
        any_preferred = any_preferred || preferred[r];
    }
    if (!any_otm) return std::nullopt;
    const std::vector<bool>& target = any_preferred ? preferred : otm;

    if (const lib::Column* delta = find_column(puts, "delta")) {
        std::optional<std::size_t> best;
        double best_distance = 0.0;
        bool any_delta = false;
        for (std::size_t r = 0; r < n; ++r) {
            if (!target[r] || (*delta)[r].is_null()) continue;
            any_delta = true;
            const lib::Value& d = (*delta)[r];
            if (!d.is_number() && !d.is_bool())
                throw lib::TypeError(std::string("bad operand type for abs(): '") + lib::kind_name(d.kind()) + "'");
            const double distance = std::abs(std::abs(d.number()) - short_target_delta);
            if (!best || distance < best_distance) {
                best = r;
                best_distance = distance;
            }
        }
        if (any_delta) return best;
    }
    return highest_strike(strikes, target);
}

std::optional<std::size_t> PutCreditSpreadStrategy::_select_long_put(const lib::Table& puts,
                                                                     double short_strike) const {
    const std::vector<double> strikes = numeric_values(puts, "strike");
    const double ceiling = short_strike - spread_width;
    std::vector<bool> below(strikes.size());
    for (std::size_t r = 0; r < strikes.size(); ++r) below[r] = strikes[r] <= ceiling;
    return highest_strike(strikes, below);
}

std::optional<MarketState> PutCreditSpreadStrategy::_get_market_state(const std::optional<std::string>& symbol) const {
    return lookup_market_state(LOG, market_state_provider.get(), symbol, STATE_FETCHED_PUT_CREDIT);
}

bool PutCreditSpreadStrategy::_state_allows(const std::optional<std::string>& symbol,
                                            std::optional<MarketState> state) const {
    return state_allows_required(LOG, symbol, state, required_states);
}

std::optional<lib::DateTime> PutCreditSpreadStrategy::_normalize_expiry(const lib::Value& value) {
    if (value.is_null()) return std::nullopt;
    const lib::Value t = value.is_datetime() ? value : lib::to_utc_datetime(value);
    return lib::as_utc(t.datetime());
}

std::optional<double> PutCreditSpreadStrategy::_price_from_row(const lib::Table& table, std::size_t row,
                                                               const std::string& primary,
                                                               const std::vector<std::string>& fallbacks) {
    std::vector<std::string> fields{primary};
    fields.insert(fields.end(), fallbacks.begin(), fallbacks.end());
    return LegPrice(table, fields, LegPrice::OnBadValue::Skip)(row);
}

lib::Table PutCreditSpreadStrategy::_to_dataframe(const ChainItem& snapshot) const {
    return to_chain_table(*this, snapshot, ChainForm::Full);
}

}  // namespace quillon::strategies
