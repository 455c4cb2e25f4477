// The vertical debit spread and put credit spread scanners over an 18,000-row realistic
// chain (eight snapshots), fed as snapshots (their to_table included) and as ready tables;
// to_table alone for comparison. Info lines are not written (level warning), so the numbers
// are the scanners' own work.
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "realistic_chain.hpp"
#include "strategies/debitscan.hpp"
#include "strategies/floorscan.hpp"

namespace {

using namespace quillon;
using host::strategies::ChainItem;

const std::vector<core::OptionChainSnapshot>& chain() {
    static const auto snaps = bench::realistic_chain_18k();
    return snaps;
}

const std::vector<lib::Table>& tables() {
    static const auto out = [] {
        std::vector<lib::Table> t;
        for (const auto& s : chain()) t.push_back(s.to_table());
        return t;
    }();
    return out;
}

template <class Scanner>
void run(benchmark::State& state, bool as_tables) {
    lib::log::set_level(lib::log::Level::warning);
    Scanner scanner;
    scanner.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    const std::vector<ChainItem> items =
        as_tables ? host::strategies::chain_items(tables()) : host::strategies::chain_items(chain());
    std::size_t signals = 0;
    for (auto _ : state) {
        auto out = scanner.on_data(items);
        signals = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["signals"] = static_cast<double>(signals);
    state.counters["rows"] = 18000;
}

void BM_ToTable(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : chain()) benchmark::DoNotOptimize(s.to_table());
    }
}

void BM_VerticalSpread_Snapshots(benchmark::State& s) { run<strategies::VerticalSpreadStrategy>(s, false); }
void BM_VerticalSpread_Tables(benchmark::State& s) { run<strategies::VerticalSpreadStrategy>(s, true); }
void BM_PutCreditSpread_Snapshots(benchmark::State& s) { run<strategies::PutCreditSpreadStrategy>(s, false); }
void BM_PutCreditSpread_Tables(benchmark::State& s) { run<strategies::PutCreditSpreadStrategy>(s, true); }

BENCHMARK(BM_ToTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerticalSpread_Snapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerticalSpread_Tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutCreditSpread_Snapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutCreditSpread_Tables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
