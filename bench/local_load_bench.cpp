// A watchlist through the program's local load, and crafted files that must stay refused:
// runs the quillon binary as a user would and reports, per run, the symbols served and
// refused, the peak memory (the child's maximum resident set) and the time.
//
//   local_load_bench QUILLON [SYMBOLS]      (SYMBOLS copies of one snapshot, default 1000)
//
// The watchlist is SYMBOLS copies of the 768-row snapshot that `quillon fetch AAPL` stores,
// under as many three-letter tickers. `scan pmcc`, `scan all` and `fetch` reload all of them
// with --mode local; each scanner's signals for every symbol are checked against those of
// `scan all` of one symbol alone. The crafted files: eight snapshots of 800,000 rows of
// constant cells in a few kilobytes each, refused from their footers; eight more whose table
// fits one snapshot's limit and whose rows do not, refused once the table is read; and one of
// 20,000 columns.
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

#include "lib/parquet/parquet.hpp"
#include "lib/parquet/table.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillon::lib::parquet::Column;
using quillon::lib::parquet::ColumnTable;

struct Run {
    int status = -1;
    double peak_mib = 0;
    double seconds = 0;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `args` in `dir`, stdout and stderr to files there. Spawned rather than forked, so
// that the child's peak is its own and not this process's size at the fork.
Run run(const fs::path& dir, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    Run r;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    r.out = slurp(dir / "run.out");
    r.err = slurp(dir / "run.err");
    return r;
}

std::size_t count_lines(const std::string& text, const std::string& containing) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(containing) != std::string::npos) ++n;
    return n;
}

std::string first_line(const std::string& text, const std::string& containing) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const auto at = l.find(containing);
        if (at != std::string::npos) return l.substr(at);
    }
    return "";
}

