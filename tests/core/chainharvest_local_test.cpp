// The local reload's memory: what a load is charged for, when it may start, and which
// symbols a budget refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "../test_files.hpp"
#include "core/chainharvest.hpp"
#include "lib/budget.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/text.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::LeftOut;
using core::LocalDataFetcher;
using core::OptionChainSnapshot;
using lib::Value;

namespace {

constexpr const char* STAMP = "_20250303_100000.parquet";

// A snapshot of `rows` rows as the program stores one, its strikes and quotes varying.
lib::Table chain(std::size_t rows, double price) {
    const Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
    const Value expiry(lib::make_datetime(2025, 6, 20).to_utc());
    std::vector<std::string> names = {"timestamp", "underlying_price", "expiry", "strike", "option_type"};
    for (const char* quote : {"bid", "ask", "mark", "delta", "gamma", "vega", "theta", "rho", "price"})
        names.push_back(quote);
    std::vector<lib::Column> cols(names.size());
    for (std::size_t r = 0; r < rows; ++r) {
        cols[0].push_back(stamp);
        cols[1].push_back(Value(price));
        cols[2].push_back(expiry);
        cols[3].push_back(Value(50.0 + 0.5 * static_cast<double>(r)));
        cols[4].push_back(Value(r % 2 ? "PUT" : "CALL"));
        for (std::size_t c = 5; c < names.size(); ++c) cols[c].push_back(Value(static_cast<double>(r * c % 97) / 7.0));
    }
    return lib::Table::from_columns(std::move(names), std::move(cols));
}

class LocalLoadTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(data); }

    std::filesystem::path store(const std::string& symbol, const lib::Table& table) {
        const auto file = data / (symbol + STAMP);
        lib::parquet::write_frame(table, file);
        return file;
    }
    // A snapshot of 30,000 rows whose one column besides its time and price is `name`.
    void store_named_column(const std::string& symbol, const std::string& name) {
        const std::size_t rows = 30'000;
        const Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
        store(symbol, lib::Table::from_columns({name, "timestamp", "underlying_price"},
                                               {lib::Column(rows, Value(1.0)), lib::Column(rows, stamp),
                                                lib::Column(rows, Value(101.5))}));
    }
    // What loading the symbol alone takes at its peak, and what it keeps once loaded.
    std::pair<std::size_t, std::size_t> probe(const std::string& symbol) {
        const auto budget = core::local_load_budget();
        lib::MemoryShare share(*budget, budget->part_limit(), "probe", "probe");
        core::read_snapshot_file(symbol, data / (symbol + STAMP), share);
        return {budget->peak(), share.held()};
    }

    ScratchDir scratch{"quillon-local-load-"};
    std::filesystem::path data = scratch / "data";
    lib::EventLoop loop;  // outlives the fetchers' worker pools
    std::shared_ptr<lib::WorkerPool> pool = std::make_shared<lib::WorkerPool>(4);
};

