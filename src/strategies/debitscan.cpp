#include "strategies/debitscan.hpp"

#include <cmath>
#include <limits>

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

const lib::log::Logger LOG = lib::log::get("quillon.strategies.debitscan");

const std::vector<MarketState> BULL_STATES = {MarketState::BULL, MarketState::UPTREND};

// "BULL_CALL_DEBIT_SPREAD" -> "Bull Call Debit Spread".
std::string title_words(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    bool after_letter = false;
    for (char ch : label) {
        if (ch == '_') ch = ' ';
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (letter) {
            const bool upper = ch >= 'A' && ch <= 'Z';
            if (after_letter && upper) ch = static_cast<char>(ch - 'A' + 'a');
            if (!after_letter && !upper) ch = static_cast<char>(ch - 'a' + 'A');
        }
        after_letter = letter;
        out.push_back(ch);
    }
    return out;
}

// |a - b| without overflow, whatever the settings hold.
std::uint64_t day_distance(std::int64_t a, std::int64_t b) {
    return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The first non-missing cell of the column, if any.
const lib::Value* first_present(const lib::Table& chain, std::string_view name) {
    const lib::Column* c = find_column(chain, name);
    if (!c) return nullptr;
    for (const lib::Value& v : *c) {
        if (!v.is_null()) return &v;
    }
    return nullptr;
}

}  // namespace

struct VerticalSpreadStrategy::Parsed {
    double spread_width;
    std::int64_t min_days_to_expiry;
    std::int64_t max_days_to_expiry;
    std::optional<std::int64_t> target_days_to_expiry;
    double max_iv_rank;
    double min_risk_reward_ratio;
    std::optional<std::string> bullish_ma_field;
    double bearish_iv_rank_trigger;
    std::shared_ptr<host::MarketStateProvider> market_state_provider;
    Settings rest;
};

VerticalSpreadStrategy::Parsed VerticalSpreadStrategy::parse(const Settings& settings) {
    SettingsReader in(settings);
    Parsed p{in.fractional("spread_width", 5.0),
             in.integer("min_days_to_expiry", 14),
             in.integer("max_days_to_expiry", 45),
             in.optional_integer("target_days_to_expiry", std::nullopt),
             in.fractional("max_iv_rank", 0.3),
             in.fractional("min_risk_reward_ratio", 1.0),
             in.text("bullish_ma_field", std::string("moving_average_30")),
             in.fractional("bearish_iv_rank_trigger", 0.5),
             in.provider("market_state_provider"),
             {}};
    p.rest = in.rest();
    return p;
}

VerticalSpreadStrategy::VerticalSpreadStrategy(const Settings& settings) : VerticalSpreadStrategy(parse(settings)) {}

VerticalSpreadStrategy::VerticalSpreadStrategy(Parsed p)
    : BaseOptionStrategy(std::move(p.rest)),
      spread_width(p.spread_width),
      min_days_to_expiry(p.min_days_to_expiry),
      max_days_to_expiry(p.max_days_to_expiry),
      // A target of 0 counts as none.
      preferred_days_to_expiry(p.target_days_to_expiry && *p.target_days_to_expiry != 0 ? *p.target_days_to_expiry
                                                                                         : p.max_days_to_expiry),
      max_iv_rank(p.max_iv_rank),
      min_risk_reward_ratio(p.min_risk_reward_ratio),
      bullish_ma_fields(_ma_field_candidates(p.bullish_ma_field)),
      bearish_iv_rank_trigger(p.bearish_iv_rank_trigger),
      market_state_provider(std::move(p.market_state_provider)) {}

const std::vector<std::string>& VerticalSpreadStrategy::default_ma_fields() {
    static const std::vector<std::string> names = {"moving_average_30", "ma30",  "ma_30", "sma30", "sma_30",
                                                   "moving_average_50", "ma50",  "ma_50", "sma50", "sma_50"};
    return names;
}

