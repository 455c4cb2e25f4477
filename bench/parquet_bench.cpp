// Parquet speed on an option table, by two paths, best of several runs:
//   codec:   the codec's own column table to a file (write_table) and back (read_table),
//            Snappy and uncompressed;
//   program: a table of values to a file as `fetch` stores a snapshot (to_column_table,
//            write_table_to_buffer, publish_new), and, with --snapshot, a file to a
//            snapshot's rows as `fetch --mode local` and `scan --mode local` load one
//            (read_snapshot_file: the file to a table of values, then one mapping per row);
//            Snappy, as `fetch` writes.
//   table:   the first step of that load alone, the file to a table of values (read_frame).
// The table is either the N-row store of many snapshots (1,000,000 rows by default) or, with
// --snapshot, one fetched snapshot of N rows as to_table gives it (plus `price`).
//   parquet_bench [--dir DIR] [--rows N] [--runs N] [--tsv FILE] [--snapshot]
// The codec path's files stay in DIR (snappy.parquet, uncompressed.parquet) for other readers;
// --tsv appends "<rows> codec|program|table write|read <codec> <rows/s>" lines for run_parquet_bench.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/chainharvest.hpp"
#include "lib/files.hpp"
#include "lib/heap.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/parquet/parquet.hpp"
#include "tests/strategies/chain_fixture.hpp"

namespace {

using namespace quillon::lib::parquet;
namespace fs = std::filesystem;

double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double norm_pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// Rows run over snapshot time, symbol, expiry, strike and call/put, like stored chains;
// prices and greeks come from Black-Scholes with noise so doubles are varied.
ColumnTable option_table(size_t rows) {
    const std::vector<std::string> symbols{"SPY", "QQQ", "AAPL", "MSFT", "NVDA"};
    const std::vector<double> spots{512.3, 441.7, 189.2, 415.6, 875.4};
    constexpr int64_t kDay = 86'400'000'000;
    constexpr int64_t kStart = 1'735'828'200'000'000;  // 2025-01-02 14:30 UTC
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);

    std::vector<std::string> symbol(rows), option_type(rows);
    std::vector<int64_t> expiry(rows), stamp(rows);
    std::vector<double> strike(rows), bid(rows), ask(rows), mark(rows), delta(rows), gamma(rows), vega(rows),
        theta(rows), rho(rows), iv(rows), underlying(rows), price(rows);
    constexpr size_t kStrikes = 400, kExpiries = 30;
    const size_t per_symbol = 2 * kStrikes * kExpiries;
    const size_t per_snapshot = per_symbol * symbols.size();
    const double r = 0.045;
    for (size_t i = 0; i < rows; ++i) {
        const bool call = i % 2 == 0;
        const size_t k = (i / 2) % kStrikes;
        const size_t e = (i / (2 * kStrikes)) % kExpiries;
        const size_t s = (i / per_symbol) % symbols.size();
        const size_t snap = i / per_snapshot;
        const double spot = std::round(spots[s] * (1.0 + 0.002 * static_cast<double>(snap)) * 100.0) / 100.0;
        const double kk = std::round(spots[s] * (0.8 + 0.4 * static_cast<double>(k) / kStrikes) * 2.0) / 2.0;
        const double t = static_cast<double>(7 * e + 7) / 365.0;
        const double vol = std::max(0.05, 0.22 + 0.3 * std::pow(std::log(kk / spot), 2) + 0.01 * noise(rng));
        const double sq = vol * std::sqrt(t);
        const double d1 = (std::log(spot / kk) + (r + 0.5 * vol * vol) * t) / sq, d2 = d1 - sq;
        const double disc = kk * std::exp(-r * t);
        const double value = call ? spot * norm_cdf(d1) - disc * norm_cdf(d2)
                                  : disc * norm_cdf(-d2) - spot * norm_cdf(-d1);
        const double half = std::max(0.01, std::round(value * 0.02 * 100.0) / 100.0);
        const double m = std::max(0.01, std::round(value * 100.0) / 100.0);
        symbol[i] = symbols[s];
        option_type[i] = call ? "CALL" : "PUT";
        expiry[i] = kStart + static_cast<int64_t>(7 * e + 7) * kDay - 52'200'000'000;  // 00:00 UTC
        stamp[i] = kStart + static_cast<int64_t>(snap) * 900'000'000;                   // every 15 minutes
        strike[i] = kk;
        bid[i] = std::max(0.0, std::round((m - half) * 100.0) / 100.0);
        ask[i] = std::round((m + half) * 100.0) / 100.0;
        mark[i] = (bid[i] + ask[i]) / 2.0;
        delta[i] = call ? norm_cdf(d1) : norm_cdf(d1) - 1.0;
        gamma[i] = norm_pdf(d1) / (spot * sq);
        vega[i] = spot * norm_pdf(d1) * std::sqrt(t) / 100.0;
        theta[i] = (-spot * norm_pdf(d1) * vol / (2.0 * std::sqrt(t)) -
                    (call ? r * disc * norm_cdf(d2) : -r * disc * norm_cdf(-d2))) / 365.0;
        rho[i] = (call ? disc * t * norm_cdf(d2) : -disc * t * norm_cdf(-d2)) / 100.0;
        iv[i] = vol;
        underlying[i] = spot;
        price[i] = mark[i];
    }
    ColumnTable table;
    auto& c = table.columns;
    c.push_back(Column::of_strings("symbol", symbol));
    c.push_back(Column::of_timestamps("expiry", std::move(expiry), TimeUnit::Micros, true));
    c.push_back(Column::of_doubles("strike", std::move(strike)));
    c.push_back(Column::of_strings("option_type", option_type));
    c.push_back(Column::of_doubles("bid", std::move(bid)));
    c.push_back(Column::of_doubles("ask", std::move(ask)));
    c.push_back(Column::of_doubles("mark", std::move(mark)));
    c.push_back(Column::of_doubles("delta", std::move(delta)));
    c.push_back(Column::of_doubles("gamma", std::move(gamma)));
    c.push_back(Column::of_doubles("vega", std::move(vega)));
    c.push_back(Column::of_doubles("theta", std::move(theta)));
    c.push_back(Column::of_doubles("rho", std::move(rho)));
    c.push_back(Column::of_doubles("implied_volatility", std::move(iv)));
    c.push_back(Column::of_doubles("underlying_price", std::move(underlying)));
    c.push_back(Column::of_timestamps("timestamp", std::move(stamp), TimeUnit::Micros, true));
    c.push_back(Column::of_doubles("price", std::move(price)));
    return table;
}

