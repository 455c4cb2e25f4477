// Storage speed: one 500-row snapshot through all three storing steps, and moving averages
// over long daily histories.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>

#include "core/chainharvest.hpp"
#include "core/chartmath.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "synthetic_chain.hpp"

namespace {

using namespace quillon;

// A folder of its own per run, so a benchmark can run beside the tests or another run.
std::filesystem::path unique_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-bench-persist-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// The database already holds 100,000 option rows (200 earlier snapshots), as after a few
// days of scheduled fetches.
struct PersistFixture {
    PersistFixture()
        : dir(unique_dir()),
          layer(host::database::make_database_layer((dir / "bench.db").string())),
          clock(std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15).to_utc())),
          fetcher(std::make_shared<host::broker::SimulatedBrokerSession>(), dir / "data", "FROZEN", dir / "history",
                  true, clock, layer) {
        for (int i = 0; i < 200; ++i) loop.run(fetcher._save_snapshot_rows(next()));
    }
    ~PersistFixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    core::OptionChainSnapshot next() {
        clock->advance_us(lib::US_PER_SECOND);
        return bench::synthetic_chain(500, clock->now_utc());
    }

    std::filesystem::path dir;
    host::database::DatabaseLayer layer;
    std::shared_ptr<lib::ManualClock> clock;
    core::IBKRDataFetcher fetcher;
    lib::EventLoop loop;
};

// The three steps; building the snapshot is the fetch's work and is not timed.
void BM_PersistSnapshot500(benchmark::State& state) {
    PersistFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        const auto snapshot = f.next();
        state.ResumeTiming();
        f.loop.run(f.fetcher._persist_snapshot(snapshot));
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PersistSnapshot500)->Unit(benchmark::kMillisecond);

// The repository rows alone.
void BM_SaveSnapshotRows500(benchmark::State& state) {
    PersistFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        const auto snapshot = f.next();
        state.ResumeTiming();
        f.loop.run(f.fetcher._save_snapshot_rows(snapshot));
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_SaveSnapshotRows500)->Unit(benchmark::kMillisecond);

// The Parquet file and the day CSV alone (the chain table included).
void BM_WriteSnapshotFiles500(benchmark::State& state) {
    PersistFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        const auto snapshot = f.next();
        state.ResumeTiming();
        f.fetcher._write_snapshot_files(snapshot, snapshot.to_table());
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_WriteSnapshotFiles500)->Unit(benchmark::kMillisecond);

// 100 symbols x 10 years of daily closes through ma5/ma10/ma30/ma50.
void BM_MovingAverages(benchmark::State& state) {
    const std::size_t days = 2520;
    std::vector<lib::Table> histories;
    for (int s = 0; s < 100; ++s) {
        lib::Column close(days);
        for (std::size_t d = 0; d < days; ++d) close[d] = lib::Value(100.0 + s + static_cast<double>(d % 50));
        histories.push_back(lib::Table::from_columns({"close"}, {std::move(close)}));
    }
    core::TechnicalIndicatorProcessor p;
    for (int period : {5, 10, 30, 50}) {
        p.register_indicator("ma" + std::to_string(period), core::TechnicalIndicatorProcessor::simple_moving_average(period));
    }
    for (auto _ : state) {
        for (const auto& h : histories) benchmark::DoNotOptimize(p.process(h));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(days * histories.size()));
}
BENCHMARK(BM_MovingAverages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
