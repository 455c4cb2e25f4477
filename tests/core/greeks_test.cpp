#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/greeks.hpp"
#include "fake_session.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::GreekCalculator;
using core::GreekSummary;
using lib::Column;
using lib::Record;
using lib::Table;
using lib::Value;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

OptionComputation model(std::optional<double> delta, std::optional<double> gamma, std::optional<double> vega,
                        std::optional<double> theta, std::optional<double> rho, std::optional<double> und) {
    OptionComputation g;
    g.delta = delta;
    g.gamma = gamma;
    g.vega = vega;
    g.theta = theta;
    g.rho = rho;
    g.undPrice = und;
    return g;
}

// A scripted session whose snapshots arrive only when the caller waits for them, as a
// gateway's do; every broker call is recorded in order.
class SnapshotSession : public FakeSession {
public:
    std::vector<std::string> calls;
    std::vector<ContractPtr> requested;
    std::vector<std::chrono::milliseconds> waits;
    std::function<std::optional<OptionComputation>(const ContractPtr&)> greeks_for = [](const ContractPtr&) {
        return std::optional<OptionComputation>(model(0.4, 0.02, 0.1, -0.05, 0.01, 101.0));
    };
    std::function<void(const ContractPtr&)> before_answer = [](const ContractPtr&) {};

    SnapshotSession() {
        on_market_data_type = [this](int code) { calls.push_back("type:" + std::to_string(code)); };
    }
    std::vector<ContractPtr> qualifyContracts(std::vector<ContractPtr> contracts) override {
        calls.push_back("qualify:" + contracts.front()->symbol);
        return FakeSession::qualifyContracts(std::move(contracts));
    }
    std::shared_ptr<Ticker> reqMktData(ContractPtr contract, std::string ticks, bool snapshot, bool regulatory) override {
        calls.push_back("mkt:" + (contract->symbol.empty() ? std::to_string(contract->conId) : contract->symbol));
        EXPECT_EQ(ticks, "");
        EXPECT_TRUE(snapshot);
        EXPECT_FALSE(regulatory);
        requested.push_back(contract);
        before_answer(contract);
        auto t = std::make_shared<Ticker>();
        t->contract = contract;
        pending_.emplace_back(t, greeks_for(contract));
        return t;
    }
    bool waitForSnapshot(const std::shared_ptr<Ticker>& ticker, std::chrono::milliseconds timeout) override {
        waits.push_back(timeout);
        for (auto& [t, g] : pending_) {
            if (t == ticker) t->modelGreeks = g;
        }
        return ticker->modelGreeks.has_value();
    }

private:
    std::vector<std::pair<std::shared_ptr<Ticker>, std::optional<OptionComputation>>> pending_;
};

Table table(std::vector<Record> rows) { return Table::from_records(rows); }

double total(const GreekSummary& s, std::string_view key) { return s.totals.at(key).number(); }

Record full_row(Record extra) {
    Record r{{"underlying", "AAPL"}, {"sec_type", "OPT"}, {"quantity", 1},     {"multiplier", 1},
             {"delta", 0.0},         {"gamma", 0.0},      {"vega", 0.0},       {"theta", 0.0},
             {"rho", 0.0},           {"underlying_price", 100.0}};
    for (const auto& [k, v] : extra) r.set(k, v);
    return r;
}

// ---- compute: shape and sums ------------------------------------------------------------

TEST(GreekCompute, EmptyTableGivesNineColumnsAndZeroTotalsWithoutBrokerOrLog) {
    auto session = std::make_shared<SnapshotSession>();
    lib::log::CaptureSink capture;
    for (const Table& empty : {Table(), table({Record{}, Record{}}),
                               Table::from_columns({"underlying", "quantity"}, {Column{}, Column{}})}) {
        const GreekSummary s = GreekCalculator(session).compute(empty);
        EXPECT_EQ(s.per_symbol.columns(),
                  (std::vector<std::string>{"underlying", "delta", "gamma", "vega", "theta", "rho", "delta_exposure_net",
                                            "delta_exposure_long", "delta_exposure_short"}));
        EXPECT_EQ(s.per_symbol.num_rows(), 0u);
        EXPECT_EQ(s.totals.keys(), (std::vector<std::string>{"delta", "gamma", "vega", "theta", "rho",
                                                              "delta_exposure_net", "delta_exposure_long",
                                                              "delta_exposure_short"}));
        for (const auto& [k, v] : s.totals) EXPECT_TRUE(v.identical(Value(0.0))) << k;
    }
    EXPECT_TRUE(session->calls.empty());
    EXPECT_TRUE(capture.entries().empty());
}

