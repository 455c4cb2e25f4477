// The scanner factory: names and aliases, unknown names, failing constructors, and the five
// scanners over the realistic chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "../strategies/chain_fixture.hpp"
#include "host/strategies/base.hpp"
#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "services/scanroster.hpp"
#include "strategies/wingscan.hpp"

#include "strategies/debitscan.hpp"
#include "strategies/diagonalscan.hpp"
#include "strategies/floorscan.hpp"
#include "strategies/yieldscan.hpp"

namespace quillon::services {
namespace {

using host::strategies::BaseOptionStrategy;
using host::strategies::Setting;
using host::strategies::Settings;
using host::strategies::TradeSignal;
using lib::Value;
using strategies::IronCondorStrategy;

// The name factory_lines filters on. If the factory logged under another name, the tests that
// expect one line would fail, but the one that expects no lines would pass without checking
// anything.
const char* const LOGGER = "quillon.services.scanroster";

// Entries keep the order they were captured in. Dropping other loggers lets the tests count
// factory messages exactly, even when a scanner writes lines of its own.
std::vector<lib::log::Entry> factory_lines(const lib::log::CaptureSink& cap) {
    std::vector<lib::log::Entry> out;
    for (const auto& e : cap.entries()) {
        if (e.logger == LOGGER) out.push_back(e);
    }
    return out;
}

TEST(StrategyFactory, NamesAndAliasesInTheirOrder) {
    const StrategyFactory factory;
    // The vectors are compared in order, not as sets. Later tests pair results with names by
    // position, so a reordered map shows up here first.
    EXPECT_EQ(factory.get_available_strategies(),
              (std::vector<std::string>{"put_credit_spread", "vertical_spread", "iron_condor", "covered_call", "pmcc"}));
    std::vector<std::pair<std::string, std::string>> aliases;
    for (const auto& a : StrategyFactory::ALIASES) aliases.emplace_back(a.alias, a.name);
    EXPECT_EQ(aliases, (std::vector<std::pair<std::string, std::string>>{{"put_credit", "put_credit_spread"},
                                                                         {"vertical", "vertical_spread"},
                                                                         {"iron", "iron_condor"},
                                                                         {"call", "covered_call"},
                                                                         {"poor_mans_covered_call", "pmcc"}}));
    // Every alias leads to a canonical name.
    std::set<std::string> names;
    for (const auto& e : StrategyFactory::STRATEGY_MAP) names.emplace(e.name);
    for (const auto& a : StrategyFactory::ALIASES) EXPECT_TRUE(names.contains(std::string(a.name))) << a.alias;
}

TEST(StrategyFactory, CaseAndSurroundingSpaceDoNotMatter) {
    const StrategyFactory factory;
    // std::type_info cannot be copied, so the table holds references; the objects typeid names
    // live until the program ends.
    const struct {
        const char* name;
        const std::type_info& type;
    } cases[] = {
        {"iron_condor", typeid(IronCondorStrategy)},
        {"IRON", typeid(IronCondorStrategy)},
        {" \tIron_Condor \n", typeid(IronCondorStrategy)},
        {" Covered_Call ", typeid(strategies::CoveredCallStrategy)},
        {"CALL", typeid(strategies::CoveredCallStrategy)},
        {"poor_mans_covered_call", typeid(strategies::PoorMansCoveredCallStrategy)},
        {"PMCC", typeid(strategies::PoorMansCoveredCallStrategy)},
        {"put_credit", typeid(strategies::PutCreditSpreadStrategy)},
        {"Vertical", typeid(strategies::VerticalSpreadStrategy)},
    };
    // One sink spans the whole loop, so a stray factory line from any of the cases fails the check
    // after it.
    lib::log::CaptureSink cap;
    for (const auto& c : cases) {
        const auto scanner = factory.create(c.name);
        ASSERT_NE(scanner, nullptr) << c.name;
        // typeid applied to a reference to a polymorphic object gives its dynamic type, so the
        // comparison needs the exact class; a subclass of the expected one would not match.
        const BaseOptionStrategy& made = *scanner;
        EXPECT_EQ(typeid(made), c.type) << c.name;
    }
    EXPECT_TRUE(factory_lines(cap).empty());
}

TEST(StrategyFactory, UnknownNamesAnswerNoneWithAWarningNamingThemAsGiven) {
    const StrategyFactory factory;
    // Near misses of real names: a hyphen, an inner space or a missing underscore must not be
    // forgiven, although case and outer space are. "{name}" checks that braces in the input reach
    // the message unchanged, and "  nope " that its spaces do too.
    for (const std::string name : {"put-credit", "covered call", "iron condor", "  nope ", "{name}", "iron_condor_2", "",
                                   "ironcondor"}) {
        // A new sink for each name, so the count of one belongs to this call alone.
        lib::log::CaptureSink cap;
        EXPECT_EQ(factory.create(name), nullptr) << name;
        const auto lines = factory_lines(cap);
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].level, lib::log::Level::warning);
        EXPECT_EQ(lines[0].message, "Unknown strategy: " + name);
    }
}

