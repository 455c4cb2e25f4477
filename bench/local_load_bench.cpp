// Watchlists through the program's local load, and crafted files that must stay refused:
// runs the quillon binary as a user would and reports, per run, the symbols served and
// refused, the peak memory (the child's maximum resident set) and the time.
//
//   local_load_bench QUILLON [SMALL LARGE CHAINS]   (default 500 5000 300)
//
// The watchlists are SMALL and LARGE copies of the 768-row snapshot that `quillon fetch
// AAPL` stores, under as many three-letter tickers; `scan pmcc`, `scan all`, `fetch`,
// `fetch --json-rows` and `fetch --reply` reload each with --mode local, and each scanner's
// signals for every symbol are checked against those of `scan all` of one symbol alone. What
// a run holds follows the symbols at work, not the list, so the peak of each run over LARGE
// symbols should be close to its peak over SMALL. Then CHAINS copies of an 18,000-row chain
// (the size of an index's) through `scan all` and `fetch`. The crafted files: eight
// snapshots of 800,000 rows of constant cells in a few kilobytes each, refused from their
// footers; eight more whose table fits one snapshot's limit and whose rows do not; one of
// 20,000 columns; and one of 100,000 one-row row groups, refused from what its footer
// decodes to, counted before it is decoded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lib/clock.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/parquet/table.hpp"
#include "tests/strategies/chain_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillon::lib::parquet::Column;
using quillon::lib::parquet::ColumnTable;

struct Run {
    int status = -1;
    double peak_mib = 0;
    double seconds = 0;
    fs::path out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `args` in `dir`, stdout and stderr to files there named after `name`. Spawned rather
// than forked, so that the child's peak is its own and not this process's size at the fork.
Run run(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    Run r;
    r.out = dir / (name + ".out");
    r.err = dir / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    return r;
}

// Lines of a file holding `containing`, read a line at a time (outputs may take gigabytes).
std::size_t count_lines(const fs::path& file, const std::string& containing) {
    std::size_t n = 0;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        if (l.find(containing) != std::string::npos) ++n;
    return n;
}

std::string first_line(const fs::path& file, const std::string& containing) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
        const auto at = l.find(containing);
        if (at != std::string::npos) return l.substr(at);
    }
    return "";
}

