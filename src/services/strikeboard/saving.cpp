// OptionChainService: construction, saving one contract and removing old contracts.
#include <exception>

#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "services/strikeboard/internal.hpp"

namespace quillon::services {

using namespace strikeboard_detail;
using host::database::DbSession;
using json = nlohmann::ordered_json;

namespace {

// What the assistant sees of a failed save; the cause goes to the log only.
constexpr const char* SAVE_FAILED_MESSAGE = "Failed to save option contract";

struct CheckedContract {
    std::string symbol;
    double strike;
    std::string option_type;
    host::database::OptionContractFields fields;  // symbol, strike, type and numbers filled
};

CheckedContract check_contract(const OptionContractArgs& a) {
    CheckedContract c;
    c.symbol = text_arg(a.symbol, "symbol");
    c.strike = number_arg(a.strike, "strike");
    c.option_type = text_arg(a.option_type, "option_type");
    auto& f = c.fields;
    f.symbol = c.symbol;
    f.strike = c.strike;
    f.option_type = lib::ascii_upper(c.option_type);
    f.bid = optional_number_arg(a.bid, "bid");
    f.ask = optional_number_arg(a.ask, "ask");
    f.mark = optional_number_arg(a.mark, "mark");
    f.delta = optional_number_arg(a.delta, "delta");
    f.gamma = optional_number_arg(a.gamma, "gamma");
    f.vega = optional_number_arg(a.vega, "vega");
    f.theta = optional_number_arg(a.theta, "theta");
    f.rho = optional_number_arg(a.rho, "rho");
    f.implied_volatility = optional_number_arg(a.implied_volatility, "implied_volatility");
    f.underlying_price = optional_number_arg(a.underlying_price, "underlying_price");
    f.price = optional_number_arg(a.price, "price");
    return c;
}

Task<json> save_checked(std::shared_ptr<host::database::OptionChainRepository> repo,
                        host::database::SessionFactory get_db_session, OptionContractArgs args, CheckedContract c) {
    // Set once the commit went through: from then on the row is stored whatever follows.
    std::optional<json> reply;
    std::exception_ptr error;
    try {
        // expiry and timestamp are not kind-checked at the call; one that cannot be read
        // fails here, before anything is stored.
        const Expiry expiry = expiry_arg(args.expiry, "expiry");
        c.fields.expiry = expiry.date;
        c.fields.timestamp = optional_moment_arg(args.timestamp, "timestamp");
        auto body = [&](DbSession& session) -> Task<void> {
            host::database::OptionContractRow row = co_await repo->save_contract(session, c.fields);
            // Built before the commit, so that no failure can follow a stored row.
            json saved = {{"ok", true},
                          {"contract_id", row.id},
                          {"symbol", c.symbol},
                          {"expiry", expiry.iso},
                          {"strike", c.strike},
                          {"option_type", c.option_type},
                          {"timestamp", lib::iso8601(row.timestamp)}};
            co_await session.commit();
            reply = std::move(saved);
        };
        co_await get_db_session(body);
    } catch (const std::exception&) {
        error = std::current_exception();
        if (lib::is_cancellation(error)) throw;
    }
    if (reply) {
        logger().info("Saved option contract | symbol={symbol} expiry={expiry} strike={strike} type={type}",
                      {{"symbol", c.symbol}, {"expiry", args.expiry}, {"strike", c.strike}, {"type", c.option_type}});
        // Only closing the scope can fail after the commit; the row is stored, so the
        // caller must not be told to save it again.
        if (error)
            logger().warning_exc("Session close failed after saving option contract | symbol={symbol} strike={strike}",
                                 {{"symbol", c.symbol}, {"strike", c.strike}}, error);
        co_return std::move(*reply);
    }
    logger().error_exc("Failed to save option contract | symbol={symbol} strike={strike}",
                       {{"symbol", c.symbol}, {"strike", c.strike}}, error);
    co_return json{{"ok", false}, {"error_type", "SAVE_FAILED"}, {"message", SAVE_FAILED_MESSAGE}};
}

Task<json> cleanup_checked(std::shared_ptr<host::database::OptionChainRepository> repo,
                           host::database::SessionFactory get_db_session, std::int64_t days_to_keep) {
    auto body = [&](DbSession& session) -> Task<json> {
        const std::int64_t deleted = co_await repo->cleanup_old_contracts(session, days_to_keep);
        json reply = {{"ok", true}, {"days_to_keep", days_to_keep}, {"deleted_count", deleted}};
        co_await session.commit();
        co_return reply;
    };
    json reply = co_await get_db_session(body);
    logger().info("Cleaned up old option contracts | days_to_keep={days_to_keep} deleted_count={deleted_count}",
                  {{"days_to_keep", days_to_keep}, {"deleted_count", reply["deleted_count"].get<std::int64_t>()}});
    co_return reply;
}

}  // namespace

OptionChainService::OptionChainService(std::shared_ptr<host::broker::BrokerSession> ib,
                                       host::database::SessionFactory get_db_session,
                                       std::shared_ptr<const lib::Clock> clock)
    : host::IBService(std::move(ib)),
      repo(std::make_shared<host::database::OptionChainRepository>(clock)),
      get_db_session_(std::move(get_db_session)),
      clock_(clock ? std::move(clock) : lib::default_clock_ptr()) {}

Task<Reply> OptionChainService::save_option_contract(const OptionContractArgs& args) {
    ensure_connection();
    CheckedContract c = check_contract(args);
    return save_checked(repo, get_db_session_, args, std::move(c));
}

Task<Reply> OptionChainService::cleanup_old_contracts(lib::Value days_to_keep) {
    const std::int64_t days = integer_arg(days_to_keep, "days_to_keep");
    // 0 or a negative window would put the cutoff at now or later and remove every stored
    // contract in one call.
    if (days < 1) return ready(refusal("days_to_keep must be at least 1"));
    return cleanup_checked(repo, get_db_session_, days);
}

}  // namespace quillon::services