TEST(StrategyFactory, SettingsReachTheScannerAndAFailingConstructorIsLoggedNotThrown) {
    const StrategyFactory factory;
    // Three kinds of value go in: the integer 5 is read back as the double 5.0, and "spy,qqq" is
    // split at the comma and upper-cased into a set.
    const auto made = factory.create("iron", {{"spread_width", 5}, {"allowed_symbols", "spy,qqq"}, {"min_credit", 0.5}});
    ASSERT_NE(made, nullptr);
    // A dynamic_cast to a reference throws std::bad_cast on a mismatch, so a wrong scanner type
    // fails the test here.
    const auto& condor = dynamic_cast<const IronCondorStrategy&>(*made);
    EXPECT_EQ(condor.spread_width, 5.0);
    EXPECT_EQ(condor.allowed_symbols, (std::set<std::string>{"SPY", "QQQ"}));
    EXPECT_TRUE(condor.settings().contains("min_credit"));

    // Text where the iron condor constructor expects something else. Building the scanner directly
    // first captures the real error text, so the expected log line below does not repeat its
    // wording.
    const Settings refused{{"premium_threshold", "a lot"}};
    std::string why;
    try {
        IronCondorStrategy direct(refused);
    } catch (const lib::TypeError& e) {
        why = e.what();
    }
    // Still empty means that the constructor did not throw lib::TypeError, and the messages
    // compared below would have no reason to match.
    ASSERT_FALSE(why.empty());
    // Both spellings resolve to the iron condor, yet the error line must quote the name as the
    // caller wrote it, capital letter and leading space included.
    for (const std::string name : {"Iron", " iron_condor"}) {
        lib::log::CaptureSink cap;
        EXPECT_EQ(factory.create(name, refused), nullptr);
        const auto lines = factory_lines(cap);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, lib::log::Level::error);
        EXPECT_EQ(lines[0].message, "Failed to create strategy " + name + ": " + why);
        EXPECT_TRUE(lines[0].exception.empty()) << "no traceback";
    }

    // create_all leaves out only the scanner that refused; the others are still made.
    lib::log::CaptureSink cap;
    // Every scanner gets the same refused settings, and only the iron condor objects: with five
    // names in the map, four scanners come back and one line is logged.
    const auto all = factory.create_all(refused);
    EXPECT_EQ(all.size(), StrategyFactory::STRATEGY_MAP.size() - 1);
    for (const auto& s : all) EXPECT_EQ(dynamic_cast<const IronCondorStrategy*>(s.get()), nullptr);
    EXPECT_EQ(factory_lines(cap).size(), 1u);
}

TEST(StrategyFactory, CreateAllMakesOneScannerPerNameInMapOrder) {
    const StrategyFactory factory;
    const auto all = factory.create_all();
    // Fatal on a mismatch, because the loop uses the same index for both sequences.
    ASSERT_EQ(all.size(), StrategyFactory::STRATEGY_MAP.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const BaseOptionStrategy& made = *all[i];
        EXPECT_EQ(typeid(made), *StrategyFactory::STRATEGY_MAP[i].make.type) << StrategyFactory::STRATEGY_MAP[i].name;
    }
}