// One fetched snapshot of exactly `rows` rows: the first rows of a Black-Scholes chain of one
// symbol (15 expiries, strikes a dollar apart), as to_table makes it and `fetch` stores it.
quillon::lib::Table snapshot_table(size_t rows) {
    quillon::fixture::ChainSpec spec{"SPY", 500.0, 0.16, 1.0, 0,
                                     {7, 14, 21, 28, 35, 42, 49, 56, 63, 91, 119, 182, 273, 365, 540}};
    const size_t per_strike = 2 * spec.expiry_days.size();
    spec.strikes_each_side = static_cast<int>((rows / per_strike) / 2 + 1);
    if (spec.strikes_each_side >= spec.spot) {
        std::fprintf(stderr, "a snapshot of %zu rows is more than one symbol's chain\n", rows);
        std::exit(2);
    }
    quillon::core::OptionChainSnapshot snap = quillon::fixture::snapshot(spec);
    snap.options.resize(rows);
    quillon::lib::Table table = snap.to_table();
    table.set_column("price", table.column("mark"));
    return table;
}

struct Timing {
    double best = 1e300;  // seconds
    double first = 0;     // includes faulting in memory the allocator has not handed out before
};

// `untimed` runs before each timing (dropping the previous result).
Timing best_of(int runs, const std::function<void()>& f, const std::function<void()>& untimed = [] {}) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        untimed();
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (i == 0) t.first = s;
        t.best = std::min(t.best, s);
    }
    return t;
}

