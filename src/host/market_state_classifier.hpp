#pragma once
// The host's market-state classifier: a market regime for a price history, with the time
// the view was formed.
//
// The rule, over the table's `close` column in row order (rows whose close is missing or
// not a number are left out):
//   * fewer than 30 closes: no view;
//   * last close above its 50-row average, and that average higher than one row earlier
//     (needs 51 closes): BULL;
//   * else last close above its 30-row average: UPTREND;
//   * else BEAR.
// `as_of` is the classifier clock's current UTC time.
#include <memory>
#include <optional>
#include <string>

#include "host/market_state.hpp"
#include "lib/clock.hpp"
#include "lib/table.hpp"

namespace quillon::host {

struct MarketStateResult {
    MarketState state;
    lib::DateTime as_of;
};

class MarketStateClassifier {
public:
    explicit MarketStateClassifier(std::shared_ptr<const lib::Clock> clock = nullptr);
    virtual ~MarketStateClassifier() = default;

    // Nothing when the history is too short; KeyError when it has no `close` column.
    virtual std::optional<MarketStateResult> classify(const lib::Table& prices, const std::string& symbol) const;

private:
    std::shared_ptr<const lib::Clock> clock_;
};

}  // namespace quillon::host