TEST(GreekCompute, StockAndOptionOfOneUnderlyingSumLongAndShortRowByRow) {
    // Stock: 10 shares, no delta -> 1.0, price from market price 50: exposure +500.
    // Option: -1 x 100 x delta 0.1 = -10, gamma -1, exposure -10 x 50 = -500.
    const Table positions = table({
        Record{{"underlying", "XYZ"}, {"sec_type", "stk"}, {"quantity", 10}, {"multiplier", 1}, {"delta", NaN},
               {"gamma", 0.0}, {"vega", 0.0}, {"theta", 0.0}, {"rho", 0.0}, {"underlying_price", NaN}, {"market_price", 50.0}},
        Record{{"underlying", "XYZ"}, {"sec_type", "OPT"}, {"quantity", -1}, {"multiplier", 100}, {"delta", 0.1},
               {"gamma", 0.01}, {"vega", 0.0}, {"theta", 0.0}, {"rho", 0.0}, {"underlying_price", 50.0}, {"market_price", 2.5}},
    });
    const Table before = positions;
    lib::log::CaptureSink capture;
    const GreekSummary s = GreekCalculator(nullptr).compute(positions);
    ASSERT_EQ(s.per_symbol.num_rows(), 1u);
    const Record row = s.per_symbol.row(0);
    EXPECT_EQ(row.at("underlying"), Value("XYZ"));
    EXPECT_DOUBLE_EQ(row.at("delta").number(), 0.0);
    EXPECT_DOUBLE_EQ(row.at("gamma").number(), -1.0);
    EXPECT_DOUBLE_EQ(row.at("delta_exposure_net").number(), 0.0);
    EXPECT_DOUBLE_EQ(row.at("delta_exposure_long").number(), 500.0);
    EXPECT_DOUBLE_EQ(row.at("delta_exposure_short").number(), -500.0);
    EXPECT_DOUBLE_EQ(total(s, "delta_exposure_long"), 500.0);
    EXPECT_TRUE(positions == before);
    EXPECT_EQ(positions.columns(), before.columns());

    const auto lines = capture.with_template("Computed portfolio Greeks totals: {totals}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, lib::log::Level::info);
    EXPECT_EQ(lines[0].message,
              "Computed portfolio Greeks totals: {'delta': 0.0, 'gamma': -1.0, 'vega': 0.0, 'theta': 0.0, 'rho': 0.0, "
              "'delta_exposure_net': 0.0, 'delta_exposure_long': 500.0, 'delta_exposure_short': -500.0}");
}

struct RowCase {
    const char* name;
    Record fields;  // over full_row()
    double delta;   // scaled delta of the row
    double net;     // its delta exposure
};

TEST(GreekCompute, ScalingStockDeltasAndPrices) {
    const RowCase cases[] = {
        {"stock keeps a real delta", {{"sec_type", "STK"}, {"delta", 0.5}, {"quantity", 2}}, 1.0, 100.0},
        {"stock delta 0 -> 1", {{"sec_type", "STK"}, {"delta", 0.0}, {"quantity", 2}}, 2.0, 200.0},
        {"stock delta text -> 1", {{"sec_type", "Stk"}, {"delta", "abc"}, {"quantity", 2}}, 2.0, 200.0},
        {"stock delta none -> 1", {{"sec_type", "STK"}, {"delta", Value::none()}, {"quantity", 2}}, 2.0, 200.0},
        {"'STK ' is no stock", {{"sec_type", "STK "}, {"delta", 0.0}, {"quantity", 2}}, 0.0, 0.0},
        {"numeric text delta", {{"delta", " 0.25 "}, {"quantity", 4}}, 1.0, 100.0},
        {"multiplier 0 scales by 1", {{"delta", 0.5}, {"multiplier", 0}}, 0.5, 50.0},
        {"missing multiplier scales by 1", {{"delta", 0.5}, {"multiplier", Value::none()}}, 0.5, 50.0},
        {"negative multiplier stays", {{"delta", 0.5}, {"multiplier", -1}}, -0.5, -50.0},
        {"multiplier text", {{"delta", 0.5}, {"multiplier", "100"}}, 50.0, 5000.0},
        {"missing quantity adds nothing", {{"delta", 0.5}, {"quantity", Value::none()}}, 0.0, 0.0},
        {"option without price", {{"delta", 0.5}, {"underlying_price", Value::none()}, {"market_price", 99.0}}, 0.5, 0.0},
        {"option price 0", {{"delta", 0.5}, {"underlying_price", 0.0}, {"market_price", 99.0}}, 0.5, 0.0},
        {"option price negative", {{"delta", 0.5}, {"underlying_price", -3.0}, {"market_price", 99.0}}, 0.5, 0.0},
        {"price as text", {{"delta", 0.5}, {"underlying_price", "80"}}, 0.5, 40.0},
        {"stock negative price takes market", {{"sec_type", "STK"}, {"underlying_price", -5.0}, {"market_price", 20.0}}, 1.0, 20.0},
        {"stock negative market price -> 0", {{"sec_type", "STK"}, {"underlying_price", Value::none()}, {"market_price", -3.0}}, 1.0, 0.0},
        {"stock without market price", {{"sec_type", "STK"}, {"underlying_price", Value::none()}}, 1.0, 0.0},
        {"stock keeps a positive price", {{"sec_type", "STK"}, {"market_price", 7.0}}, 1.0, 100.0},
    };
    for (const auto& c : cases) {
        const GreekSummary s = GreekCalculator(nullptr).compute(table({full_row(c.fields)}));
        EXPECT_DOUBLE_EQ(total(s, "delta"), c.delta) << c.name;
        EXPECT_DOUBLE_EQ(total(s, "delta_exposure_net"), c.net) << c.name;
        EXPECT_DOUBLE_EQ(total(s, "delta_exposure_long"), std::max(c.net, 0.0)) << c.name;
        EXPECT_DOUBLE_EQ(total(s, "delta_exposure_short"), std::min(c.net, 0.0)) << c.name;
    }
}

TEST(GreekCompute, AbsentScalingColumnsAndBadNumbers) {
    Table no_quantity = table({full_row({{"delta", 0.5}, {"gamma", 0.2}})});
    no_quantity.drop_column("quantity");
    const GreekSummary zero = GreekCalculator(nullptr).compute(no_quantity);
    for (const auto& [k, v] : zero.totals) EXPECT_DOUBLE_EQ(v.number(), 0.0) << k;

    Table no_multiplier = table({full_row({{"delta", 0.5}, {"quantity", 3}})});
    no_multiplier.drop_column("multiplier");
    EXPECT_DOUBLE_EQ(total(GreekCalculator(nullptr).compute(no_multiplier), "delta"), 1.5);

    // A sec_type column absent: no row is a stock, so no default delta.
    Table no_type = table({full_row({{"delta", 0.0}})});
    no_type.drop_column("sec_type");
    EXPECT_DOUBLE_EQ(total(GreekCalculator(nullptr).compute(no_type), "delta"), 0.0);

    EXPECT_THROW(GreekCalculator(nullptr).compute(table({full_row({{"quantity", "ten"}})})), lib::ValueError);
    EXPECT_THROW(GreekCalculator(nullptr).compute(table({full_row({{"multiplier", "x"}})})), lib::ValueError);
}

TEST(GreekCompute, GroupsAscendingAndTotalsCountRowsWithoutUnderlying) {
    const Table positions = table({
        full_row({{"underlying", "MSFT"}, {"delta", 0.5}, {"vega", 2.0}}),
        full_row({{"underlying", "AAPL"}, {"delta", 0.25}, {"vega", 1.0}}),
        full_row({{"underlying", Value::none()}, {"delta", 0.125}, {"vega", 8.0}}),
        full_row({{"underlying", "AAPL"}, {"delta", -0.75}, {"vega", 4.0}}),
    });
    const GreekSummary s = GreekCalculator(nullptr).compute(positions);
    ASSERT_EQ(s.per_symbol.num_rows(), 2u);
    EXPECT_EQ(s.per_symbol.at(0, "underlying"), Value("AAPL"));
    EXPECT_EQ(s.per_symbol.at(1, "underlying"), Value("MSFT"));
    EXPECT_DOUBLE_EQ(s.per_symbol.at(0, "delta").number(), -0.5);
    EXPECT_DOUBLE_EQ(s.per_symbol.at(0, "vega").number(), 5.0);
    EXPECT_DOUBLE_EQ(s.per_symbol.at(0, "delta_exposure_long").number(), 25.0);
    EXPECT_DOUBLE_EQ(s.per_symbol.at(0, "delta_exposure_short").number(), -75.0);
    EXPECT_DOUBLE_EQ(total(s, "delta"), -0.5 + 0.5 + 0.125);
    EXPECT_DOUBLE_EQ(total(s, "vega"), 15.0);
}

TEST(GreekCompute, WithoutUnderlyingFailsAtGroupingAfterTheBroker) {
    auto session = std::make_shared<SnapshotSession>();
    Table positions = table({full_row({})});
    positions.drop_column("underlying");
    positions.drop_column("rho");
    try {
        GreekCalculator(session).compute(positions);
        FAIL() << "no error";
    } catch (const lib::KeyError& e) {
        EXPECT_STREQ(e.what(), "underlying");
    }
    ASSERT_FALSE(session->calls.empty());
    EXPECT_EQ(session->calls.front(), "type:2");
}

// ---- compute: when the broker is asked --------------------------------------------------

TEST(GreekCompute, BrokerAskedOnlyForAWholeMissingColumn) {
    auto session = std::make_shared<SnapshotSession>();
    // All five columns present, every cell empty: no broker traffic at all.
    const Table complete = table({full_row({{"delta", Value::none()}, {"gamma", NaN}})});
    const GreekSummary s = GreekCalculator(session).compute(complete);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_DOUBLE_EQ(total(s, "delta"), 0.0);

    // rho missing: one type switch to FROZEN, then per option row a qualification and a request.
    Table no_rho = table({full_row({{"delta", 0.3}, {"underlying", "AAPL"}, {"conid", 0}}),
                          full_row({{"underlying", "MSFT"}, {"sec_type", "STK"}})});
    no_rho.drop_column("rho");
    session->greeks_for = [](const ContractPtr&) {
        return std::optional<OptionComputation>(model(0.9, 0.9, 0.9, 0.9, std::nullopt, 1.0));
    };
    const GreekSummary filled = GreekCalculator(session).compute(no_rho);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"type:2", "qualify:AAPL", "mkt:AAPL"}));
    EXPECT_DOUBLE_EQ(total(filled, "rho"), 0.0);            // the model had no rho
    EXPECT_DOUBLE_EQ(total(filled, "delta"), 0.3 + 1.0);    // present delta kept; the stock defaults to 1
    EXPECT_DOUBLE_EQ(total(filled, "gamma"), 0.9);          // 0.0 cell of the option filled
    EXPECT_FALSE(no_rho.has_column("rho"));  // the caller's table gains nothing
}

