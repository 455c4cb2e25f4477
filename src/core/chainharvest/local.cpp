// Reloading the newest stored snapshot of each symbol.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <unordered_map>
#include <string>

#include "core/chainharvest.hpp"
#include "core/chainharvest/internal.hpp"
#include "lib/budget.hpp"
#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace quillon::core {

namespace {

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a snapshot file stands among the files of its symbol: its time stamp, then its
// place among the snapshots stored within that second (1 for the plain name).
struct SnapshotOrder {
    std::string stamp;
    std::uint64_t sequence = 1;
    auto operator<=>(const SnapshotOrder&) const = default;
};

// "<symbol>_YYYYMMDD_HHMMSS.parquet", or "<symbol>_YYYYMMDD_HHMMSS_<n>.parquet" (n >= 2) for
// a later snapshot of the same second, for exactly this symbol: "BRK" must not pick up the
// files of "BRK_B".
std::optional<SnapshotOrder> snapshot_order(std::string_view name, std::string_view symbol) {
    constexpr std::string_view suffix = ".parquet";
    constexpr std::size_t stamp = 1 + 8 + 1 + 6;  // _YYYYMMDD_HHMMSS
    if (name.size() < symbol.size() + stamp + suffix.size()) return std::nullopt;
    if (name.substr(0, symbol.size()) != symbol || !name.ends_with(suffix)) return std::nullopt;
    std::string_view rest = name.substr(symbol.size(), name.size() - symbol.size() - suffix.size());
    if (rest[0] != '_' || !digits(rest.substr(1, 8)) || rest[9] != '_' || !digits(rest.substr(10, 6))) {
        return std::nullopt;
    }
    SnapshotOrder order{std::string(rest.substr(1, stamp - 1))};
    std::string_view seq = rest.substr(stamp);
    if (seq.empty()) return order;
    seq.remove_prefix(1);
    if (rest[stamp] != '_' || seq.empty() || seq.size() > 9 || seq[0] == '0' || !digits(seq)) return std::nullopt;
    order.sequence = std::stoull(std::string(seq));
    if (order.sequence < 2) return std::nullopt;
    return order;
}

// The symbols whose snapshot a file's name may be: the name without "_YYYYMMDD_HHMMSS" and
// ".parquet", and without "_<n>" as well (snapshot_order tells which, if any, it is).
std::array<std::string_view, 2> candidate_symbols(std::string_view name) {
    constexpr std::string_view suffix = ".parquet";
    constexpr std::size_t stamp = 1 + 8 + 1 + 6;
    std::array<std::string_view, 2> out;
    if (!name.ends_with(suffix)) return out;
    const std::string_view base = name.substr(0, name.size() - suffix.size());
    if (base.size() > stamp) out[0] = base.substr(0, base.size() - stamp);
    const std::size_t last = base.rfind('_');
    if (last != std::string_view::npos && last > stamp) out[1] = base.substr(0, last - stamp);
    return out;
}

using Newest = std::pair<SnapshotOrder, std::filesystem::path>;
using Listing = std::unordered_map<std::string, std::optional<Newest>>;

// The newest snapshot file of each of `symbols`, from one listing of the folder: a watchlist
// of thousands reads a folder of their snapshots once, not once per symbol.
Listing newest_files(const std::filesystem::path& data_dir, const std::vector<std::string>& symbols) {
    if (!std::filesystem::exists(data_dir)) {
        throw lib::FileNotFoundError("Local data directory '" + data_dir.string() + "' does not exist");
    }
    Listing newest;
    for (const std::string& symbol : symbols) newest.try_emplace(symbol);
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        const std::string name = entry.path().filename().string();
        for (const std::string_view candidate : candidate_symbols(name)) {
            if (candidate.empty()) continue;
            const auto it = newest.find(std::string(candidate));
            if (it == newest.end()) continue;
            auto order = snapshot_order(name, candidate);
            // Only regular files are snapshots: a folder or a FIFO under such a name is not.
            std::error_code ec;
            if (!order || !entry.is_regular_file(ec)) continue;
            // The fixed-width stamp makes stamp order time order; same-second files follow by number.
            if (!it->second || it->second->first < *order) it->second.emplace(std::move(*order), entry.path());
        }
    }
    return newest;
}

