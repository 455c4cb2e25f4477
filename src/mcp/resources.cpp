#include "mcp/resources.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "host/database/repositories.hpp"
#include "host/server.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace quillon::mcp {

using host::mcp::InvalidParams;
using lib::Task;

const std::string_view DOC =
    "\n"
    "MCP Resources for quillon.\n"
    "\n"
    "This module exposes MCP resources that provide read-only access to account\n"
    "and portfolio data via URI patterns.\n";

namespace {

const lib::log::Logger& logger() {
    static const lib::log::Logger l = lib::log::get("quillon.mcp.resources");
    return l;
}

constexpr std::string_view ACCOUNT_SUMMARY_DOC =
    "\n"
    "    Get high-level account information.\n"
    "\n"
    "    Returns account value, margin requirements, and risk indicators\n"
    "    for the connected IBKR account.\n"
    "    ";

constexpr std::string_view GET_POSITIONS_DOC =
    "\n"
    "    Get real-time positions with Greeks.\n"
    "\n"
    "    Returns positions from the live cache, automatically updated\n"
    "    via IB Gateway events. Optionally filter by account.\n"
    "\n"
    "    Args:\n"
    "        account: Filter by account ID. Empty string returns all accounts.\n"
    "\n"
    "    Each position includes:\n"
    "    - Basic info: symbol, underlying, quantity, cost, market value\n"
    "    - Greeks: delta, gamma, vega, theta (for options)\n"
    "    - P&L: unrealized and realized\n"
    "    ";

constexpr std::string_view GET_STRIKEBOARD_DOC =
    "\n"
    "    Get option chain snapshot from ibkr_data.db database.\n"
    "\n"
    "    Returns option contracts grouped by CALL/PUT and above/below underlying price.\n"
    "    Data is retrieved from the latest snapshot in the database.\n"
    "\n"
    "    Args:\n"
    "        symbol: Stock symbol (e.g., NVDA, AAPL)\n"
    "\n"
    "    Returns:\n"
    "        Dict with symbol, underlying_price, timestamp, and grouped chains.\n"
    "    ";

constexpr std::string_view GET_STOCK_PRICE_DOC =
    "\n"
    "    Get stock price data from ibkr_data.db database (READ-ONLY).\n"
    "\n"
    "    This resource reads existing data from the database and does NOT\n"
    "    trigger any IBKR API calls.\n"
    "\n"
    "    Args:\n"
    "        symbol: Stock symbol (e.g., NVDA, AAPL)\n"
    "        days: Number of days of data to return (default: 1)\n"
    "            * days=1: Latest price only\n"
    "            * days>1: Historical data for specified days\n"
    "\n"
    "    Returns:\n"
    "        Stock price data with OHLCV information\n"
    "    ";

// A key an entry lacks reads as the empty text.
lib::Value entry_get(const lib::Record& entry, std::string_view key) {
    const lib::Value* v = entry.find(key);
    return v ? *v : lib::Value(std::string());
}

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// none when zero or none, as the replies show prices.
Json price(const std::optional<double>& v) { return v && *v != 0.0 ? Json(*v) : Json(nullptr); }

// The symbol as the repository is asked for it: stripped, upper-cased, a plain ticker.
std::string query_symbol(std::string_view symbol) {
    const auto first = symbol.find_first_not_of(" \t\r\n\f\v");
    const auto last = symbol.find_last_not_of(" \t\r\n\f\v");
    const std::string stripped = first == std::string_view::npos
                                     ? std::string()
                                     : lib::ascii_upper(symbol.substr(first, last - first + 1));
    if (!lib::is_plain_token(stripped))
        throw InvalidParams("symbol must be a ticker symbol such as AAPL (" + lib::plain_token_rule() + ")");
    return stripped;
}

Json empty_buckets() {
    return Json{{"callAbove", Json::array()},
                {"callBelow", Json::array()},
                {"putAbove", Json::array()},
                {"putBelow", Json::array()}};
}

Json chain_error(const std::string& symbol, const std::string& code, const char* message) {
    Json reply{{"symbol", symbol},
               {"underlying_price", nullptr},
               {"timestamp", nullptr},
               {"chains", empty_buckets()},
               {"error", code}};
    if (message) reply["message"] = message;
    return reply;
}

Json stock_error(const std::string& symbol, const std::string& code, const char* message) {
    Json reply{{"symbol", symbol}, {"error", code}};
    if (message) reply["message"] = message;
    return reply;
}

// How a database resource ended, when it did not end with a reply.
enum class Failure { none, not_available, error };

// Runs `read` (which answers the reply) and sorts out its failure: a missing layer (or one
// that reports itself not available) is not_available; any other error is logged with its
// cause and is error. A cancellation passes through.
template <class Read>
Task<std::pair<Failure, Json>> guarded(Read read, std::string_view what, const std::string& symbol) {
    std::exception_ptr error;
    try {
        co_return std::pair{Failure::none, co_await read()};
    } catch (const host::database::DatabaseNotAvailable&) {
        logger().warning("Database repository not available | resource={resource} symbol={symbol}",
                         {{"resource", std::string(what)}, {"symbol", symbol}});
        co_return std::pair{Failure::not_available, Json()};
    } catch (...) {
        error = std::current_exception();
    }
    if (lib::is_cancellation(error)) std::rethrow_exception(error);
    logger().error_exc("Database resource failed | resource={resource} symbol={symbol}",
                       {{"resource", std::string(what)}, {"symbol", symbol}}, error);
    co_return std::pair{Failure::error, Json()};
}

}  // namespace

