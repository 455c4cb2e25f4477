// OptionChainService: the contract queries (one repository call per session scope; the
// reply is complete before the scope is left).
#include <algorithm>

#include "lib/text.hpp"
#include "services/strikeboard/internal.hpp"

namespace quillon::services {

using namespace strikeboard_detail;
using host::database::DbSession;
using host::database::OptionContractRow;
using json = nlohmann::ordered_json;

namespace {

using Repo = std::shared_ptr<host::database::OptionChainRepository>;
using Rows = std::vector<OptionContractRow>;

json expiry_json(const std::optional<Expiry>& e) { return e ? json(e->iso) : json(nullptr); }

std::optional<lib::Date> expiry_date(const std::optional<Expiry>& e) {
    return e ? std::optional<lib::Date>(e->date) : std::nullopt;
}

Task<json> strikeboard_query(Repo repo, host::database::SessionFactory get_db_session, std::string symbol,
                             std::optional<Expiry> expiry, std::optional<std::string> option_type,
                             std::int64_t limit) {
    auto body = [&](DbSession& session) -> Task<json> {
        Rows rows;
        if (expiry) {
            rows = co_await repo->get_contracts_by_expiry(session, symbol, expiry->date, option_type);
        } else {
            rows = co_await repo->get_latest_contracts(session, symbol);
            if (option_type && !option_type->empty()) {
                const std::string side = lib::ascii_upper(*option_type);
                std::erase_if(rows, [&](const OptionContractRow& r) { return r.option_type != side; });
            }
        }
        json contracts = row_dicts(rows, kept_count(rows.size(), limit));
        const std::size_t count = contracts.size();
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"expiry", expiry_json(expiry)},
                       {"option_type", json_of(option_type)},
                       {"contract_count", count},
                       {"contracts", std::move(contracts)}};
    };
    co_return co_await get_db_session(body);
}

Task<json> calls_and_puts_query(Repo repo, host::database::SessionFactory get_db_session, std::string symbol,
                                Expiry expiry) {
    auto body = [&](DbSession& session) -> Task<json> {
        host::database::CallsAndPuts chains = co_await repo->get_calls_and_puts(session, symbol, expiry.date);
        const Rows& calls = chains.at("calls");
        const Rows& puts = chains.at("puts");
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"expiry", expiry.iso},
                       {"calls", row_dicts(calls, calls.size())},
                       {"puts", row_dicts(puts, puts.size())},
                       {"call_count", calls.size()},
                       {"put_count", puts.size()}};
    };
    co_return co_await get_db_session(body);
}

Task<json> strike_range_query(Repo repo, host::database::SessionFactory get_db_session, std::string symbol,
                              double min_strike, double max_strike, std::optional<Expiry> expiry,
                              std::optional<std::string> option_type) {
    auto body = [&](DbSession& session) -> Task<json> {
        Rows rows = co_await repo->get_by_strike_range(session, symbol, min_strike, max_strike, expiry_date(expiry),
                                                       option_type);
        const std::size_t count = rows.size();
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"min_strike", min_strike},
                       {"max_strike", max_strike},
                       {"expiry", expiry_json(expiry)},
                       {"option_type", json_of(option_type)},
                       {"contract_count", count},
                       {"contracts", row_dicts(rows, count)}};
    };
    co_return co_await get_db_session(body);
}

Task<json> historical_query(Repo repo, host::database::SessionFactory get_db_session, std::string symbol,
                            Moment start_date, Moment end_date, std::optional<Expiry> expiry,
                            std::optional<std::string> option_type, std::int64_t limit) {
    auto body = [&](DbSession& session) -> Task<json> {
        Rows rows = co_await repo->get_historical_contracts(session, symbol, start_date.time, end_date.time,
                                                            expiry_date(expiry), option_type);
        json contracts = row_dicts(rows, kept_count(rows.size(), limit));
        const std::size_t count = contracts.size();
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"start_date", start_date.iso},
                       {"end_date", end_date.iso},
                       {"expiry", expiry_json(expiry)},
                       {"option_type", json_of(option_type)},
                       {"contract_count", count},
                       {"contracts", std::move(contracts)}};
    };
    co_return co_await get_db_session(body);
}

}  // namespace

// The public operations check every argument here, at the call, and hand typed values to
// the coroutines above: a refused argument raises before any scope is opened.

Task<Reply> OptionChainService::get_strikeboard(lib::Value symbol, lib::Value expiry, lib::Value option_type,
                                                lib::Value limit) {
    auto s = text_arg(symbol, "symbol");
    auto e = optional_expiry_arg(expiry, "expiry");
    auto t = optional_text_arg(option_type, "option_type");
    const auto n = integer_arg(limit, "limit");
    return strikeboard_query(repo, get_db_session_, std::move(s), std::move(e), std::move(t), n);
}

Task<Reply> OptionChainService::get_calls_and_puts(lib::Value symbol, lib::Value expiry) {
    auto s = text_arg(symbol, "symbol");
    // Required: a none expiry is refused here rather than after the query.
    auto e = expiry_arg(expiry, "expiry");
    return calls_and_puts_query(repo, get_db_session_, std::move(s), std::move(e));
}

Task<Reply> OptionChainService::get_contracts_by_strike_range(lib::Value symbol, lib::Value min_strike,
                                                              lib::Value max_strike, lib::Value expiry,
                                                              lib::Value option_type) {
    auto s = text_arg(symbol, "symbol");
    const double lo = number_arg(min_strike, "min_strike");
    const double hi = number_arg(max_strike, "max_strike");
    auto e = optional_expiry_arg(expiry, "expiry");
    auto t = optional_text_arg(option_type, "option_type");
    return strike_range_query(repo, get_db_session_, std::move(s), lo, hi, std::move(e), std::move(t));
}

Task<Reply> OptionChainService::get_historical_contracts(lib::Value symbol, lib::Value start_date,
                                                         lib::Value end_date, lib::Value expiry,
                                                         lib::Value option_type, lib::Value limit) {
    auto s = text_arg(symbol, "symbol");
    auto from = moment_arg(start_date, "start_date");
    auto to = moment_arg(end_date, "end_date");
    auto e = optional_expiry_arg(expiry, "expiry");
    auto t = optional_text_arg(option_type, "option_type");
    const auto n = integer_arg(limit, "limit");
    return historical_query(repo, get_db_session_, std::move(s), std::move(from), std::move(to), std::move(e),
                            std::move(t), n);
}

}  // namespace quillon::services