SignalList VerticalSpreadStrategy::on_data(const std::vector<ChainItem>& data) {
    const lib::DateTime now = now_utc();
    SignalList signals;
    for (const ChainItem& snapshot : data) {
        const lib::Table chain = _to_dataframe(snapshot);
        if (chain.empty()) continue;

        // Only a missing price skips: 0 or below goes on.
        const std::optional<double> underlying_price = _resolve_underlying_price(snapshot, chain);
        if (!underlying_price) continue;

        const std::optional<double> iv_rank = _extract_iv_rank(snapshot, chain);
        if (iv_rank && *iv_rank > max_iv_rank) {
            LOG.info("Skipping symbol due to high IV rank | symbol={symbol} iv_rank={iv_rank:.2%} max={max_iv_rank:.2%}",
                     {{"symbol", chain.has_column("symbol") ? chain.at(0, "symbol") : lib::Value("UNKNOWN")},
                      {"iv_rank", *iv_rank},
                      {"max_iv_rank", max_iv_rank}});
            continue;
        }

        const ExpiryRows expiries = expiry_rows(chain.column("expiry"));
        const std::optional<lib::DateTime> expiry = _select_expiry(expiries.values, now);
        if (!expiry) continue;

        // Rows of the chosen expiry, compared as UTC instants (a naive cell is read as UTC).
        std::vector<bool> chosen(chain.num_rows(), false);
        bool any = false;
        for (std::size_t i = 0; i < expiries.values.size(); ++i) {
            const lib::Value& cell = expiries.values[i];
            if (!cell.is_datetime() || lib::as_utc(cell.datetime()).us != expiry->us) continue;
            for (std::size_t r : expiries.rows(i)) chosen[r] = any = true;
        }
        if (!any) continue;
        const lib::Table subset = chain.filter(chosen);

        std::optional<std::string> symbol;
        if (subset.has_column("symbol")) {
            const lib::Value& first = subset.at(0, "symbol");
            if (first.is_null()) {
                // Nothing to ask the provider about or to signal under.
                LOG.warning("Skipping snapshot without a symbol | expiry={expiry}",
                            {{"expiry", lib::format_time(*expiry, "%Y-%m-%d")}});
                continue;
            }
            symbol = lib::to_str(first);
        }

        const std::int64_t dte = std::max<std::int64_t>(1, days_to_expiry(*expiry, now));
        const std::optional<MarketState> state = _get_market_state(symbol);
        const auto [ma_value, ma_label] = _resolve_moving_average(snapshot, chain);
        const DirectionalBias directional = _evaluate_directional_bias(*underlying_price, iv_rank, ma_value);

        LOG.info("Evaluating spreads | symbol={symbol} expiry={expiry} DTE={dte} state={state} iv_rank={iv_rank} "
                 "MA={ma_label}:{ma_value}",
                 {{"symbol", lib::Value(symbol)},
                  {"expiry", lib::format_time(*expiry, "%Y-%m-%d")},
                  {"dte", dte},
                  {"state", state ? lib::Value(std::string(host::value(*state))) : lib::Value("unknown")},
                  {"iv_rank", iv_rank ? lib::Value(lib::format_percent(*iv_rank, 2)) : lib::Value("n/a")},
                  {"ma_label", ma_label && !ma_label->empty() ? lib::Value(*ma_label) : lib::Value("n/a")},
                  {"ma_value", ma_value ? lib::Value(lib::format_fixed(*ma_value, 2)) : lib::Value("n/a")}});

        (void)subset.column("option_type");  // KeyError without the column, as for strike below
        const lib::Table call_subset = subset.filter(text_equals(subset, "option_type", "CALL")).sort_by("strike");
        const lib::Table put_subset = subset.filter(text_equals(subset, "option_type", "PUT")).sort_by("strike");

        struct Direction {
            bool wanted;
            const lib::Table& side;
            const std::vector<MarketState>& allowed;
            bool select_higher;
            const char* direction;
            const char* option_type;
        };
        const std::vector<MarketState> bear_states = {MarketState::BEAR};
        const Direction directions[] = {
            {directional.is_bullish, call_subset, BULL_STATES, true, "BULL_CALL_DEBIT_SPREAD", "CALL"},
            {directional.is_bearish, put_subset, bear_states, false, "BEAR_PUT_DEBIT_SPREAD", "PUT"},
        };
        try {
            for (const Direction& d : directions) {
                if (!d.wanted || d.side.num_rows() == 0 || !_state_allows(symbol, state, d.allowed)) continue;
                const std::optional<std::size_t> atm = _find_atm_option(d.side, *underlying_price);
                if (!atm) continue;
                auto signal = _build_debit_spread_signal(d.side, *atm, d.select_higher, symbol, *expiry, d.direction,
                                                         d.option_type, *underlying_price, dte, ma_value, ma_label);
                if (signal) signals.push_back(std::move(signal));
            }
        } catch (const SnapshotWithoutSymbol&) {
            // No symbol to signal under: drop this snapshot, keep the others.
            LOG.warning("Skipping snapshot without a symbol | expiry={expiry}",
                        {{"expiry", lib::format_time(*expiry, "%Y-%m-%d")}});
        }
    }
    return signals;
}

