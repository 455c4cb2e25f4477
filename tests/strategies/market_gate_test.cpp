// The market-state gate in both scanners' forms: the lookup and its lines, the filter with a
// required list per call (vertical) and with the scanner's fixed required states (put credit).
#include <gtest/gtest.h>

#include "spread_test_support.hpp"
#include "strategies/debitscan.hpp"
#include "strategies/floorscan.hpp"

namespace quillon::strategies {
namespace {

using host::MarketState;
using lib::log::Level;
using namespace spread_test;

using States = std::vector<MarketState>;

TEST(MarketGate, LookupAsksOnlyWithASymbolAndAProviderAndFailsOpen) {
    VerticalSpreadStrategy vertical;
    PutCreditSpreadStrategy put_credit;
    const auto lookup = [&](bool vertical_form, const std::optional<std::string>& symbol) {
        return vertical_form ? vertical._get_market_state(symbol) : put_credit._get_market_state(symbol);
    };
    for (bool vertical_form : {true, false}) {
        const std::string fetched = vertical_form ? "Market state fetched | symbol=SPY state="
                                                  : "Market state fetched for put credit spread | symbol=SPY state=";
        auto provider = std::make_shared<FixedProvider>(MarketState::UPTREND);
        vertical.market_state_provider = put_credit.market_state_provider = nullptr;
        lib::log::CaptureSink log;
        EXPECT_EQ(lookup(vertical_form, "SPY"), std::nullopt);  // no provider

        // Assigned after construction: read on the next call.
        vertical.market_state_provider = put_credit.market_state_provider = provider;
        EXPECT_EQ(lookup(vertical_form, ""), std::nullopt);
        EXPECT_EQ(lookup(vertical_form, std::nullopt), std::nullopt);
        EXPECT_TRUE(provider->asked.empty());
        EXPECT_TRUE(log.entries().empty());

        EXPECT_EQ(lookup(vertical_form, "SPY"), MarketState::UPTREND);
        provider->answer = std::nullopt;
        EXPECT_EQ(lookup(vertical_form, "SPY"), std::nullopt);
        EXPECT_EQ(provider->asked, (std::vector<std::string>{"SPY", "SPY"}));  // no cache
        EXPECT_EQ(messages(log, Level::info), (std::vector<std::string>{fetched + "UPTREND", fetched + "unknown"}));

        log.clear();
        vertical.market_state_provider = put_credit.market_state_provider = std::make_shared<ThrowingProvider>();
        EXPECT_EQ(lookup(vertical_form, "SPY"), std::nullopt);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].level, Level::error);
        EXPECT_EQ(log.entries()[0].message, "Failed to obtain market state | symbol=SPY");
        EXPECT_NE(log.entries()[0].exception.find("regime service unreachable"), std::string::npos);
    }
}

TEST(MarketGate, VerticalFormTakesTheRequiredStatesPerCall) {
    const struct {
        const char* name;
        std::optional<MarketState> state;
        States required;
        bool want;
        const char* line;
    } cases[] = {
        {"uptrend among bull and uptrend", MarketState::UPTREND, {MarketState::BULL, MarketState::UPTREND}, true,
         "Market state filter passed | symbol=QQQ state=UPTREND allowed=BULL,UPTREND"},
        {"bull against bear alone", MarketState::BULL, {MarketState::BEAR}, false,
         "Skipping spread due to market state | symbol=QQQ state=BULL required=BEAR"},
        {"nothing required", MarketState::BULL, {}, true, nullptr},
        {"no state", std::nullopt, {MarketState::BEAR}, true, nullptr},
    };
    for (const auto& c : cases) {
        lib::log::CaptureSink log;
        EXPECT_EQ(VerticalSpreadStrategy::_state_allows("QQQ", c.state, c.required), c.want) << c.name;
        EXPECT_EQ(messages(log, Level::info), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
            << c.name;
    }
    // One member on its own.
    lib::log::CaptureSink log;
    EXPECT_TRUE(VerticalSpreadStrategy::_state_allows(std::nullopt, MarketState::BEAR, MarketState::BEAR));
    EXPECT_EQ(messages(log, Level::info),
              std::vector<std::string>{"Market state filter passed | symbol=None state=BEAR allowed=BEAR"});
}

TEST(MarketGate, PutCreditFormReadsItsRequiredStates) {
    PutCreditSpreadStrategy s;
    const struct {
        const char* name;
        std::optional<MarketState> state;
        States required;
        bool want;
        const char* line;
    } cases[] = {
        {"bull by default", MarketState::BULL, {MarketState::BULL, MarketState::UPTREND}, true,
         "Market state filter passed for put credit spread | symbol=IWM state=BULL"},
        {"bear by default", MarketState::BEAR, {MarketState::BULL, MarketState::UPTREND}, false,
         "Skipping put credit spread due to market state | symbol=IWM state=BEAR required=BULL,UPTREND"},
        {"emptied after construction", MarketState::BEAR, {}, true, nullptr},
        {"no state", std::nullopt, {MarketState::BULL}, true, nullptr},
        {"bear only", MarketState::UPTREND, {MarketState::BEAR}, false,
         "Skipping put credit spread due to market state | symbol=IWM state=UPTREND required=BEAR"},
    };
    for (const auto& c : cases) {
        s.required_states = c.required;
        lib::log::CaptureSink log;
        EXPECT_EQ(s._state_allows("IWM", c.state), c.want) << c.name;
        EXPECT_EQ(messages(log, Level::info), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
            << c.name;
    }
}

}  // namespace
}  // namespace quillon::strategies