// The symbol's newest file in `listing`; FileNotFoundError when it has none.
const std::filesystem::path& newest_file(const Listing& listing, const std::string& symbol,
                                         const std::filesystem::path& data_dir) {
    const std::optional<Newest>& newest = listing.at(symbol);
    if (!newest) {
        throw lib::FileNotFoundError("No local snapshot found for " + symbol + ". Expected files matching " + symbol +
                                     "_*.parquet in " + data_dir.string());
    }
    return newest->second;
}

// What the rows' mappings of `table` hold: per row a Record and its own block of values
// (the key set is shared), and the heap of every text too long to sit inside a value.
std::size_t records_bytes(const lib::Table& table) {
    const std::size_t per_row =
        sizeof(lib::Record) + lib::heap_block_bytes(table.num_columns() * sizeof(lib::Value));
    std::size_t n = table.num_rows() * per_row;
    for (std::size_t c = 0; c < table.num_columns(); ++c)
        for (const lib::Value& v : table.column_at(c))
            if (v.is_text()) n += lib::text_heap_bytes(v.text().size());
    return n;
}

// A date or time outside the years the program writes has no text: such a snapshot is
// refused for its symbol rather than failing the reply or the scan that meets it.
bool written(const lib::Value& v) {
    if (v.is_datetime()) return lib::written_wall_us(v.datetime()).has_value();
    if (v.is_date()) return v.date().days >= lib::MIN_WRITTEN_DAYS && v.date().days <= lib::MAX_WRITTEN_DAYS;
    return true;
}

// `row` counts from 0.
[[noreturn]] void refuse_time(const std::filesystem::path& file, const std::string& column, std::size_t row) {
    throw lib::ValueError("Local snapshot " + file.string() + " holds a time outside the years 1 to 9999 (column " +
                          lib::echo_cut(column) + ", row " + std::to_string(row + 1) + ")");
}

void refuse_unwritten_times(const lib::Table& table, const std::filesystem::path& file) {
    for (std::size_t c = 0; c < table.num_columns(); ++c) {
        const lib::Column& cells = table.column_at(c);
        for (std::size_t r = 0; r < cells.size(); ++r) {
            if (!written(cells[r])) refuse_time(file, table.columns()[c], r);
        }
    }
}

std::string mebibytes(std::size_t bytes) {
    const std::size_t whole = bytes >> 20;
    return (whole << 20) == bytes ? std::to_string(whole) + " MiB" : std::to_string(bytes) + " bytes";
}

// One symbol's share of a run's budget, its refusals opened by the file's name.
lib::MemoryShare snapshot_share(lib::MemoryBudget& budget, const std::filesystem::path& file, bool alone = false) {
    const std::size_t limit = std::min(LOCAL_SNAPSHOT_LIMIT_BYTES, budget.limit());
    return lib::MemoryShare(budget, limit, "Local snapshot " + file.string(),
                            "the limit of one snapshot (" + mebibytes(limit) + ")", alone);
}

}  // namespace

std::shared_ptr<lib::MemoryBudget> local_load_budget(std::size_t bytes) {
    return std::make_shared<lib::MemoryBudget>(
        bytes, "the memory budget of a local load (" + mebibytes(bytes) + " for all its symbols)", "symbols");
}

LocalDataFetcher::LocalDataFetcher(std::filesystem::path data_dir_, std::shared_ptr<lib::WorkerPool> pool,
                                   std::shared_ptr<lib::MemoryBudget> budget, ReplyBytes reply_bytes)
    : data_dir(std::move(data_dir_)),
      pool_(pool ? std::move(pool) : std::make_shared<lib::WorkerPool>(4)),
      budget_(std::move(budget)),
      reply_bytes_(std::move(reply_bytes)) {}

OptionChainSnapshot LocalDataFetcher::_load_snapshot(const std::string& symbol) const {
    lib::require_plain_token(symbol, "symbol");
    const auto budget = budget_ ? budget_ : local_load_budget();
    return load_file(symbol, newest_file(newest_files(data_dir, {symbol}), symbol, data_dir), *budget);
}

