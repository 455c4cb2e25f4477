#pragma once
// The option-contract and stock-price repositories. Every method runs its statements in
// the caller's session (see database.hpp) and completes synchronously.
//
// Symbols are stored trimmed and upper-cased (ASCII), and every query normalises its
// symbol the same way, so "aapl" and " AAPL" are one history. Option types are stored as
// "CALL" / "PUT"; an option-type filter matches in any case, and none or the empty text
// means both sides.
//
// Row order: the rows of one snapshot come by expiry, strike, option type (CALL first) and
// id. Queries that may span several snapshots put the newest snapshot first
// (timestamp descending), so cutting the front keeps the most recent data.
//
// A contract is (symbol, expiry, strike, option type). The queries of an expiry, of a
// strike window and the average volatility answer each contract once, by its newest row
// (greatest timestamp, then greatest id), so every fetch does not count the chain again
// and a contract saved on its own still counts. The latest contracts and the history
// answer rows as stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/database/database.hpp"
#include "host/database/models.hpp"
#include "lib/clock.hpp"
#include "lib/value.hpp"

namespace quillon::host::database {

// Trimmed, ASCII upper-case; ValueError when nothing is left.
std::string normalize_symbol(std::string_view symbol);

// The arguments of save_contract, in the callers' keyword order.
struct OptionContractFields {
    std::string symbol;
    lib::Date expiry;
    double strike = 0.0;         // must not be NaN
    std::string option_type;     // "CALL" or "PUT" in any case
    std::optional<double> bid;   // none and NaN are stored as NULL
    std::optional<double> ask;
    std::optional<double> mark;
    std::optional<double> delta;
    std::optional<double> gamma;
    std::optional<double> vega;
    std::optional<double> theta;
    std::optional<double> rho;
    std::optional<double> implied_volatility;
    std::optional<double> underlying_price;
    std::optional<double> price;
    // None: the repository clock's now. Naive values are taken as UTC.
    std::optional<lib::DateTime> timestamp;
};

// The host's `strikeboard_repo`. Timestamps are stored as UTC microseconds, so the
// rows of one snapshot (saved with the snapshot's time) share one exact timestamp.
class OptionChainRepository {
public:
    explicit OptionChainRepository(std::shared_ptr<const lib::Clock> clock = lib::default_clock_ptr());

    // Inserts one row and returns it as stored (with `id` and the UTC `timestamp`).
    // ValueError for an empty symbol, an option type other than CALL/PUT, a strike that
    // is NaN or infinite, an infinite price, quote or Greek (NaN ones are stored as NULL).
    Task<OptionContractRow> save_contract(DbSession& session, OptionContractFields fields) const;

    // save_contract for many rows at once (one snapshot), with fewer statements; returns
    // how many rows were stored. The checks are save_contract's, except that an infinite
    // optional number is stored as it is rather than refusing the whole snapshot.
    Task<std::int64_t> save_contracts(DbSession& session, std::vector<OptionContractFields> rows) const;

    // The newest row of each contract of one expiry, newest snapshot first.
    Task<std::vector<OptionContractRow>> get_contracts_by_expiry(
        DbSession& session, std::string symbol, lib::Date expiry,
        std::optional<std::string> option_type = std::nullopt) const;

    // Mean implied volatility over the newest row of each matching contract; rows whose
    // volatility is none or 0.0 (the fetcher's placeholder for "no value") are left out.
    // None when no row is left.
    Task<std::optional<double>> get_average_iv(DbSession& session, std::string symbol,
                                               std::optional<lib::Date> expiry = std::nullopt,
                                               std::optional<std::string> option_type = std::nullopt) const;

    // The newest chain of the symbol: every row that carries the symbol's newest
    // timestamp. Empty when nothing is stored.
    Task<std::vector<OptionContractRow>> get_latest_contracts(DbSession& session, std::string symbol) const;

    // get_contracts_by_expiry split by side, each side in the same order.
    Task<CallsAndPuts> get_calls_and_puts(DbSession& session, std::string symbol, lib::Date expiry) const;

    // The newest row of each contract with min_strike <= strike <= max_strike (none when
    // min > max), newest snapshot first.
    Task<std::vector<OptionContractRow>> get_by_strike_range(
        DbSession& session, std::string symbol, double min_strike, double max_strike,
        std::optional<lib::Date> expiry = std::nullopt,
        std::optional<std::string> option_type = std::nullopt) const;

    // Every stored row with start_date <= timestamp <= end_date (an absent end is open).
    Task<std::vector<OptionContractRow>> get_historical_contracts(
        DbSession& session, std::string symbol, std::optional<lib::DateTime> start_date,
        std::optional<lib::DateTime> end_date, std::optional<lib::Date> expiry = std::nullopt,
        std::optional<std::string> option_type = std::nullopt) const;

    // Deletes the rows whose timestamp is older than now minus days_to_keep days and
    // returns how many. ValueError for a negative days_to_keep.
    Task<std::int64_t> cleanup_old_contracts(DbSession& session, std::int64_t days_to_keep = 90) const;

private:
    // The row as save_contract stores it (without id); ValueError as save_contract.
    OptionContractRow stored_row(OptionContractFields fields) const;

    std::shared_ptr<const lib::Clock> clock_;
};

// The arguments of save_pricetape.
struct StockBarFields {
    std::string symbol;
    lib::DateTime timestamp;  // naive values are taken as UTC
    std::optional<double> open_price;  // none and NaN are stored as NULL
    std::optional<double> high_price;
    std::optional<double> low_price;
    std::optional<double> close_price;
    std::optional<double> volume;
    std::optional<double> adjusted_close;
};

// The host's `pricetape_repo`. One row per (symbol, timestamp).
class StockDataRepository {
public:
    // The newest bar of the symbol, or none.
    Task<std::optional<StockPriceRow>> get_latest_price(DbSession& session, std::string symbol) const;

    // Inserts the bar, or replaces every value of the stored bar with the same symbol and
    // timestamp. Returns the stored row.
    Task<StockPriceRow> save_pricetape(DbSession& session, StockBarFields bar) const;

    // Bars with start_date <= timestamp <= end_date (absent ends are open), oldest first.
    // With a limit, the newest `limit` bars of the window; a limit of 0 or below gives none.
    Task<std::vector<StockPriceRow>> get_historical_data(
        DbSession& session, std::string symbol, std::optional<lib::DateTime> start_date = std::nullopt,
        std::optional<lib::DateTime> end_date = std::nullopt,
        std::optional<std::int64_t> limit = std::nullopt) const;
};

// The whole layer as the host binds it: `get_db_session`, `strikeboard_repo` and
// `pricetape_repo`. A default-constructed layer is absent (every member empty).
struct DatabaseLayer {
    SessionFactory get_db_session;
    std::shared_ptr<OptionChainRepository> strikeboard_repo;
    std::shared_ptr<StockDataRepository> pricetape_repo;

    explicit operator bool() const { return static_cast<bool>(get_db_session); }
};

// Builds the layer over the database at `path` (opened on first use).
DatabaseLayer make_database_layer(std::string path, DatabaseOptions options = {},
                                  std::shared_ptr<const lib::Clock> clock = lib::default_clock_ptr());

}  // namespace quillon::host::database
