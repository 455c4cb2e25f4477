#pragma once
// Service layer for flattened option-chain data: saves one option contract, answers queries
// over the stored contracts and removes old ones, each through the host's repository layer,
// and answers every operation with a reply mapping (JSON, keys in a fixed order) for the
// host's tool layer. It makes no broker call.
//
// Arguments are the tool layer's dynamic values and are checked when an operation is
// called, before anything is awaited:
//   * text (`symbol`, `query_type`, the saved `option_type`): text only; optional text
//     (`option_type` of the queries): text or none. Anything else is a TypeError.
//   * number (`strike`, `min_strike`, `max_strike`): int, float or bool, held as double;
//     optional numbers (quotes, Greeks, prices) also take none. Text is a TypeError.
//   * integer (`limit`, `days_to_keep`): an int, or a float with its fraction dropped
//     (2.9 -> 2); NaN and infinities are a ValueError.
//   * expiry: a date, a date-time (queried by its date, echoed with its time), or the text
//     of a date ("2025-01-17", or the broker's "20250117"); echoed as ISO-8601 text.
//   * start_date / end_date: a date-time, a date (midnight) or ISO-8601 text; naive values
//     are UTC.
// `limit` cuts the repository's rows in memory as a slice of the front: 0 keeps none, a
// negative -k keeps all but the last k.
//
// Errors of the queries reach the caller; only `save_option_contract` catches, and answers
// "SAVE_FAILED" only when nothing was stored. Refusals that the assistant can mend are
// answered as {"ok": false, "error": text}.
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/database/database.hpp"
#include "host/database/repositories.hpp"
#include "host/services/base.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/value.hpp"

namespace quillon::services {

using lib::Task;
// A reply mapping; NaN and infinities are written as null.
using Reply = nlohmann::ordered_json;

// A search value as a tool call hands it over: a scalar, a mapping or a list.
using QueryValue = std::variant<lib::Value, lib::Record, std::vector<lib::Value>>;

// The fields of save_option_contract; fill them by name.
struct OptionContractArgs {
    lib::Value symbol;
    lib::Value expiry;
    lib::Value strike;
    lib::Value option_type;
    lib::Value bid = lib::None{};
    lib::Value ask = lib::None{};
    lib::Value mark = lib::None{};
    lib::Value delta = lib::None{};
    lib::Value gamma = lib::None{};
    lib::Value vega = lib::None{};
    lib::Value theta = lib::None{};
    lib::Value rho = lib::None{};
    lib::Value implied_volatility = lib::None{};
    lib::Value underlying_price = lib::None{};
    lib::Value price = lib::None{};
    // None: the repository stores the current time.
    lib::Value timestamp = lib::None{};
};

// Service for option chain data operations using flattened model.
class OptionChainService : public host::IBService {
public:
    // `get_db_session` is the host's session scope; `clock` serves the repository (default
    // timestamps, the cleanup cutoff) and the summary's time.
    OptionChainService(std::shared_ptr<host::broker::BrokerSession> ib, host::database::SessionFactory get_db_session,
                       std::shared_ptr<const lib::Clock> clock = nullptr);

    // Save a single option contract to database. Passes the connection guard first
    // (NotConnectedError), then the argument checks.
    Task<Reply> save_option_contract(const OptionContractArgs& args);

    // Get option chain for a symbol: the rows of one expiry, or else the symbol's latest
    // rows, narrowed to one side when `option_type` is a non-empty text.
    virtual Task<Reply> get_strikeboard(lib::Value symbol, lib::Value expiry = lib::None{},
                                        lib::Value option_type = lib::None{}, lib::Value limit = 100);

    // Get both calls and puts for a symbol and expiry. The expiry is required.
    Task<Reply> get_calls_and_puts(lib::Value symbol, lib::Value expiry);

    // Get contracts within a strike price range (bounds passed on as given).
    virtual Task<Reply> get_contracts_by_strike_range(lib::Value symbol, lib::Value min_strike, lib::Value max_strike,
                                                      lib::Value expiry = lib::None{},
                                                      lib::Value option_type = lib::None{});

    // Get historical option contract data stored between two times.
    Task<Reply> get_historical_contracts(lib::Value symbol, lib::Value start_date, lib::Value end_date,
                                         lib::Value expiry = lib::None{}, lib::Value option_type = lib::None{},
                                         lib::Value limit = 100);

    // Calculate average implied volatility.
    Task<Reply> get_average_implied_volatility(lib::Value symbol, lib::Value expiry = lib::None{},
                                               lib::Value option_type = lib::None{});

    // Get comprehensive option chain summary. The expiry is required.
    Task<Reply> get_strikeboard_summary(lib::Value symbol, lib::Value expiry);

    // Clean up old option contracts: keeps the last `days_to_keep` days (at least 1) and
    // commits the removal.
    Task<Reply> cleanup_old_contracts(lib::Value days_to_keep = 90);

    // Search option contracts by various criteria: "expiry" (a date), "strike_range" (a
    // mapping with "min" and "max", optionally "expiry" and "option_type") or "option_type"
    // ("CALL"/"PUT" in any case). Answers the delegated query's reply or a refusal.
    Task<Reply> search_contracts(lib::Value symbol, lib::Value query_type, QueryValue query_value);

    std::shared_ptr<host::database::OptionChainRepository> repo;

private:
    host::database::SessionFactory get_db_session_;
    std::shared_ptr<const lib::Clock> clock_;
};

}  // namespace quillon::services
