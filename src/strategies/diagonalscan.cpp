#include "strategies/diagonalscan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/chain_table.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.strategies.diagonalscan");

const std::vector<std::string> LONG_FIELDS = {"ask", "mark", "mid", "last", "bid"};
const std::vector<std::string> SHORT_FIELDS = {"bid", "mark", "mid", "last", "ask"};

// The columns a leg row is read from, looked up once per table. A Greek is 0.0 when its
// column is absent or the value is none; a missing value stays NaN. A price is 0.0 when the
// column is absent. A missing symbol counts as none at all, so that the other leg's symbol is
// used.
struct LegColumns {
    const lib::Column *price, *theta, *delta, *days, *symbol;

    explicit LegColumns(const lib::Table& t)
        : price(find_column(t, "price")),
          theta(find_column(t, "theta")),
          delta(find_column(t, "delta")),
          days(find_column(t, "days_to_expiry")),
          symbol(find_column(t, "symbol")) {}

    static double greek(const lib::Column* c, std::size_t r) {
        if (!c || (*c)[r].is_none()) return 0.0;
        return numeric_cell((*c)[r]);
    }
    double price_of(std::size_t r) const { return price ? numeric_cell((*price)[r]) : 0.0; }
    double theta_of(std::size_t r) const { return greek(theta, r); }
    double delta_of(std::size_t r) const { return greek(delta, r); }
    std::int64_t days_of(std::size_t r) const {
        if (!days) return 0;
        const lib::Value& v = (*days)[r];
        if (v.is_int()) return v.as_int();
        const double d = numeric_cell(v);
        return std::isnan(d) ? 0 : static_cast<std::int64_t>(d);
    }
    std::string symbol_of(std::size_t r) const {
        if (!symbol || (*symbol)[r].is_null()) return {};
        return lib::to_str((*symbol)[r]);
    }
};

// The first `limit` entries as a sequence slice takes them (a negative limit leaves off the end).
std::size_t prefix_length(std::int64_t limit, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    if (limit >= 0) return static_cast<std::size_t>(std::min(limit, n));
    return static_cast<std::size_t>(std::max<std::int64_t>(n + limit, 0));
}

// Descending order where NaN is lowest, so that every key compares consistently.
int compare_desc(double a, double b) {
    const bool an = std::isnan(a), bn = std::isnan(b);
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
    return a > b ? -1 : (a < b ? 1 : 0);
}

lib::DateTime expiry_of(const LegRow& row) { return lib::as_utc(lib::to_utc_datetime(row.get("expiry")).datetime()); }

}  // namespace

struct PoorMansCoveredCallStrategy::Parsed {
    std::int64_t leaps_min_days;
    double leaps_delta_threshold;
    double leaps_max_strike_pct;
    double max_leaps_extrinsic_pct;
    double leaps_max_theta_abs;
    std::int64_t short_min_days;
    std::int64_t short_max_days;
    double short_otm_pct;
    std::pair<double, double> short_delta_range;
    double short_min_theta_abs;
    double min_return_on_capital;
    std::int64_t max_trade_ideas;
    Settings rest;

    static Parsed from(const Settings& settings) {
        host::strategies::SettingsReader in(settings);
        Parsed p{in.integer("leaps_min_days", 240),
                 in.fractional("leaps_delta_threshold", 0.7),
                 in.fractional("leaps_max_strike_pct", 0.9),
                 in.fractional("max_leaps_extrinsic_pct", 0.35),
                 in.fractional("leaps_max_theta_abs", 0.04),
                 in.integer("short_min_days", 21),
                 in.integer("short_max_days", 60),
                 in.fractional("short_otm_pct", 0.05),
                 in.number_pair("short_delta_range", {0.2, 0.45}),
                 in.fractional("short_min_theta_abs", 0.04),
                 in.fractional("min_return_on_capital", 0.08),
                 in.integer("max_trade_ideas", 5),
                 {}};
        p.rest = in.rest();
        return p;
    }
};

PoorMansCoveredCallStrategy::PoorMansCoveredCallStrategy(const Settings& settings)
    : PoorMansCoveredCallStrategy(Parsed::from(settings)) {}

