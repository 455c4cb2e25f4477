#include "host/broker/simulated_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace quillon::host::broker {
namespace {

using ::testing::Contains;
using ::testing::Not;

template <class T>
T run(awaitable<T> task) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

std::shared_ptr<lib::ManualClock> clock_at(int y, unsigned m, unsigned d, unsigned hour = 15) {
    return std::make_shared<lib::ManualClock>(lib::make_datetime(y, m, d, hour));
}

SimulationSettings settings_at(int y, unsigned m, unsigned d, unsigned hour = 15) {
    SimulationSettings s;
    s.clock = clock_at(y, m, d, hour);
    return s;
}

// BrokerError code of an exception thrown by `f`, or -1 when none was thrown.
template <class F>
std::int64_t error_code_of(F&& f) {
    try {
        f();
    } catch (const BrokerError& e) {
        return e.errorCode.as_int();
    }
    return -1;
}

std::vector<double> strikes_of(const OptionChain& chain) {
    std::vector<double> out;
    for (const auto& v : chain.strikes) out.push_back(v.as_double_exact());
    return out;
}

const OptionChain& chain_on(const std::vector<OptionChain>& chains, const std::string& exchange) {
    auto it = std::find_if(chains.begin(), chains.end(), [&](const auto& c) { return c.exchange == exchange; });
    if (it == chains.end()) throw std::runtime_error("no chain on " + exchange);
    return *it;
}

double nearest(const std::vector<double>& strikes, double target) {
    return *std::min_element(strikes.begin(), strikes.end(),
                             [&](double a, double b) { return std::fabs(a - target) < std::fabs(b - target); });
}

ContractPtr option(const std::string& sym, const std::string& expiry, double strike, const std::string& right,
                   const std::string& exchange = "SMART") {
    return std::make_shared<Option>(sym, expiry, strike, right, exchange);
}

ContractPtr stock(const std::string& sym) { return std::make_shared<Stock>(sym, "SMART", "USD"); }

// ---------------------------------------------------------------- chain listing

struct ExpiryCase {
    lib::Date today;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(SimulatedChain, ExpiriesFollowListingRules) {
    const ExpiryCase cases[] = {
        // Monday: every Friday for two months, then third Fridays, then January LEAPS.
        {lib::make_date(2025, 3, 3),
         {"20250307", "20250314", "20250321", "20250328", "20250404", "20250411", "20250418", "20250425",
          "20250502", "20250516", "20250620", "20250919", "20251219", "20260116", "20260320", "20260619",
          "20260918", "20270115", "20280121"},
         {"20250228", "20250509", "20250523", "20250530", "20260417", "20261218", "20290119"}},
        // After the month's third Friday the monthly is gone; the same Friday (0 DTE) stays.
        {lib::make_date(2025, 3, 28),
         {"20250328", "20250404", "20250516", "20260320", "20270115", "20280121"},
         {"20250321", "20250327"}},
    };
    for (const auto& c : cases) {
        int y;
        unsigned m, d;
        lib::civil_from_date(c.today, y, m, d);
        SimulatedBrokerSession session(settings_at(y, m, d));
        const auto chains = run(session.reqSecDefOptParamsAsync("AAPL", "", "STK", 265598));
        ASSERT_FALSE(chains.empty());
        const auto& exp = chain_on(chains, "SMART").expirations;
        SCOPED_TRACE(lib::format_time(lib::DateTime::naive(c.today.days * lib::US_PER_DAY), "%Y-%m-%d"));

        EXPECT_TRUE(std::is_sorted(exp.begin(), exp.end()));
        EXPECT_EQ(std::set<std::string>(exp.begin(), exp.end()).size(), exp.size());
        for (const auto& e : exp) {
            const auto date = lib::parse_yyyymmdd(e);
            ASSERT_TRUE(date.has_value()) << e;
            EXPECT_GE(*date, c.today) << e;
            EXPECT_EQ(lib::weekday(*date), 5u) << e << " is no Friday";
        }
        for (const auto& e : c.present) EXPECT_THAT(exp, Contains(e));
        for (const auto& e : c.absent) EXPECT_THAT(exp, Not(Contains(e)));
        // Every exchange lists the same expiries.
        for (const auto& chain : chains) EXPECT_EQ(chain.expirations, exp) << chain.exchange;
    }
}

TEST(SimulatedChain, StrikeGridsFitThePriceAndSmartIsWidest) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    for (const char* sym : {"AAPL", "MSFT", "NVDA", "SPY", "QQQ", "TSLA", "JPM", "AMZN"}) {
        SCOPED_TRACE(sym);
        const double spot = session.spot(sym);
        ASSERT_GT(spot, 1.0);
        const auto chains = run(session.reqSecDefOptParamsAsync(sym, "", "STK", 0));
        ASSERT_GE(chains.size(), 4u);
        std::set<std::string> exchanges;
        for (const auto& c : chains) exchanges.insert(c.exchange);
        EXPECT_EQ(exchanges.size(), chains.size());
        EXPECT_TRUE(exchanges.count("SMART") && exchanges.count("CBOE"));

        const auto smart = strikes_of(chain_on(chains, "SMART"));
        ASSERT_GT(smart.size(), 10u);
        EXPECT_TRUE(std::is_sorted(smart.begin(), smart.end()));
        EXPECT_LT(smart.front(), 0.6 * spot);
        EXPECT_GT(smart.back(), 1.4 * spot);
        EXPECT_GE(smart.front(), 0.45 * spot);
        EXPECT_LE(smart.back(), 1.55 * spot);
        const double step = smart[1] - smart[0];
        for (std::size_t i = 1; i < smart.size(); ++i) EXPECT_DOUBLE_EQ(smart[i] - smart[i - 1], step);
        EXPECT_LE(step, spot * 0.05);
        EXPECT_LE(std::fabs(nearest(smart, spot) - spot), step);

        for (const auto& c : chains) {
            EXPECT_EQ(c.tradingClass, std::optional<std::string>(sym));
            EXPECT_EQ(c.multiplier, "100");
            ASSERT_TRUE(c.strikes.front().is_double());
            if (c.exchange == "SMART") continue;
            const auto s = strikes_of(c);
            EXPECT_LT(s.size(), smart.size()) << c.exchange;
            for (double k : s) EXPECT_TRUE(std::binary_search(smart.begin(), smart.end(), k)) << c.exchange << k;
        }
    }
}

TEST(SimulatedChain, UnknownOrSwitchedOffSymbolsHaveNoChain) {
    auto settings = settings_at(2025, 3, 3);
    settings.symbols_without_chains = {"TSLA"};
    SimulatedBrokerSession session(settings);
    EXPECT_TRUE(run(session.reqSecDefOptParamsAsync("ZZZZ", "", "STK", 0)).empty());
    EXPECT_TRUE(run(session.reqSecDefOptParamsAsync("TSLA", "", "STK", 0)).empty());
    EXPECT_FALSE(run(session.reqSecDefOptParamsAsync("AAPL", "", "STK", 0)).empty());
    EXPECT_EQ(session.counters().secdef_calls, (std::vector<std::string>{"ZZZZ", "TSLA", "AAPL"}));
}

// ---------------------------------------------------------------- qualification

TEST(SimulatedQualify, StocksAndListedOptionsComplete) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    const double spot = session.spot("AAPL");
    const auto smart = strikes_of(chain_on(run(session.reqSecDefOptParamsAsync("AAPL", "", "STK", 0)), "SMART"));
    const double k = nearest(smart, spot);