struct Figure {
    std::string what, codec;
    Timing t;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    size_t rows = 1'000'000;
    int runs = 7;
    bool snapshot = false;
    std::string tsv;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--snapshot") {
            snapshot = true;
            continue;
        }
        if (i + 1 < argc && a == "--dir") dir = argv[++i];
        else if (i + 1 < argc && a == "--rows") rows = std::stoul(argv[++i]);
        else if (i + 1 < argc && a == "--runs") runs = std::stoi(argv[++i]);
        else if (i + 1 < argc && a == "--tsv") tsv = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--dir DIR] [--rows N] [--runs N] [--tsv FILE] [--snapshot]\n", argv[0]);
            return 2;
        }
    }
    quillon::lib::keep_freed_heap();  // as the program does
    if (dir.empty()) dir = fs::temp_directory_path() / "quillon-parquet-bench";
    fs::create_directories(dir);

    // Both forms of the same rows: the codec's columns and the program's table of values.
    quillon::lib::Table frame;
    ColumnTable table;
    if (snapshot) {
        frame = snapshot_table(rows);
        table = to_column_table(frame);
    } else {
        table = option_table(rows);
        frame = from_column_table(table);
    }

    std::vector<Figure> figures;
    const std::pair<const char*, Compression> codecs[] = {{"snappy", Compression::Snappy},
                                                           {"uncompressed", Compression::Uncompressed}};
    for (const auto& [name, codec] : codecs) {
        const fs::path file = dir / (std::string(name) + ".parquet");
        WriteOptions opt;
        opt.compression = codec;
        figures.push_back({"codec write", name, best_of(runs, [&] { write_table(table, file, opt); })});
        // The previous table is freed before each read, so a read reuses freed heap as the
        // program's later reads do; the first run shows a cold start.
        ColumnTable back;
        figures.push_back({"codec read", name, best_of(
                               runs,
                               [&] {
                                   back = read_table(file);
                                   benchmark::DoNotOptimize(back.columns.data());
                               },
                               [&] { back = ColumnTable{}; })});
        if (!(back == table)) {
            std::fprintf(stderr, "%s: the table read back differs from the one written\n", name);
            return 1;
        }
        std::printf("%-13s file: %s (%.1f MB)\n", name, file.c_str(),
                    static_cast<double>(fs::file_size(file)) / 1e6);
    }

    // The program's path: every store publishes a new file, as fetch does; the previous one
    // is removed outside the timing.
    const fs::path store = dir / "store";
    fs::create_directories(store);
    fs::path stored;
    const auto drop_stored = [&] {
        if (!stored.empty()) fs::remove(stored);
        stored.clear();
    };
    figures.push_back({"program write", "snappy", best_of(
                           runs,
                           [&] {
                               const auto bytes = write_table_to_buffer(to_column_table(frame));
                               stored = quillon::lib::files::publish_new(store, "SPY_20250102_143000", ".parquet",
                                                                         bytes);
                           },
                           drop_stored)});
    quillon::lib::Table frame_back;
    // The store of many snapshots is past one snapshot's read budget; the speed is measured alike.
    const size_t budget = std::max(kDefaultReadBudgetBytes, size_t{64} * 16 * rows);
    figures.push_back({"table read", "snappy", best_of(
                           runs,
                           [&] {
                               frame_back = read_frame(stored, budget);
                               benchmark::DoNotOptimize(frame_back.num_rows());
                           },
                           [&] { frame_back = quillon::lib::Table{}; })});
    // Only a snapshot is loaded as the program loads one: the store of many snapshots is no
    // file a local load takes (it is over LOCAL_SNAPSHOT_LIMIT_BYTES).
    quillon::core::OptionChainSnapshot snapshot_back;
    if (snapshot) {
        figures.push_back({"program read", "snappy", best_of(
                               runs,
                               [&] {
                                   snapshot_back = quillon::core::read_snapshot_file("SPY", stored);
                                   benchmark::DoNotOptimize(snapshot_back.options.data());
                               },
                               [&] { snapshot_back = quillon::core::OptionChainSnapshot{}; })});
    }
    drop_stored();
    if (frame_back.num_rows() != frame.num_rows() || frame_back.columns() != frame.columns()) {
        std::fprintf(stderr, "program path: the table read back differs from the one written\n");
        return 1;
    }
    // The rows carry the table's columns but the three the snapshot holds once.
    std::vector<std::string> row_keys = frame.columns();
    std::erase_if(row_keys, [](const std::string& c) {
        return c == "symbol" || c == "underlying_price" || c == "timestamp";
    });
    if (snapshot &&
        (snapshot_back.options.size() != frame.num_rows() || snapshot_back.options.front().keys() != row_keys)) {
        std::fprintf(stderr, "program path: the snapshot loaded back differs from the one written\n");
        return 1;
    }

    std::printf("\nquillon-parquet, %s of %zu rows x %zu columns, best of %d runs\n",
                snapshot ? "one snapshot" : "a table", rows, table.columns.size(), runs);
    std::printf("%-14s %-13s %10s %14s %14s\n", "step", "codec", "best ms", "rows/s", "first run ms");
    for (const Figure& f : figures)
        std::printf("%-14s %-13s %10.3f %14.0f %14.3f\n", f.what.c_str(), f.codec.c_str(), f.t.best * 1e3,
                    static_cast<double>(rows) / f.t.best, f.t.first * 1e3);
    if (!tsv.empty()) {
        std::ofstream out(tsv, std::ios::app);
        for (const Figure& f : figures) {
            const auto space = f.what.find(' ');
            out << rows << '\t' << f.what.substr(0, space) << '\t' << f.what.substr(space + 1) << '\t' << f.codec
                << '\t' << static_cast<double>(rows) / f.t.best << '\n';
        }
    }
    return 0;
}