PoorMansCoveredCallStrategy::PoorMansCoveredCallStrategy(Parsed p)
    : BaseOptionStrategy(std::move(p.rest)),
      leaps_min_days(p.leaps_min_days),
      leaps_delta_threshold(p.leaps_delta_threshold),
      leaps_max_strike_pct(p.leaps_max_strike_pct),
      max_leaps_extrinsic_pct(p.max_leaps_extrinsic_pct),
      leaps_max_theta_abs(std::abs(p.leaps_max_theta_abs)),
      short_min_days(p.short_min_days),
      short_max_days(p.short_max_days),
      short_otm_pct(p.short_otm_pct),
      short_delta_range(std::minmax(std::abs(p.short_delta_range.first), std::abs(p.short_delta_range.second))),
      short_min_theta_abs(std::abs(p.short_min_theta_abs)),
      min_return_on_capital(p.min_return_on_capital),
      max_trade_ideas(p.max_trade_ideas) {}

lib::Table PoorMansCoveredCallStrategy::_to_dataframe(const ChainItem& snapshot) const {
    return to_chain_table(*this, snapshot, ChainForm::Full);
}

double PoorMansCoveredCallStrategy::_option_price(const LegRow& row, std::string_view prefer) {
    const LegPrice price(*row.table, prefer == "ask" ? LONG_FIELDS : SHORT_FIELDS);
    return price(row.row).value_or(0.0);
}

lib::Table PoorMansCoveredCallStrategy::_filter_leaps(const lib::Table& calls, double underlying_price) const {
    const lib::Column& days = calls.column("days_to_expiry");
    const lib::Column& strikes = calls.column("strike");
    const lib::Column* deltas = find_column(calls, "delta");
    const lib::Column* thetas = find_column(calls, "theta");
    const LegPrice leg_price(calls, LONG_FIELDS);
    const double max_strike = underlying_price * leaps_max_strike_pct;
    const double min_days = static_cast<double>(leaps_min_days);

    std::vector<std::size_t> rows;
    lib::Column prices, intrinsics, extrinsics;
    for (std::size_t r = 0; r < calls.num_rows(); ++r) {
        const double d = numeric_cell(days[r]);
        if (!(d >= 0.0 && d >= min_days)) continue;  // never an expired leg
        const double strike = numeric_cell(strikes[r]);
        if (!(strike <= max_strike)) continue;
        if (deltas) {
            double d = numeric_cell((*deltas)[r]);
            if (std::isnan(d)) d = 0.0;
            if (!(std::abs(d) >= leaps_delta_threshold)) continue;
        }
        if (thetas) {
            double t = numeric_cell((*thetas)[r]);
            if (std::isnan(t)) t = leaps_max_theta_abs + 1.0;
            if (!(std::abs(t) <= leaps_max_theta_abs)) continue;
        }
        const double price = leg_price(r).value_or(0.0);
        if (!(price > 0.0)) continue;
        const double intrinsic = std::max(underlying_price - strike, 0.0);
        const double extrinsic = price - intrinsic;
        if (!(extrinsic / underlying_price <= max_leaps_extrinsic_pct)) continue;
        rows.push_back(r);
        prices.emplace_back(price);
        intrinsics.emplace_back(intrinsic);
        extrinsics.emplace_back(extrinsic);
    }
    lib::Table out = calls.take(rows);
    out.set_column("price", std::move(prices));
    out.set_column("intrinsic", std::move(intrinsics));
    out.set_column("extrinsic", std::move(extrinsics));
    return out;
}

lib::Table PoorMansCoveredCallStrategy::_filter_short_calls(const lib::Table& calls, double underlying_price) const {
    const lib::Column& days = calls.column("days_to_expiry");
    const lib::Column& strikes = calls.column("strike");
    const lib::Column* deltas = find_column(calls, "delta");
    const lib::Column* thetas = find_column(calls, "theta");
    const LegPrice leg_price(calls, SHORT_FIELDS);
    const double min_strike = underlying_price * (1 + short_otm_pct);
    const auto [delta_low, delta_high] = short_delta_range;

    std::vector<std::size_t> rows;
    lib::Column prices;
    for (std::size_t r = 0; r < calls.num_rows(); ++r) {
        const double d = numeric_cell(days[r]);
        if (!(d >= 0.0 && d >= static_cast<double>(short_min_days) && d <= static_cast<double>(short_max_days)))
            continue;  // never an expired leg
        if (!(numeric_cell(strikes[r]) >= min_strike)) continue;
        if (deltas) {
            double delta = numeric_cell((*deltas)[r]);
            if (std::isnan(delta)) delta = 0.0;
            if (!(delta_low <= std::abs(delta) && std::abs(delta) <= delta_high)) continue;
        }
        if (thetas) {
            double theta = numeric_cell((*thetas)[r]);
            if (std::isnan(theta)) theta = 0.0;
            if (!(std::abs(theta) >= short_min_theta_abs)) continue;
        }
        const double price = leg_price(r).value_or(0.0);
        if (!(price > 0.0)) continue;
        rows.push_back(r);
        prices.emplace_back(price);
    }
    lib::Table out = calls.take(rows);
    out.set_column("price", std::move(prices));
    return out;
}