    auto in_stock = stock("AAPL");
    auto in_call = option("AAPL", "20250321", k, "C");
    const auto out = run(session.qualifyContractsAsync({in_stock, in_call, option("AAPL", "20250321", k, "P"),
                                                        option("AAPL", "20250321", k, "C", "CBOE"),
                                                        option("AAPL", "20250418", k, "C")}));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]->conId, 265598);
    EXPECT_EQ(out[0]->primaryExchange, "NASDAQ");
    EXPECT_EQ(out[0]->currency, "USD");
    EXPECT_EQ(in_stock->conId, 0) << "the given contract stays untouched";
    EXPECT_NE(dynamic_cast<Stock*>(out[0].get()), nullptr) << "a clone keeps its kind";

    const auto& call = *out[1];
    EXPECT_TRUE(is_option(out[1]));
    EXPECT_GT(call.conId, 0);
    EXPECT_EQ(call.multiplier, "100");
    EXPECT_EQ(call.tradingClass, "AAPL");
    EXPECT_EQ(call.currency, "USD");
    char occ[32];
    std::snprintf(occ, sizeof occ, "AAPL  250321C%08lld", static_cast<long long>(std::llround(k * 1000)));
    EXPECT_EQ(call.localSymbol, occ);
    EXPECT_EQ(in_call->conId, 0);

    std::set<std::int64_t> ids;
    for (const auto& c : out) ids.insert(c->conId);
    EXPECT_EQ(ids.size(), out.size()) << "conIds differ by right, exchange and expiry";

    SimulatedBrokerSession again(settings_at(2025, 3, 3));
    const auto out2 = again.qualifyContracts({option("AAPL", "20250321", k, "C")});
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0]->conId, call.conId) << "conIds are stable";
}