TEST(GreekCompute, MissingColumnWithoutSessionMakesNoCall) {
    lib::log::CaptureSink capture;
    Table no_rho = table({full_row({{"rho", 0.0}})});
    no_rho.drop_column("rho");
    const GreekSummary s = GreekCalculator(nullptr).compute(no_rho);
    EXPECT_DOUBLE_EQ(total(s, "rho"), 0.0);
    EXPECT_EQ(capture.with_template("No IBKR connection available for greek enrichment").size(), 1u);
}

TEST(GreekCompute, TypeSwitchErrorStopsBeforeTheFillIn) {
    auto session = std::make_shared<SnapshotSession>();
    session->on_market_data_type = [](int) { throw lib::RuntimeError("gateway gone"); };
    Table no_rho = table({full_row({})});
    no_rho.drop_column("rho");
    EXPECT_THROW(GreekCalculator(session).compute(no_rho), lib::RuntimeError);
    EXPECT_TRUE(session->requested.empty());
}

// ---- broker fill-in ------------------------------------------------------------------

constexpr const char* UNAVAILABLE_LINE =
    "Unable to retrieve greeks for contract | symbol={symbol} expiry={expiry} strike={strike} conid={conid} "
    "underlying={underlying} reason={error}";
constexpr const char* SKIPPED_LINE =
    "Skipping position due to invalid contract data | symbol={symbol} expiry={expiry} strike={strike} "
    "conid={conid} underlying={underlying} reason={error}";

