// Greek sums, concentration and limit checks over a large book: 100,000 positions across
// 500 underlyings, or one underlying per position (the argument), every Greek column present
// (no broker traffic).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/greeks.hpp"
#include "core/rules.hpp"
#include "lib/log.hpp"
#include "lib/yaml.hpp"

namespace {

using namespace quillon;

constexpr std::size_t POSITIONS = 100'000;

lib::Table book(std::size_t underlyings) {
    std::vector<std::string> names = {"underlying", "symbol", "sec_type", "quantity", "multiplier", "delta",
                                      "gamma", "vega", "theta", "rho", "underlying_price", "market_price",
                                      "market_value", "cost_basis", "conid", "expiry", "strike", "right",
                                      "open_interest", "bid_ask_spread_pct"};
    std::vector<lib::Column> cols(names.size());
    for (auto& c : cols) c.reserve(POSITIONS);
    for (std::size_t i = 0; i < POSITIONS; ++i) {
        const std::size_t u = (i * 7919) % underlyings;  // scattered, not sorted
        const bool stock = i % 10 == 0;
        const double price = 20.0 + static_cast<double>(u);
        const double qty = static_cast<double>(static_cast<int>(i % 21) - 10);
        const double mark = stock ? price : 1.0 + static_cast<double>(i % 50) / 10.0;
        const double mult = stock ? 1.0 : 100.0;
        const std::string und = "U" + std::to_string(u);
        std::size_t k = 0;
        cols[k++].emplace_back(und);
        cols[k++].emplace_back(stock ? und : und + " OPT" + std::to_string(i));
        cols[k++].emplace_back(stock ? "STK" : "OPT");
        cols[k++].emplace_back(qty);
        cols[k++].emplace_back(mult);
        cols[k++].emplace_back(stock ? 1.0 : 0.5 - static_cast<double>(i % 100) / 100.0);
        cols[k++].emplace_back(stock ? 0.0 : 0.01);
        cols[k++].emplace_back(stock ? 0.0 : 0.2);
        cols[k++].emplace_back(stock ? 0.0 : -0.05);
        cols[k++].emplace_back(stock ? 0.0 : 0.03);
        cols[k++].emplace_back(price);
        cols[k++].emplace_back(mark);
        cols[k++].emplace_back(qty * mark * mult);
        cols[k++].emplace_back(qty * mark * mult * 0.9);
        cols[k++].emplace_back(static_cast<std::int64_t>(100000 + i));
        cols[k++].emplace_back(stock ? lib::Value::none() : lib::Value("20250321"));
        cols[k++].emplace_back(stock ? 0.0 : price);
        cols[k++].emplace_back(stock ? "" : (i % 2 ? "C" : "P"));
        cols[k++].emplace_back(static_cast<double>(i % 1000));
        cols[k++].emplace_back(static_cast<double>(i % 40) / 10.0);
    }
    return lib::Table::from_columns(names, std::move(cols));
}

const lib::Table& shared_book(const benchmark::State& state) {
    static std::map<std::int64_t, lib::Table> books;
    auto it = books.find(state.range(0));
    if (it == books.end()) it = books.emplace(state.range(0), book(static_cast<std::size_t>(state.range(0)))).first;
    return it->second;
}

const core::RiskLimitConfig& limits() {
    static const core::RiskLimitConfig cfg{
        lib::parse_yaml("delta: {per_symbol: 5000, total: 100000}\n"
                        "vega: {per_symbol: 2000}\n"
                        "theta_min: -50000\n"
                        "concentration: {max_symbol_pct_gross: 0.003}\n"
                        "liquidity: {min_open_interest: 20, max_bid_ask_spread_pct: 3.5}\n"),
        lib::Yaml::mapping()};
    return cfg;
}

void BM_Compute(benchmark::State& state) {
    lib::log::set_level(lib::log::Level::error);
    const lib::Table& positions = shared_book(state);
    core::GreekCalculator calc(nullptr);
    for (auto _ : state) {
        auto summary = calc.compute(positions);
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_Compute)->ArgName("underlyings")->Arg(500)->Arg(POSITIONS)->Unit(benchmark::kMillisecond);

void BM_Concentration(benchmark::State& state) {
    const lib::Table& positions = shared_book(state);
    for (auto _ : state) {
        auto c = core::compute_concentration(positions);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_Concentration)->ArgName("underlyings")->Arg(500)->Arg(POSITIONS)->Unit(benchmark::kMillisecond);

void BM_Evaluate(benchmark::State& state) {
    lib::log::set_level(lib::log::Level::error);
    const lib::Table& positions = shared_book(state);
    const auto summary = core::GreekCalculator(nullptr).compute(positions);
    const auto conc = core::compute_concentration(positions);
    core::RiskEvaluator evaluator(limits());
    std::size_t breaches = 0;
    for (auto _ : state) {
        auto found = evaluator.evaluate(summary.per_symbol, summary.totals, conc.table, positions);
        breaches = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["breaches"] = static_cast<double>(breaches);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_Evaluate)->ArgName("underlyings")->Arg(500)->Arg(POSITIONS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
