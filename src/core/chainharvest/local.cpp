// Reloading the newest stored snapshot of each symbol.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/chainharvest.hpp"
#include "core/chainharvest/internal.hpp"
#include "lib/async.hpp"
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

// One symbol's share of a run's budget, its refusals opened by the file's name: its room is
// the limit of one snapshot, or what the run has left when that is less.
std::unique_ptr<lib::MemoryShare> snapshot_share(lib::MemoryBudget& budget, const std::filesystem::path& file) {
    const std::size_t limit = budget.part_limit();
    return std::make_unique<lib::MemoryShare>(budget, limit, "Local snapshot " + file.string(),
                                              "the limit of one snapshot (" + mebibytes(limit) + ")");
}

// Whether a load's error is a refusal for want of memory; `spent` tells one of the run's
// budget from one of the snapshot's own limit.
bool is_memory_refusal(const std::exception_ptr& error, bool* spent) {
    try {
        std::rethrow_exception(error);
    } catch (const lib::MemoryBudgetError& e) {
        if (spent) *spent = e.whole_spent;
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

std::shared_ptr<lib::MemoryBudget> local_load_budget(std::size_t bytes, std::size_t snapshot_limit) {
    return std::make_shared<lib::MemoryBudget>(
        bytes, "the memory budget of a local load (" + mebibytes(bytes) + " for all its symbols)", "symbols",
        snapshot_limit);
}

LocalDataFetcher::LocalDataFetcher(std::filesystem::path data_dir_, std::shared_ptr<lib::WorkerPool> pool,
                                   std::shared_ptr<lib::MemoryBudget> budget, ReplyBytes reply_bytes)
    : data_dir(std::move(data_dir_)),
      pool_(pool ? std::move(pool) : std::make_shared<lib::WorkerPool>(4)),
      budget_(std::move(budget)),
      reply_bytes_(std::move(reply_bytes)) {}

// A loaded symbol and the share its rows (and reply) are charged to, until it is dropped.
struct LocalDataFetcher::Loaded {
    OptionChainSnapshot snapshot;
    std::unique_ptr<lib::MemoryShare> share;
};

OptionChainSnapshot LocalDataFetcher::_load_snapshot(const std::string& symbol) const {
    lib::require_plain_token(symbol, "symbol");
    const auto budget = budget_ ? budget_ : local_load_budget();
    const std::filesystem::path file = newest_file(newest_files(data_dir, {symbol}), symbol, data_dir);
    return load_file(symbol, file, snapshot_share(*budget, file)).snapshot;
}

LocalDataFetcher::Loaded LocalDataFetcher::load_file(const std::string& symbol, const std::filesystem::path& file,
                                                     std::unique_ptr<lib::MemoryShare> share) const {
    // Should the load fail, the share is dropped with what it holds: by then the exception
    // has freed what was built.
    Loaded loaded{read_snapshot_file(symbol, file, *share), nullptr};
    if (reply_bytes_) {
        share->charge(reply_bytes_(loaded.snapshot),
                      "its reply of " + std::to_string(loaded.snapshot.options.size()) + " rows");
    }
    share->keep();
    loaded.share = std::move(share);
    return loaded;
}

OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file) {
    const auto budget = local_load_budget();
    return read_snapshot_file(symbol, file, *snapshot_share(*budget, file));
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

Task<void> LocalDataFetcher::load_in_order(const std::vector<std::string>& symbols, bool hold,
                                           const std::function<void(std::size_t, Loaded*, LeftOut)>& each) {
    // Every load of this call draws on one budget.
    const std::shared_ptr<lib::MemoryBudget> budget = budget_ ? budget_ : local_load_budget();
    const std::size_t limit = budget->part_limit();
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

    // A symbol is admitted, in list order, once the run has room for one snapshot at its
    // limit besides the symbols before it that are still held, or, failing that, once every
    // symbol before it is handed on, with what the run has left. A symbol therefore never
    // meets the charges of one after it: what it may take depends on the files alone. Only a
    // run that holds what it loads (`hold`) can be short of room; there, once a symbol is
    // refused for it, so is every later one.
    struct Start {
        std::filesystem::path file;
        std::unique_ptr<lib::MemoryShare> share;
        std::exception_ptr error;
    };
    std::unordered_map<std::size_t, Start> starts;
    bool spent = false;
    std::vector<std::unique_ptr<lib::MemoryShare>> held;
    auto admit = [&](std::size_t i, bool alone) {
        Start start;
        try {
            lib::require_plain_token(symbols[i], "symbol");
            if (listing_error) std::rethrow_exception(listing_error);
            start.file = newest_file(*listing, symbols[i], data_dir);
        } catch (...) {
            start.error = std::current_exception();
        }
        if (!start.error) {
            if (spent) {
                start.error = std::make_exception_ptr(
                    lib::MemoryBudgetError(budget->spent("Local snapshot " + start.file.string()), true));
            } else if (alone || budget->room() >= limit) {
                start.share = snapshot_share(*budget, start.file);
            } else {
                return false;
            }
        }
        starts.emplace(i, std::move(start));
        return true;
    };
    auto make = [this, &symbols, &starts](std::size_t i) {
        auto found = starts.find(i);
        auto load_one = [this, symbol = symbols[i], start = std::move(found->second)]() mutable {
            if (start.error) std::rethrow_exception(start.error);
            return load_file(symbol, start.file, std::move(start.share));
        };
        starts.erase(found);
        return pool_->run(std::move(load_one));
    };
    auto hand_on = [&](std::size_t i, lib::Outcome<Loaded> outcome) {
        if (outcome.ok()) {
            each(i, &outcome.value(), LeftOut::Failed);
            if (hold) held.push_back(std::move(outcome.value().share));
            return;
        }
        const std::exception_ptr error = outcome.error();
        if (log_failures) detail::log_failure("Failed to load local data for {symbol}: {error}", symbols[i], error);
        bool whole_spent = false;
        const bool memory = is_memory_refusal(error, &whole_spent);
        spent = spent || whole_spent;
        each(i, nullptr, memory ? LeftOut::RefusedForMemory : LeftOut::Failed);
    };
    co_await lib::in_order(symbols.size(), 2 * pool_->threads(), std::move(admit), std::move(make),
                           std::move(hand_on));
}

Task<void> LocalDataFetcher::fetch_each(std::vector<std::string> symbols, EachSnapshot each) {
    auto hand_on = [&each](std::size_t i, Loaded* loaded, LeftOut why) {
        each(i, loaded ? &loaded->snapshot : nullptr, why);
    };
    co_await load_in_order(symbols, /*hold=*/false, hand_on);
}

Task<std::vector<OptionChainSnapshot>> LocalDataFetcher::fetch_all(std::vector<std::string> symbols) {
    std::vector<OptionChainSnapshot> snapshots;
    refused_for_memory_.clear();
    auto keep = [&](std::size_t i, Loaded* loaded, LeftOut why) {
        if (loaded) {
            snapshots.push_back(std::move(loaded->snapshot));
        } else if (why == LeftOut::RefusedForMemory) {
            refused_for_memory_.push_back(symbols[i]);
        }
    };
    co_await load_in_order(symbols, /*hold=*/true, keep);
    co_return snapshots;
}

}  // namespace quillon::core