class FillIn : public ::testing::Test {
protected:
    std::shared_ptr<SnapshotSession> session = std::make_shared<SnapshotSession>();
    GreekCalculator calc{session, std::chrono::milliseconds(1234)};
    lib::log::CaptureSink capture;
};

TEST_F(FillIn, NoSessionOrNotConnectedLeavesTableUntouched) {
    const Table original = table({full_row({})});
    Table df = original;
    GreekCalculator(nullptr)._populate_greeks_from_ib(df);
    EXPECT_TRUE(df == original);
    EXPECT_EQ(capture.with_template("No IBKR connection available for greek enrichment")[0].level, lib::log::Level::debug);

    session->connected = false;
    Table without_price = table({Record{{"underlying", "AAPL"}, {"delta", 0.0}}});
    calc._populate_greeks_from_ib(without_price);
    EXPECT_FALSE(without_price.has_column("underlying_price"));
    EXPECT_EQ(capture.with_template("IBKR client is not connected; skipping greek enrichment").size(), 1u);
    EXPECT_TRUE(session->calls.empty());
}

TEST_F(FillIn, AddsThePriceColumnAndPicksOptionRowsOnly) {
    Table df = table({
        Record{{"underlying", "A"}, {"sec_type", "STK"}},  Record{{"underlying", "B"}, {"sec_type", "FUT"}},
        Record{{"underlying", "C"}, {"sec_type", "opt"}},  Record{{"underlying", "D"}, {"sec_type", "Opt"}},
        Record{{"underlying", "E"}, {"sec_type", Value::none()}},
    });
    for (const auto& g : core::GREEK_COLUMNS) df.set_constant(g, Value(0.0));
    calc._populate_greeks_from_ib(df);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"qualify:C", "mkt:C", "qualify:D", "mkt:D", "qualify:E", "mkt:E"}));
    ASSERT_TRUE(df.has_column("underlying_price"));
    EXPECT_TRUE(df.at(0, "underlying_price").is_null());
    EXPECT_DOUBLE_EQ(df.at(2, "underlying_price").number(), 101.0);
    EXPECT_DOUBLE_EQ(df.at(2, "delta").number(), 0.4);
    EXPECT_DOUBLE_EQ(df.at(0, "delta").number(), 0.0);
    EXPECT_EQ(capture.with_template("Fetching missing greeks from IBKR").size(), 1u);

    // Without a sec_type column every row takes part.
    session->calls.clear();
    Table untyped = table({Record{{"underlying", "X"}, {"delta", 0.0}, {"gamma", 0.0}, {"vega", 0.0}, {"theta", 0.0}, {"rho", 0.0}}});
    calc._populate_greeks_from_ib(untyped);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"qualify:X", "mkt:X"}));
}

TEST_F(FillIn, WaitsForEachSnapshotWithTheConfiguredTimeout) {
    // The snapshot fills only once the calculator waits for it: reading at once would find
    // no model Greeks.
    Table df = table({full_row({{"conid", 0}})});
    calc._populate_greeks_from_ib(df);
    EXPECT_EQ(session->waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1234)}));
    EXPECT_DOUBLE_EQ(df.at(0, "delta").number(), 0.4);
    EXPECT_DOUBLE_EQ(df.at(0, "rho").number(), 0.01);
}

TEST_F(FillIn, WhichCellsAreFilled) {
    session->greeks_for = [](const ContractPtr&) {
        return std::optional<OptionComputation>(model(0.4, 0.02, std::nullopt, NaN, 0.01, 99.0));
    };
    Table df = table({
        Record{{"underlying", "A"}, {"delta", 0.0}, {"gamma", Value::none()}, {"vega", 0.0}, {"theta", 0.0},
               {"rho", 0.7}, {"underlying_price", NaN}},
        Record{{"underlying", "B"}, {"delta", NaN}, {"gamma", -0.3}, {"vega", 0.0}, {"theta", 0.0}, {"rho", 0.0},
               {"underlying_price", 0.0}},
        Record{{"underlying", "C"}, {"delta", 0.0}, {"gamma", 0.0}, {"vega", 0.0}, {"theta", 0.0}, {"rho", 0.0},
               {"underlying_price", "  "}},
    });
    calc._populate_greeks_from_ib(df);
    // A: zero and none filled, 0.7 kept, vega has no model value, NaN model theta written.
    EXPECT_DOUBLE_EQ(df.at(0, "delta").number(), 0.4);
    EXPECT_DOUBLE_EQ(df.at(0, "gamma").number(), 0.02);
    EXPECT_TRUE(df.at(0, "vega").identical(Value(0.0)));
    EXPECT_TRUE(df.at(0, "theta").is_nan());
    EXPECT_DOUBLE_EQ(df.at(0, "rho").number(), 0.7);
    EXPECT_DOUBLE_EQ(df.at(0, "underlying_price").number(), 99.0);
    // B: a NaN cell counts as set and stays; a price of 0.0 is never replaced.
    EXPECT_TRUE(df.at(1, "delta").is_nan());
    EXPECT_DOUBLE_EQ(df.at(1, "gamma").number(), -0.3);
    EXPECT_TRUE(df.at(1, "underlying_price").identical(Value(0.0)));
    // C: blank text price replaced.
    EXPECT_DOUBLE_EQ(df.at(2, "underlying_price").number(), 99.0);

    // A Greek the model lacks (none or NaN) counts as 0 in the sums: each row says which.
    const auto lines = capture.with_template(UNAVAILABLE_LINE);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, lib::log::Level::warning);
        EXPECT_NE(line.message.find("reason=no model value for vega, theta"), std::string::npos) << line.message;
    }

    // No model Greeks at all: the row stays as it is, with a warning naming the position.
    session->greeks_for = [](const ContractPtr&) { return std::optional<OptionComputation>(); };
    capture.clear();
    Table quiet = table({full_row({{"symbol", "X 250117C100"}, {"expiry", "20250117"}, {"strike", 100.0}})});
    const Table before = quiet;
    calc._populate_greeks_from_ib(quiet);
    EXPECT_TRUE(quiet == before);
    const auto warnings = capture.at_level(lib::log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Unable to retrieve greeks for contract | symbol=X 250117C100 expiry=20250117 "
                                   "strike=100.0 conid=None underlying=AAPL reason=no model Greeks for the contract");
}