std::optional<TradeSignal> VerticalSpreadStrategy::_build_debit_spread_signal(
    const lib::Table& subset, std::size_t atm_leg, bool select_higher, const std::optional<std::string>& symbol,
    const lib::DateTime& expiry, std::string_view direction, std::string_view option_type, double underlying_price,
    std::int64_t days_to_expiry, std::optional<double> ma_value, const std::optional<std::string>& ma_label) {
    const std::vector<double> strikes = numeric_values(subset, "strike");
    const double atm_strike = strikes.at(atm_leg);
    // The qualifying strike nearest the ATM leg, at least spread_width away (inclusive).
    std::optional<std::size_t> short_leg;
    if (select_higher) {
        const double floor = atm_strike + spread_width;
        for (std::size_t r = 0; r < strikes.size(); ++r) {
            if (strikes[r] >= floor && (!short_leg || strikes[r] < strikes[*short_leg])) short_leg = r;
        }
    } else {
        const double ceiling = atm_strike - spread_width;
        for (std::size_t r = 0; r < strikes.size(); ++r) {
            if (strikes[r] <= ceiling && (!short_leg || strikes[r] > strikes[*short_leg])) short_leg = r;
        }
    }
    if (!short_leg) return std::nullopt;

    const std::optional<SpreadMetrics> metrics = _calculate_spread_metrics(subset, atm_leg, *short_leg);
    if (!metrics) return std::nullopt;
    const double risk_reward = metrics->max_profit / metrics->max_loss;
    if (risk_reward < min_risk_reward_ratio) {
        LOG.info("Skipping spread due to low R/R | symbol={symbol} direction={direction} R/R={ratio:.2f} "
                 "min={min_ratio:.2f}",
                 {{"symbol", lib::Value(symbol)},
                  {"direction", direction},
                  {"ratio", risk_reward},
                  {"min_ratio", min_risk_reward_ratio}});
        return std::nullopt;
    }

    const std::string side_letter(option_type.substr(0, 1));
    std::string rationale = title_words(direction) + ": long " + lib::format_fixed(atm_strike, 2) + side_letter +
                            " short " + lib::format_fixed(strikes[*short_leg], 2) + side_letter + ", DTE " +
                            std::to_string(days_to_expiry) + ", net debit " + lib::format_fixed(metrics->net_debit, 2) +
                            ", R/R " + lib::format_fixed(risk_reward, 2);
    if (ma_value && ma_label && !ma_label->empty()) {
        rationale += ", price ";
        rationale += underlying_price > *ma_value ? ">" : "<";
        rationale += " " + *ma_label + " " + lib::format_fixed(*ma_value, 2);
    }

    std::string signal_symbol;
    if (symbol && !symbol->empty()) {
        signal_symbol = *symbol;
    } else if (subset.has_column("symbol")) {
        signal_symbol = lib::to_str(subset.at(0, "symbol"));
    } else {
        throw SnapshotWithoutSymbol("symbol");
    }
    return emit_signal(TradeSignal{signal_symbol, expiry, strikes[*short_leg], std::string(option_type),
                                   std::string(direction), std::move(rationale)});
}

std::optional<lib::DateTime> VerticalSpreadStrategy::_select_expiry(const std::vector<lib::Value>& expiries,
                                                                    const lib::DateTime& now) const {
    std::optional<lib::DateTime> best;
    std::uint64_t best_distance = 0;
    for (const lib::Value& element : expiries) {
        lib::DateTime t = element.is_datetime() ? element.datetime() : lib::to_utc_datetime(element).datetime();
        if (!t.aware) t = t.to_utc();  // naive: the same wall clock, taken as UTC
        const std::int64_t days = days_to_expiry(t, now);
        if (days < 0) continue;  // already expired: never a trade, whatever the minimum
        if (days < min_days_to_expiry || days > max_days_to_expiry) continue;
        const std::uint64_t distance = day_distance(days, preferred_days_to_expiry);
        if (!best || distance < best_distance) {
            best = t;
            best_distance = distance;
        }
    }
    return best;
}

std::optional<MarketState> VerticalSpreadStrategy::_get_market_state(const std::optional<std::string>& symbol) const {
    return lookup_market_state(LOG, market_state_provider.get(), symbol, STATE_FETCHED_VERTICAL);
}

bool VerticalSpreadStrategy::_state_allows(const std::optional<std::string>& symbol, std::optional<MarketState> state,
                                           MarketState required) {
    return state_allows_any(LOG, symbol, state, {required});
}

bool VerticalSpreadStrategy::_state_allows(const std::optional<std::string>& symbol, std::optional<MarketState> state,
                                           const std::vector<MarketState>& required) {
    return state_allows_any(LOG, symbol, state, required);
}

