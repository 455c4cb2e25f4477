// The stored option-chain resource of a 1,000-contract snapshot, read through the MCP
// server's message handling in-process (what one stdio read costs the server).
//   mcp_bench [benchmark flags]        run the benchmark
//   mcp_bench --seed FILE              write the snapshot into the SQLite file FILE (used by
//                                      bench/run_mcp_bench.sh for the stdio measurement)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/server.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/heap.hpp"
#include "lib/log.hpp"
#include "mcp/resources.hpp"

namespace {

using namespace quillon;
namespace db = host::database;

constexpr int CONTRACTS = 1000;

// 5 expiries x 100 strikes x call and put around a price of 500, with Greeks of a plain
// smile so the numbers print at full length as fetched ones do.
void seed(const db::DatabaseLayer& layer) {
    lib::EventLoop loop;
    auto body = [&](db::DbSession& s) -> lib::Task<void> {
        const auto at = lib::as_utc(lib::make_datetime(2030, 1, 2, 15, 30));
        for (int i = 0; i < CONTRACTS; ++i) {
            const int expiry = i / 200, strike = (i / 2) % 100;
            const bool call = i % 2 == 0;
            const double k = 450.0 + strike, m = std::log(500.0 / k);
            db::OptionContractFields f;
            f.symbol = "SPY";
            f.expiry = lib::make_date(2030, 1 + static_cast<unsigned>(expiry), 18);
            f.strike = k;
            f.option_type = call ? "CALL" : "PUT";
            const double delta = (call ? 0.5 : -0.5) + 0.9 * m * (1.0 + 0.1 * expiry);
            f.delta = delta;
            f.gamma = 0.012 / (1.0 + 50.0 * m * m);
            f.vega = 0.31 + 0.047 * expiry - 0.7 * m * m;
            f.theta = -0.083 / (1.0 + expiry);
            f.rho = 0.021 * delta;
            f.implied_volatility = 0.18 + 0.4 * m * m + 0.003 * expiry;
            f.bid = std::max(0.05, (call ? 500.0 - k : k - 500.0) + 3.7 + 1.3 * expiry);
            f.ask = *f.bid * 1.031;
            f.mark = (*f.bid + *f.ask) / 2.0;
            f.price = f.mark;
            f.underlying_price = 500.0;
            f.timestamp = at;
            co_await layer.strikeboard_repo->save_contract(s, f);
        }
    };
    loop.run(layer.get_db_session(body));
}

struct Server {
    explicit Server(const std::string& path) : layer(db::make_database_layer(path)) {
        seed(layer);
        host::server::set_repositories(layer);
        server().set_lifespan_context(std::make_shared<host::server::IBKRContext>());
        send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    }
    ~Server() { host::server::set_repositories({}); }
    static host::mcp::FastMCP& server() { return host::server::mcp(); }
    std::string send(std::string line) { return loop.run(server().handle_message(std::move(line))).value_or(""); }

    db::DatabaseLayer layer;
    lib::EventLoop loop;
};

void BM_StoredChainRead(benchmark::State& state) {
    lib::log::set_level(lib::log::Level::warning);
    char dir_template[] = "/tmp/quillon-mcp-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dir_template);
    {
        // Naming an exported resource links the resources module, which registers at load.
        state.SetLabel(std::string(mcp::EXPORTS[2]));
        Server s((dir / "bench.db").string());
        const std::string request =
            R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"ibkr://strikeboards/SPY"}})";
        std::size_t bytes = 0;
        for (auto _ : state) {
            const std::string reply = s.send(request);
            bytes = reply.size();
            benchmark::DoNotOptimize(reply.data());
        }
        if (bytes < 100'000) {
            std::fprintf(stderr, "%s\n", s.send(request).substr(0, 300).c_str());
            state.SkipWithError("the reply is not the full chain");
        }
        state.counters["reply_bytes"] = static_cast<double>(bytes);
        state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoredChainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    lib::keep_freed_heap();  // as the program does
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) {
        seed(db::make_database_layer(argv[2]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