TEST(SimulatedQualify, ContractsNotInTheChainAreLeftOutOrNull) {
    auto settings = settings_at(2025, 3, 3);
    settings.exchanges_not_qualifying = {"BOX"};
    SimulatedBrokerSession session(settings);
    const double spot = session.spot("JPM");
    const auto smart = strikes_of(chain_on(run(session.reqSecDefOptParamsAsync("JPM", "", "STK", 0)), "SMART"));
    const double k = nearest(smart, spot);
    const std::vector<ContractPtr> bad = {
        option("JPM", "20250321", k + 0.3, "C"),          // strike off the grid
        option("JPM", "20250321", smart.back() + 50, "C"),  // beyond the grid
        option("JPM", "20250530", k, "C"),                // not a listed expiry
        option("JPM", "20250228", k, "C"),                // expired
        option("JPM", "20250321", k, "X"),                // no such right
        option("JPM", "20250321", k, "C", "PHLX"),        // exchange does not list JPM
        option("JPM", "20250321", k, "C", "BOX"),         // exchange switched off
        option("ZZZZ", "20250321", k, "C"),               // unknown underlying
        stock("ZZZZ"),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        const auto good = option("JPM", "20250321", k, "C");
        EXPECT_EQ(session.qualifyContracts({bad[i], good}).size(), 1u);
        session.settings().unqualified_as_null = true;
        const auto with_null = run(session.qualifyContractsAsync({bad[i], good}));
        session.settings().unqualified_as_null = false;
        ASSERT_EQ(with_null.size(), 2u);
        EXPECT_EQ(with_null[0], nullptr);
        ASSERT_NE(with_null[1], nullptr);
        EXPECT_GT(with_null[1]->conId, 0);
    }
}

// ---------------------------------------------------------------- tickers

struct PricedChain {
    double spot;
    std::vector<double> strikes;
};

PricedChain priced_chain(SimulatedBrokerSession& session, const std::string& sym) {
    return {session.spot(sym), strikes_of(chain_on(run(session.reqSecDefOptParamsAsync(sym, "", "STK", 0)), "SMART"))};
}

double years_to(const lib::Date& expiry, const lib::DateTime& now) {
    const double close_us = static_cast<double>(expiry.days * lib::US_PER_DAY + 21LL * 3600 * lib::US_PER_SECOND);
    return (close_us - static_cast<double>(now.us)) / (365.0 * lib::US_PER_DAY);
}

TEST(SimulatedTickers, OptionPricesAreSane) {
    const auto clock = clock_at(2025, 3, 3);
    SimulationSettings settings;
    settings.clock = clock;
    SimulatedBrokerSession session(settings);
    for (const char* sym : {"AAPL", "SPY", "TSLA"}) {
        SCOPED_TRACE(sym);
        const auto [spot, strikes] = priced_chain(session, sym);
        const std::string expiry = "20250620";
        const double years = years_to(*lib::parse_yyyymmdd(expiry), clock->now_utc());
        std::vector<ContractPtr> contracts;
        for (double k : strikes) {
            contracts.push_back(option(sym, expiry, k, "C"));
            contracts.push_back(option(sym, expiry, k, "P"));
        }
        const auto tickers = run(session.reqTickersAsync(contracts));
        ASSERT_EQ(tickers.size(), contracts.size());
        double previous_call_delta = 1.0;
        for (std::size_t i = 0; i < tickers.size(); i += 2) {
            const auto& c = tickers[i];
            const auto& p = tickers[i + 1];
            const double k = strikes[i / 2];
            SCOPED_TRACE(k);
            EXPECT_EQ(c.contract, contracts[i]) << "each ticker names its contract";
            ASSERT_TRUE(c.modelGreeks && p.modelGreeks);
            const auto& cg = *c.modelGreeks;
            const auto& pg = *p.modelGreeks;
            // Parity on model prices, and on mids within the spreads.
            const double forward_gap = spot - k * std::exp(-0.04 * years);
            EXPECT_NEAR(*cg.optPrice - *pg.optPrice, forward_gap, 1e-6 * spot);
            if (*c.bid > 0 && *p.bid > 0) {
                EXPECT_NEAR(*c.midpoint() - *p.midpoint(), forward_gap,
                            (*c.ask - *c.bid + *p.ask - *p.bid) / 2 + 0.02);
            }
            EXPECT_GT(*cg.delta, 0.0);
            EXPECT_LT(*cg.delta, 1.0);
            EXPECT_GT(*pg.delta, -1.0);
            EXPECT_LT(*pg.delta, 0.0);
            EXPECT_NEAR(*cg.delta - *pg.delta, 1.0, 1e-9);
            EXPECT_LE(*cg.delta, previous_call_delta);
            previous_call_delta = *cg.delta;
            EXPECT_GE(*cg.gamma, 0.0);
            EXPECT_GE(*cg.vega, 0.0);
            EXPECT_LE(*cg.theta, 0.0);
            EXPECT_GE(*cg.rho, 0.0);
            EXPECT_LE(*pg.rho, 0.0);
            EXPECT_DOUBLE_EQ(*cg.impliedVol, *pg.impliedVol);
            EXPECT_DOUBLE_EQ(*cg.undPrice, spot);
            for (const auto* t : {&c, &p}) {
                EXPECT_GE(*t->bid, 0.0);
                EXPECT_LT(*t->bid, *t->ask);
                EXPECT_LE(*t->bid, *t->modelGreeks->optPrice + 1e-9);
                EXPECT_GE(*t->ask, *t->modelGreeks->optPrice - 1e-9);
                EXPECT_GE(*t->close, 0.0);
            }
        }
        // Smile: wings above the money, and puts below spot richer than calls the same distance above.
        auto iv_at = [&](double target) {
            const double k = nearest(strikes, target);
            const auto i = static_cast<std::size_t>(std::find(strikes.begin(), strikes.end(), k) - strikes.begin());
            return *tickers[2 * i].modelGreeks->impliedVol;
        };
        const double atm = iv_at(spot);
        EXPECT_GT(iv_at(spot * 0.7), atm);
        EXPECT_GT(iv_at(spot * 1.3), atm);
        EXPECT_GT(iv_at(spot * 0.8), iv_at(spot * 1.2));
        // Roughly realistic level: ATM vega per point, theta per day.
        const auto atm_call = tickers[2 * (std::find(strikes.begin(), strikes.end(), nearest(strikes, spot)) -
                                           strikes.begin())];
        EXPECT_LT(*atm_call.modelGreeks->vega, spot * 0.01);
        EXPECT_LT(-*atm_call.modelGreeks->theta, *atm_call.modelGreeks->optPrice * 0.05);
    }
}