DirectionalBias VerticalSpreadStrategy::_evaluate_directional_bias(double underlying_price,
                                                                   std::optional<double> iv_rank,
                                                                   std::optional<double> ma_value) const {
    DirectionalBias bias{true, false};
    if (ma_value) bias = {underlying_price > *ma_value, underlying_price < *ma_value};
    if (iv_rank && *iv_rank >= bearish_iv_rank_trigger) bias.is_bearish = true;
    return bias;
}

std::pair<std::optional<double>, std::optional<std::string>> VerticalSpreadStrategy::_resolve_moving_average(
    const ChainItem& snapshot, const lib::Table& chain) const {
    for (const std::string& name : bullish_ma_fields) {
        if (auto value = _safe_float(_snapshot_value(snapshot, name))) return {value, name};
        // A column ends the search at its first present cell, even one that is no number.
        if (const lib::Value* cell = first_present(chain, name)) return {_safe_float(*cell), name};
    }
    return {std::nullopt, std::nullopt};
}

std::optional<double> VerticalSpreadStrategy::_extract_iv_rank(const ChainItem& snapshot,
                                                               const lib::Table& chain) const {
    if (auto value = _safe_float(_snapshot_value(snapshot, "iv_rank"))) return value;
    if (const lib::Value* cell = first_present(chain, "iv_rank")) return _safe_float(*cell);
    return std::nullopt;
}

std::vector<std::string> VerticalSpreadStrategy::_ma_field_candidates(const std::optional<std::string>& primary) {
    const std::vector<std::string>& defaults = default_ma_fields();
    if (!primary || primary->empty()) return defaults;
    std::vector<std::string> out{*primary};
    for (const std::string& name : defaults) {
        if (name != *primary) out.push_back(name);
    }
    return out;
}

std::optional<std::size_t> VerticalSpreadStrategy::_find_atm_option(const lib::Table& options,
                                                                    double underlying_price) {
    if (options.num_rows() == 0) return std::nullopt;
    const std::vector<double> strikes = numeric_values(options, "strike");
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t r = 0; r < strikes.size(); ++r) {
        const double distance = std::abs(strikes[r] - underlying_price);
        if (std::isnan(distance)) continue;  // unknown distances sort last
        if (!best || distance < best_distance) {
            best = r;
            best_distance = distance;
        }
    }
    return best ? best : std::optional<std::size_t>(0);
}

std::optional<VerticalSpreadStrategy::SpreadMetrics> VerticalSpreadStrategy::_calculate_spread_metrics(
    const lib::Table& legs, std::size_t long_leg, std::size_t short_leg) const {
    const std::optional<double> long_price = _price_from_row(legs, long_leg, "ask");
    const std::optional<double> short_price = _price_from_row(legs, short_leg, "bid");
    if (!long_price || !short_price) return std::nullopt;
    const double net_debit = *long_price - *short_price;
    if (net_debit <= 0) return std::nullopt;
    const lib::Column* strike = find_column(legs, "strike");
    const std::optional<double> long_strike = _safe_float(strike ? (*strike)[long_leg] : lib::Value::none());
    const std::optional<double> short_strike = _safe_float(strike ? (*strike)[short_leg] : lib::Value::none());
    if (!long_strike || !short_strike) return std::nullopt;
    const double strike_diff = std::abs(*short_strike - *long_strike);
    if (strike_diff <= 0) return std::nullopt;
    const double max_profit = strike_diff - net_debit;
    if (max_profit <= 0) return std::nullopt;
    return SpreadMetrics{net_debit, max_profit, net_debit};
}

std::optional<double> VerticalSpreadStrategy::_price_from_row(const lib::Table& table, std::size_t row,
                                                              const std::string& primary,
                                                              const std::vector<std::string>& fallbacks) const {
    std::vector<std::string> fields{primary};
    fields.insert(fields.end(), fallbacks.begin(), fallbacks.end());
    // Cells that are no number are passed over, as _safe_float gives them none.
    return LegPrice(table, fields, LegPrice::OnBadValue::Skip)(row);
}

std::optional<double> VerticalSpreadStrategy::_safe_float(const lib::Value& value) {
    switch (value.kind()) {
        case lib::Kind::Missing: return std::numeric_limits<double>::quiet_NaN();
        case lib::Kind::Bool:
        case lib::Kind::Int:
        case lib::Kind::Double: return value.number();
        case lib::Kind::Text: return lib::parse_float(value.text());
        default: return std::nullopt;
    }
}

lib::Table VerticalSpreadStrategy::_to_dataframe(const ChainItem& snapshot) const {
    return to_chain_table(*this, snapshot, ChainForm::Full);
}

}  // namespace quillon::strategies
