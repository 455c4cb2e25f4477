// OptionChainService: average volatility, the chain summary and the search.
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

// Zero counts as missing here, as the fetcher stores 0.0 for "no value".
bool nonzero(const std::optional<double>& v) { return v && *v != 0.0; }

json side_summary(const Rows& rows) {
    std::optional<double> lo, hi;
    double iv_sum = 0.0;
    std::size_t iv_count = 0;
    for (const auto& r : rows) {
        if (r.strike != 0.0) {
            lo = lo ? std::min(*lo, r.strike) : r.strike;
            hi = hi ? std::max(*hi, r.strike) : r.strike;
        }
        if (nonzero(r.implied_volatility)) {
            iv_sum += *r.implied_volatility;
            ++iv_count;
        }
    }
    const std::optional<double> avg_iv =
        iv_count ? std::optional<double>(iv_sum / static_cast<double>(iv_count)) : std::nullopt;
    return json{{"count", rows.size()},
                {"strike_range", json{{"min", json_of(lo)}, {"max", json_of(hi)}}},
                {"avg_iv", json_of(avg_iv)}};
}

Task<json> average_iv_query(Repo repo, host::database::SessionFactory get_db_session, std::string symbol,
                            std::optional<Expiry> expiry, std::optional<std::string> option_type) {
    auto body = [&](DbSession& session) -> Task<json> {
        const std::optional<lib::Date> day = expiry ? std::optional<lib::Date>(expiry->date) : std::nullopt;
        const std::optional<double> avg = co_await repo->get_average_iv(session, symbol, day, option_type);
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"expiry", expiry ? json(expiry->iso) : json(nullptr)},
                       {"option_type", json_of(option_type)},
                       {"average_iv", json_of(avg)}};
    };
    co_return co_await get_db_session(body);
}

Task<json> summary_query(Repo repo, host::database::SessionFactory get_db_session,
                         std::shared_ptr<const lib::Clock> clock, std::string symbol, Expiry expiry) {
    auto body = [&](DbSession& session) -> Task<json> {
        host::database::CallsAndPuts chains = co_await repo->get_calls_and_puts(session, symbol, expiry.date);
        const Rows& calls = chains.at("calls");
        const Rows& puts = chains.at("puts");
        // The first call row (in the repository's order) with a price; puts are not read.
        std::optional<double> underlying;
        for (const auto& r : calls) {
            if (nonzero(r.underlying_price)) {
                underlying = r.underlying_price;
                break;
            }
        }
        const lib::DateTime now = clock->now_utc();
        co_return json{{"ok", true},
                       {"symbol", symbol},
                       {"expiry", expiry.iso},
                       {"underlying_price", json_of(underlying)},
                       {"calls", side_summary(calls)},
                       {"puts", side_summary(puts)},
                       {"total_contracts", calls.size() + puts.size()},
                       {"summary_timestamp", lib::iso8601(lib::DateTime::naive(now.us))}};
    };
    co_return co_await get_db_session(body);
}

lib::Value or_none(const lib::Value& v) { return v.is_missing() ? lib::Value::none() : v; }

}  // namespace

Task<Reply> OptionChainService::get_average_implied_volatility(lib::Value symbol, lib::Value expiry,
                                                               lib::Value option_type) {
    auto s = text_arg(symbol, "symbol");
    auto e = optional_expiry_arg(expiry, "expiry");
    auto t = optional_text_arg(option_type, "option_type");
    return average_iv_query(repo, get_db_session_, std::move(s), std::move(e), std::move(t));
}

Task<Reply> OptionChainService::get_strikeboard_summary(lib::Value symbol, lib::Value expiry) {
    auto s = text_arg(symbol, "symbol");
    // Required: a none expiry is refused here rather than after the query.
    auto e = expiry_arg(expiry, "expiry");
    return summary_query(repo, get_db_session_, clock_, std::move(s), std::move(e));
}

Task<Reply> OptionChainService::search_contracts(lib::Value symbol, lib::Value query_type, QueryValue query_value) {
    text_arg(symbol, "symbol");
    const std::string type = text_arg(query_type, "query_type");
    const lib::Value* scalar = std::get_if<lib::Value>(&query_value);

    if (type == "expiry") {
        if (!scalar || !parse_expiry(*scalar)) return ready(refusal("Invalid expiry date"));
        return get_strikeboard(symbol, *scalar);
    }
    if (type == "strike_range") {
        const lib::Record* range = std::get_if<lib::Record>(&query_value);
        if (!range || !range->contains("min") || !range->contains("max")) return ready(refusal("Invalid strike range"));
        const lib::Value lo = range->get("min"), hi = range->get("max");
        const lib::Value expiry = or_none(range->get("expiry"));
        const lib::Value side = or_none(range->get("option_type"));
        // Bad values inside the mapping are the assistant's to mend: answered, not raised.
        auto is_number = [](const lib::Value& v) { return v.is_number() || v.is_bool(); };
        if (!is_number(lo) || !is_number(hi)) return ready(refusal("Invalid strike range"));
        if (!expiry.is_none() && !parse_expiry(expiry)) return ready(refusal("Invalid expiry date"));
        if (!side.is_none() && !side.is_text()) return ready(refusal("Invalid option type"));
        return get_contracts_by_strike_range(symbol, lo, hi, expiry, side);
    }
    if (type == "option_type") {
        if (!scalar || !scalar->is_text()) return ready(refusal("Invalid option type"));
        const std::string side = lib::ascii_upper(scalar->text());
        if (side != "CALL" && side != "PUT") return ready(refusal("Invalid option type"));
        // Matched by the upper-cased side, echoed as passed.
        return get_strikeboard(symbol, lib::None{}, *scalar);
    }
    return ready(refusal("Unknown query type: " + lib::echo_cut(type)));
}

}  // namespace quillon::services