double PoorMansCoveredCallStrategy::_compute_score(double roc, double leaps_theta, double short_theta,
                                                   double leaps_delta, double short_delta) {
    const double theta_score = (std::abs(short_theta) + 1) / (std::abs(leaps_theta) + 1);
    const double delta_alignment = std::abs(leaps_delta) - std::abs(short_delta);
    const double factor = delta_alignment > 0 ? delta_alignment + 1 : 1.0;
    return (roc * theta_score) * factor;
}

std::vector<PmccCandidate> PoorMansCoveredCallStrategy::_evaluate_short_candidates(const LegRow& leaps,
                                                                                   const lib::Table& short_candidates,
                                                                                   double underlying_price) const {
    std::vector<PmccCandidate> candidates;
    const lib::Value leaps_expiry_cell = leaps.get("expiry");
    const double leaps_strike = numeric_cell(leaps.get("strike"));
    if (leaps_expiry_cell.is_null() || std::isnan(leaps_strike)) return candidates;
    const std::int64_t leaps_expiry = expiry_of(leaps).us;
    const lib::Column& expiries = short_candidates.column("expiry");
    const lib::Column& strikes = short_candidates.column("strike");

    std::vector<std::size_t> eligible;
    for (std::size_t r = 0; r < short_candidates.num_rows(); ++r) {
        if (expiries[r].is_null()) continue;
        const lib::Value& e = expiries[r];
        const std::int64_t expiry =
            e.is_datetime() ? e.datetime().us : lib::to_utc_datetime(e).datetime().us;  // the instant either way
        const double strike = numeric_cell(strikes[r]);
        if (expiry < leaps_expiry && strike >= leaps_strike) eligible.push_back(r);
    }
    if (eligible.empty()) return candidates;

    const LegColumns leaps_columns(*leaps.table);
    const double leaps_price = leaps_columns.price_of(leaps.row);
    const double leaps_theta = leaps_columns.theta_of(leaps.row);
    const double leaps_delta = leaps_columns.delta_of(leaps.row);
    const std::int64_t leaps_days = leaps_columns.days_of(leaps.row);
    const std::string symbol = leaps_columns.symbol_of(leaps.row);

    const LegColumns short_columns(short_candidates);
    for (std::size_t r : eligible) {
        const double credit = short_columns.price_of(r);
        if (!(credit > 0)) continue;
        const double net_debit = leaps_price - credit;
        if (!(net_debit > 0)) continue;
        const double roc = credit / net_debit;
        if (roc < min_return_on_capital) continue;
        const double short_theta = short_columns.theta_of(r);
        const double short_delta = short_columns.delta_of(r);
        const std::int64_t short_days = short_columns.days_of(r);
        const double annualized_roi = short_days > 0 ? roc * (365.0 / static_cast<double>(short_days)) : roc;
        const double score = _compute_score(roc, leaps_theta, short_theta, leaps_delta, short_delta);
        candidates.push_back(PmccCandidate{symbol.empty() ? short_columns.symbol_of(r) : symbol, leaps,
                                           LegRow{&short_candidates, r}, net_debit, credit, roc, annualized_roi,
                                           score, underlying_price, leaps_theta, short_theta, leaps_delta,
                                           short_delta, leaps_days, short_days});
    }
    return candidates;
}

bool PoorMansCoveredCallStrategy::_ranks_before(const PmccCandidate& a, const PmccCandidate& b) {
    // A NaN score ranks after every number, and NaN scores keep their order among themselves.
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an || bn) return !an && bn;
    if (int c = compare_desc(a.score, b.score)) return c < 0;
    return compare_desc(a.roc, b.roc) < 0;
}

std::vector<PmccCandidate> PoorMansCoveredCallStrategy::_rank_candidates(const std::vector<PmccCandidate>& candidates) {
    std::vector<PmccCandidate> ranked = candidates;
    std::stable_sort(ranked.begin(), ranked.end(), _ranks_before);
    return ranked;
}

