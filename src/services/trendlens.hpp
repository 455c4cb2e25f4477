#pragma once
// Data enrichment service - adds technical indicators and market state to option chains.
//
// Meant for internal use by OptionDataService and the host's StrategyAnalysisService: for
// one symbol it reads the recent daily bars from the database through the host's
// StockDataService, adds moving averages (MA5, MA10, MA30, MA50 where the processor has
// them), asks the market-state classifier for a regime (BULL, UPTREND, BEAR) and answers
// the enrichment record, keys in this order where present:
//   close, ma5, ma10, ma30, moving_average_30, ma50, moving_average_50,
//   indicator_timestamp, market_state, market_state_as_of
// Only `close` is always there (NaN when the newest bar has none). The service keeps no
// state between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chartmath.hpp"
#include "host/market_state_classifier.hpp"
#include "host/services/pricetape.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::services {

class DataEnrichmentService {
public:
    // A null processor or classifier is replaced by a default one built without arguments.
    explicit DataEnrichmentService(std::shared_ptr<host::StockDataService> pricetape_service,
                                   std::shared_ptr<core::TechnicalIndicatorProcessor> indicator_processor = nullptr,
                                   std::shared_ptr<host::MarketStateClassifier> classifier = nullptr,
                                   std::shared_ptr<const lib::Clock> clock = nullptr);

    // The enrichment record of the newest of the last `days` calendar days of bars (at most
    // `days` bars), or nothing when there is no usable history or any step fails (logged).
    lib::Task<std::optional<lib::Record>> enrich(std::string symbol, std::int64_t days = 90);

    // The price history table of the stock data service's rows: `close_price`, `open_price`,
    // `high_price`, `low_price` renamed to `close`, `open`, `high`, `low`; rows with a
    // `timestamp` sorted by it, oldest first, the timestamp then leaving the columns (it
    // is the table's index). No rows, or no `close` after renaming: an empty table.
    static lib::Table _list_to_dataframe(const std::vector<lib::Record>& data);

    std::shared_ptr<host::StockDataService> pricetape_service;
    std::shared_ptr<core::TechnicalIndicatorProcessor> processor;
    std::shared_ptr<host::MarketStateClassifier> classifier;

private:
    std::shared_ptr<const lib::Clock> clock_;
};

}  // namespace quillon::services