TEST(SimulatedTickers, SpreadsWidenAwayFromMoneyAndNearExpiryAndFarBidsAreZero) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    const auto [spot, strikes] = priced_chain(session, "AAPL");
    auto rel_spread = [](const Ticker& t) { return (*t.ask - *t.bid) / *t.midpoint(); };

    const auto away = session.reqTickers({option("AAPL", "20250620", nearest(strikes, spot), "C"),
                                          option("AAPL", "20250620", nearest(strikes, spot * 1.1), "C"),
                                          option("AAPL", "20250620", nearest(strikes, spot * 1.2), "C"),
                                          option("AAPL", "20250620", nearest(strikes, spot * 0.85), "P")});
    for (const auto& t : away) ASSERT_GT(*t.bid, 0.0);
    EXPECT_LT(rel_spread(away[0]), rel_spread(away[1]));
    EXPECT_LT(rel_spread(away[1]), rel_spread(away[2]));
    EXPECT_LT(rel_spread(away[0]), rel_spread(away[3]));

    const auto near = session.reqTickers({option("AAPL", "20250307", nearest(strikes, spot), "C")});
    EXPECT_GT(rel_spread(near[0]), rel_spread(away[0]));

    // Four days out, half the grid away: worthless, quoted with a zero bid and a small ask.
    const auto far = session.reqTickers({option("AAPL", "20250307", strikes.back(), "C"),
                                         option("AAPL", "20250307", strikes.front(), "P")});
    for (const auto& t : far) {
        EXPECT_EQ(*t.bid, 0.0);
        EXPECT_GT(*t.ask, 0.0);
        EXPECT_LE(*t.ask, 0.10);
        EXPECT_TRUE(t.modelGreeks.has_value());
        EXPECT_NEAR(*t.modelGreeks->delta, 0.0, 0.01);
    }
}

TEST(SimulatedTickers, StockQuotesFollowTheMarketDataType) {
    auto settings = settings_at(2025, 3, 3);  // Monday 15:00 UTC, before the close
    SimulatedBrokerSession session(settings);
    const double monday = session.close_on("AAPL", lib::make_date(2025, 3, 3));
    const double friday = session.close_on("AAPL", lib::make_date(2025, 2, 28));
    const double thursday = session.close_on("AAPL", lib::make_date(2025, 2, 27));
    EXPECT_EQ(session.spot("AAPL"), monday);

    const auto live = session.reqTickers({stock("AAPL")})[0];
    EXPECT_EQ(*live.last, monday);
    EXPECT_EQ(*live.close, friday);
    EXPECT_LT(*live.bid, monday);
    EXPECT_GT(*live.ask, monday);
    EXPECT_FALSE(live.modelGreeks.has_value());

    session.reqMarketDataType(2);
    const double k = nearest(priced_chain(session, "AAPL").strikes, monday);
    const auto frozen = session.reqTickers({stock("AAPL"), option("AAPL", "20250321", k, "C")});
    EXPECT_EQ(*frozen[0].last, friday);
    EXPECT_EQ(*frozen[0].close, thursday);
    EXPECT_EQ(*frozen[1].modelGreeks->undPrice, friday);

    const auto unknown = session.reqTickers({stock("ZZZZ"), nullptr})[0];
    EXPECT_TRUE(std::isnan(*unknown.bid) && std::isnan(*unknown.ask) && std::isnan(*unknown.last));
    EXPECT_FALSE(unknown.modelGreeks.has_value());
}

