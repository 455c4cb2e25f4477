// Option-chain queries over a well-filled database: 200 stored snapshots of one symbol,
// 1,000 contracts each, 200,000 rows in all. A snapshot is shaped like a live fetch: at most
// 16 strikes per expiry (8 each side of the price) and 32 expiries, here 31 full expiries
// and 4 strikes of a 32nd, calls and puts. One expiry holds 32 rows per snapshot, so the
// queries of one expiry read 6,400 stored rows and answer the newest row of each of its 32
// contracts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host/database/repositories.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "services/strikeboard.hpp"

namespace {

using namespace quillon;
namespace db = host::database;

constexpr int SNAPSHOTS = 200;
constexpr int EXPIRIES = 32;
constexpr int STRIKES = 16;
const lib::Date FIRST_EXPIRY = lib::make_date(2027, 1, 15);

struct Filled {
    Filled() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-bench-strikeboard-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        auto clock = std::make_shared<lib::ManualClock>(lib::make_datetime(2026, 6, 1, 14).to_utc());
        layer = db::make_database_layer((dir / "bench.db").string(), {}, clock);
        db::OptionChainRepository repo(clock);
        for (int s = 0; s < SNAPSHOTS; ++s) {
            const lib::DateTime at = lib::DateTime::utc(clock->now_utc().us + s * 3600 * lib::US_PER_SECOND);
            auto body = [&](db::DbSession& session) -> lib::Task<void> {
                for (int e = 0; e < EXPIRIES; ++e) {
                    const int strikes = e + 1 < EXPIRIES ? STRIKES : 4;
                    for (int k = 0; k < strikes; ++k) {
                        for (const char* side : {"CALL", "PUT"}) {
                            db::OptionContractFields f;
                            f.symbol = "SPY";
                            f.expiry = lib::Date{FIRST_EXPIRY.days + 7 * e};
                            f.strike = 450.0 + 5.0 * k;
                            f.option_type = side;
                            f.bid = 1.0 + k;
                            f.ask = 1.1 + k;
                            f.mark = 1.05 + k;
                            f.delta = 0.5;
                            f.gamma = 0.01;
                            f.vega = 0.2;
                            f.theta = -0.05;
                            f.rho = 0.03;
                            f.implied_volatility = 0.2 + 0.001 * k;
                            f.underlying_price = 500.0 + 0.01 * s;
                            f.timestamp = at;
                            co_await repo.save_contract(session, std::move(f));
                        }
                    }
                }
            };
            loop.run(layer.get_db_session(body));
        }
        service = std::make_unique<services::OptionChainService>(nullptr, layer.get_db_session, clock);
    }
    ~Filled() {
        service.reset();
        layer = {};
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
    lib::EventLoop loop;
    db::DatabaseLayer layer;
    std::unique_ptr<services::OptionChainService> service;
};

Filled& filled() {
    static Filled f;
    return f;
}

// The symbol's latest chain, cut to the default 100 contracts.
void BM_GetStrikeboardLatest(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto reply = f.loop.run(f.service->get_strikeboard("SPY"));
        if (reply["contract_count"] != 100) state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_GetStrikeboardLatest)->Unit(benchmark::kMillisecond);

// One expiry across every snapshot (6,400 rows): its 32 contracts, each by its newest row.
void BM_GetStrikeboardExpiry(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto reply = f.loop.run(f.service->get_strikeboard("SPY", lib::Date{FIRST_EXPIRY.days + 7 * 12}));
        if (reply["contract_count"] != 2 * STRIKES) state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_GetStrikeboardExpiry)->Unit(benchmark::kMillisecond);

// The summary of one expiry.
void BM_GetStrikeboardSummary(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto reply = f.loop.run(f.service->get_strikeboard_summary("SPY", lib::Date{FIRST_EXPIRY.days + 7 * 12}));
        if (reply["total_contracts"] != 2 * STRIKES) state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_GetStrikeboardSummary)->Unit(benchmark::kMillisecond);

// The repository query under the two above, without the reply.
void BM_ContractsByExpiryQuery(benchmark::State& state) {
    auto& f = filled();
    db::OptionChainRepository repo;
    const lib::Date expiry{FIRST_EXPIRY.days + 7 * 12};
    for (auto _ : state) {
        auto rows = f.loop.run(f.layer.get_db_session(
            [&](db::DbSession& s) { return repo.get_contracts_by_expiry(s, "SPY", expiry); }));
        if (rows.size() != 2 * STRIKES) state.SkipWithError("unexpected rows");
    }
}
BENCHMARK(BM_ContractsByExpiryQuery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    lib::log::set_level(lib::log::Level::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
