// Reloading the newest stored snapshot of each symbol.
#include <algorithm>
#include <compare>
#include <cstdint>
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
    const std::filesystem::path& newest_path = newest->second;

    lib::Table table = lib::parquet::read_frame(newest_path);
    if (table.empty()) throw lib::ValueError("Local snapshot " + newest_path.string() + " is empty");
    const lib::Value stamp = lib::to_utc_datetime(table.column("timestamp")[0]);
    const double price = lib::to_float(table.column("underlying_price")[0]);
    if (!stamp.is_datetime()) throw lib::ValueError("Local snapshot " + newest_path.string() + " has no timestamp");
    for (const char* name : {"symbol", "underlying_price", "timestamp"}) table.drop_column(name);
    return OptionChainSnapshot{symbol, price, stamp.datetime(), table.to_records(), std::nullopt};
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