TEST(SimulatedTickers, SameSeedAndClockGiveIdenticalAnswers) {
    auto answers = [](std::uint64_t seed) {
        auto settings = settings_at(2025, 3, 3);
        settings.seed = seed;
        SimulatedBrokerSession session(settings);
        std::vector<double> out;
        for (const char* sym : {"AAPL", "NVDA", "SPY"}) {
            const auto chains = run(session.reqSecDefOptParamsAsync(sym, "", "STK", 0));
            const auto strikes = strikes_of(chain_on(chains, "SMART"));
            out.insert(out.end(), strikes.begin(), strikes.end());
            std::vector<ContractPtr> contracts = {stock(sym)};
            for (std::size_t i = 0; i < strikes.size(); i += 3)
                contracts.push_back(option(sym, "20250418", strikes[i], "P"));
            for (const auto& t : run(session.reqTickersAsync(contracts))) {
                out.insert(out.end(), {*t.bid, *t.ask, *t.close});
                if (t.modelGreeks) out.insert(out.end(), {*t.modelGreeks->impliedVol, *t.modelGreeks->delta});
            }
            auto bars = run(session.reqHistoricalDataAsync(stock(sym), "", "1 Y", "1 day", "TRADES", 1, 1));
            for (const auto& b : bars) out.insert(out.end(), {*b.open, *b.high, *b.low, *b.close, *b.volume});
        }
        return out;
    };
    const auto a = answers(42);
    EXPECT_EQ(a, answers(42));
    EXPECT_NE(a, answers(43));
}

// ---------------------------------------------------------------- faults

