#pragma once
// MCP resources for quillon: read-only access to the account and the portfolio, and to the
// option chains and stock prices stored in the database, under "ibkr://" URIs.
//
// Loading this module (static initialisation of resources.cpp, which the program pulls in
// through EXPORTS) registers the four resource objects on the host's server
// (host::server::mcp()). The operations read the host's state at every call:
//   * account_summary / get_positions: the request's lifespan context (portfolio manager,
//     position store); errors of the host reach the caller.
//   * get_strikeboard_resource / get_stock_price_resource: the repository layer bound at
//     that moment (host::server::repositories()). Every ordinary outcome is a reply
//     mapping with "error" "No data found", "DATABASE_NOT_AVAILABLE" or "DATABASE_ERROR";
//     the last carries a fixed message, the failure itself goes to the log.
//   * A symbol is stripped and upper-cased for the query and must then be a plain ticker
//     token (lib::is_plain_token), else InvalidParams; the replies echo it as the caller
//     gave it (stock prices: upper-cased).
//   * `days` must be at least 1 (InvalidParams otherwise) and is capped at MAX_DAYS.
// The two live position views take the store as an argument and are not registered.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/mcp/server.hpp"
#include "host/positions.hpp"
#include "lib/async.hpp"
#include "lib/value.hpp"

namespace quillon::mcp {

using Json = host::mcp::Json;

extern const std::string_view DOC;

// Longest stock price window, in days (ten years of calendar days): larger requests are
// served this window, which also keeps the window start inside the date-time range.
inline constexpr std::int64_t MAX_DAYS = 3650;

namespace detail {
// Reply field name -> broker account-summary tag, in reply order (17 rows).
extern const std::array<std::pair<std::string_view, std::string_view>, 17> SUMMARY_TAG_MAP;
// An account value as a number: text in the host runtime's float() form, numbers (a bool as
// 1 or 0); anything else none. Never throws.
std::optional<double> parse_value(const lib::Value& value);
}  // namespace detail

// "ibkr://account_summary": "account_id", "currency", then the 17 fields of SUMMARY_TAG_MAP.
// Only entries of the NetLiquidation entry's account count (the last NetLiquidation entry
// when there are several); without one every entry counts, and "currency" is null.
lib::Task<Json> account_summary();

// "ibkr://positions/{account}": {"positions": [...], "count": n}; "all" (exactly) selects
// every account, anything else is the account filter as given.
Json get_positions(const std::string& account = "all");

// The live positions grouped by underlying, in order of first occurrence.
struct PositionGroup {
    std::optional<std::string> underlying;
    std::vector<lib::Record> positions;  // to_dict() of each, in store order
};
std::vector<PositionGroup> get_positions_by_underlying(const host::PositionStore& store);

struct GreekSums {
    double delta = 0.0, gamma = 0.0, vega = 0.0, theta = 0.0;
};
struct PortfolioGreeks {
    GreekSums totals;
    std::vector<std::pair<std::optional<std::string>, GreekSums>> per_underlying;
    std::int64_t position_count = 0;
};
// Greek * quantity * multiplier summed over the store and per underlying; a stock ("STK")
// position's delta is its quantity. A missing Greek or quantity counts as 0 (the position
// adds nothing for it); a missing multiplier counts as 1, a zero multiplier as 0.
PortfolioGreeks get_portfolio_greeks(const host::PositionStore& store);

// "ibkr://strikeboards/{symbol}": the newest stored chain, rows in "callAbove",
// "callBelow", "putAbove", "putBelow" around the first row's underlying price.
lib::Task<Json> get_strikeboard_resource(std::string symbol);
// What strikeboards_resource serves: the same reply, a success already written as its JSON
// text (a JSON string holding dump() of the reply); the other replies as documents.
lib::Task<Json> get_strikeboard_resource_text(std::string symbol);

// "ibkr://stock/price/{symbol}" (days as the query parameter "?days=N"): the newest bar for
// days 1, else the bars of the last `days` days.
lib::Task<Json> get_stock_price_resource(std::string symbol, std::int64_t days = 1);

extern const host::mcp::FunctionResource account_summary_resource;
extern const host::mcp::ResourceTemplate positions_resource;
extern const host::mcp::ResourceTemplate strikeboards_resource;
extern const host::mcp::ResourceTemplate stock_price_resource;

// The module's public resources, by name.
extern const std::array<std::string_view, 4> EXPORTS;

// What loading does on `server`: the fixed resource by add_resource (its failure is
// thrown), then the three templates; when one of those is refused, the rest are skipped
// and all three are entered into the server's template registry directly.
void register_resources(host::mcp::FastMCP& server);

}  // namespace quillon::mcp
