#pragma once
// Small pieces the spread scanner tests share: market-state providers, a scanner on the
// fixture's clock, hand-made chains and the strikes a rationale names.
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain_fixture.hpp"
#include "host/market_state.hpp"
#include "host/strategies/base.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"

namespace quillon::spread_test {

using host::MarketState;
using host::strategies::ChainItem;
using host::strategies::RowsItem;

// Answers one state (or none) for every symbol and remembers what it was asked.
class FixedProvider : public host::MarketStateProvider {
public:
    explicit FixedProvider(std::optional<MarketState> answer) : answer(answer) {}
    std::optional<MarketState> get_state(const std::string& symbol) override {
        asked.push_back(symbol);
        return answer;
    }
    std::optional<MarketState> answer;
    std::vector<std::string> asked;
};

class ThrowingProvider : public host::MarketStateProvider {
public:
    std::optional<MarketState> get_state(const std::string&) override {
        throw std::runtime_error("regime service unreachable");
    }
};

template <class Scanner>
std::unique_ptr<Scanner> on_fixture_clock(std::unique_ptr<Scanner> scanner) {
    scanner->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    return scanner;
}

// An aware UTC expiry `days` whole days and `hours` hours after the fixture's now.
inline lib::DateTime expiry_in(int days, int hours = 6) {
    return lib::DateTime::utc(fixture::NOW.us + (std::int64_t{days} * 24 + hours) * 3600 * lib::US_PER_SECOND);
}

// One option row of a hand-made chain.
inline lib::Record row(const lib::DateTime& expiry, double strike, const char* type, double bid, double ask,
                       double mark, std::optional<double> delta = std::nullopt) {
    lib::Record r{{"symbol", "XYZ"}, {"expiry", expiry}, {"strike", strike}, {"option_type", type},
                  {"bid", bid},      {"ask", ask},       {"mark", mark}};
    if (delta) r.set("delta", *delta);
    return r;
}

inline RowsItem chain(double price, std::vector<lib::Record> rows, std::optional<lib::Record> context = std::nullopt) {
    return RowsItem{lib::Record{{"symbol", "XYZ"}, {"underlying_price", price}}, std::move(rows), std::move(context)};
}

// The strikes a rationale names: "long 190.00C short 195.00C" or "short 185.00P long 180.00P".
inline double named_strike(const std::string& rationale, const std::string& leg) {
    const std::regex re(leg + " ([0-9]+\\.[0-9]{2})[CP]");
    std::smatch m;
    if (!std::regex_search(rationale, m, re)) throw std::runtime_error("no " + leg + " strike in " + rationale);
    return std::strtod(m[1].str().c_str(), nullptr);
}

inline std::vector<std::string> messages(const lib::log::CaptureSink& log, lib::log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : log.at_level(level)) out.push_back(e.message);
    return out;
}

}  // namespace quillon::spread_test
