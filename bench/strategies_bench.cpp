// Scanner speed: each scanner over about 18,000 option rows (six snapshots of ~3,000 rows),
// fed as snapshots (the scanner builds each table through to_table) and as ready tables;
// to_table of the same snapshots is timed on its own.
#include <benchmark/benchmark.h>

#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "strategies/diagonalscan.hpp"
#include "strategies/yieldscan.hpp"
#include "tests/strategies/chain_fixture.hpp"

namespace {

using namespace quillon;

const std::vector<core::OptionChainSnapshot>& chains() {
    static const std::vector<core::OptionChainSnapshot> all = [] {
        const std::vector<int> days = {7, 14, 21, 28, 35, 42, 49, 56, 63, 91, 182, 270, 365, 450, 540};
        std::vector<core::OptionChainSnapshot> out;
        for (fixture::ChainSpec spec : {fixture::SPY, fixture::AAPL, fixture::NVDA,
                                        fixture::ChainSpec{"MSFT", 410.0, 0.24, 5.0, 49},
                                        fixture::ChainSpec{"AMD", 160.0, 0.42, 2.5, 49},
                                        fixture::ChainSpec{"IWM", 205.0, 0.20, 1.0, 49}}) {
            spec.strikes_each_side = 49;  // 99 strikes x 2 sides x 15 expiries
            spec.expiry_days = days;
            out.push_back(fixture::snapshot(spec));
        }
        return out;
    }();
    return all;
}

std::size_t total_rows() {
    std::size_t n = 0;
    for (const auto& c : chains()) n += c.options.size();
    return n;
}

void BM_ToTable(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& c : chains()) benchmark::DoNotOptimize(c.to_table());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total_rows()));
}
BENCHMARK(BM_ToTable)->Unit(benchmark::kMillisecond);

template <class Scanner>
void run_scanner(benchmark::State& state, host::strategies::Settings settings, bool tables) {
    Scanner scanner(settings);
    scanner.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    std::vector<lib::Table> prepared;
    for (const auto& c : chains()) prepared.push_back(c.to_table());
    const auto items = tables ? host::strategies::chain_items(prepared) : host::strategies::chain_items(chains());
    std::size_t signals = 0;
    for (auto _ : state) signals = scanner.on_data(items).size();
    state.counters["signals"] = static_cast<double>(signals);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total_rows()));
}

void BM_PmccSnapshots(benchmark::State& state) {
    run_scanner<strategies::PoorMansCoveredCallStrategy>(state, {}, false);
}
void BM_PmccTables(benchmark::State& state) { run_scanner<strategies::PoorMansCoveredCallStrategy>(state, {}, true); }
void BM_CoveredCallSnapshots(benchmark::State& state) {
    run_scanner<strategies::CoveredCallStrategy>(state, {{"enabled", true}}, false);
}
void BM_CoveredCallTables(benchmark::State& state) {
    run_scanner<strategies::CoveredCallStrategy>(state, {{"enabled", true}}, true);
}
BENCHMARK(BM_PmccSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmccTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveredCallSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveredCallTables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