TEST(StrategyFactory, CoveredCallIsOnOnlyWithEnabled) {
    const StrategyFactory factory;
    const auto snaps = fixture::snapshots();
    // The off case leaves "enabled" unset instead of setting it to false, so it is the default
    // that gets tested.
    for (const bool enabled : {false, true}) {
        Settings settings;
        if (enabled) settings.set("enabled", true);
        const auto scanner = factory.create("call", settings);
        ASSERT_NE(scanner, nullptr);
        // The clock is pinned to the fixture's own time before on_data runs, so the result does
        // not depend on the day the test runs.
        scanner->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
        lib::log::CaptureSink cap;
        scanner->on_data(host::strategies::chain_items(snaps));
        EXPECT_EQ(cap.with_template("CoveredCallStrategy disabled; skipping evaluation").size(), enabled ? 0u : 1u);
    }
}

// "Bull put spread: short 180.00P long 175.00P credit ..." -> 175.0
double long_put_strike(const std::string& rationale) {
    // The marker is 7 characters long, so the substring starts at the digits: "175.00P credit ..."
    // is parsed up to the P and gives 175.0. Without the marker the result is NaN, which makes any
    // less-than check fail instead of passing unnoticed.
    const auto at = rationale.find("P long ");
    if (at == std::string::npos) return std::nan("");
    return std::stod(rationale.substr(at + 7));
}

TEST(StrategyFactory, FiveScannersOverTheRealisticChain) {
    const StrategyFactory factory;
    const auto snaps = fixture::snapshots();
    // ADD_FAILURE is used because the fatal ASSERT macros return void and cannot sit in a lambda
    // that returns a double. The 0.0 only lets the test run on after the failure is recorded.
    auto spot = [&](const std::string& symbol) {
        for (const auto& s : snaps) {
            if (s.symbol == symbol) return s.underlying_price;
        }
        ADD_FAILURE() << "no snapshot for " << symbol;
        return 0.0;
    };
    // Without "enabled" the covered call scanner skips its evaluation and would find nothing.
    const auto scanners = factory.create_all({{"enabled", true}});
    ASSERT_EQ(scanners.size(), 5u);
    // Allowed directions by position, in map order; entry k belongs to scanner k.
    const std::vector<std::set<std::string>> labels = {
        {"BULL_PUT_CREDIT_SPREAD"},
        {"BULL_CALL_DEBIT_SPREAD", "BEAR_PUT_DEBIT_SPREAD"},
        {"SHORT_CONDOR_CALL", "LONG_CONDOR_CALL", "SHORT_CONDOR_PUT", "LONG_CONDOR_PUT"},
        {"SHORT_CALL"},
        {"LONG_PMCC_LEAPS", "SHORT_PMCC_CALL"}};
    for (std::size_t k = 0; k < scanners.size(); ++k) {
        const std::string name(StrategyFactory::STRATEGY_MAP[k].name);
        scanners[k]->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
        const auto answered = scanners[k]->on_data(host::strategies::chain_items(snaps));
        std::vector<TradeSignal> signals;
        for (const auto& s : answered) {
            ASSERT_TRUE(s) << name;  // the host base answers every signal
            EXPECT_TRUE(labels[k].contains(s->direction)) << name << ": " << s->direction;
            EXPECT_TRUE(s->option_type == "CALL" || s->option_type == "PUT") << name;
            signals.push_back(*s);
        }
        // The invariants below hold over nothing when a scanner finds nothing.
        ASSERT_FALSE(signals.empty()) << name << " found nothing on the realistic chain";
        if (name == "iron_condor") {
            // Each condor arrives as four consecutive signals. The check is fatal because the loop
            // reads up to index i + 3.
            ASSERT_EQ(signals.size() % 4, 0u);
            const double width = dynamic_cast<const IronCondorStrategy&>(*scanners[k]).spread_width;
            for (std::size_t i = 0; i < signals.size(); i += 4) {
                // The legs are expected as short call, long call, short put, long put. With a
                // width of 5 and short strikes of 190 and 170, the long strikes must be 195 and
                // 165.
                const TradeSignal &sc = signals[i], &lc = signals[i + 1], &sp = signals[i + 2], &lp = signals[i + 3];
                EXPECT_EQ(lc.strike - sc.strike, width);
                EXPECT_EQ(sp.strike - lp.strike, width);
                EXPECT_LT(sp.strike, sc.strike);
                for (const TradeSignal* leg : {&lc, &sp, &lp}) {
                    EXPECT_EQ(leg->symbol, sc.symbol);
                    EXPECT_EQ(leg->expiry.us, sc.expiry.us);
                    EXPECT_EQ(leg->rationale, sc.rationale);
                }
            }
        } else if (name == "put_credit_spread") {
            for (const auto& s : signals) {
                // A spread is one signal carrying the short strike; the long strike is read from
                // the rationale text. For a 180/175 spread this checks 175 < 180.
                EXPECT_LT(long_put_strike(s.rationale), s.strike) << s.rationale;
                EXPECT_LE(s.strike, spot(s.symbol)) << s.rationale;
            }
        } else if (name == "pmcc") {
            ASSERT_EQ(signals.size() % 2, 0u);
            for (std::size_t i = 0; i < signals.size(); i += 2) {
                EXPECT_EQ(signals[i].direction, "LONG_PMCC_LEAPS");
                EXPECT_EQ(signals[i + 1].direction, "SHORT_PMCC_CALL");
                // Signals come in pairs, the long call first; the short call must expire strictly
                // earlier.
                EXPECT_LT(signals[i + 1].expiry.us, signals[i].expiry.us) << signals[i].rationale;
            }
        } else if (name == "covered_call") {
            // Strictly above the spot, while the short put above may also sit exactly at it.
            for (const auto& s : signals) EXPECT_GT(s.strike, spot(s.symbol)) << s.rationale;
        }
    }
}


