#pragma once
// The host's live position store: the positions the broker reports for the connected
// accounts, with the Greeks of option positions as the broker's model gives them.
// Fields a position lacks are nullopt (stock positions carry no Greeks).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/value.hpp"

namespace quillon::host {

namespace broker {
class SimulatedBrokerSession;
}

struct Position {
    std::string account;
    std::int64_t conid = 0;
    std::string symbol;  // the contract's local symbol for options, the ticker for stocks
    std::optional<std::string> underlying;
    std::optional<std::string> sec_type;  // "STK", "OPT"
    std::optional<double> quantity;
    std::optional<double> multiplier;
    std::optional<double> delta, gamma, vega, theta, rho;
    std::optional<double> underlying_price;
    std::optional<double> market_price;
    std::optional<double> market_value;
    std::optional<double> avg_cost;
    std::optional<std::string> expiry;  // "YYYYMMDD"
    std::optional<double> strike;
    std::optional<std::string> right;   // "C", "P"
    std::string currency = "USD";

    // The position as a mapping for a reply; absent fields are none.
    lib::Record to_dict() const;
};

struct PositionStore {
    std::vector<Position> positions;

    // The positions of one account as mappings, in store order; the empty text selects
    // every account.
    std::vector<lib::Record> to_list(const std::string& account) const;

    // The session's portfolio, option Greeks from its model (requested as frozen data).
    static PositionStore from_session(broker::SimulatedBrokerSession& session);
};

}  // namespace quillon::host