bool PmccTopIdeas::before(const Entry& a, const Entry& b) {
    if (PoorMansCoveredCallStrategy::_ranks_before(a.candidate, b.candidate)) return true;
    if (PoorMansCoveredCallStrategy::_ranks_before(b.candidate, a.candidate)) return false;
    return a.order < b.order;
}

void PmccTopIdeas::offer(PmccCandidate candidate) {
    const std::size_t order = offered_++;
    if (kept_.size() < capacity_) {
        kept_.push_back(Entry{std::move(candidate), order});
        if (kept_.size() == capacity_) std::make_heap(kept_.begin(), kept_.end(), before);
        return;
    }
    // Created after every kept one, it ranks before the last of them only on stricter keys.
    if (capacity_ == 0 || !PoorMansCoveredCallStrategy::_ranks_before(candidate, kept_.front().candidate)) return;
    std::pop_heap(kept_.begin(), kept_.end(), before);
    kept_.back() = Entry{std::move(candidate), order};
    std::push_heap(kept_.begin(), kept_.end(), before);
}

std::vector<PmccCandidate> PmccTopIdeas::take_ranked() && {
    std::sort(kept_.begin(), kept_.end(), before);
    std::vector<PmccCandidate> out;
    out.reserve(kept_.size());
    for (Entry& e : kept_) out.push_back(std::move(e.candidate));
    kept_.clear();
    return out;
}

void PoorMansCoveredCallStrategy::_log_ranked_ideas(const std::vector<PmccCandidate>& candidates) const {
    const std::size_t n = prefix_length(max_trade_ideas, candidates.size());
    for (std::size_t i = 0; i < n; ++i) {
        const PmccCandidate& c = candidates[i];
        LOG.info(
            "PMCC idea rank={rank} symbol={symbol} net_debit={net:.2f} credit={credit:.2f} ROI={roi:.2%} "
            "annualized={annual:.2%} underlying={underlying:.2f} LEAPS expiry={leaps_exp:%Y-%m-%d} "
            "strike={leaps_strike:.2f} \u0394={leaps_delta:.2f} \u0398={leaps_theta:.2f} SHORT "
            "expiry={short_exp:%Y-%m-%d} strike={short_strike:.2f} \u0394={short_delta:.2f} "
            "\u0398={short_theta:.2f}",
            {{"rank", lib::Value(static_cast<std::int64_t>(i + 1))},
             {"symbol", lib::Value(c.symbol)},
             {"net", lib::Value(c.net_debit)},
             {"credit", lib::Value(c.credit)},
             {"roi", lib::Value(c.roc)},
             {"annual", lib::Value(c.annualized_roi)},
             {"underlying", lib::Value(c.underlying_price)},
             {"leaps_exp", lib::Value(expiry_of(c.leaps))},
             {"leaps_strike", lib::Value(numeric_cell(c.leaps.get("strike")))},
             {"leaps_delta", lib::Value(c.leaps_delta)},
             {"leaps_theta", lib::Value(c.leaps_theta)},
             {"short_exp", lib::Value(expiry_of(c.short_leg))},
             {"short_strike", lib::Value(numeric_cell(c.short_leg.get("strike")))},
             {"short_delta", lib::Value(c.short_delta)},
             {"short_theta", lib::Value(c.short_theta)}});
    }
}

SignalList PoorMansCoveredCallStrategy::_emit_pmcc_signals(const PmccCandidate& candidate) {
    const lib::DateTime leaps_expiry = expiry_of(candidate.leaps);
    const lib::DateTime short_expiry = expiry_of(candidate.short_leg);
    const std::string rationale = lib::render_template(
        "PMCC idea | net_debit={net:.2f} credit={credit:.2f} ROI={roi:.2%} annualized={annual:.2%} "
        "underlying={underlying:.2f} LEAPS \u0394={leaps_delta:.2f} \u0398={leaps_theta:.2f} SHORT "
        "\u0394={short_delta:.2f} \u0398={short_theta:.2f}",
        {{"net", lib::Value(candidate.net_debit)},
         {"credit", lib::Value(candidate.credit)},
         {"roi", lib::Value(candidate.roc)},
         {"annual", lib::Value(candidate.annualized_roi)},
         {"underlying", lib::Value(candidate.underlying_price)},
         {"leaps_delta", lib::Value(candidate.leaps_delta)},
         {"leaps_theta", lib::Value(candidate.leaps_theta)},
         {"short_delta", lib::Value(candidate.short_delta)},
         {"short_theta", lib::Value(candidate.short_theta)}});
    SignalList answers;
    answers.push_back(emit_signal(TradeSignal{candidate.symbol, leaps_expiry,
                                              lib::to_float(candidate.leaps.get("strike")), "CALL",
                                              "LONG_PMCC_LEAPS", rationale}));
    answers.push_back(emit_signal(TradeSignal{candidate.symbol, short_expiry,
                                              lib::to_float(candidate.short_leg.get("strike")), "CALL",
                                              "SHORT_PMCC_CALL", rationale}));
    return answers;
}