TEST_F(FillIn, FailingRequestIsLoggedAndTheNextRowStillAsked) {
    session->before_answer = [](const ContractPtr& c) {
        if (c->symbol == "BAD") throw BrokerError("Error 200: no security definition", Value(200));
    };
    Table df = table({full_row({{"underlying", "BAD"}, {"symbol", "BAD 250117C100"}, {"expiry", "20250117"}, {"strike", 100.0}}),
                      full_row({{"underlying", "GOOD"}})});
    calc._populate_greeks_from_ib(df);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"qualify:BAD", "mkt:BAD", "qualify:GOOD", "mkt:GOOD"}));
    const auto lines = capture.with_template(UNAVAILABLE_LINE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, lib::log::Level::warning);
    EXPECT_EQ(lines[0].message, "Unable to retrieve greeks for contract | symbol=BAD 250117C100 expiry=20250117 "
                                "strike=100.0 conid=None underlying=BAD reason=Error 200: no security definition");
    EXPECT_DOUBLE_EQ(df.at(1, "delta").number(), 0.4);
}

TEST_F(FillIn, InvalidContractDataSkipsTheRowWithAWarning) {
    Table df = table({
        Record{{"symbol", Value::none()}, {"delta", 0.0}},
        Record{{"underlying", ""}, {"symbol", ""}, {"delta", 0.0}},
        Record{{"underlying", "AAPL"}, {"strike", "abc"}, {"expiry", "20250117"}, {"delta", 0.0}},
        Record{{"underlying", "OK"}, {"delta", 0.0}},
    });
    for (const auto& g : {"gamma", "vega", "theta", "rho"}) df.set_constant(g, Value(0.0));
    calc._populate_greeks_from_ib(df);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"qualify:OK", "mkt:OK"}));
    const auto lines = capture.with_template(SKIPPED_LINE);
    ASSERT_EQ(lines.size(), 3u);
    // A missing underlying cell counts as no symbol, as an absent column does.
    EXPECT_EQ(lines[0].message, "Skipping position due to invalid contract data | symbol=None expiry=nan strike=nan "
                                "conid=None underlying=nan reason=missing symbol");
    EXPECT_EQ(lines[1].message, "Skipping position due to invalid contract data | symbol= expiry=nan strike=nan "
                                "conid=None underlying= reason=missing symbol");
    EXPECT_EQ(lines[2].message, "Skipping position due to invalid contract data | symbol=nan expiry=20250117 "
                                "strike=abc conid=None underlying=AAPL reason=invalid strike");
}

// Rows named only by their contract number (no symbol, expiry or strike) used to give
// identical lines; each line must name its own position.
TEST_F(FillIn, RowsNamedByContractNumberGiveDistinctLines) {
    session->greeks_for = [](const ContractPtr&) { return std::optional<OptionComputation>(); };
    const struct {
        Record row;
        const char* named;
    } cases[] = {
        {Record{{"underlying", "AAPL"}, {"conid", 1001}}, "conid=1001 underlying=AAPL"},
        {Record{{"underlying", "AAPL"}, {"conid", 1002}}, "conid=1002 underlying=AAPL"},
        {Record{{"underlying", "MSFT"}, {"conid", 2001}}, "conid=2001 underlying=MSFT"},
        {Record{{"underlying", "MSFT"}, {"conid", 2002}}, "conid=2002 underlying=MSFT"},
    };
    std::vector<Record> rows;
    for (const auto& c : cases) rows.push_back(full_row(c.row));
    Table df = table(rows);
    calc._populate_greeks_from_ib(df);
    const auto lines = capture.with_template(UNAVAILABLE_LINE);
    ASSERT_EQ(lines.size(), std::size(cases));
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, std::string("Unable to retrieve greeks for contract | symbol=None expiry=None "
                                                "strike=None ") +
                                        cases[i].named + " reason=no model Greeks for the contract");
        distinct.insert(lines[i].message);
    }
    EXPECT_EQ(distinct.size(), lines.size());
}