// ---------------------------------------------------------------- account and positions

namespace detail {

const std::array<std::pair<std::string_view, std::string_view>, 17> SUMMARY_TAG_MAP = {{
    {"net_liquidation", "NetLiquidation"},
    {"equity_with_loan", "EquityWithLoanValue"},
    {"total_cash", "TotalCashValue"},
    {"buying_power", "BuyingPower"},
    {"init_margin_req", "InitMarginReq"},
    {"maint_margin_req", "MaintMarginReq"},
    {"available_funds", "AvailableFunds"},
    {"excess_liquidity", "ExcessLiquidity"},
    {"cushion", "Cushion"},
    {"leverage", "Leverage-S"},
    {"sma", "SMA"},
    {"stock_market_value", "StockMarketValue"},
    {"option_market_value", "OptionMarketValue"},
    {"gross_position_value", "GrossPositionValue"},
    {"unrealized_pnl", "UnrealizedPnL"},
    {"realized_pnl", "RealizedPnL"},
    {"exchange_rate", "ExchangeRate"},
}};

std::optional<double> parse_value(const lib::Value& value) {
    switch (value.kind()) {
        case lib::Kind::Text: return lib::parse_float(value.text());
        case lib::Kind::Int:
        case lib::Kind::Double:
        case lib::Kind::Bool: return value.number();
        default: return std::nullopt;
    }
}

}  // namespace detail

Task<Json> account_summary() {
    host::server::IBKRContext& ctx = host::server::lifespan_context(host::server::mcp());
    if (!ctx.portfolio_manager) throw lib::RuntimeError("The lifespan context holds no portfolio manager");
    const std::vector<lib::Record> raw = co_await ctx.portfolio_manager->get_account_summary();

    // A summary may cover several accounts: the NetLiquidation entry names the account whose
    // values are answered, so values of different accounts never mix.
    std::optional<lib::Value> account;
    for (const auto& entry : raw) {
        const lib::Value tag = entry_get(entry, "tag");
        if (tag.is_text() && tag.text() == "NetLiquidation") account = entry_get(entry, "account");
    }

    struct Indexed {
        lib::Value value, account, currency;
    };
    std::vector<std::pair<std::string, Indexed>> tag_lookup;
    for (const auto& entry : raw) {
        const lib::Value tag = entry_get(entry, "tag");
        // Only text tags can name a field; none, zero and the empty text are skipped.
        if (!tag.is_text() || tag.text().empty()) continue;
        Indexed rec{entry_get(entry, "value"), entry_get(entry, "account"), entry_get(entry, "currency")};
        if (account && !(rec.account == *account)) continue;
        bool replaced = false;
        for (auto& [t, r] : tag_lookup) {
            if (t == tag.text()) {
                r = rec;
                replaced = true;
            }
        }
        if (!replaced) tag_lookup.emplace_back(tag.text(), std::move(rec));
    }
    auto find = [&](std::string_view tag) -> const Indexed* {
        for (const auto& [t, r] : tag_lookup)
            if (t == tag) return &r;
        return nullptr;
    };

    const Indexed* net_liq = find("NetLiquidation");
    Json reply{{"account_id", net_liq ? host::mcp::to_json(net_liq->account) : Json("")},
               // Without a NetLiquidation entry the currency is unknown: null, not a guess.
               {"currency", net_liq ? host::mcp::to_json(net_liq->currency) : Json(nullptr)}};
    for (const auto& [field, tag] : detail::SUMMARY_TAG_MAP) {
        const Indexed* rec = find(tag);
        reply[std::string(field)] = optional_number(detail::parse_value(rec ? rec->value : lib::Value(std::string())));
    }
    co_return reply;
}