// scan works through a watchlist one symbol at a time: each scanner of the factory answers
// for all the snapshots what it answers for each alone, one after the other, signals and
// emitted signals alike. A scanner that ranked or capped across symbols would fail here.
TEST(StrategyFactory, EachScannerJudgesEachSymbolAlone) {
    const StrategyFactory factory;
    const auto snaps = fixture::snapshots();
    ASSERT_GE(snaps.size(), 3u);
    // A cap of 2 against at least three symbols: applied across the whole chain it would leave 2
    // ideas in all, while separate runs may give up to 2 for each symbol, so the lists would
    // differ.
    const host::strategies::Settings settings = {{"enabled", true}, {"max_trade_ideas", 2}};
    // Two separate sets of scanners, so that what one run emits cannot leak into the other's
    // record.
    const auto together = factory.create_all(settings);
    const auto apart = factory.create_all(settings);
    ASSERT_EQ(together.size(), StrategyFactory::STRATEGY_MAP.size());
    for (std::size_t k = 0; k < together.size(); ++k) {
        const std::string name(StrategyFactory::STRATEGY_MAP[k].name);
        for (const auto* scanners : {&together, &apart})
            (*scanners)[k]->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
        const auto all = together[k]->on_data(host::strategies::chain_items(snaps));
        host::strategies::SignalList one_by_one;
        for (const auto& snapshot : snaps) {
            const auto answered = apart[k]->on_data(host::strategies::chain_items(std::vector{snapshot}));
            // Appended in snapshot order, since the comparison with the single run is also by
            // order.
            one_by_one.insert(one_by_one.end(), answered.begin(), answered.end());
        }
        // Two empty lists would be equal, so the comparison needs at least one signal to mean
        // anything.
        EXPECT_FALSE(all.empty()) << name;
        EXPECT_EQ(one_by_one, all) << name;
        // The scanner in apart is called once per snapshot, so its emitted signals must add up
        // over the calls to match those of the single call.
        EXPECT_EQ(apart[k]->emitted_signals(), together[k]->emitted_signals()) << name;
    }
}

}  // namespace
}  // namespace quillon::services