TEST_F(FillIn, RequestGoesOutWithTheQualifiedContract) {
    session->on_qualify = [](const std::vector<ContractPtr>& cs) {
        auto q = cs.front()->clone();
        q->conId = 777;
        return std::vector<ContractPtr>{q};
    };
    Table df = table({full_row({})});
    calc._populate_greeks_from_ib(df);
    ASSERT_EQ(session->requested.size(), 1u);
    EXPECT_EQ(session->requested[0]->conId, 777);

    // A qualification that fails is ignored; the request goes out with the contract as built.
    session->on_qualify = [](const std::vector<ContractPtr>&) -> std::vector<ContractPtr> {
        throw BrokerError("Error 200", Value(200));
    };
    calc._populate_greeks_from_ib(df);
    ASSERT_EQ(session->requested.size(), 2u);
    EXPECT_EQ(session->requested[1]->conId, 0);
}

// ---- option contracts ------------------------------------------------------------------

TEST_F(FillIn, ContractByConidOrFromTheRowFields) {
    struct ConidCase {
        Value conid;
        bool direct;
    };
    const ConidCase conids[] = {{Value(501), true},     {Value(501.9), true},  {Value(" 501 "), true},
                                {Value(0), false},      {Value(-5), false},    {Value(NaN), false},
                                {Value::none(), false}, {Value("abc"), false}, {Value(INF), false}};
    for (const auto& c : conids) {
        session->calls.clear();
        const ContractPtr contract = calc._build_option_contract(Record{{"conid", c.conid}, {"underlying", "AAPL"}});
        if (c.direct) {
            EXPECT_EQ(contract->conId, 501) << lib::to_str(c.conid);
            EXPECT_EQ(contract->exchange, "SMART");
            EXPECT_EQ(contract->secType, "");
            EXPECT_TRUE(session->calls.empty()) << "a contract by id is not qualified";
        } else {
            EXPECT_TRUE(is_option(contract)) << lib::to_str(c.conid);
            EXPECT_EQ(session->calls, (std::vector<std::string>{"qualify:AAPL"}));
        }
    }

    const ContractPtr full = calc._build_option_contract(Record{{"underlying", "SPY"}, {"symbol", "SPY 250321P00500000"},
                                                                {"expiry", "20250321"}, {"strike", 500}, {"right", "P"},
                                                                {"multiplier", "100"}});
    EXPECT_EQ(full->symbol, "SPY");
    EXPECT_EQ(full->lastTradeDateOrContractMonth, "20250321");
    EXPECT_DOUBLE_EQ(full->strike, 500.0);
    EXPECT_EQ(full->right, "P");
    EXPECT_EQ(full->exchange, "SMART");
    EXPECT_EQ(full->currency, "USD");
    EXPECT_EQ(full->multiplier, "100");

    // Defaults: the symbol column stands in; strike 0.0, right C, empty expiry.
    const ContractPtr bare = calc._build_option_contract(Record{{"symbol", "QQQ"}, {"right", ""}});
    EXPECT_EQ(bare->symbol, "QQQ");
    EXPECT_DOUBLE_EQ(bare->strike, 0.0);
    EXPECT_EQ(bare->right, "C");
    EXPECT_EQ(bare->lastTradeDateOrContractMonth, "");
    EXPECT_TRUE(std::isnan(calc._build_option_contract(Record{{"symbol", "Q"}, {"strike", Value()}})->strike));
    EXPECT_DOUBLE_EQ(calc._build_option_contract(Record{{"symbol", "Q"}, {"strike", Value::none()}})->strike, 0.0);
    EXPECT_DOUBLE_EQ(calc._build_option_contract(Record{{"symbol", "Q"}, {"strike", " 12.5"}})->strike, 12.5);
    // A date expiry goes out in the broker's spelling.
    EXPECT_EQ(calc._build_option_contract(Record{{"symbol", "Q"}, {"expiry", lib::make_date(2025, 3, 21)}})
                  ->lastTradeDateOrContractMonth,
              "20250321");

    try {
        calc._build_option_contract(Record{{"symbol", "Q"}, {"strike", "abc"}});
        FAIL();
    } catch (const lib::ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid strike");
        EXPECT_NE(lib::describe_exception(e).find("could not convert string to float: 'abc'"), std::string::npos);
    }
}

TEST_F(FillIn, ContractMultiplierText) {
    const std::pair<Value, const char*> cases[] = {
        {Value(), "100"},  {Value(0), "100"},     {Value(-10), "100"}, {Value("abc"), "100"}, {Value::none(), "100"},
        {Value(10), "10"}, {Value(10.7), "10"},   {Value("50"), "50"}, {Value(0.5), "0"},     {Value(INF), "100"},
    };
    for (const auto& [raw, text] : cases) {
        Record row{{"symbol", "Q"}};
        if (!raw.is_missing()) row.set("multiplier", raw);
        EXPECT_EQ(calc._build_option_contract(row)->multiplier, text) << lib::to_str(raw);
    }
    EXPECT_EQ(GreekCalculator(nullptr)._build_option_contract(Record{{"symbol", "Q"}})->multiplier, "100");
    EXPECT_EQ(capture.with_template("No IBKR connection available for contract qualification").size(), 1u);
}

// ---- with the simulated gateway ----------------------------------------------------------

