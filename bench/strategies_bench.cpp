// Scanner speed: the PMCC and covered call scanners over the 18,000-row realistic chain
// (eight snapshots of 2,250 rows), fed as snapshots (the scanner builds each table through
// to_table) and as ready tables; to_table of the same snapshots is timed on its own.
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
    std::printf("chain: %zu rows in %zu snapshots\n", total_rows(), chains().size());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