void report(const std::string& name, std::size_t asked, std::size_t served, const Run& r,
            const std::string& note = "") {
    std::printf("%-44s %7zu %7zu %7zu %9.0f %8.2f  exit %d%s%s\n", name.c_str(), asked, served, asked - served,
                r.peak_mib, r.seconds, r.status, note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

// Each scanner's signals per symbol, the symbol taken out of them.
std::map<std::string, std::map<std::string, json>> signals_by_symbol(const json& scan_all) {
    std::map<std::string, std::map<std::string, json>> out;
    for (const auto& entry : scan_all) {
        for (json s : entry.value("signals", json::array())) {
            const std::string symbol = s["symbol"];
            s.erase("symbol");
            auto& list = out[entry["strategy"]][symbol];
            if (list.is_null()) list = json::array();
            list.push_back(std::move(s));
        }
    }
    return out;
}

// A snapshot of `rows` rows whose cells are all alike, so that it takes a few kilobytes.
void write_constant_snapshot(const fs::path& file, std::size_t rows, std::size_t columns,
                             const quillon::lib::parquet::WriteOptions& options = {}) {
    ColumnTable t;
    t.columns.push_back(Column::of_timestamps("timestamp", std::vector<int64_t>(rows, 1'797'000'000'000'000)));
    t.columns.push_back(Column::of_doubles("underlying_price", std::vector<double>(rows, 500.0)));
    for (std::size_t c = 0; c < columns; ++c)
        t.columns.push_back(Column::of_doubles("c" + std::to_string(c), std::vector<double>(rows, 1.0)));
    quillon::lib::parquet::write_table(t, file, options);
}

// An 18,000-row chain (24 expiries from a week to a year and a half out, 375 strikes of
// each side) stored as `fetch` stores a snapshot.
void write_index_chain(const fs::path& file) {
    using namespace quillon;
    const lib::DateTime now = lib::default_clock().now_utc();
    const int offset = static_cast<int>(lib::date_of(now).days - lib::date_of(fixture::NOW).days);
    fixture::ChainSpec spec{"SPX", 5000.0, 0.16, 5.0, 187, {}};
    for (int week = 1; week <= 16; ++week) spec.expiry_days.push_back(7 * week + offset);
    for (int days : {140, 168, 196, 224, 273, 365, 450, 540}) spec.expiry_days.push_back(days + offset);
    lib::Table table = fixture::snapshot(spec, now).to_table();
    table.set_column("price", table.column("mark"));
    lib::parquet::write_frame(table, file);
}

std::vector<std::string> tickers(std::size_t count) {
    std::vector<std::string> out;
    for (char a = 'A'; a <= 'Z' && out.size() < count; ++a)
        for (char b = 'A'; b <= 'Z' && out.size() < count; ++b)
            for (char c = 'A'; c <= 'Z' && out.size() < count; ++c) out.push_back(std::string{a, b, c});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QUILLON [SMALL LARGE CHAINS]\n", argv[0]);
        return 2;
    }
    const std::string quillon = fs::absolute(argv[1]).string();
    const std::size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    const std::size_t large = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5000;
    const std::size_t chains = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 300;
    char scratch_name[] = "/tmp/quillon-local-load-XXXXXX";
    if (!mkdtemp(scratch_name)) return 1;
    const fs::path scratch = scratch_name;

    // The program's own snapshot, under `large` tickers; the small watchlist is their first ones.
    if (run(scratch, "store", {quillon, "fetch", "AAPL"}).status != 0) return 1;
    fs::path stored;
    for (const auto& e : fs::directory_iterator(scratch / "data")) stored = e.path();
    fs::create_directories(scratch / "wl");
    const std::vector<std::string> symbols = tickers(large);
    for (const auto& s : symbols) fs::copy_file(stored, scratch / "wl" / (s + "_20261217_150000.parquet"));
    // The chains and the crafted files are made in a child of their own, and the runs'
    // outputs are looked at only once all have run: a child's peak counts this process's
    // size when it starts.
    fs::create_directories(scratch / "chains");
    fs::create_directories(scratch / "crafted");
    std::vector<std::string> index_symbols, hostile, late;
    for (std::size_t i = 0; i < chains; ++i) index_symbols.push_back("X" + std::to_string(10000 + i));
    for (int i = 1; i <= 8; ++i) {
        hostile.push_back("ROWS" + std::to_string(i));
        late.push_back("LATE" + std::to_string(i));
    }
    if (const pid_t pid = fork(); pid == 0) {
        const fs::path first = scratch / "chains" / (index_symbols[0] + "_20261217_150000.parquet");
        write_index_chain(first);
        for (std::size_t i = 1; i < chains; ++i)
            fs::copy_file(first, scratch / "chains" / (index_symbols[i] + "_20261217_150000.parquet"));
        for (const auto& h : hostile)
            write_constant_snapshot(scratch / "crafted" / (h + "_20261217_150000.parquet"), 800'000, 14);
        for (const auto& h : late)
            write_constant_snapshot(scratch / "crafted" / (h + "_20261217_150000.parquet"), 800'000, 4);
        write_constant_snapshot(scratch / "crafted" / "WIDE_20261217_150000.parquet", 1'000, 20'000);
        quillon::lib::parquet::WriteOptions one_row_groups;
        one_row_groups.row_group_rows = 1;
        write_constant_snapshot(scratch / "crafted" / "GROUPS_20261217_150000.parquet", 100'000, 14, one_row_groups);
        _exit(0);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
    }

    auto local = [&](const std::string& name, std::vector<std::string> command, const char* dir,
                     const std::vector<std::string>& asked) {
        command.insert(command.begin(), quillon);
        command.insert(command.end(), {"--mode", "local", "--data-dir", dir});
        command.insert(command.end(), asked.begin(), asked.end());
        return run(scratch, name, command);
    };
    struct Watchlist {
        std::size_t size;
        Run pmcc, all, fetch, rows, reply;
    };
    const Run alone = local("alone", {"scan", "all"}, "wl", {symbols[0]});
    std::vector<Watchlist> watchlists;
    for (const std::size_t n : {small, large}) {
        const std::vector<std::string> asked(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string tag = std::to_string(n);
        watchlists.push_back({n, local("pmcc" + tag, {"scan", "pmcc"}, "wl", asked),
                              local("all" + tag, {"scan", "all"}, "wl", asked),
                              local("fetch" + tag, {"fetch"}, "wl", asked),
                              local("rows" + tag, {"fetch", "--json-rows"}, "wl", asked),
                              local("reply" + tag, {"fetch", "--reply"}, "wl", asked)});
    }
    const Run chains_scan = local("chains_scan", {"scan", "all"}, "chains", index_symbols);
    const Run chains_fetch = local("chains_fetch", {"fetch"}, "chains", index_symbols);
    const Run rows_fetch = local("rows_fetch", {"fetch"}, "crafted", hostile);
    const Run rows_scan = local("rows_scan", {"scan", "all"}, "crafted", hostile);
    const Run late_fetch = local("late_fetch", {"fetch"}, "crafted", late);
    const Run wide_fetch = local("wide_fetch", {"fetch"}, "crafted", {"WIDE"});
    const Run groups_fetch = local("groups_fetch", {"fetch"}, "crafted", {"GROUPS"});
    const Run groups_scan = local("groups_scan", {"scan", "all"}, "crafted", {"GROUPS"});

    std::printf("watchlists: %zu and %zu copies of %s (%ju bytes)\n\n", small, large, stored.filename().c_str(),
                static_cast<std::uintmax_t>(fs::file_size(stored)));
    std::printf("%-44s %7s %7s %7s %9s %8s\n", "run", "asked", "served", "refused", "peak MiB", "seconds");
    const std::string left_out = ", left out of the scan";
    const auto expected = signals_by_symbol(json::parse(slurp(alone.out)));
    for (const Watchlist& w : watchlists) {
        const std::string n = std::to_string(w.size);
        report("scan pmcc --mode local (" + n + ")", w.size, w.size - count_lines(w.pmcc.err, left_out), w.pmcc,
               std::to_string(json::parse(slurp(w.pmcc.out)).size()) + " signals");
        // Every symbol's signals are those of the first symbol alone.
        const auto got = signals_by_symbol(json::parse(slurp(w.all.out)));
        std::string note = "each symbol's signals as when scanned alone";
        for (const auto& [name, by_symbol] : expected) {
            const json& want = by_symbol.begin()->second;
            const auto it = got.find(name);
            std::size_t same = 0;
            if (it != got.end())
                for (std::size_t i = 0; i < w.size; ++i) same += it->second.count(symbols[i]) && it->second.at(symbols[i]) == want;
            if (same != w.size) note = name + ": " + std::to_string(same) + " symbols as when alone";
        }
        report("scan all --mode local (" + n + ")", w.size, w.size - count_lines(w.all.err, left_out), w.all, note);
        report("fetch --mode local (" + n + ")", w.size, count_lines(w.fetch.err, ": 768 options over "), w.fetch);
        report("fetch --mode local --json-rows (" + n + ")", w.size, count_lines(w.rows.err, ": 768 options over "),
               w.rows, std::to_string(fs::file_size(w.rows.out) >> 20) + " MiB written");
        report("fetch --mode local --reply (" + n + ")", w.size, count_lines(w.reply.out, "\"option_count\": 768,"),
               w.reply, std::to_string(fs::file_size(w.reply.out) >> 20) + " MiB written");
    }
    if (watchlists.size() == 2) {
        std::printf("\npeak at %zu symbols over the peak at %zu:", large, small);
        const auto ratio = [](const Run& a, const Run& b) { return b.peak_mib > 0 ? a.peak_mib / b.peak_mib : 0.0; };
        const Watchlist &s = watchlists[0], &l = watchlists[1];
        std::printf(" scan pmcc %.2f, scan all %.2f, fetch %.2f, --json-rows %.2f, --reply %.2f\n",
                    ratio(l.pmcc, s.pmcc), ratio(l.all, s.all), ratio(l.fetch, s.fetch), ratio(l.rows, s.rows),
                    ratio(l.reply, s.reply));
    }

    std::printf("\nchains: %zu copies of an 18,000-row chain (%ju bytes)\n\n", chains,
                static_cast<std::uintmax_t>(
                    fs::file_size(scratch / "chains" / (index_symbols[0] + "_20261217_150000.parquet"))));
    report("scan all --mode local (18,000 rows)", chains, chains - count_lines(chains_scan.err, left_out), chains_scan);
    report("fetch --mode local (18,000 rows)", chains, count_lines(chains_fetch.err, ": 18000 options over "),
           chains_fetch);

    std::printf("\ncrafted: 800,000 rows of 16 columns in %ju bytes, of 6 columns in %ju bytes (eight of each), "
                "20,000 columns in %ju bytes, 100,000 one-row row groups in %ju bytes\n\n",
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "ROWS1_20261217_150000.parquet")),
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "LATE1_20261217_150000.parquet")),
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "WIDE_20261217_150000.parquet")),
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "GROUPS_20261217_150000.parquet")));
    const std::string failed = "Failed to load local data for ";
    for (const auto& [name, r, asked] : {std::tuple{"fetch --mode local (800,000 rows)", &rows_fetch, 8},
                                         std::tuple{"scan all --mode local (800,000 rows)", &rows_scan, 8},
                                         std::tuple{"fetch --mode local (800,000 rows, 6 cols)", &late_fetch, 8},
                                         std::tuple{"fetch --mode local (20,000 columns)", &wide_fetch, 1},
                                         std::tuple{"fetch --mode local (100,000 row groups)", &groups_fetch, 1},
                                         std::tuple{"scan all --mode local (100,000 row groups)", &groups_scan, 1}}) {
        const std::size_t n = static_cast<std::size_t>(asked);
        report(name, n, n - count_lines(r->err, failed), *r);
        std::printf("    %s\n", first_line(r->err, "Local snapshot ").c_str());
    }
    fs::remove_all(scratch);
    return 0;
}
