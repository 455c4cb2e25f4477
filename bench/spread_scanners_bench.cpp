// The vertical debit spread and put credit spread scanners over an 18,000-row realistic
// chain (eight snapshots), fed as snapshots (their to_table included) and as ready tables;
// to_table alone for comparison. Then each over one 98,000-row chain table laid out two ways:
// one expiry a day for 1,000 days (49 strikes a side), and 40 expiries (1,225 strikes a
// side), whose costs should be alike; its rows are in strike order, so that rows of one
// expiry do not sit together (as another program's file may hold them). Info lines are not written (level warning), so the
// numbers are the scanners' own work.
#include <benchmark/benchmark.h>

#include <map>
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

// The scanner over `items`, again and again; `rows` names their size.
template <class Scanner>
void scan(benchmark::State& state, const std::vector<ChainItem>& items, std::size_t rows) {
    lib::log::set_level(lib::log::Level::warning);
    Scanner scanner;
    scanner.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    std::size_t signals = 0;
    for (auto _ : state) {
        auto out = scanner.on_data(items);
        signals = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["signals"] = static_cast<double>(signals);
    state.counters["rows"] = static_cast<double>(rows);
}

template <class Scanner>
void run(benchmark::State& state, bool as_tables) {
    scan<Scanner>(state, as_tables ? host::strategies::chain_items(tables()) : host::strategies::chain_items(chain()),
                  18000);
}

// 98,000 rows: `expiries` expiries spread evenly over 1,000 days, 49,000 / expiries strikes a side.
const std::vector<lib::Table>& wide_chain(int expiries) {
    static std::map<int, std::vector<lib::Table>> made;
    auto& out = made[expiries];
    if (out.empty()) {
        std::vector<int> days;
        for (int i = 1; i <= expiries; ++i) days.push_back(i * 1000 / expiries);
        const int strikes = 49'000 / expiries;
        const fixture::ChainSpec spec{"SPY", 500.0, 0.16, 400.0 / strikes, (strikes - 1) / 2, days};
        out.push_back(fixture::snapshot(spec).to_table().sort_by({"strike", "option_type"}, {true, true}));
    }
    return out;
}

template <class Scanner>
void run_wide(benchmark::State& state) {
    const auto& tables = wide_chain(static_cast<int>(state.range(0)));
    scan<Scanner>(state, host::strategies::chain_items(tables), tables.front().num_rows());
    state.counters["expiries"] = static_cast<double>(state.range(0));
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

void BM_VerticalSpread_98kRows(benchmark::State& s) { run_wide<strategies::VerticalSpreadStrategy>(s); }
void BM_PutCreditSpread_98kRows(benchmark::State& s) { run_wide<strategies::PutCreditSpreadStrategy>(s); }

BENCHMARK(BM_ToTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerticalSpread_Snapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerticalSpread_Tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutCreditSpread_Snapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutCreditSpread_Tables)->Unit(benchmark::kMillisecond);
// Expiries: 40, then one a day.
BENCHMARK(BM_VerticalSpread_98kRows)->Arg(40)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutCreditSpread_98kRows)->Arg(40)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
