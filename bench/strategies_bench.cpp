// Scanner speed: the PMCC and covered call scanners over the 18,000-row realistic chain
// (eight snapshots of 2,250 rows), fed as snapshots (the scanner builds each table through
// to_table) and as ready tables; to_table of the same snapshots is timed on its own. The PMCC
// scanner also runs with every filter opened, so that every call is both a LEAPS and a short
// leg: over the realistic chain, and over one snapshot of 18,000 rows (some 20 million pairs).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "realistic_chain.hpp"
#include "strategies/diagonalscan.hpp"
#include "strategies/yieldscan.hpp"

namespace {

using namespace quillon;

const std::vector<core::OptionChainSnapshot>& chains() {
    static const auto all = bench::realistic_chain_18k();
    return all;
}

// One snapshot of 18,000 rows: 40 expiries two weeks apart, 225 strikes per side.
const std::vector<core::OptionChainSnapshot>& one_wide_chain() {
    static const auto all = [] {
        fixture::ChainSpec spec{"SPY", 500.0, 0.16, 2.0, 112, {}};
        for (int i = 0; i < 40; ++i) spec.expiry_days.push_back(7 + 14 * i);
        return std::vector<core::OptionChainSnapshot>{fixture::snapshot(spec)};
    }();
    return all;
}

std::size_t total_rows(const std::vector<core::OptionChainSnapshot>& snaps = chains()) {
    std::size_t n = 0;
    for (const auto& c : snaps) n += c.options.size();
    return n;
}

// Every leg filter as wide as it goes and the default cap of five ideas.
const host::strategies::Settings EVERY_FILTER_OPEN = {
    {"leaps_min_days", 0},
    {"leaps_delta_threshold", 0.0},
    {"leaps_max_strike_pct", 100.0},
    {"max_leaps_extrinsic_pct", 100.0},
    {"leaps_max_theta_abs", 1e9},
    {"short_min_days", 0},
    {"short_max_days", 100000},
    {"short_otm_pct", -1.0},
    {"short_delta_range", host::strategies::Setting::list({lib::Value(0.0), lib::Value(1.0)})},
    {"short_min_theta_abs", 0.0},
    {"min_return_on_capital", 0.0},
};

void BM_ToTable(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& c : chains()) benchmark::DoNotOptimize(c.to_table());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total_rows()));
}
BENCHMARK(BM_ToTable)->Unit(benchmark::kMillisecond);

template <class Scanner>
void run_scanner(benchmark::State& state, host::strategies::Settings settings, bool tables,
                 const std::vector<core::OptionChainSnapshot>& snaps = chains()) {
    Scanner scanner(settings);
    scanner.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    std::vector<lib::Table> prepared;
    for (const auto& c : snaps) prepared.push_back(c.to_table());
    const auto items = tables ? host::strategies::chain_items(prepared) : host::strategies::chain_items(snaps);
    std::size_t signals = 0;
    for (auto _ : state) signals = scanner.on_data(items).size();
    state.counters["signals"] = static_cast<double>(signals);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total_rows(snaps)));
}

void BM_PmccSnapshots(benchmark::State& state) {
    run_scanner<strategies::PoorMansCoveredCallStrategy>(state, {}, false);
}
void BM_PmccTables(benchmark::State& state) { run_scanner<strategies::PoorMansCoveredCallStrategy>(state, {}, true); }
void BM_PmccEveryFilterOpenTables(benchmark::State& state) {
    run_scanner<strategies::PoorMansCoveredCallStrategy>(state, EVERY_FILTER_OPEN, true);
}
void BM_PmccEveryFilterOpenOneSnapshotOf18k(benchmark::State& state) {
    run_scanner<strategies::PoorMansCoveredCallStrategy>(state, EVERY_FILTER_OPEN, true, one_wide_chain());
}
void BM_CoveredCallSnapshots(benchmark::State& state) {
    run_scanner<strategies::CoveredCallStrategy>(state, {{"enabled", true}}, false);
}
void BM_CoveredCallTables(benchmark::State& state) {
    run_scanner<strategies::CoveredCallStrategy>(state, {{"enabled", true}}, true);
}
BENCHMARK(BM_PmccSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmccTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmccEveryFilterOpenTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmccEveryFilterOpenOneSnapshotOf18k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveredCallSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveredCallTables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    std::printf("chain: %zu rows in %zu snapshots\n", total_rows(), chains().size());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
