#pragma once
// Covered call scanner: per expiry of each item, the call at least 5 % out of the money
// whose premium gives the highest annualised yield, proposed for sale ("SHORT_CALL") when
// that yield reaches `min_annualized_yield`. Off unless built with `enabled` true.
//
// Per expiry group (ascending, rows without an expiry in none): days to expiry are the
// floor of (expiry - now), at least 1, with now read anew per group; a naive expiry is read
// as UTC; an expiry already past is skipped whatever the minimum. The signal's symbol is the
// group's first row's: a snapshot whose first row has no symbol is skipped with a warning,
// and so is a group whose first row has none. Candidates are rows whose option_type is
// exactly "CALL" and whose strike is at least underlying * 1.05; they are visited by
// ascending strike and the premium is the `bid` column when the table has one, else `mark`,
// else 0.0 (chosen by column, not by value), so the lowest strike wins among equal yields
// and a missing premium never wins.
// yield = (premium / underlying) * (365 / days). Every emit_signal answer is kept, none
// included.
#include <cstdint>
#include <vector>

#include "host/strategies/base.hpp"
#include "lib/table.hpp"

namespace quillon::strategies {

// Suggests covered calls based on yield thresholds.
class CoveredCallStrategy : public host::strategies::BaseOptionStrategy {
public:
    // Settings (defaults): min_days_to_expiry 21 (integer, truncated toward zero),
    // min_annualized_yield 0.12, enabled false (its truth value). A value of the wrong kind
    // is a TypeError naming the setting; other settings go to the base.
    explicit CoveredCallStrategy(const host::strategies::Settings& settings = {});

    // Disabled: one debug line and an empty list, `data` untouched.
    host::strategies::SignalList on_data(const std::vector<host::strategies::ChainItem>& data) override;

    lib::Table _to_dataframe(const host::strategies::ChainItem& snapshot) const;

    std::int64_t min_days_to_expiry;
    double min_annualized_yield;
    bool enabled;

private:
    struct Parsed;
    explicit CoveredCallStrategy(Parsed parsed);
};

}  // namespace quillon::strategies
