// The scanners over an 18,084-row chain: six symbols of the condor's default allow-list,
// eleven expiries, 137 strikes a side, Black-Scholes quotes and Greeks (the test fixture),
// so the deltas, bands and wings are those of a real chain.
//
// on_data/NAME/snapshots: one call over the six snapshots, their to_table included;
// on_data/NAME/tables:    the same over ready tables (the call copies each);
// create_all:             the factory builds every scanner and each runs once (snapshots);
// to_table:               the six snapshots' tables alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/strategies/chain_fixture.hpp"
#include "host/strategies/base.hpp"
#include "lib/clock.hpp"
#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "services/scanroster.hpp"

namespace {

using namespace quillon;
using host::strategies::Settings;
using services::StrategyFactory;

std::vector<core::OptionChainSnapshot> chain() {
    const std::vector<fixture::ChainSpec> specs = {
        {"SPY", 500.0, 0.16, 2.5, 68}, {"QQQ", 430.0, 0.20, 2.5, 68}, {"IWM", 200.0, 0.22, 1.0, 68},
        {"NVDA", 120.0, 0.45, 1.0, 68}, {"AAPL", 190.0, 0.25, 1.0, 68}, {"MSFT", 410.0, 0.22, 2.5, 68}};
    std::vector<core::OptionChainSnapshot> out;
    for (const auto& spec : specs) out.push_back(fixture::snapshot(spec));
    return out;
}

const std::vector<core::OptionChainSnapshot>& snapshots() {
    static const auto snaps = chain();
    return snaps;
}

const std::vector<lib::Table>& tables() {
    static const auto ts = [] {
        std::vector<lib::Table> out;
        for (const auto& s : snapshots()) out.push_back(s.to_table());
        return out;
    }();
    return ts;
}

// Every scanner on, whatever it needs to be switched on by.
const Settings SETTINGS{{"enabled", true}};

std::size_t rows() {
    std::size_t n = 0;
    for (const auto& s : snapshots()) n += s.options.size();
    return n;
}

template <class Items>
void on_data(benchmark::State& state, const std::string& name, const Items& source) {
    const auto scanner = StrategyFactory().create(name, SETTINGS);
    if (!scanner) {
        state.SkipWithError("no scanner");
        return;
    }
    scanner->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    const auto items = host::strategies::chain_items(source);
    std::size_t signals = 0;
    for (auto _ : state) {
        auto out = scanner->on_data(items);
        signals = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["signals"] = static_cast<double>(signals);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows()));
}

void BM_CreateAll(benchmark::State& state) {
    const auto items = host::strategies::chain_items(snapshots());
    const auto clock = std::make_shared<lib::ManualClock>(fixture::NOW);
    for (auto _ : state) {
        auto scanners = StrategyFactory().create_all(SETTINGS);
        std::size_t signals = 0;
        for (auto& s : scanners) {
            s->set_clock(clock);
            signals += s->on_data(items).size();
        }
        benchmark::DoNotOptimize(signals);
    }
}
BENCHMARK(BM_CreateAll)->Unit(benchmark::kMillisecond);

// What the snapshots variants spend before any scanner work.
void BM_ToTable(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : snapshots()) benchmark::DoNotOptimize(s.to_table());
    }
}
BENCHMARK(BM_ToTable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    std::printf("chain: %zu rows in %zu snapshots\n", rows(), snapshots().size());
    for (const std::string& name : StrategyFactory().get_available_strategies()) {
        benchmark::RegisterBenchmark(("on_data/" + name + "/snapshots").c_str(),
                                     [name](benchmark::State& s) { on_data(s, name, snapshots()); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("on_data/" + name + "/tables").c_str(),
                                     [name](benchmark::State& s) { on_data(s, name, tables()); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
