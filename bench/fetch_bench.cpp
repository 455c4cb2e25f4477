// Concurrency of fetch_all against a session with per-request latency, and the cost of
// turning an 18,000-row chain into a table, with the program's heap setting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "synthetic_chain.hpp"

namespace {

using namespace quillon;

const char* const SYMBOLS[] = {"AAPL", "MSFT", "NVDA", "SPY", "QQQ", "TSLA", "JPM", "AMZN"};

// Wall time of one fetch_all over n symbols. The clock starts once the session, fetcher and loop
// exist, so their setup is not counted; a short result is reported on stderr but its time is still
// returned.
double fetch_seconds(int n, std::chrono::milliseconds latency) {
    host::broker::SimulationSettings settings;
    settings.latency = latency;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>(settings);
    auto dir = std::filesystem::temp_directory_path() / "quillon-bench";
    core::IBKRDataFetcher fetcher(session, dir / "data", "FROZEN", dir / "history", false);
    std::vector<std::string> symbols;
    // The list wraps around its eight tickers: n = 20 asks for the first four three times and the
    // other four twice.
    for (int i = 0; i < n; ++i) symbols.push_back(SYMBOLS[i % std::size(SYMBOLS)]);
    lib::EventLoop loop;
    auto start = std::chrono::steady_clock::now();
    auto snaps = loop.run(fetcher.fetch_all(symbols));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (static_cast<int>(snaps.size()) != n) std::fprintf(stderr, "only %zu of %d symbols fetched\n", snaps.size(), n);
    return secs;
}

void BM_ToTable(benchmark::State& state) {
    // Built before the timing loop, so only to_table is measured.
    auto snap = bench::synthetic_chain(static_cast<std::size_t>(state.range(0)), lib::DateTime::utc(0));
    snap.context = lib::Record{{"close", 499.0}};
    for (auto _ : state) benchmark::DoNotOptimize(snap.to_table());
    // Turns the time into rows per second: each iteration counts as range(0) rows, 18,000 here.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ToTable)->Arg(18000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    const auto latency = std::chrono::milliseconds(5);
    // Twenty symbols fetched one after another would bring the ratio near 20; fully overlapping
    // waits would keep it near 1.
    double one = fetch_seconds(1, latency);
    double twenty = fetch_seconds(20, latency);
    std::printf("fetch_all with %lld ms per request: N=1 %.3f s, N=20 %.3f s, ratio %.2f\n",
                static_cast<long long>(latency.count()), one, twenty, twenty / one);
    // Flags are parsed only here, so a benchmark filter does not skip the fetch timings above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