// Why loading the symbol failed; empty when it loaded.
std::string refusal_of(const LocalDataFetcher& local, const std::string& symbol) {
    try {
        local._load_snapshot(symbol);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A watchlist twenty times what its budget holds at once is handed on whole, in list order,
// each snapshot as loading it alone gives it, a symbol without a file or without a price
// column failing alone. Each round runs on four threads.
TEST_F(LocalLoadTest, AStreamedLoadServesAWatchlistFarLargerThanItsBudget) {
    std::vector<std::string> symbols;
    std::size_t peak = 0;
    for (int i = 0; i < 60; ++i) {
        symbols.push_back("S" + std::to_string(10 + i));
        store(symbols.back(), chain(300 + 13 * (i % 7), 100.0 + i));
        peak = std::max(peak, probe(symbols.back()).first);
    }
    lib::Table bad = chain(300, 1.0);
    bad.drop_column("underlying_price");
    store("BAD", bad);
    symbols.insert(symbols.begin() + 20, "BAD");
    symbols.insert(symbols.begin() + 40, "NONE");
    for (int round = 0; round < 3; ++round) {
        const auto budget = core::local_load_budget(3 * peak, peak);
        LocalDataFetcher local(data, pool, budget);
        std::vector<std::size_t> order;
        std::map<std::string, std::pair<double, std::size_t>> served;
        std::vector<std::string> failed;
        auto each = [&](std::size_t i, OptionChainSnapshot* s, LeftOut why) {
            order.push_back(i);
            if (s) {
                served[s->symbol] = {s->underlying_price, s->options.size()};
            } else {
                EXPECT_EQ(why, LeftOut::Failed) << symbols[i];
                failed.push_back(symbols[i]);
            }
        };
        loop.run(local.fetch_each(symbols, each));
        ASSERT_EQ(order.size(), symbols.size());
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(failed, (std::vector<std::string>{"BAD", "NONE"}));
        ASSERT_EQ(served.size(), 60u);
        for (int i = 0; i < 60; ++i) {
            const std::string symbol = "S" + std::to_string(10 + i);
            EXPECT_EQ(served[symbol], std::make_pair(100.0 + i, std::size_t(300 + 13 * (i % 7)))) << symbol;
        }
        EXPECT_LE(budget->peak(), 3 * peak);
        EXPECT_EQ(budget->held(), 0u);  // each symbol was dropped once handed on
        EXPECT_EQ(budget->room(), 3 * peak);
    }
}

// fetch_all holds what it loads. With room for exactly forty snapshots' rows besides one
// load at its peak, all forty load; one byte less leaves out the last one, as the budget
// being spent, naming the 39 held; with room for about twenty, the first twenty load and
// every later one is refused, the first for what it would need and the others as the budget
// spent. The same symbols every round, on four threads, and a symbol that fails on its own
// (BAD, without a price column) changes nothing.
TEST_F(LocalLoadTest, AHeldLoadRefusesTheSameSymbolsEveryRunAndNoneBeforeOneItServes) {
    std::vector<std::string> symbols;
    for (int i = 0; i < 40; ++i) symbols.push_back("S" + std::to_string(10 + i));
    const lib::Table table = chain(500, 101.5);
    for (const auto& s : symbols) store(s, table);
    lib::Table bad = table;
    bad.drop_column("underlying_price");
    store("BAD", bad);
    const auto [peak, kept] = probe("S10");
    ASSERT_LT(kept, peak);

    auto file_of = [&](const std::string& s) { return (data / (s + STAMP)).string(); };
    for (const auto& [budget_bytes, served] : {std::pair{39 * kept + peak, std::size_t{40}},
                                               std::pair{39 * kept + peak - 1, std::size_t{39}},
                                               std::pair{20 * kept + peak - 1, std::size_t{20}}}) {
        SCOPED_TRACE(served);
        for (int round = 0; round < 3; ++round) {
            const auto budget = core::local_load_budget(budget_bytes, peak);
            LocalDataFetcher local(data, pool, budget);
            lib::log::CaptureSink logs;
            std::vector<std::string> with_bad = symbols;
            with_bad.insert(with_bad.begin() + 10, "BAD");
            const auto loaded = loop.run(local.fetch_all(with_bad));
            ASSERT_EQ(loaded.size(), served);
            for (std::size_t i = 0; i < served; ++i) EXPECT_EQ(loaded[i].symbol, symbols[i]);
            EXPECT_EQ(local.refused_for_memory(), std::vector<std::string>(symbols.begin() + served, symbols.end()));
            const auto lines = logs.with_template("Failed to load local data for {symbol}: {error}");
            ASSERT_EQ(lines.size(), 1 + 40 - served);
            if (served == 40) continue;
            // The first refused says what it would need; each later one that the budget is
            // spent, with the same figures: nothing was loaded after it.
            const std::string first = symbols[served];
            const std::string& message = lines[1].message;
            const std::string opening = "Failed to load local data for " + first + ": Local snapshot " +
                                        file_of(first) + " not loaded: the memory budget of a local load (" +
                                        std::to_string(budget_bytes) + " bytes for all its symbols) is spent, ";
            ASSERT_TRUE(message.starts_with(opening)) << message;
            const std::string held = message.substr(opening.size(), message.find(", and ") - opening.size());
            EXPECT_TRUE(held.ends_with(" held for " + std::to_string(served) + " of its symbols")) << message;
            for (std::size_t i = 2; i < lines.size(); ++i) {
                const std::string& symbol = symbols[served + i - 1];
                EXPECT_EQ(lines[i].message, "Failed to load local data for " + symbol + ": Local snapshot " +
                                                file_of(symbol) + " not loaded: the memory budget of a local load (" +
                                                std::to_string(budget_bytes) + " bytes for all its symbols) is spent, " +
                                                held);
            }
        }
    }
}

// Once a held load refuses a symbol for want of room, it refuses every later one, even when
// more than a window of loads (symbols without a file) comes between and the later symbol is
// small enough to fit in what is left.
TEST_F(LocalLoadTest, AHeldLoadRemembersItsFirstRefusalPastAWindowOfMissingSymbols) {
    std::vector<std::string> symbols;
    for (int i = 0; i < 4; ++i) symbols.push_back("S" + std::to_string(10 + i));
    for (const auto& s : symbols) store(s, chain(500, 101.5));
    store("BIG", chain(2000, 101.5));
    store("TINY", chain(5, 101.5));
    const std::size_t kept = probe("S10").second;
    const std::size_t big_peak = probe("BIG").first;
    const std::size_t tiny_peak = probe("TINY").first;
    // Room for the four and BIG's load but a byte: BIG fits its own limit, not the run.
    const std::size_t budget_bytes = 4 * kept + big_peak - 1;
    ASSERT_LT(tiny_peak, big_peak - 1);  // TINY alone would fit in what is left

    std::vector<std::string> list = symbols;
    list.push_back("BIG");
    for (int i = 0; i < 3 * 4; ++i) list.push_back("NONE" + std::to_string(i));  // window: twice four threads
    list.push_back("TINY");
    const auto budget = core::local_load_budget(budget_bytes, big_peak);
    LocalDataFetcher local(data, pool, budget);
    const auto loaded = loop.run(local.fetch_all(list));
    ASSERT_EQ(loaded.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(loaded[i].symbol, symbols[i]);
    EXPECT_EQ(local.refused_for_memory(), (std::vector<std::string>{"BIG", "TINY"}));
}

// A snapshot that alone passes the limit of one snapshot is refused as too large, naming
// that limit, however much the run has left, in a streamed load as in a held one.
TEST_F(LocalLoadTest, ASnapshotPastItsOwnLimitIsRefusedAsTooLarge) {
    store("SMALL", chain(100, 101.5));
    store("LARGE", chain(20'000, 101.5));
    const std::size_t limit = 4 * probe("SMALL").first;  // the limit of one snapshot is the budget's, when smaller
    const auto budget = core::local_load_budget(limit);
    LocalDataFetcher local(data, nullptr, budget);
    lib::log::CaptureSink logs;
    std::vector<std::pair<std::string, LeftOut>> streamed;
    auto each = [&](std::size_t, OptionChainSnapshot* s, LeftOut why) {
        streamed.emplace_back(s ? s->symbol : "", why);
    };
    loop.run(local.fetch_each({"LARGE", "SMALL"}, each));
    EXPECT_EQ(streamed, (std::vector<std::pair<std::string, LeftOut>>{{"", LeftOut::RefusedForMemory},
                                                                      {"SMALL", LeftOut::Failed}}));
    const auto loaded = loop.run(local.fetch_all({"LARGE", "SMALL"}));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].symbol, "SMALL");
    EXPECT_EQ(local.refused_for_memory(), std::vector<std::string>{"LARGE"});
    const auto lines = logs.with_template("Failed to load local data for {symbol}: {error}");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.message.starts_with("Failed to load local data for LARGE: Local snapshot " +
                                             (data / "LARGE_20250303_100000.parquet").string() +
                                             " exceeds the limit of one snapshot (" + std::to_string(limit) +
                                             " bytes): "))
            << line.message;
        EXPECT_NE(line.message.find(" would take it to "), std::string::npos) << line.message;
    }
    // The program's own limits: a snapshot may take 256 MiB of a run's 1536 MiB.
    const auto run = core::local_load_budget();
    EXPECT_EQ(run->name(), "the memory budget of a local load (1536 MiB for all its symbols)");
    EXPECT_EQ(run->part_limit(), std::size_t{256} << 20);
}

// What a load holds at each step, tested against limits set from what is measured apart:
// the peak of reading the file into a table, what the table itself holds (its cells, row
// labels and texts), the file's size, and the most the Parquet reader holds (the smallest
// read budget it needs). The table's bytes are given back once its rows are made; the rows
// are charged on top of the table; every new high of the reader is charged on top of the
// file; and a file past the limit is refused before it is read.
TEST_F(LocalLoadTest, EachStepOfALoadIsChargedAsItIsHeld) {
    const auto file = store("AAPL", chain(2'000, 101.5));
    const std::size_t file_bytes = std::filesystem::file_size(file);
    const auto [load_peak, rows] = probe("AAPL");
    // Reading the file into a table, alone.
    std::size_t frame_peak = 0, cells = 0;
    {
        const auto budget = core::local_load_budget();
        lib::MemoryShare share(*budget, budget->part_limit(), "probe", "probe");
        const lib::Table table = lib::parquet::read_frame(file, share);
        frame_peak = budget->peak();
        cells = table.num_rows() * table.num_columns() * sizeof(Value) + table.index().size() * sizeof(std::int64_t);
        for (std::size_t c = 0; c < table.num_columns(); ++c)
            for (const Value& v : table.column_at(c))
                if (v.is_text()) cells += lib::text_heap_bytes(v.text().size());
    }
    // The most the reader holds on its own.
    std::size_t reader = 0;
    for (std::size_t low = 1, high = std::size_t{1} << 30; low < high;) {
        const std::size_t mid = low + (high - low) / 2;
        lib::parquet::ReadOptions options;
        options.budget_bytes = mid;
        options.cell_bytes = sizeof(Value);
        try {
            lib::parquet::read_table(file, options);
            high = reader = mid;
        } catch (const lib::parquet::ParquetError&) {
            low = mid + 1;
        }
    }
    ASSERT_GT(reader, 0u);
    auto loads_within = [&](std::size_t limit) {
        LocalDataFetcher local(data, pool, core::local_load_budget(limit));
        return refusal_of(local, "AAPL");
    };
    // The file and its columns are not held while the rows are made.
    EXPECT_EQ(loads_within(frame_peak + rows - 1), "");
    // The rows come on top of the whole table, row labels included.
    EXPECT_NE(loads_within(cells + rows - 1), "");
    // The reader's highs come on top of the file.
    EXPECT_NE(loads_within(file_bytes + reader - 1), "");
    EXPECT_EQ(loads_within(load_peak), "");
}

// A snapshot whose footer lists so many row groups that it would pass the limit once
// decoded is refused from what its footer decodes to, counted before it is decoded; the same
// rows in one row group load within the same limit.
TEST_F(LocalLoadTest, AFooterOfManyRowGroupsIsRefusedBeforeItIsDecoded) {
    const lib::Table table = chain(2'000, 101.5);
    store("ONE", table);
    lib::parquet::WriteOptions options;
    options.row_group_rows = 1;
    const auto many = data / (std::string("MANY") + STAMP);
    lib::parquet::write_frame(table, many, options);
    const std::size_t limit = 4 * probe("ONE").first;
    LocalDataFetcher local(data, pool, core::local_load_budget(limit));
    EXPECT_EQ(refusal_of(local, "ONE"), "");
    const std::string refusal = refusal_of(local, "MANY");
    const std::string opening = "Local snapshot " + many.string() + " exceeds the limit of one snapshot (" +
                                std::to_string(limit) + " bytes): its footer of ";
    EXPECT_TRUE(refusal.starts_with(opening)) << refusal;
    EXPECT_NE(refusal.find(" bytes as decoded would take it to "), std::string::npos) << refusal;
}

// A footer is counted at what it decodes to, its texts at their length: a 768-row snapshot
// with 6 MB of key-value metadata, as other writers may add, is served within the program's
// limit of one snapshot.
TEST_F(LocalLoadTest, ASnapshotWithLargeKeyValueMetadataIsServed) {
    lib::parquet::WriteOptions noted;
    noted.metadata = {{"note", std::string(6'000'000, 'x')}};
    lib::parquet::write_frame(chain(768, 101.5), data / (std::string("NOTED") + STAMP), noted);
    LocalDataFetcher local(data, pool);
    EXPECT_EQ(refusal_of(local, "NOTED"), "");
}

// A footer holds what it decoded to while the snapshot loads, no more: a 55,000-row snapshot
// in row groups of 10 rows (12 MB, a footer of 5,500 row groups) is served within the
// program's limit of one snapshot.
TEST_F(LocalLoadTest, ASnapshotOfManySmallRowGroupsThatFitsIsServed) {
    lib::parquet::WriteOptions small_groups;
    small_groups.row_group_rows = 10;
    lib::parquet::write_frame(chain(55'000, 101.5), data / (std::string("GROUPS") + STAMP), small_groups);
    LocalDataFetcher local(data, pool);
    EXPECT_EQ(refusal_of(local, "GROUPS"), "");
}

// A snapshot that another program rewrites in place (cut to nothing and written again, over
// and over, as `cat orig > f` does) while loads read it ends no run: every load serves the
// other symbols, and that one either whole, as written, or refused for itself alone.
TEST_F(LocalLoadTest, ASnapshotRewrittenInPlaceWhileLoadsReadItFailsAloneOrIsServedWhole) {
    const auto file = store("BIG", chain(5'000, 101.5));
    const OptionChainSnapshot whole = core::read_snapshot_file("BIG", file);
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<std::string> others = {"AAA", "BBB", "CCC", "DDD"};
    for (const auto& s : others) store(s, chain(300, 100.0));
    std::atomic<bool> stop = false;
    std::thread rewriter([&] {
        while (!stop) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return;
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(64 << 10, bytes.size() - at));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
            // A moment whole between rewrites, so that some loads find it so.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, rewriter};
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        LocalDataFetcher local(data, pool);
        lib::log::CaptureSink logs;
        const auto loaded = loop.run(local.fetch_all({"AAA", "BBB", "BIG", "CCC", "DDD"}));
        std::vector<std::string> served;
        for (const auto& snapshot : loaded) {
            if (snapshot.symbol == "BIG") {
                EXPECT_TRUE(snapshot == whole);
            } else {
                served.push_back(snapshot.symbol);
            }
        }
        EXPECT_EQ(served, others);
        const auto failures = logs.with_template("Failed to load local data for {symbol}: {error}");
        ASSERT_EQ(failures.size(), loaded.size() == 5 ? 0u : 1u);
        if (!failures.empty()) {
            EXPECT_TRUE(failures[0].message.starts_with("Failed to load local data for BIG: ")) << failures[0].message;
        }
    }
}

// A refusal names the column it met cut, as other echoes are.
TEST_F(LocalLoadTest, ARefusalCutsTheColumnNameItQuotes) {
    const std::string name(2'000, 'c');
    store_named_column("WIDE", name);
    LocalDataFetcher local(data, pool, core::local_load_budget(1 << 20));
    const std::string refusal = refusal_of(local, "WIDE");
    EXPECT_NE(refusal.find(": column " + name.substr(0, lib::ECHO_MAX_CHARS) + "\u2026 (rows, as read and as table "
                                                                               "cells) would take it to "),
              std::string::npos)
        << refusal.substr(0, 400);
    EXPECT_LT(refusal.size(), 300u);
}

// A refusal quoting a column's name that holds a NUL logs all of it, the NUL as \x00, and
// what follows.
TEST_F(LocalLoadTest, ARefusalLogsAColumnNameWithANulWhole) {
    store_named_column("NUL", std::string("bid\0ask", 7));
    LocalDataFetcher local(data, pool, core::local_load_budget(1 << 20));
    lib::log::CaptureSink logs;
    EXPECT_TRUE(loop.run(local.fetch_all({"NUL"})).empty());
    const auto lines = logs.with_template("Failed to load local data for {symbol}: {error}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(": column bid\\x00ask (rows, as read and as table cells) would take it to "),
              std::string::npos)
        << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(" bytes")) << lines[0].message;
}

// A file past a snapshot's limit is refused from its size before it is read: its access time
// stays as it was (a read would set it on a file system that keeps access times relative to
// changes).
TEST_F(LocalLoadTest, AFilePastItsLimitIsNotRead) {
    const auto untouched = [](const std::filesystem::path& file) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_atim.tv_sec == 946684800;  // 2000-01-01, as set
    };
    const auto age = [](const std::filesystem::path& file) {
        const struct timespec times[2] = {{946684800, 0}, {0, UTIME_NOW}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const auto small = store("SMALL", chain(100, 101.5));
    age(small);
    lib::parquet::read_frame(small);
    if (untouched(small)) GTEST_SKIP() << "this file system keeps no access times";

    const auto large = store("LARGE", chain(100, 101.5));
    std::filesystem::resize_file(large, 8 << 20);
    age(large);
    LocalDataFetcher local(data, pool, core::local_load_budget(4 << 20));
    const std::string refusal = refusal_of(local, "LARGE");
    EXPECT_EQ(refusal, "Local snapshot " + large.string() +
                           " exceeds the limit of one snapshot (4 MiB): its file would take it to 8388608 bytes");
    EXPECT_TRUE(untouched(large));
}

}  // namespace
