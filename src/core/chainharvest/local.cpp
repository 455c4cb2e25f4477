// Reloading the newest stored snapshot of each symbol.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "core/chainharvest.hpp"
#include "core/chainharvest/internal.hpp"
#include "lib/errors.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/paths.hpp"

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

}  // namespace

LocalDataFetcher::LocalDataFetcher(std::filesystem::path data_dir_, std::shared_ptr<lib::WorkerPool> pool)
    : data_dir(std::move(data_dir_)), pool_(pool ? std::move(pool) : std::make_shared<lib::WorkerPool>(4)) {}

OptionChainSnapshot LocalDataFetcher::_load_snapshot(const std::string& symbol) const {
    lib::require_plain_token(symbol, "symbol");
    if (!std::filesystem::exists(data_dir)) {
        throw lib::FileNotFoundError("Local data directory '" + data_dir.string() + "' does not exist");
    }
    const std::string pattern = symbol + "_*.parquet";
    std::optional<std::pair<SnapshotOrder, std::filesystem::path>> newest;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        auto order = snapshot_order(entry.path().filename().string(), symbol);
        // Only regular files are snapshots: a folder or a FIFO under such a name is not.
        std::error_code ec;
        if (!order || !entry.is_regular_file(ec)) continue;
        // The fixed-width stamp makes stamp order time order; same-second files follow by number.
        if (!newest || newest->first < *order) newest.emplace(std::move(*order), entry.path());
    }
    if (!newest) {
        throw lib::FileNotFoundError("No local snapshot found for " + symbol + ". Expected files matching " + pattern +
                                     " in " + data_dir.string());
    }
    return read_snapshot_file(symbol, newest->second);
}

OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file) {
    try {
        lib::Table table = lib::parquet::read_frame(file);
        if (table.empty()) throw lib::ValueError("Local snapshot " + file.string() + " is empty");
        for (const char* name : {"timestamp", "underlying_price"}) {
            if (!table.has_column(name)) {
                throw lib::ValueError(std::string("no column ") + name + " in " + file.string());
            }
        }
        // The rows' mappings come on top of the table, and whatever hands them on (a reply,
        // JSON rows) spells out every key of every row: refused before they are built.
        std::size_t row_bytes = sizeof(lib::Record) + table.num_columns() * sizeof(lib::Value);
        for (const std::string& name : table.columns()) row_bytes += name.size();
        if (table.num_rows() > MAX_SNAPSHOT_ROW_BYTES / row_bytes) {
            throw lib::ValueError("Local snapshot " + file.string() + " is too large to load: " +
                                  std::to_string(table.num_rows()) + " rows of " + std::to_string(row_bytes) +
                                  " bytes each as mappings exceed " + std::to_string(MAX_SNAPSHOT_ROW_BYTES >> 20) +
                                  " MiB");
        }
        const lib::Value stamp = lib::to_utc_datetime(table.column("timestamp")[0]);
        const double price = lib::to_float(table.column("underlying_price")[0]);
        if (!stamp.is_datetime()) throw lib::ValueError("Local snapshot " + file.string() + " has no timestamp");
        for (const char* name : {"symbol", "underlying_price", "timestamp"}) table.drop_column(name);
        return OptionChainSnapshot{symbol, price, stamp.datetime(), table.to_records(), std::nullopt};
    } catch (const std::bad_alloc&) {
        // What was built is freed by now; the symbol fails alone, as any unreadable file does.
        throw lib::RuntimeError("out of memory reading " + file.string());
    }
}

Task<std::vector<OptionChainSnapshot>> LocalDataFetcher::fetch_all(std::vector<std::string> symbols) {
    std::vector<Task<OptionChainSnapshot>> loads;
    loads.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        // Named first: GCC 12 mishandles a capturing lambda written inside a co_await.
        auto load = [this, symbol] { return _load_snapshot(symbol); };
        loads.push_back(pool_->run(std::move(load)));
    }
    auto results = co_await lib::when_all(std::move(loads));

    co_return detail::keep_fetched(symbols, results, "Failed to load local data for {symbol}: {error}");
}

}  // namespace quillon::core