TEST(SimulatedFaults, LiveWithoutEntitlementRaises354) {
    auto settings = settings_at(2025, 3, 3);
    settings.live_entitled = false;
    SimulatedBrokerSession session(settings);
    EXPECT_EQ(error_code_of([&] { run(session.reqTickersAsync({stock("AAPL")})); }), 354);
    EXPECT_EQ(error_code_of([&] { session.reqTickers({stock("AAPL")}); }), 354);
    for (int type : {2, 3, 4}) {
        session.reqMarketDataType(type);
        EXPECT_EQ(error_code_of([&] { run(session.reqTickersAsync({stock("AAPL")})); }), -1) << type;
    }
    session.reqMarketDataType(1);
    EXPECT_EQ(error_code_of([&] { session.reqTickers({}); }), 354);
    EXPECT_EQ(session.counters().market_data_types, (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(session.counters().ticker_calls, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
}

TEST(SimulatedFaults, ChosenQualificationCallsFail) {
    auto settings = settings_at(2025, 3, 3);
    settings.fail_qualify_call_numbers = {2, 4};
    SimulatedBrokerSession session(settings);
    const std::vector<std::int64_t> expected = {-1, 200, -1, 200, -1};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto code = error_code_of([&] {
            if (i % 2) {
                run(session.qualifyContractsAsync({stock("AAPL"), stock("MSFT")}));
            } else {
                EXPECT_EQ(session.qualifyContracts({stock("AAPL"), stock("MSFT")}).size(), 2u);
            }
        });
        EXPECT_EQ(code, expected[i]) << "call " << i + 1;
    }
    EXPECT_EQ(session.counters().qualify_calls.size(), 5u);
    session.reset_counters();
    EXPECT_EQ(error_code_of([&] { session.qualifyContracts({stock("AAPL")}); }), -1);
    EXPECT_EQ(error_code_of([&] { session.qualifyContracts({stock("AAPL")}); }), 200) << "numbering restarts";
}

TEST(SimulatedFaults, DisconnectedSessionRefusesEveryRequest) {
    auto settings = settings_at(2025, 3, 3);
    settings.disconnected = true;
    SimulatedBrokerSession session(settings);
    EXPECT_FALSE(session.isConnected());
    const std::vector<std::function<void()>> requests = {
        [&] { run(session.reqTickersAsync({stock("AAPL")})); },
        [&] { session.reqTickers({stock("AAPL")}); },
        [&] { run(session.qualifyContractsAsync({stock("AAPL")})); },
        [&] { session.qualifyContracts({stock("AAPL")}); },
        [&] { run(session.reqSecDefOptParamsAsync("AAPL", "", "STK", 265598)); },
        [&] { run(session.reqHistoricalDataAsync(stock("AAPL"), "", "2 W", "1 day", "TRADES", 1, 1)); },
        [&] { session.reqMktData(stock("AAPL"), "", true, false); },
    };
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(error_code_of(requests[i]), 504) << i;
    session.settings().disconnected = false;
    EXPECT_TRUE(session.isConnected());
    EXPECT_EQ(session.qualifyContracts({stock("AAPL")}).size(), 1u);
}

TEST(SimulatedFaults, ExchangeWithoutQuotesGivesNaNTickers) {
    auto settings = settings_at(2025, 3, 3);
    settings.exchanges_without_quotes = {"CBOE"};
    SimulatedBrokerSession session(settings);
    const double k = nearest(priced_chain(session, "MSFT").strikes, session.spot("MSFT"));
    const auto t = run(session.reqTickersAsync({option("MSFT", "20250321", k, "C", "CBOE"),
                                                option("MSFT", "20250321", k, "C", "SMART")}));
    EXPECT_TRUE(std::isnan(*t[0].bid) && std::isnan(*t[0].ask));
    EXPECT_FALSE(t[0].modelGreeks.has_value());
    EXPECT_GT(*t[1].bid, 0.0);
    EXPECT_TRUE(t[1].modelGreeks.has_value());
    EXPECT_EQ(session.qualifyContracts({option("MSFT", "20250321", k, "C", "CBOE")}).size(), 1u)
        << "quotes and qualification are separate switches";
}

TEST(SimulatedLatency, ConcurrentRequestsOverlap) {
    auto settings = settings_at(2025, 3, 3);
    settings.latency = std::chrono::milliseconds(50);
    SimulatedBrokerSession session(settings);
    boost::asio::io_context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto a = boost::asio::co_spawn(ctx, session.reqTickersAsync({stock("AAPL")}), boost::asio::use_future);
    auto b = boost::asio::co_spawn(ctx, session.reqSecDefOptParamsAsync("MSFT", "", "STK", 0), boost::asio::use_future);
    ctx.run();
    EXPECT_EQ(a.get().size(), 1u);
    EXPECT_FALSE(b.get().empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "latency is applied";
    EXPECT_EQ(session.peak_concurrent_requests(), 2u);

    session.reset_counters();
    run(session.qualifyContractsAsync({stock("AAPL")}));
    EXPECT_EQ(session.peak_concurrent_requests(), 1u);
}

// ---------------------------------------------------------------- bars

struct BarCase {
    std::string end;
    std::string duration;
    lib::Date last;
    std::size_t min_bars, max_bars;
};

TEST(SimulatedBars, WeekdayBarsEndAtTheRequestedDateAndMatchTheSpotModel) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));  // a Monday
    const lib::Date monday = lib::make_date(2025, 3, 3);
    const lib::Date friday = lib::make_date(2025, 2, 28);
    const BarCase cases[] = {
        {"", "2 W", monday, 10, 10},
        {"", "1 M", monday, 19, 22},
        {"", "90 D", monday, 62, 66},
        {"", "1 Y", monday, 260, 262},
        {"", "10 Y", monday, 2605, 2612},
        {"", "1 D", monday, 1, 1},
        {"20250228 16:00:00", "2 W", friday, 10, 10},
        {"20250228 23:59:59 UTC", "5 D", friday, 5, 5},
        {"20250228-16:00:00", "1 W", friday, 5, 5},
        {"20250301 12:00:00 US/Eastern", "1 D", friday, 1, 1},  // Saturday: last session
        {"20300101 00:00:00", "1 W", monday, 5, 5},             // no bars in the future
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end + " / " + c.duration);
        const auto bars =
            run(session.reqHistoricalDataAsync(stock("AAPL"), c.end, c.duration, "1 day", "TRADES", 1, 1));
        ASSERT_GE(bars.size(), c.min_bars);
        ASSERT_LE(bars.size(), c.max_bars);
        EXPECT_EQ(bars.back().date.date(), c.last);
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const auto& b = bars[i];
            ASSERT_TRUE(b.date.is_date());
            const unsigned wd = lib::weekday(b.date.date());
            EXPECT_TRUE(wd >= 1 && wd <= 5) << b.date.date().days;
            if (i) {
                EXPECT_LT(bars[i - 1].date.date(), b.date.date());
            }
            EXPECT_GE(*b.high, std::max(*b.open, *b.close));
            EXPECT_LE(*b.low, std::min(*b.open, *b.close));
            EXPECT_GT(*b.low, 0.0);
            EXPECT_GT(*b.volume, 0.0);
            EXPECT_EQ(*b.close, session.close_on("AAPL", b.date.date()));
        }
    }
    const auto recent = run(session.reqHistoricalDataAsync(stock("AAPL"), "", "1 W", "1 day", "TRADES", 1, 1));
    EXPECT_EQ(*recent.back().close, session.spot("AAPL"));
    EXPECT_EQ(*recent.back().close, *session.reqTickers({stock("AAPL")})[0].last);
}

TEST(SimulatedBars, SpotMovesWithTheClockDayAndHistoryStays) {
    const auto clock = clock_at(2025, 3, 3);
    SimulationSettings settings;
    settings.clock = clock;
    SimulatedBrokerSession session(settings);
    const auto before = run(session.reqHistoricalDataAsync(stock("NVDA"), "", "2 W", "1 day", "TRADES", 1, 1));
    const double monday_spot = session.spot("NVDA");
    clock->advance_us(lib::US_PER_DAY);
    const auto after = run(session.reqHistoricalDataAsync(stock("NVDA"), "", "2 W", "1 day", "TRADES", 1, 1));
    EXPECT_NE(session.spot("NVDA"), monday_spot);
    EXPECT_EQ(after.back().date.date(), lib::make_date(2025, 3, 4));
    EXPECT_EQ(*after.back().close, session.spot("NVDA"));
    // Monday's bar is the same from either day; Tuesday's opens near Monday's close.
    const auto& monday_bar = after[after.size() - 2];
    EXPECT_EQ(monday_bar.date.date(), before.back().date.date());
    EXPECT_EQ(*monday_bar.open, *before.back().open);
    EXPECT_EQ(*monday_bar.close, monday_spot);
    EXPECT_NEAR(*after.back().open / monday_spot, 1.0, 0.05);
}