TEST(GreekFillInSimulated, SnapshotsArriveWithinTheTimeoutOnly) {
    host::broker::SimulationSettings settings;
    settings.clock = std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15));
    settings.mkt_data_delay = std::chrono::milliseconds(50);
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>(settings);

    // A listed contract: the chain's first expiry and the strike nearest the spot.
    const auto chains = run(session->reqSecDefOptParamsAsync("AAPL", "SMART", "STK", 0));
    ASSERT_EQ(chains.size(), 1u);
    const std::string expiry = chains.front().expirations.at(2);
    double strike = 0.0;
    for (const Value& k : chains.front().strikes) {
        if (strike == 0.0 || std::fabs(k.number() - session->spot("AAPL")) < std::fabs(strike - session->spot("AAPL"))) {
            strike = k.number();
        }
    }
    Table positions = table({Record{{"underlying", "AAPL"}, {"sec_type", "OPT"}, {"quantity", 2}, {"multiplier", 100},
                                    {"expiry", expiry}, {"strike", strike}, {"right", "C"}}});

    // What the gateway's model says for this contract, asked independently.
    session->reqMarketDataType(2);
    auto contract = std::make_shared<Option>("AAPL", expiry, strike, "C", "SMART", "USD");
    const auto expected = session->reqTickers({session->qualifyContracts({contract}).front()}).front().modelGreeks;
    ASSERT_TRUE(expected.has_value());

    const GreekSummary s = GreekCalculator(session, std::chrono::milliseconds(100)).compute(positions);
    EXPECT_EQ(session->market_data_type(), 2);
    EXPECT_DOUBLE_EQ(total(s, "delta"), *expected->delta * 200.0);
    EXPECT_DOUBLE_EQ(total(s, "theta"), *expected->theta * 200.0);
    EXPECT_DOUBLE_EQ(total(s, "delta_exposure_net"), *expected->delta * 200.0 * *expected->undPrice);

    // A row naming its option only by contract number, in a process that never asked for
    // that contract before: the gateway knows it all the same.
    auto fresh = std::make_shared<host::broker::SimulatedBrokerSession>(settings);
    fresh->reqMarketDataType(2);
    const std::int64_t conid = session->qualifyContracts({contract}).front()->conId;
    Table by_conid = table({Record{{"underlying", "AAPL"}, {"sec_type", "OPT"}, {"quantity", 2}, {"multiplier", 100},
                                   {"conid", conid}}});
    const GreekSummary s_conid = GreekCalculator(fresh, std::chrono::milliseconds(100)).compute(by_conid);
    EXPECT_DOUBLE_EQ(total(s_conid, "delta"), *expected->delta * 200.0);
    EXPECT_DOUBLE_EQ(total(s_conid, "vega"), *expected->vega * 200.0);

    // A snapshot slower than the time-out counts as one without Greeks.
    session->settings().mkt_data_delay = std::chrono::milliseconds(500);
    const GreekSummary late = GreekCalculator(session, std::chrono::milliseconds(100)).compute(positions);
    EXPECT_DOUBLE_EQ(total(late, "delta"), 0.0);
    EXPECT_EQ(session->pending_snapshots(), 1u);
}

// ---- concentration ----------------------------------------------------------------------

TEST(Concentration, EmptyTable) {
    const auto c = core::compute_concentration(Table());
    EXPECT_EQ(c.table.columns(), (std::vector<std::string>{"underlying", "gross_exposure", "gross_pct"}));
    EXPECT_EQ(c.table.num_rows(), 0u);
    EXPECT_EQ(c.gross_pct.size(), 0u);
    EXPECT_EQ(c.gross_pct.name, "gross_pct");
    EXPECT_EQ(c.gross_pct.index_name, "underlying");
    EXPECT_TRUE(c.totals == (Record{{"gross_total", 0.0}}));
}

TEST(Concentration, ShortsAddToGrossAndLargestComesFirst) {
    const Table positions = table({
        Record{{"underlying", "MSFT"}, {"market_value", 100.0}, {"cost_basis", 1e6}},
        Record{{"underlying", "AAPL"}, {"market_value", 300.0}},
        Record{{"underlying", "AAPL"}, {"market_value", -100.0}},
        Record{{"underlying", Value::none()}, {"market_value", 5000.0}},
        Record{{"underlying", "IBM"}, {"market_value", Value::none()}},
    });
    const Table before = positions;
    const auto c = core::compute_concentration(positions);
    ASSERT_EQ(c.table.num_rows(), 3u);
    EXPECT_EQ(c.table.row(0), (Record{{"underlying", "AAPL"}, {"gross_exposure", 400.0}, {"gross_pct", 0.8}}));
    EXPECT_EQ(c.table.row(1), (Record{{"underlying", "MSFT"}, {"gross_exposure", 100.0}, {"gross_pct", 0.2}}));
    EXPECT_EQ(c.table.row(2), (Record{{"underlying", "IBM"}, {"gross_exposure", 0.0}, {"gross_pct", 0.0}}));
    EXPECT_EQ(c.gross_pct.index, (Column{Value("AAPL"), Value("MSFT"), Value("IBM")}));
    EXPECT_EQ(c.gross_pct.values, (Column{Value(0.8), Value(0.2), Value(0.0)}));
    EXPECT_TRUE(c.totals == (Record{{"gross_total", 500.0}}));
    EXPECT_TRUE(positions == before);
    EXPECT_EQ(positions.columns(), before.columns());
}

TEST(Concentration, ValueColumnChoiceTiesAndZeroTotal) {
    // cost_basis only without market_value; a text that is no number counts 0.
    const auto by_cost = core::compute_concentration(table({
        Record{{"underlying", "B"}, {"cost_basis", "250"}},
        Record{{"underlying", "A"}, {"cost_basis", -250.0}},
        Record{{"underlying", "C"}, {"cost_basis", "n/a"}},
    }));
    ASSERT_EQ(by_cost.table.num_rows(), 3u);
    EXPECT_EQ(by_cost.table.at(0, "underlying"), Value("A"));  // tie in ascending order
    EXPECT_EQ(by_cost.table.at(1, "underlying"), Value("B"));
    EXPECT_DOUBLE_EQ(by_cost.table.at(0, "gross_pct").number() + by_cost.table.at(1, "gross_pct").number(), 1.0);

    const auto neither = core::compute_concentration(table({Record{{"underlying", "A"}}, Record{{"underlying", "B"}}}));
    ASSERT_EQ(neither.table.num_rows(), 2u);
    EXPECT_TRUE(neither.table.at(1, "gross_pct").identical(Value(0.0)));
    EXPECT_TRUE(neither.totals.at("gross_total").identical(Value(0.0)));

    EXPECT_THROW(core::compute_concentration(table({Record{{"market_value", 1.0}}})), lib::KeyError);
}

