#pragma once
// Greek calculation utilities for the portfolio manager: the five Greeks and the delta
// exposure (net, long, short) of a positions table per underlying and in total, scaled by
// quantity and multiplier, and the spread of gross exposure over the underlyings.
//
// When a whole Greek column is missing from the positions table, the calculator asks the
// broker session for the model Greeks of the option rows (plain blocking calls, one row at
// a time); everything else is column-wise arithmetic on a copy of the table.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/broker/session.hpp"
#include "lib/errors.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::core {

// A per-underlying sum or a portfolio total that comes out infinite or NaN: the values are
// too large to add up (shares of a finite total are always finite). The text names the
// measure, never an underlying.
struct NonFiniteSumError : lib::ValueError {
    using lib::ValueError::ValueError;
};

// The Greek columns, in the order of every Greek table, mapping and rule.
inline const std::vector<std::string> GREEK_COLUMNS = {"delta", "gamma", "vega", "theta", "rho"};

// Container for per-symbol and portfolio-wide Greeks.
struct GreekSummary {
    // One row per underlying, ascending: underlying, the five Greeks, delta_exposure_net,
    // delta_exposure_long, delta_exposure_short.
    lib::Table per_symbol;
    // The eight names above (without underlying) mapped to float sums over all positions.
    lib::Record totals;
};

// Computes or fetches greeks for the loaded positions.
class GreekCalculator {
public:
    using Session = host::broker::BrokerSession;

    // How long one option row's snapshot may take; the calls block the caller's thread row
    // by row, so a row that has not answered by then counts as one without model Greeks.
    static constexpr std::chrono::milliseconds DEFAULT_SNAPSHOT_TIMEOUT{5000};

    // `ib` may be null: then missing Greek columns stay 0.0.
    explicit GreekCalculator(std::shared_ptr<Session> ib,
                             std::chrono::milliseconds snapshot_timeout = DEFAULT_SNAPSHOT_TIMEOUT);

    // Per-underlying and total Greeks of `positions` (never changed). Errors: KeyError
    // "underlying" without that column; ValueError for a quantity or multiplier text that
    // is no number; NonFiniteSumError for a sum that overflows; whatever the session's
    // reqMarketDataType or isConnected raise.
    GreekSummary compute(const lib::Table& positions) const;

    // Internal steps, public for tests.
    // Fills zero or none Greek cells and missing underlying prices of the option rows of
    // `df` from the broker's model Greeks; per-row failures are logged and skipped.
    void _populate_greeks_from_ib(lib::Table& df) const;
    // The broker contract of one positions row: a bare Contract for a positive conid, else a
    // qualified Option. ValueError "missing symbol" / "invalid strike".
    host::broker::ContractPtr _build_option_contract(const lib::Record& row) const;

    const std::shared_ptr<Session>& ib() const { return _ib; }

private:
    std::shared_ptr<Session> _ib;
    std::chrono::milliseconds _snapshot_timeout;
};

// The concentration of gross exposure: a table of underlying, gross_exposure, gross_pct
// (largest exposure first, ties in ascending underlying), the gross_pct column indexed by
// underlying, and {"gross_total": ...}.
struct Concentration {
    lib::Table table;
    lib::Series gross_pct;
    lib::Record totals;
};

// Gross exposure per underlying from market_value (or cost_basis when the table has no
// market_value column); KeyError "underlying" without that column, NonFiniteSumError for
// a per-underlying or total exposure that overflows.
Concentration compute_concentration(const lib::Table& positions);

// Net delta exposure per underlying (columns underlying, delta_exposure), by the
// calculator's rules without a broker session. Kept for the host; nothing here calls it.
lib::Table compute_delta_exposure(const lib::Table& positions);

}  // namespace quillon::core