TEST(SimulatedBars, BadRequestsRaiseBrokerErrors) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    struct Case {
        std::string symbol, end, duration, bar_size;
        std::int64_t code;
    };
    const Case cases[] = {
        {"AAPL", "", "1 Y", "1 hour", 321},
        {"AAPL", "", "1 Y", "5 mins", 321},
        {"AAPL", "", "1 Y", "1 week", 321},
        {"AAPL", "", "90", "1 day", 321},
        {"AAPL", "", "0 D", "1 day", 321},
        {"AAPL", "", "3 Q", "1 day", 321},
        {"AAPL", "", "99999999999999999999 D", "1 day", 321},
        {"AAPL", "2025-02-28", "1 W", "1 day", 321},
        {"AAPL", "20250230 10:00:00", "1 W", "1 day", 321},
        {"ZZZZ", "", "1 W", "1 day", 200},
    };
    for (const auto& c : cases) {
        const auto request = [&] {
            run(session.reqHistoricalDataAsync(stock(c.symbol), c.end, c.duration, c.bar_size, "TRADES", 1, 1));
        };
        EXPECT_EQ(error_code_of(request), c.code)
            << c.symbol << " '" << c.end << "' " << c.duration << " " << c.bar_size;
    }
}

// ---------------------------------------------------------------- snapshots

TEST(SimulatedMktData, SnapshotFillsOnlyLater) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    const double k = nearest(priced_chain(session, "AAPL").strikes, session.spot("AAPL"));
    const auto contract = option("AAPL", "20250418", k, "C");
    const auto expected = session.reqTickers({contract})[0];

    auto ticker = session.reqMktData(contract, "", true, false);
    EXPECT_EQ(ticker->contract, contract);
    EXPECT_FALSE(ticker->modelGreeks.has_value()) << "read at once: nothing yet";
    EXPECT_FALSE(ticker->bid.has_value());
    EXPECT_EQ(session.pending_snapshots(), 1u);
    EXPECT_EQ(session.fill_pending_snapshots(), 1u);
    ASSERT_TRUE(ticker->modelGreeks.has_value());
    EXPECT_EQ(*ticker->modelGreeks->delta, *expected.modelGreeks->delta);
    EXPECT_EQ(*ticker->bid, *expected.bid);
    EXPECT_EQ(session.pending_snapshots(), 0u);
    EXPECT_EQ(session.fill_pending_snapshots(), 0u);
}

TEST(SimulatedMktData, ABareContractIdOfAHeldOptionIsPriced) {
    // Position records name contracts by id only; the gateway knows them by that id.
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    for (const auto& p : session.sample_portfolio()) {
        if (p.secType != "OPT") continue;
        auto bare = std::make_shared<Contract>();
        bare->conId = p.conId;
        bare->exchange = "SMART";
        auto ticker = session.reqMktData(bare, "", true, false);
        session.fill_pending_snapshots();
        ASSERT_TRUE(ticker->modelGreeks.has_value()) << p.symbol;
        EXPECT_EQ(ticker->contract, bare);
        EXPECT_EQ(*ticker->modelGreeks->delta, *session.reqTickers({p.contract})[0].modelGreeks->delta);
    }
    auto unknown = std::make_shared<Contract>();
    unknown->conId = 12345;
    auto ticker = session.reqMktData(unknown, "", true, false);
    session.fill_pending_snapshots();
    EXPECT_FALSE(ticker->modelGreeks.has_value());
}

TEST(SimulatedMktData, EveryContractIdOfTheListingResolvesInAFreshSession) {
    // Ids taken from one session; another that never saw them resolves them as a gateway does.
    SimulatedBrokerSession lister(settings_at(2025, 3, 3));
    SimulatedBrokerSession fresh(settings_at(2025, 3, 3));
    const double k = nearest(priced_chain(lister, "SPY").strikes, lister.spot("SPY"));
    std::vector<ContractPtr> listed = lister.qualifyContracts(
        {option("SPY", "20250321", k, "P"), option("NVDA", "20250321", nearest(priced_chain(lister, "NVDA").strikes, lister.spot("NVDA")), "C"),
         std::make_shared<Stock>("JPM", "SMART", "USD")});
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& full : listed) {
        SCOPED_TRACE(full->symbol);
        auto bare = std::make_shared<Contract>();
        bare->conId = full->conId;
        const auto qualified = fresh.qualifyContracts({bare});
        ASSERT_EQ(qualified.size(), 1u);
        EXPECT_EQ(qualified[0]->symbol, full->symbol);
        EXPECT_EQ(qualified[0]->secType, full->secType);
        EXPECT_EQ(qualified[0]->lastTradeDateOrContractMonth, full->lastTradeDateOrContractMonth);
        EXPECT_EQ(qualified[0]->strike, full->strike);
        EXPECT_EQ(qualified[0]->localSymbol, full->localSymbol);
        if (full->secType != "OPT") continue;
        auto ticker = fresh.reqMktData(bare, "", true, false);
        fresh.fill_pending_snapshots();
        ASSERT_TRUE(ticker->modelGreeks.has_value());
        EXPECT_EQ(ticker->contract, bare);
        EXPECT_EQ(*ticker->modelGreeks->delta, *lister.reqTickers({full})[0].modelGreeks->delta);
    }

    // Ids outside the listing: an unknown number, a strike off the grid, an expiry not listed.
    const std::int64_t option_id = listed[0]->conId;
    for (const std::int64_t id : {std::int64_t{12345}, option_id + 1, option_id + (std::int64_t{1} << 24)}) {
        auto bare = std::make_shared<Contract>();
        bare->conId = id;
        EXPECT_TRUE(fresh.qualifyContracts({bare}).empty()) << id;
        auto ticker = fresh.reqMktData(bare, "", true, false);
        fresh.fill_pending_snapshots();
        EXPECT_FALSE(ticker->modelGreeks.has_value()) << id;
    }
}