SignalList PoorMansCoveredCallStrategy::on_data(const std::vector<ChainItem>& data) {
    const lib::DateTime now = now_utc();
    SignalList signals;
    for (const ChainItem& snapshot : data) {
        lib::Table chain = _to_dataframe(snapshot);
        if (chain.empty()) continue;
        const std::optional<double> underlying_price = _resolve_underlying_price(snapshot, chain);
        if (!underlying_price || *underlying_price <= 0) continue;

        // The chain table is this pass's own, so it is prepared in place.
        lib::Table& prepared = chain;
        if (!prepared.has_column("option_type") || !prepared.has_column("expiry") || !prepared.has_column("strike"))
            continue;
        upper_case_text(prepared, "option_type");
        to_utc_column(prepared, "expiry");
        {
            const lib::Column& expiries = prepared.column("expiry");
            lib::Column days;
            days.reserve(expiries.size());
            for (const lib::Value& e : expiries) {
                if (e.is_null()) {
                    days.emplace_back();
                } else {
                    days.emplace_back(days_to_expiry(e.datetime(), now));
                }
            }
            prepared.set_column("days_to_expiry", std::move(days));
        }
        for (const char* greek_column : {"delta", "theta"}) coerce_numeric(prepared, greek_column);
        for (const char* price_col : {"bid", "ask", "mark", "last"}) coerce_numeric(prepared, price_col, 0.0);

        // Only calls inside one of the two day windows can become a leg; the filters see the
        // same rows, in the same order, with the same labels, as with all calls.
        std::vector<bool> is_call = text_equals(prepared, "option_type", "CALL");
        {
            const lib::Column& days = prepared.column("days_to_expiry");
            for (std::size_t r = 0; r < is_call.size(); ++r) {
                if (!is_call[r]) continue;
                const lib::Value& d = days[r];
                // An expired leg is never a trade, whatever the minimums.
                is_call[r] = d.is_int() && d.as_int() >= 0 &&
                             (d.as_int() >= leaps_min_days ||
                              (d.as_int() >= short_min_days && d.as_int() <= short_max_days));
            }
        }
        const lib::Table calls = prepared.filter(is_call);
        if (calls.num_rows() == 0) continue;
        const lib::Table leaps_candidates = _filter_leaps(calls, *underlying_price);
        if (leaps_candidates.num_rows() == 0) continue;
        const lib::Table short_candidates = _filter_short_calls(calls, *underlying_price);
        if (short_candidates.num_rows() == 0) continue;

        // Only the pairs the cut can still reach are kept: all pairs of a wide chain would be
        // the square of its calls. A negative cap counts back from the end, so it keeps all.
        PmccTopIdeas top(max_trade_ideas >= 0 ? static_cast<std::size_t>(max_trade_ideas)
                                              : std::numeric_limits<std::size_t>::max());
        for (std::size_t r = 0; r < leaps_candidates.num_rows(); ++r) {
            auto combos = _evaluate_short_candidates(LegRow{&leaps_candidates, r}, short_candidates, *underlying_price);
            for (PmccCandidate& c : combos) top.offer(std::move(c));
        }
        if (top.offered() == 0) continue;

        const std::vector<PmccCandidate> ranked_candidates = std::move(top).take_ranked();
        _log_ranked_ideas(ranked_candidates);
        const std::size_t n = prefix_length(max_trade_ideas, ranked_candidates.size());
        for (std::size_t i = 0; i < n; ++i) {
            auto pair = _emit_pmcc_signals(ranked_candidates[i]);
            signals.insert(signals.end(), pair.begin(), pair.end());
        }
    }
    return signals;
}

}  // namespace quillon::strategies
