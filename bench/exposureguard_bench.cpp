// The risk service over a large book read from a positions CSV file: 100,000 positions in
// 500 underlyings, or one underlying per position (the argument). The file is loaded once and
// timed on its own; the evaluation runs the whole evaluate_portfolio_risk call (positions
// handed over in memory, Greeks, concentration, limits, reply mapping), the summary the whole
// get_greeks_summary call. With one underlying per position the replies hold 100,000 rows
// per table; every per-underlying step being linear, that costs what building those rows
// costs, not the square of their number.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "host/broker/simulated_session.hpp"
#include "host/position_loader.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/yaml.hpp"
#include "services/exposureguard.hpp"

namespace {

using namespace quillon;
namespace fs = std::filesystem;

constexpr std::size_t POSITIONS = 100'000;

// The book as CSV text: scattered underlyings (7919 is prime to every count used, so each
// underlying is met), a tenth of the rows shares without Greeks.
std::string book_csv(std::size_t underlyings) {
    std::string out =
        "underlying,symbol,sec_type,quantity,multiplier,delta,gamma,vega,theta,rho,underlying_price,market_price,"
        "market_value,cost_basis,conid,expiry,strike,right,open_interest,bid_ask_spread_pct\n";
    char line[512];
    for (std::size_t i = 0; i < POSITIONS; ++i) {
        const std::size_t u = (i * 7919) % underlyings;
        const bool stock = i % 10 == 0;
        const double price = 20.0 + static_cast<double>(u);
        const double qty = static_cast<double>(static_cast<int>(i % 21) - 10);
        const double mark = stock ? price : 1.0 + static_cast<double>(i % 50) / 10.0;
        const double mult = stock ? 1.0 : 100.0;
        if (stock) {
            std::snprintf(line, sizeof line, "U%zu,U%zu,STK,%g,1,,,,,,%g,%g,%g,%g,%zu,,,,,\n", u, u, qty, price, mark,
                          qty * mark, qty * mark * 0.9, 100000 + i);
        } else {
            std::snprintf(line, sizeof line, "U%zu,U%zu OPT%zu,OPT,%g,100,%g,0.01,0.2,-0.05,0.03,%g,%g,%g,%g,%zu,20250321,%g,%s,%g,%g\n",
                          u, u, i, qty, 0.5 - static_cast<double>(i % 100) / 100.0, price, mark, qty * mark * mult,
                          qty * mark * mult * 0.9, 100000 + i, price, i % 2 ? "C" : "P", static_cast<double>(i % 1000),
                          static_cast<double>(i % 40) / 10.0);
        }
        out += line;
    }
    return out;
}

// The CSV file in a folder of its own, removed when the program ends.
struct BookFile {
    explicit BookFile(std::size_t underlyings) {
        std::string tmpl = (fs::temp_directory_path() / "quillon-risk-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        path = dir / "positions.csv";
        std::ofstream(path, std::ios::binary) << book_csv(underlyings);
    }
    ~BookFile() { fs::remove_all(dir); }
    fs::path dir, path;
};

const BookFile& book_file(std::size_t underlyings) {
    static std::map<std::size_t, BookFile> files;
    return files.try_emplace(underlyings, underlyings).first->second;
}

// The book of the benchmark's argument as a service reading it from memory.
services::RiskService service_over(const benchmark::State& state) {
    const auto underlyings = static_cast<std::size_t>(state.range(0));
    auto positions = std::make_shared<const lib::Table>(host::read_positions_csv(book_file(underlyings).path));
    services::RiskServiceSettings settings;
    settings.positions = host::PositionSource::table(positions);
    return services::RiskService(std::make_shared<host::broker::SimulatedBrokerSession>(), settings);
}

lib::Yaml limits() {
    return lib::parse_yaml(
        "limits:\n"
        "  delta: {per_symbol: 5000, total: 100000}\n"
        "  vega: {per_symbol: 2000}\n"
        "  theta_min: -50000\n"
        "  concentration: {max_symbol_pct_gross: 0.003}\n"
        "  liquidity: {min_open_interest: 20, max_bid_ask_spread_pct: 3.5}\n");
}

void BM_LoadPositionsCsv(benchmark::State& state) {
    const fs::path& file = book_file(500).path;
    for (auto _ : state) {
        auto t = host::read_positions_csv(file);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_LoadPositionsCsv)->Unit(benchmark::kMillisecond);

void BM_EvaluatePortfolioRisk(benchmark::State& state) {
    lib::log::set_level(lib::log::Level::error);
    const services::RiskService service = service_over(state);
    const lib::Yaml config = limits();
    lib::EventLoop loop;
    std::size_t breaches = 0;
    for (auto _ : state) {
        const services::json reply = loop.run(service.evaluate_portfolio_risk("", config));
        breaches = reply["breaches"].size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["breaches"] = static_cast<double>(breaches);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_EvaluatePortfolioRisk)->ArgName("underlyings")->Arg(500)->Arg(POSITIONS)->Unit(benchmark::kMillisecond);

void BM_GreeksSummary(benchmark::State& state) {
    lib::log::set_level(lib::log::Level::error);
    const services::RiskService service = service_over(state);
    lib::EventLoop loop;
    for (auto _ : state) {
        const services::json reply = loop.run(service.get_greeks_summary(""));
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(BM_GreeksSummary)->ArgName("underlyings")->Arg(500)->Arg(POSITIONS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
