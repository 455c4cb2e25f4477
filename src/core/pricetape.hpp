#pragma once
// Stock history: daily bars from the broker session as a stock history table (symbol,
// timestamp in UTC, open, high, low, close, volume), stored per download as a Parquet file,
// appended to the UTC day's stock CSV and saved as repository records. With a repository,
// a download continues from the day after the newest stored bar. Bar dates come as the
// broker writes them: "20250102", "20250102 09:30:00" (one or two blanks) or with a zone
// name after the time ("20250102 09:30:00 US/Eastern"); without a zone they are UTC.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/broker/session.hpp"
#include "host/database/repositories.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/table.hpp"

namespace quillon::core {

inline const std::vector<std::pair<std::string, int>> QUOTEFEED_TYPES = {{"LIVE", 1}, {"FROZEN", 2}};

// The settings of one history request.
struct HistoricalDataRequest {
    std::string duration = "90 D";
    std::string bar_size = "1 day";
    std::string what_to_show = "ADJUSTED_LAST";
    bool use_rth = true;
    std::optional<lib::DateTime> end_time;
};

// Request fields to override by name, in order: "duration", "bar_size", "what_to_show"
// (texts), "use_rth" (bool), "end_time" (a date-time or none).
using HistoryOverrides = std::vector<std::pair<std::string, lib::Value>>;

// Symbol to table, one key per distinct symbol in first-appearance order.
using HistoryBySymbol = std::vector<std::pair<std::string, lib::Table>>;

class StockDataFetcher {
public:
    using Session = host::broker::BrokerSession;

    // ValueError "Unsupported market data type: <TYPE>" for a type other than LIVE/FROZEN
    // (any case). The folder defaults to historydata/stock_prices; it is created when bars
    // are stored in it.
    explicit StockDataFetcher(std::shared_ptr<Session> ib,
                              std::shared_ptr<host::database::StockDataRepository> repository = nullptr,
                              std::string quotefeed_type = "FROZEN", std::string exchange = "SMART",
                              std::string currency = "USD",
                              std::optional<std::filesystem::path> history_dir = std::nullopt,
                              host::database::SessionFactory get_db_session = {},
                              std::shared_ptr<const lib::Clock> clock = nullptr);

    lib::Task<lib::Table> fetch_history(std::string symbol, HistoryOverrides overrides = {});
    lib::Task<HistoryBySymbol> fetch_history_many(std::vector<std::string> symbols, HistoryOverrides overrides = {});

    // AttributeError "HistoricalDataRequest has no field '<name>'" for an unknown name;
    // TypeError for a value of the wrong kind.
    static HistoricalDataRequest _build_request(const HistoryOverrides& overrides);
    // One row per bar in the order given; no bars give a table without columns.
    static lib::Table _bars_to_frame(const std::string& symbol, const std::vector<host::broker::BarData>& bars);
    // The newest stored bar's time, or none (also without a repository).
    lib::Task<std::optional<lib::DateTime>> _get_latest_timestamp(std::string symbol);

    lib::Task<void> _persist_history(std::string symbol, const lib::Table& frame);
    void _persist_to_file(const std::string& symbol, const lib::Table& frame);
    lib::Task<void> _persist_to_db(std::string symbol, const lib::Table& frame);

    std::shared_ptr<Session> ib;
    std::shared_ptr<host::database::StockDataRepository> repo;
    std::string exchange;
    std::string currency;
    std::string quotefeed_type;
    std::filesystem::path history_dir;

private:
    host::database::SessionFactory get_db_session_;
    std::shared_ptr<const lib::Clock> clock_;
};

}  // namespace quillon::core