Json get_positions(const std::string& account) {
    const std::string filter = account == "all" ? std::string() : account;
    host::server::IBKRContext& ctx = host::server::lifespan_context(host::server::mcp());
    if (!ctx.position_store) throw lib::RuntimeError("The lifespan context holds no position store");
    Json positions = Json::array();
    for (const auto& p : ctx.position_store->to_list(filter)) positions.push_back(host::mcp::to_json(p));
    const auto count = positions.size();
    return Json{{"positions", std::move(positions)}, {"count", count}};
}

std::vector<PositionGroup> get_positions_by_underlying(const host::PositionStore& store) {
    std::vector<PositionGroup> groups;
    for (const auto& p : store.positions) {
        PositionGroup* group = nullptr;
        for (auto& g : groups)
            if (g.underlying == p.underlying) group = &g;
        if (!group) group = &groups.emplace_back(PositionGroup{p.underlying, {}});
        group->positions.push_back(p.to_dict());
    }
    return groups;
}

PortfolioGreeks get_portfolio_greeks(const host::PositionStore& store) {
    PortfolioGreeks out;
    auto add = [](GreekSums& sums, const GreekSums& v) {
        sums.delta += v.delta;
        sums.gamma += v.gamma;
        sums.vega += v.vega;
        sums.theta += v.theta;
    };
    for (const auto& p : store.positions) {
        const double multiplier = p.multiplier.value_or(1.0);
        const double quantity = p.quantity.value_or(0.0);
        auto scaled = [&](const std::optional<double>& greek) { return greek.value_or(0.0) * quantity * multiplier; };
        GreekSums v{scaled(p.delta), scaled(p.gamma), scaled(p.vega), scaled(p.theta)};
        if (p.sec_type && *p.sec_type == "STK") v.delta = quantity;
        add(out.totals, v);
        GreekSums* group = nullptr;
        for (auto& [u, sums] : out.per_underlying)
            if (u == p.underlying) group = &sums;
        if (!group) group = &out.per_underlying.emplace_back(p.underlying, GreekSums{}).second;
        add(*group, v);
    }
    out.position_count = static_cast<std::int64_t>(store.positions.size());
    return out;
}

// ---------------------------------------------------------------- stored option chain

