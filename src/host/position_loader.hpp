#pragma once
// The host's position loading: where a portfolio comes from (`PositionSource`) and the
// loader that turns it into the positions table the analytics read (`PositionLoader`).
//
// Positions table columns, in this order where a source has them: underlying, symbol,
// sec_type, quantity, multiplier, delta, gamma, vega, theta, rho, underlying_price,
// market_price, market_value, cost_basis, conid, expiry, strike, right, open_interest,
// bid_ask_spread_pct. Missing numbers are NaN, missing texts none; a column a source does
// not know is absent, never filled with a guess (the Greek calculator asks the broker for
// absent Greek columns).
//
// Sources:
// - the broker session's portfolio (the simulated session's sample portfolio, option Greeks
//   from its model); a session without a portfolio call is refused;
// - a positions CSV file: a header of column names (any subset of the columns above that
//   holds underlying, in any order; other columns are kept as text), then one line per
//   position. Numbers follow the host's float() rules; an empty cell or nan is missing. An
//   infinite number is refused, and so is a missing quantity where the file has that column
//   (the row would count as nothing). A missing multiplier counts 1.0, as the calculator
//   has it; option rows (sec_type OPT) without one are named in one warning per file. With
//   an `account` column, a non-empty account selects its rows; a file without one is
//   refused for a non-empty account.
// - a table already in memory (a host that loaded positions itself, tests, benchmarks).
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lib/errors.hpp"
#include "lib/table.hpp"

namespace quillon::host {

namespace broker {
class BrokerSession;
}

// A positions source that cannot give a table (unreadable or malformed file, a session
// without a portfolio). The text names the file, line and column, never a cell's content.
struct PositionDataError : lib::ValueError {
    using lib::ValueError::ValueError;
};

// The numeric and text columns a positions table may carry, in table order.
const std::vector<std::string>& position_columns();

class PositionSource {
public:
    // The broker session's portfolio.
    explicit PositionSource(std::shared_ptr<broker::BrokerSession> ib);
    static PositionSource csv_file(std::filesystem::path file);
    static PositionSource table(std::shared_ptr<const lib::Table> positions);

    // The positions of `account` (the empty text: every account) as a table, shared and
    // never changed afterwards (a table held in memory is handed out without a copy).
    std::shared_ptr<const lib::Table> fetch(const std::string& account) const;

private:
    using Origin = std::variant<std::shared_ptr<broker::BrokerSession>, std::filesystem::path,
                                std::shared_ptr<const lib::Table>>;
    struct FromOrigin {};
    PositionSource(FromOrigin, Origin origin) : origin_(std::move(origin)) {}
    Origin origin_;
};

class PositionLoader {
public:
    explicit PositionLoader(PositionSource source) : source_(std::move(source)) {}
    std::shared_ptr<const lib::Table> load(const std::string& account) const { return source_.fetch(account); }

private:
    PositionSource source_;
};

// Reads a positions CSV file into a table, every row (no account selection).
// PositionDataError for a missing, unreadable, empty or malformed file.
lib::Table read_positions_csv(const std::filesystem::path& file);

}  // namespace quillon::host
