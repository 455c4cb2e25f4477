#include "host/positions.hpp"

#include "host/broker/simulated_session.hpp"
#include "lib/text.hpp"

namespace quillon::host {

lib::Record Position::to_dict() const {
    return lib::Record{{"account", account},
                       {"conid", conid},
                       {"symbol", symbol},
                       {"underlying", underlying},
                       {"sec_type", sec_type},
                       {"quantity", quantity},
                       {"multiplier", multiplier},
                       {"delta", delta},
                       {"gamma", gamma},
                       {"vega", vega},
                       {"theta", theta},
                       {"rho", rho},
                       {"underlying_price", underlying_price},
                       {"market_price", market_price},
                       {"market_value", market_value},
                       {"avg_cost", avg_cost},
                       {"expiry", expiry},
                       {"strike", strike},
                       {"right", right},
                       {"currency", currency}};
}

std::vector<lib::Record> PositionStore::to_list(const std::string& account) const {
    std::vector<lib::Record> out;
    for (const auto& p : positions) {
        if (account.empty() || p.account == account) out.push_back(p.to_dict());
    }
    return out;
}

PositionStore PositionStore::from_session(broker::SimulatedBrokerSession& session) {
    PositionStore store;
    for (const auto& sp : session.sample_portfolio()) {
        Position p;
        p.account = sp.account;
        p.conid = sp.conId;
        p.underlying = sp.symbol;
        p.sec_type = sp.secType;
        p.quantity = sp.quantity;
        p.market_price = sp.marketPrice;
        p.avg_cost = sp.avgCost;
        p.currency = sp.currency;
        if (sp.secType == "OPT") {
            p.symbol = sp.contract ? sp.contract->localSymbol : sp.symbol;
            p.multiplier = lib::parse_float(sp.multiplier);
            p.expiry = sp.expiry;
            p.strike = sp.strike;
            p.right = sp.right;
            session.reqMarketDataType(2);
            const auto tickers = session.reqTickers({sp.contract});
            if (!tickers.empty() && tickers.front().modelGreeks) {
                const auto& g = *tickers.front().modelGreeks;
                p.delta = g.delta;
                p.gamma = g.gamma;
                p.vega = g.vega;
                p.theta = g.theta;
                p.rho = g.rho;
                p.underlying_price = g.undPrice;
            }
        } else {
            p.symbol = sp.symbol;
            p.multiplier = 1.0;
            p.underlying_price = sp.marketPrice;
        }
        p.market_value = sp.quantity * sp.marketPrice * p.multiplier.value_or(1.0);
        store.positions.push_back(std::move(p));
    }
    return store;
}

}  // namespace quillon::host