namespace {

constexpr std::array<std::string_view, 4> BUCKETS = {"callAbove", "callBelow", "putAbove", "putBelow"};

// The newest stored chain of a symbol, sorted into the buckets: bucket[i] is the index in
// BUCKETS of rows[i].
struct BucketedChain {
    const std::vector<host::database::OptionContractRow>& rows;
    std::optional<double> price;  // the first row's; none when it is zero or none
    std::vector<std::uint8_t> bucket;
};

BucketedChain into_buckets(const std::vector<host::database::OptionContractRow>& rows) {
    BucketedChain chain{rows, rows.front().underlying_price, {}};
    if (chain.price && *chain.price == 0.0) chain.price.reset();
    chain.bucket.reserve(rows.size());
    for (const auto& row : rows) {
        const bool above = chain.price && row.strike > *chain.price;
        chain.bucket.push_back(static_cast<std::uint8_t>((row.is_call() ? 0 : 2) + (above ? 0 : 1)));
    }
    return chain;
}

Json chain_reply(const std::string& symbol, const BucketedChain& chain) {
    Json chains = empty_buckets();
    std::array<Json*, 4> lists{};
    for (std::size_t b = 0; b < BUCKETS.size(); ++b) lists[b] = &chains[std::string(BUCKETS[b])];
    for (std::size_t i = 0; i < chain.rows.size(); ++i)
        lists[chain.bucket[i]]->push_back(host::mcp::to_json(chain.rows[i].to_dict()));
    return Json{{"symbol", symbol},
                {"underlying_price", chain.price ? Json(*chain.price) : Json(nullptr)},
                {"timestamp", lib::iso8601(chain.rows.front().timestamp)},
                {"chains", std::move(chains)}};
}

// The same reply as JSON text, written straight from the rows (each row's to_dict() as
// text): a chain of a thousand contracts as a document costs more than reading it from the
// database.
std::string chain_reply_text(const std::string& symbol, const BucketedChain& chain) {
    std::string out;
    out.reserve(512 + 480 * chain.rows.size());
    out += "{\"symbol\":";
    host::mcp::append_json(out, symbol);
    out += ",\"underlying_price\":";
    if (chain.price) host::mcp::append_json(out, *chain.price);
    else out += "null";
    out += ",\"timestamp\":";
    host::mcp::append_json(out, lib::iso8601(chain.rows.front().timestamp));
    out += ",\"chains\":{";
    for (std::size_t b = 0; b < BUCKETS.size(); ++b) {
        if (b) out.push_back(',');
        host::mcp::append_json(out, BUCKETS[b]);
        out += ":[";
        bool first = true;
        for (std::size_t i = 0; i < chain.rows.size(); ++i) {
            if (chain.bucket[i] != b) continue;
            if (!first) out.push_back(',');
            first = false;
            chain.rows[i].append_json(out);
        }
        out.push_back(']');
    }
    out += "}}";
    return out;
}

// One read of the stored chain: the reply that `build(chain)` makes of the newest snapshot,
// or the no-data or error reply (as a document).
template <class Build>
Task<Json> read_stored_chain(const std::string& symbol, Build build) {
    const std::string wanted = query_symbol(symbol);
    const auto layer = host::server::repositories();
    if (!layer.get_db_session || !layer.strikeboard_repo)
        co_return chain_error(symbol, "DATABASE_NOT_AVAILABLE",
                              "Database repository not available. Please check database configuration.");

    auto read = [&]() -> Task<Json> {
        auto body = [&](host::database::DbSession& session) -> Task<Json> {
            const auto contracts = co_await layer.strikeboard_repo->get_latest_contracts(session, wanted);
            if (contracts.empty()) co_return chain_error(symbol, "No data found", nullptr);
            co_return build(into_buckets(contracts));
        };
        co_return co_await layer.get_db_session(std::move(body));
    };
    auto [failure, reply] = co_await guarded(read, "strikeboards", wanted);
    if (failure == Failure::not_available)
        co_return chain_error(symbol, "DATABASE_NOT_AVAILABLE",
                              "Database repository not available. Please check database configuration.");
    if (failure == Failure::error)
        co_return chain_error(symbol, "DATABASE_ERROR", "Failed to get option chain: database error (see the server log)");
    co_return std::move(reply);
}

}  // namespace

Task<Json> get_strikeboard_resource(std::string symbol) {
    co_return co_await read_stored_chain(symbol, [&](const BucketedChain& chain) { return chain_reply(symbol, chain); });
}

Task<Json> get_strikeboard_resource_text(std::string symbol) {
    co_return co_await read_stored_chain(
        symbol, [&](const BucketedChain& chain) { return Json(chain_reply_text(symbol, chain)); });
}

// ---------------------------------------------------------------- stored stock prices

Task<Json> get_stock_price_resource(std::string symbol, std::int64_t days) {
    // A window of 0 or fewer days would ask the repository for no limit at all.
    if (days < 1) throw InvalidParams("days must be at least 1");
    days = std::min(days, MAX_DAYS);
    const std::string shown = lib::ascii_upper(symbol);
    const std::string wanted = query_symbol(symbol);
    const auto layer = host::server::repositories();
    if (!layer.get_db_session || !layer.pricetape_repo)
        co_return stock_error(shown, "DATABASE_NOT_AVAILABLE", "Database repository not available.");

    auto read = [&]() -> Task<Json> {
        auto body = [&](host::database::DbSession& session) -> Task<Json> {
            if (days == 1) {
                const auto latest = co_await layer.pricetape_repo->get_latest_price(session, wanted);
                if (!latest) co_return stock_error(shown, "No data found", nullptr);
                co_return Json{{"symbol", shown},
                               {"timestamp", lib::iso8601(latest->timestamp)},
                               {"open", price(latest->open_price)},
                               {"high", price(latest->high_price)},
                               {"low", price(latest->low_price)},
                               {"close", price(latest->close_price)},
                               {"volume", optional_number(latest->volume)},
                               {"adjusted_close", price(latest->adjusted_close)}};
            }
            const lib::DateTime end_date = lib::default_clock().now_utc();
            lib::DateTime start_date = end_date;
            start_date.us -= days * 86'400'000'000LL;
            const auto data = co_await layer.pricetape_repo->get_historical_data(session, wanted, start_date,
                                                                                 end_date, days);
            if (data.empty()) co_return stock_error(shown, "No data found", nullptr);
            Json rows = Json::array();
            for (const auto& r : data) rows.push_back(host::mcp::to_json(r.to_dict()));
            co_return Json{{"symbol", shown}, {"record_count", data.size()}, {"data", std::move(rows)}};
        };
        co_return co_await layer.get_db_session(std::move(body));
    };
    auto [failure, reply] = co_await guarded(read, "stock_price", wanted);
    if (failure == Failure::not_available)
        co_return stock_error(shown, "DATABASE_NOT_AVAILABLE", "Database repository not available.");
    if (failure == Failure::error)
        co_return stock_error(shown, "DATABASE_ERROR", "Failed to get stock price: database error (see the server log)");
    co_return std::move(reply);
}