TEST(SimulatedMktData, SnapshotFillsOnTheExecutorEvenAfterTheSessionIsGone) {
    boost::asio::io_context ctx;
    std::shared_ptr<Ticker> kept, unentitled;
    {
        auto settings = settings_at(2025, 3, 3);
        settings.mkt_data_delay = std::chrono::milliseconds(5);
        SimulatedBrokerSession session(settings);
        session.set_executor(ctx.get_executor());
        const double k = nearest(priced_chain(session, "SPY").strikes, session.spot("SPY"));
        kept = session.reqMktData(option("SPY", "20250321", k, "P"), "", true, false);
        session.settings().live_entitled = false;
        unentitled = session.reqMktData(option("SPY", "20250321", k, "C"), "", true, false);
        EXPECT_EQ(session.counters().mkt_data_calls, 2u);
        EXPECT_FALSE(kept->modelGreeks.has_value());
    }
    ctx.run();
    ASSERT_TRUE(kept->modelGreeks.has_value());
    EXPECT_LT(*kept->modelGreeks->delta, 0.0);
    EXPECT_TRUE(std::isnan(*unentitled->bid)) << "354 leaves the ticker without quotes";
    EXPECT_FALSE(unentitled->modelGreeks.has_value());
}

// ---------------------------------------------------------------- portfolio

TEST(SimulatedAccount, PortfolioIsTradableAndSummaryAddsUp) {
    SimulatedBrokerSession session(settings_at(2025, 3, 3));
    const auto positions = session.sample_portfolio();
    ASSERT_GE(positions.size(), 6u);
    std::set<std::string> symbols;
    double value = 0;
    std::vector<ContractPtr> contracts;
    for (const auto& p : positions) {
        EXPECT_EQ(p.account, "DU1234567");
        symbols.insert(p.symbol);
        ASSERT_NE(p.contract, nullptr);
        EXPECT_EQ(p.contract->conId, p.conId);
        contracts.push_back(p.contract);
        value += p.quantity * p.marketPrice * (p.secType == "OPT" ? 100 : 1);
        if (p.secType == "OPT") {
            EXPECT_EQ(p.multiplier, "100");
            EXPECT_TRUE(p.right == "C" || p.right == "P");
            EXPECT_EQ(p.expiry, p.contract->lastTradeDateOrContractMonth);
        }
    }
    EXPECT_GE(symbols.size(), 5u);
    // The positions exist in the simulated chain: they qualify again and price like any other.
    const auto again = session.qualifyContracts(contracts);
    ASSERT_EQ(again.size(), contracts.size());
    const auto tickers = session.reqTickers(contracts);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(again[i]->conId, positions[i].conId);
        EXPECT_NEAR(*tickers[i].marketPrice(), positions[i].marketPrice, 0.02 + 0.02 * positions[i].marketPrice);
    }

    std::map<std::string, double> summary;
    for (const auto& v : session.account_summary()) {
        EXPECT_EQ(v.account, "DU1234567");
        summary[v.tag] = std::stod(v.value);
    }
    for (const char* tag : {"NetLiquidation", "TotalCashValue", "BuyingPower", "AvailableFunds", "GrossPositionValue",
                            "MaintMarginReq", "ExcessLiquidity", "Cushion"})
        EXPECT_TRUE(summary.count(tag)) << tag;
    EXPECT_NEAR(summary["NetLiquidation"], summary["TotalCashValue"] + value, 0.02);
    EXPECT_NEAR(summary["ExcessLiquidity"], summary["NetLiquidation"] - summary["MaintMarginReq"], 0.02);
    EXPECT_GT(summary["Cushion"], 0.0);
    EXPECT_LT(summary["Cushion"], 1.0);
}

}  // namespace
}  // namespace quillon::host::broker
