#pragma once
// The host's stock data service: the stored daily bars of a symbol, read through the stock
// repository of the database layer in one session scope.
//
// Rows are the repository's mappings (StockPriceRow::to_dict): id, symbol, timestamp as
// ISO-8601 text, open_price, high_price, low_price, close_price, volume, adjusted_close,
// oldest first. Bars saved without a price carry none there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/database/repositories.hpp"
#include "lib/async.hpp"
#include "lib/value.hpp"

namespace quillon::host {

class StockDataService {
public:
    explicit StockDataService(database::DatabaseLayer database) : database(std::move(database)) {}
    virtual ~StockDataService() = default;

    // Bars with start_date <= timestamp <= end_date (naive times are UTC; an absent end is
    // open), the newest `limit` of them when a limit is given (0 or below: none).
    // DatabaseNotAvailable without a database layer; ValueError for an empty symbol.
    virtual lib::Task<std::vector<lib::Record>> get_historical_data(std::string symbol,
                                                                    std::optional<lib::DateTime> start_date,
                                                                    std::optional<lib::DateTime> end_date,
                                                                    std::optional<std::int64_t> limit);

    database::DatabaseLayer database;
};

}  // namespace quillon::host