// ---------------------------------------------------------------- resource objects

namespace {

std::string text_argument(const host::mcp::Arguments& args, std::string_view name) {
    const lib::Value v = args.get(name);
    if (!v.is_text()) throw InvalidParams(std::string(name) + " must be a string");
    return v.text();
}

// An integer as given; another number loses its fraction (toward zero).
std::int64_t integer_argument(const host::mcp::Arguments& args, std::string_view name) {
    const lib::Value v = args.get(name);
    if (v.is_int()) return v.as_int();
    if (v.is_double()) {
        const double d = std::trunc(v.as_double_exact());
        // 2^63 is exact as a double; a number at or past either end is held there, as an
        // integer past the range is: very many days are served as the most days.
        if (std::isfinite(d)) {
            if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
    }
    throw InvalidParams(std::string(name) + " must be an integer");
}

Json schema(std::initializer_list<std::pair<const char*, Json>> params) {
    Json out = Json::object();
    for (const auto& [name, entry] : params) out[name] = entry;
    return out;
}

}  // namespace

const host::mcp::FunctionResource account_summary_resource{
    .uri = "ibkr://account_summary",
    .name = "account_summary",
    .description = std::string(ACCOUNT_SUMMARY_DOC),
    .fn = [](const host::mcp::Arguments&) { return account_summary(); },
};

const host::mcp::ResourceTemplate positions_resource{
    .uri_template = "ibkr://positions/{account}",
    .name = "get_positions",
    .description = std::string(GET_POSITIONS_DOC),
    .fn = [](const host::mcp::Arguments& args) -> Task<Json> { co_return get_positions(text_argument(args, "account")); },
    .parameters = schema({{"account",
                           Json{{"type", "string"},
                                {"description", "The symbol of the portfolio to get holdings for"},
                                {"default", "all"}}}}),
};

const host::mcp::ResourceTemplate strikeboards_resource{
    .uri_template = "ibkr://strikeboards/{symbol}",
    .name = "get_strikeboard_resource",
    .description = std::string(GET_STRIKEBOARD_DOC),
    .fn = [](const host::mcp::Arguments& args) { return get_strikeboard_resource_text(text_argument(args, "symbol")); },
    .parameters = schema({{"symbol", Json{{"type", "string"}, {"description", "Stock symbol (e.g., NVDA, AAPL)"}}}}),
};

const host::mcp::ResourceTemplate stock_price_resource{
    .uri_template = "ibkr://stock/price/{symbol}",
    .name = "get_stock_price_resource",
    .description = std::string(GET_STOCK_PRICE_DOC),
    // days first, as the operation checks it first.
    .fn =
        [](const host::mcp::Arguments& args) {
            const std::int64_t days = integer_argument(args, "days");
            return get_stock_price_resource(text_argument(args, "symbol"), days);
        },
    .parameters = schema({{"symbol", Json{{"type", "string"}, {"description", "Stock symbol (e.g., NVDA, AAPL)"}}},
                          {"days",
                           Json{{"type", "integer"},
                                {"description", "Number of days of data (default: 1)"},
                                {"default", 1}}}}),
};

const std::array<std::string_view, 4> EXPORTS = {"account_summary_resource", "positions_resource",
                                                 "strikeboards_resource", "stock_price_resource"};

void register_resources(host::mcp::FastMCP& server) {
    server.add_resource(account_summary_resource);
    try {
        server.add_resource(positions_resource);
        server.add_resource(strikeboards_resource);
        server.add_resource(stock_price_resource);
    } catch (const std::exception&) {
        // A server that refuses templates still serves them from its template registry.
        auto& templates = server.resource_manager().templates;
        for (const auto* t : {&positions_resource, &strikeboards_resource, &stock_price_resource})
            templates.set(t->uri_template, *t);
    }
}

namespace {
// Loading the module registers its resources on the host's server.
[[maybe_unused]] const bool loaded = (register_resources(host::server::mcp()), true);
}  // namespace

}  // namespace quillon::mcp