void report(const char* name, std::size_t asked, std::size_t served, const Run& r, const std::string& note = "") {
    std::printf("%-38s %7zu %7zu %7zu %9.0f %8.2f  exit %d%s%s\n", name, asked, served, asked - served, r.peak_mib,
                r.seconds, r.status, note.empty() ? "" : "  ", note.c_str());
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
void write_constant_snapshot(const fs::path& file, std::size_t rows, std::size_t columns) {
    ColumnTable t;
    t.columns.push_back(Column::of_timestamps("timestamp", std::vector<int64_t>(rows, 1'797'000'000'000'000)));
    t.columns.push_back(Column::of_doubles("underlying_price", std::vector<double>(rows, 500.0)));
    for (std::size_t c = 0; c < columns; ++c)
        t.columns.push_back(Column::of_doubles("c" + std::to_string(c), std::vector<double>(rows, 1.0)));
    quillon::lib::parquet::write_table(t, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QUILLON [SYMBOLS]\n", argv[0]);
        return 2;
    }
    const std::string quillon = fs::absolute(argv[1]).string();
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    char scratch_name[] = "/tmp/quillon-local-load-XXXXXX";
    if (!mkdtemp(scratch_name)) return 1;
    const fs::path scratch = scratch_name;

    // The program's own snapshot, under `count` tickers.
    if (run(scratch, {quillon, "fetch", "AAPL"}).status != 0) return 1;
    fs::path stored;
    for (const auto& e : fs::directory_iterator(scratch / "data")) stored = e.path();
    fs::create_directories(scratch / "wl");
    std::vector<std::string> symbols;
    for (char a = 'A'; a <= 'Z' && symbols.size() < count; ++a)
        for (char b = 'A'; b <= 'Z' && symbols.size() < count; ++b)
            for (char c = 'A'; c <= 'Z' && symbols.size() < count; ++c) symbols.push_back(std::string{a, b, c});
    for (const auto& s : symbols) fs::copy_file(stored, scratch / "wl" / (s + "_20261217_150000.parquet"));
    // The crafted files are made in a child of their own, and the runs' outputs are looked
    // at only once all have run: a child's peak counts this process's size when it starts.
    fs::create_directories(scratch / "crafted");
    std::vector<std::string> hostile, late;
    for (int i = 1; i <= 8; ++i) {
        hostile.push_back("ROWS" + std::to_string(i));
        late.push_back("LATE" + std::to_string(i));
    }
    if (const pid_t pid = fork(); pid == 0) {
        for (const auto& h : hostile)
            write_constant_snapshot(scratch / "crafted" / (h + "_20261217_150000.parquet"), 800'000, 14);
        for (const auto& h : late)
            write_constant_snapshot(scratch / "crafted" / (h + "_20261217_150000.parquet"), 800'000, 4);
        write_constant_snapshot(scratch / "crafted" / "WIDE_20261217_150000.parquet", 1'000, 20'000);
        _exit(0);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
    }

    auto local = [&](std::vector<std::string> command, const char* dir, const std::vector<std::string>& asked) {
        command.insert(command.begin(), quillon);
        command.insert(command.end(), {"--mode", "local", "--data-dir", dir});
        command.insert(command.end(), asked.begin(), asked.end());
        return run(scratch, command);
    };
    const Run alone = local({"scan", "all"}, "wl", {symbols[0]});
    const Run pmcc = local({"scan", "pmcc"}, "wl", symbols);
    const Run all = local({"scan", "all"}, "wl", symbols);
    const Run fetch = local({"fetch"}, "wl", symbols);
    const Run rows_fetch = local({"fetch"}, "crafted", hostile);
    const Run rows_scan = local({"scan", "all"}, "crafted", hostile);
    const Run late_fetch = local({"fetch"}, "crafted", late);
    const Run wide_fetch = local({"fetch"}, "crafted", {"WIDE"});

    std::printf("watchlist: %zu copies of %s (%ju bytes)\n\n", symbols.size(), stored.filename().c_str(),
                static_cast<std::uintmax_t>(fs::file_size(stored)));
    std::printf("%-38s %7s %7s %7s %9s %8s\n", "run", "asked", "served", "refused", "peak MiB", "seconds");
    const std::string left_out = ", left out of the scan";
    report("scan pmcc --mode local", symbols.size(), symbols.size() - count_lines(pmcc.err, left_out), pmcc,
           std::to_string(json::parse(pmcc.out).size()) + " signals");
    {
        // Every symbol's signals are those of the first symbol alone.
        const auto expected = signals_by_symbol(json::parse(alone.out));
        const auto got = signals_by_symbol(json::parse(all.out));
        std::string note = "each symbol's signals as when scanned alone";
        for (const auto& [name, by_symbol] : expected) {
            const json& want = by_symbol.begin()->second;
            const auto it = got.find(name);
            std::size_t same = 0;
            if (it != got.end())
                for (const auto& s : symbols) same += it->second.count(s) && it->second.at(s) == want;
            if (same != symbols.size()) note = name + ": " + std::to_string(same) + " symbols as when alone";
        }
        report("scan all --mode local", symbols.size(), symbols.size() - count_lines(all.err, left_out), all, note);
    }
    report("fetch --mode local", symbols.size(), count_lines(fetch.err, ": 768 options over "), fetch);

    std::printf("\ncrafted: 800,000 rows of 16 columns in %ju bytes, of 6 columns in %ju bytes (eight of each), "
                "20,000 columns in %ju bytes\n\n",
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "ROWS1_20261217_150000.parquet")),
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "LATE1_20261217_150000.parquet")),
                static_cast<std::uintmax_t>(fs::file_size(scratch / "crafted" / "WIDE_20261217_150000.parquet")));
    const std::string failed = "Failed to load local data for ";
    for (const auto& [name, r, asked] : {std::tuple{"fetch --mode local (800,000 rows)", &rows_fetch, 8},
                                         std::tuple{"scan all --mode local (800,000 rows)", &rows_scan, 8},
                                         std::tuple{"fetch --mode local (800,000 rows, 6 cols)", &late_fetch, 8},
                                         std::tuple{"fetch --mode local (20,000 columns)", &wide_fetch, 1}}) {
        const std::size_t n = static_cast<std::size_t>(asked);
        report(name, n, n - count_lines(r->err, failed), *r);
        std::printf("    %s\n", first_line(r->err, "Local snapshot ").c_str());
    }
    fs::remove_all(scratch);
    return 0;
}