OptionChainSnapshot LocalDataFetcher::load_file(const std::string& symbol, const std::filesystem::path& file,
                                                lib::MemoryBudget& budget) const {
    // The share is given back whole if the load fails: by then the exception has freed what
    // it built. A load that met no room while others were loading is made again alone.
    for (bool alone = false;; alone = true) {
        try {
            lib::MemoryShare share = snapshot_share(budget, file, alone);
            OptionChainSnapshot snapshot = read_snapshot_file(symbol, file, share);
            if (reply_bytes_) {
                share.charge(reply_bytes_(snapshot), "its reply of " + std::to_string(snapshot.options.size()) + " rows");
            }
            share.keep();
            return snapshot;
        } catch (const lib::MemoryShareRetry&) {
            if (alone) throw;  // never thrown to a part built alone
        }
    }
}

OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file) {
    const auto budget = local_load_budget();
    lib::MemoryShare share = snapshot_share(*budget, file);
    return read_snapshot_file(symbol, file, share);
}

OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file,
                                       lib::MemoryShare& share) {
    const std::size_t before = share.held();
    try {
        lib::Table table = lib::parquet::read_frame(file, share);
        if (table.empty()) throw lib::ValueError("Local snapshot " + file.string() + " is empty");
        for (const char* name : {"timestamp", "underlying_price"}) {
            if (!table.has_column(name)) {
                throw lib::ValueError(std::string("no column ") + name + " in " + file.string());
            }
        }
        const lib::Value stamp = lib::to_utc_datetime(table.column("timestamp")[0]);
        const double price = lib::to_float(table.column("underlying_price")[0]);
        if (!stamp.is_datetime()) throw lib::ValueError("Local snapshot " + file.string() + " has no timestamp");
        if (!written(stamp)) refuse_time(file, "timestamp", 0);
        for (const char* name : {"symbol", "underlying_price", "timestamp"}) table.drop_column(name);
        refuse_unwritten_times(table, file);
        const std::size_t rows_bytes = records_bytes(table);
        share.charge(rows_bytes, "its " + std::to_string(table.num_rows()) + " rows as mappings");
        std::vector<lib::Record> rows = table.to_records();
        table = lib::Table();
        // The table is freed: the share holds the rows alone.
        share.settle(before + rows_bytes);
        return OptionChainSnapshot{symbol, price, stamp.datetime(), std::move(rows), std::nullopt};
    } catch (const lib::parquet::TimeOutOfRange& e) {
        refuse_time(file, e.column, e.row);
    } catch (const std::bad_alloc&) {
        // What was built is freed by now; the symbol fails alone, as any unreadable file does.
        throw lib::RuntimeError("out of memory reading " + file.string());
    }
}

Task<std::vector<OptionChainSnapshot>> LocalDataFetcher::fetch_all(std::vector<std::string> symbols) {
    // Every load of this call draws on one budget.
    const std::shared_ptr<lib::MemoryBudget> budget = budget_ ? budget_ : local_load_budget();
    // The folder is listed once, off the loop's thread; a listing that fails fails each symbol.
    auto list = [this, &symbols] { return std::make_shared<const Listing>(newest_files(data_dir, symbols)); };
    std::shared_ptr<const Listing> listing;
    std::exception_ptr listing_error;
    try {
        listing = co_await pool_->run(std::move(list));
    } catch (...) {
        listing_error = std::current_exception();
    }
    if (listing_error && lib::is_cancellation(listing_error)) std::rethrow_exception(listing_error);
    std::vector<Task<OptionChainSnapshot>> loads;
    loads.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        // Named first: GCC 12 mishandles a capturing lambda written inside a co_await.
        auto load_one = [this, symbol, budget, listing, listing_error] {
            lib::require_plain_token(symbol, "symbol");
            if (listing_error) std::rethrow_exception(listing_error);
            return load_file(symbol, newest_file(*listing, symbol, data_dir), *budget);
        };
        loads.push_back(pool_->run(std::move(load_one)));
    }
    auto results = co_await lib::when_all(std::move(loads));

    refused_for_memory_.clear();
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].ok()) continue;
        try {
            std::rethrow_exception(results[i].error());
        } catch (const lib::MemoryBudgetError&) {
            refused_for_memory_.push_back(symbols[i]);
        } catch (...) {
        }
    }
    co_return detail::keep_fetched(symbols, results, "Failed to load local data for {symbol}: {error}");
}

}  // namespace quillon::core
