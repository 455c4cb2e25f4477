#pragma once
// Poor man's covered call scanner: a long, deep in-the-money call with a distant expiry (the
// LEAPS leg) against a short, out-of-the-money call that expires earlier.
//
// Per item of on_data: the chain table's calls go through the LEAPS filter and the short
// filter; every LEAPS leg is paired with every short leg that expires strictly earlier at a
// strike not below it; pairs are scored, ranked (score, then return on capital, highest
// first; equal keys keep creation order; a NaN score ranks after all others), the first
// `max_trade_ideas` are logged at info level and each gives two signals, LEAPS then short.
// `max_trade_ideas` cuts a prefix as a sequence slice does: all when there are fewer, none
// for 0, all but the last k for -k. Every emit_signal answer is kept, none included. Pairs
// are ranked as they are made, keeping only the best `max_trade_ideas` of them, so that the
// memory of a pass grows with the chain, not with its pairs (a negative cap keeps them all).
//
// Prices are per share. A bought leg is priced ask, mark, mid, last, bid; a sold leg bid,
// mark, mid, last, ask: the first field that reads as a number above 0, else 0.0 (and a
// leg priced 0 is dropped). The current UTC time is read once per on_data call; a leg whose
// expiry is already past is never taken, whatever the day minimums.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/strategies/base.hpp"
#include "lib/table.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {

using host::strategies::ChainItem;
using host::strategies::Settings;
using host::strategies::SignalList;
using host::strategies::TradeSignal;

// One pairing of a LEAPS row with a short row (per share, in price units).
struct PmccCandidate {
    std::string symbol;  // the LEAPS row's symbol, else the short row's; empty when neither has one
    LegRow leaps;
    LegRow short_leg;
    double net_debit = 0.0;
    double credit = 0.0;
    double roc = 0.0;  // return on capital: credit / net_debit
    double annualized_roi = 0.0;
    double score = 0.0;
    double underlying_price = 0.0;
    double leaps_theta = 0.0;
    double short_theta = 0.0;
    double leaps_delta = 0.0;
    double short_delta = 0.0;
    std::int64_t leaps_days = 0;
    std::int64_t short_days = 0;
};

// The best of the candidates offered in creation order, at most `capacity` of them: the
// first `capacity` that _rank_candidates would give over all of them, in its order.
class PmccTopIdeas {
public:
    explicit PmccTopIdeas(std::size_t capacity) : capacity_(capacity) {}
    void offer(PmccCandidate candidate);
    std::size_t offered() const { return offered_; }
    std::vector<PmccCandidate> take_ranked() &&;

private:
    struct Entry {
        PmccCandidate candidate;
        std::size_t order;  // of creation: equal keys rank in it
    };
    static bool before(const Entry& a, const Entry& b);
    std::size_t capacity_;
    std::size_t offered_ = 0;
    std::vector<Entry> kept_;  // a heap with the last-ranked on top once full
};

// Identify Poor Man's Covered Call (PMCC) opportunities.
class PoorMansCoveredCallStrategy : public host::strategies::BaseOptionStrategy {
public:
    // Settings (defaults): leaps_min_days 240, leaps_delta_threshold 0.7, leaps_max_strike_pct
    // 0.9, max_leaps_extrinsic_pct 0.35, leaps_max_theta_abs 0.04 (stored absolute),
    // short_min_days 21, short_max_days 60, short_otm_pct 0.05, short_delta_range [0.2, 0.45]
    // (stored as absolute values, lower first), short_min_theta_abs 0.04 (stored absolute),
    // min_return_on_capital 0.08, max_trade_ideas 5. Integers truncate toward zero; a value of
    // the wrong kind is a TypeError naming the setting. Other settings go to the base.
    explicit PoorMansCoveredCallStrategy(const Settings& settings = {});

    SignalList on_data(const std::vector<ChainItem>& data) override;

    // Leg filters over call rows with `days_to_expiry` and `strike` (KeyError without them);
    // they answer new tables of the kept rows in order, labels kept, with `price` set to the
    // leg price (the LEAPS filter also adds `intrinsic` and `extrinsic`). Missing Greeks count
    // as failing, except where a bound of 0 lets them pass.
    lib::Table _filter_leaps(const lib::Table& calls, double underlying_price) const;
    lib::Table _filter_short_calls(const lib::Table& calls, double underlying_price) const;

    // Candidates of one LEAPS row with the short rows, in short-row order; they refer to the
    // given tables.
    std::vector<PmccCandidate> _evaluate_short_candidates(const LegRow& leaps, const lib::Table& short_candidates,
                                                          double underlying_price) const;
    static double _compute_score(double roc, double leaps_theta, double short_theta, double leaps_delta,
                                 double short_delta);
    // Whether `a` ranks before `b` on the keys alone (score, then return on capital).
    static bool _ranks_before(const PmccCandidate& a, const PmccCandidate& b);
    static std::vector<PmccCandidate> _rank_candidates(const std::vector<PmccCandidate>& candidates);
    void _log_ranked_ideas(const std::vector<PmccCandidate>& candidates) const;
    // The two emit_signal answers: LEAPS signal, then short signal.
    SignalList _emit_pmcc_signals(const PmccCandidate& candidate);

    static double _option_price_long(const LegRow& row) { return _option_price(row, "ask"); }
    static double _option_price_short(const LegRow& row) { return _option_price(row, "bid"); }
    // "ask" (exactly) prices ask first; any other text bid first.
    static double _option_price(const LegRow& row, std::string_view prefer = "bid");

    lib::Table _to_dataframe(const ChainItem& snapshot) const;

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

private:
    struct Parsed;
    explicit PoorMansCoveredCallStrategy(Parsed parsed);
};

}  // namespace quillon::strategies