// ---- sums that overflow ------------------------------------------------------------------

// Finite cells whose sum leaves the double range would print as null, turn every share into
// 0 and hide every breach: the sum is refused instead, naming the measure.
TEST(SumsThatOverflow, AreRefusedNamingTheMeasure) {
    const double BIG = 1e308;
    auto row = [](const char* underlying, Record extra) {
        // No delta exposure unless a case sets a price.
        if (!extra.contains("underlying_price")) extra.set("underlying_price", 0.0);
        extra.set("underlying", underlying ? Value(underlying) : Value::none());
        return full_row(std::move(extra));
    };
    struct Case {
        const char* name;
        std::vector<Record> rows;
        const char* greeks;         // the error of compute, nullptr: none
        const char* concentration;  // the error of compute_concentration, nullptr: none
    };
    const char* cause = " overflows (the positions' values are too large to add up)";
    const Case cases[] = {
        {"gross total of three underlyings",
         {row("AAA", {{"market_value", BIG}}), row("BBB", {{"market_value", BIG}}), row("CCC", {{"market_value", 10.0}})},
         nullptr, "portfolio gross exposure total"},
        {"gross exposure of one underlying, a short among it",
         {row("AAA", {{"market_value", BIG}}), row("AAA", {{"market_value", -BIG}})}, nullptr,
         "gross_exposure sum of an underlying"},
        {"delta of one underlying", {row("AAA", {{"delta", BIG}}), row("AAA", {{"delta", BIG}})},
         "delta sum of an underlying", nullptr},
        {"delta total over two underlyings", {row("AAA", {{"delta", BIG}}), row("BBB", {{"delta", BIG}})},
         "portfolio delta total", nullptr},
        {"delta total of rows without an underlying", {row(nullptr, {{"vega", BIG}}), row(nullptr, {{"vega", BIG}})},
         "portfolio vega total", nullptr},
        {"a row's Greek times its size", {row("AAA", {{"gamma", 1e200}, {"quantity", 1e200}})},
         "gamma sum of an underlying", nullptr},
        {"a stock's size times its multiplier", {row("AAA", {{"sec_type", "STK"}, {"quantity", 1e200}, {"multiplier", 1e200}})},
         "delta sum of an underlying", nullptr},
        {"overflows of both signs make NaN",
         {row("AAA", {{"theta", 1e200}, {"quantity", 1e200}}), row("AAA", {{"theta", -1e200}, {"quantity", 1e200}})},
         "theta sum of an underlying", nullptr},
        {"delta times the underlying price", {row("AAA", {{"delta", 1e200}, {"underlying_price", 1e200}})},
         "delta_exposure_net sum of an underlying", nullptr},
        {"short exposure of two underlyings",
         {row("AAA", {{"delta", -1e300}, {"underlying_price", 1e8}}), row("BBB", {{"delta", -1e300}, {"underlying_price", 1e8}})},
         "portfolio delta_exposure_net total", nullptr},
        {"the largest finite sums pass",
         {row("AAA", {{"delta", BIG}, {"market_value", BIG}}), row("BBB", {{"delta", -BIG}, {"market_value", 1e307}}),
          row("CCC", {{"rho", -BIG}, {"quantity", Value::none()}, {"market_value", Value::none()}})},
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table positions = table(c.rows);
        const auto expect = [&](const char* what, const auto& run) {
            if (what == nullptr) {
                EXPECT_NO_THROW(run());
                return;
            }
            try {
                run();
                ADD_FAILURE() << "no error, wanted: " << what;
            } catch (const core::NonFiniteSumError& e) {
                EXPECT_EQ(std::string(e.what()), std::string(what) + cause);
            }
        };
        expect(c.greeks, [&] { GreekCalculator(nullptr).compute(positions); });
        expect(c.concentration, [&] { core::compute_concentration(positions); });
    }
    const GreekSummary largest = GreekCalculator(nullptr).compute(table(cases[std::size(cases) - 1].rows));
    EXPECT_EQ(total(largest, "delta"), 0.0);
    EXPECT_EQ(largest.per_symbol.at(0, "delta").number(), BIG);
}

TEST(DeltaExposure, PerUnderlyingNetByTheCalculatorRules) {
    const Table empty = core::compute_delta_exposure(Table());
    EXPECT_EQ(empty.columns(), (std::vector<std::string>{"underlying", "delta_exposure"}));
    const Table t = core::compute_delta_exposure(table({
        full_row({{"underlying", "B"}, {"delta", 0.5}}),
        full_row({{"underlying", "A"}, {"sec_type", "STK"}, {"quantity", 3}}),
    }));
    ASSERT_EQ(t.num_rows(), 2u);
    EXPECT_EQ(t.row(0), (Record{{"underlying", "A"}, {"delta_exposure", 300.0}}));
    EXPECT_EQ(t.row(1), (Record{{"underlying", "B"}, {"delta_exposure", 50.0}}));
}

}  // namespace
