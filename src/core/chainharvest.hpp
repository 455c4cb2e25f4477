#pragma once
// Option-chain acquisition: the snapshot record, the fetcher interface and the live fetcher
// that turns a broker session into option-chain snapshots of a list of symbols.
//
// A live fetch per symbol: qualify the stock, read its price, choose one chain parameter
// set, pick at most 32 expiries and the 16 strikes nearest the price, then per expiry try
// the option exchanges in order until one returns quotes. Rows hold floats; a quote or
// Greek that is none or zero is stored as 0.0, a NaN from the broker stays NaN.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/broker/session.hpp"
#include "host/database/repositories.hpp"
#include "lib/clock.hpp"
#include "lib/async.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::lib {
class MemoryBudget;
class MemoryShare;
}

namespace quillon::core {

using lib::Task;

// Quote type names and the broker's market-data type codes, in this order.
inline const std::vector<std::pair<std::string, int>> QUOTEFEED_TYPE_CODES = {{"LIVE", 1}, {"FROZEN", 2}};
inline const std::vector<std::pair<int, std::string>> QUOTEFEED_CODE_TO_NAME = {{1, "LIVE"}, {2, "FROZEN"}};

// Preferred option exchange per underlying, then the exchanges tried after the chain's own.
inline const std::vector<std::pair<std::string, std::string>> OPTION_EXCHANGE_OVERRIDES = {
    {"NVDA", "SMART"}, {"AAPL", "CBOE"}, {"TSLA", "CBOE"}, {"META", "CBOE"}, {"AMZN", "NASDAQOM"},
    {"MSFT", "CBOE"},  {"GOOG", "CBOE"}, {"NFLX", "CBOE"}, {"AMD", "CBOE"},  {"JPM", "BOX"},
};
inline const std::vector<std::string> FALLBACK_OPTION_EXCHANGES = {"SMART", "CBOE", "BOX", "NASDAQOM", "ARCA", "BATSOP"};

// The override exchange of a symbol, looked up exactly as spelled; nullopt when none.
std::optional<std::string> exchange_override(std::string_view symbol);

// One option chain of one symbol at one moment.
struct OptionChainSnapshot {
    std::string symbol;
    double underlying_price = 0.0;
    lib::DateTime timestamp;
    std::vector<lib::Record> options;
    std::optional<lib::Record> context;

    // The chain table: the rows' columns in first-appearance order, then the constant columns
    // symbol, underlying_price and timestamp (replaced in place where rows carry them),
    // expiry as UTC date-times, then one constant column per context key. An empty table
    // is returned as built. Rows without any expiry: KeyError.
    lib::Table to_table() const;

    friend bool operator==(const OptionChainSnapshot& a, const OptionChainSnapshot& b);
};

// Option rows keyed by contract id, in the order the ids first appeared.
class RowsByConid {
public:
    // A known id keeps its place and takes the new row.
    void upsert(std::int64_t conid, lib::Record row);
    void merge(RowsByConid other);
    bool empty() const { return rows_.empty(); }
    std::size_t size() const { return rows_.size(); }
    const std::vector<std::pair<std::int64_t, lib::Record>>& items() const { return rows_; }
    std::vector<lib::Record> take_rows() &&;

private:
    std::vector<std::pair<std::int64_t, lib::Record>> rows_;
    std::unordered_map<std::int64_t, std::size_t> where_;
};

// Why a symbol of a fetch has no snapshot.
enum class LeftOut {
    Failed,            // no chain to be had (see the log)
    RefusedForMemory,  // its stored snapshot does not fit in memory (lib::MemoryBudgetError)
    NotStored,         // fetched, but storing it failed
};

// One symbol's turn in a fetch, in the order of the symbols asked: its snapshot, which the
// callee may move from, or none and why (its failure is logged by then).
using EachSnapshot = std::function<void(std::size_t index, OptionChainSnapshot* snapshot, LeftOut why)>;

class BaseDataFetcher {
public:
    virtual ~BaseDataFetcher() = default;
    // Not implemented on the base: NotImplementedError when awaited.
    virtual Task<std::vector<OptionChainSnapshot>> fetch_all(std::vector<std::string> symbols);
    // As fetch_all, for a caller that takes the snapshots one by one: each symbol is handed
    // to `each` in order, and the fetcher holds only the few symbols it is working on and
    // those waiting for their turn. Not implemented on the base.
    virtual Task<void> fetch_each(std::vector<std::string> symbols, EachSnapshot each);
};

// What one run's local load may hold at one time, all its symbols together: each file, its
// footer as decoded (counted from its bytes before it is decoded), its columns
// as read, the table of values made from them, its rows' mappings and, when the option data
// service answers with them, the reply that spells them out. Each part is charged before it
// is built and given back once freed. One symbol's load may take at most
// LOCAL_SNAPSHOT_LIMIT_BYTES at its peak.
inline constexpr std::size_t LOCAL_LOAD_BUDGET_BYTES = std::size_t{1536} << 20;
inline constexpr std::size_t LOCAL_SNAPSHOT_LIMIT_BYTES = std::size_t{256} << 20;

// A fresh budget of `bytes` for one run, of which one snapshot may take `snapshot_limit`
// (or all, when that is less).
std::shared_ptr<lib::MemoryBudget> local_load_budget(std::size_t bytes = LOCAL_LOAD_BUDGET_BYTES,
                                                     std::size_t snapshot_limit = LOCAL_SNAPSHOT_LIMIT_BYTES);

// Reloads the newest stored snapshot file of each symbol from the data folder.
//
// The loads of one call share one budget: `budget` when given, otherwise a fresh
// local_load_budget() per call. They run on the worker pool, started in list order, a few at
// a time: a symbol starts once the budget has room for one snapshot at its limit (the
// budget's part_limit()) besides what the symbols before it still hold, or else once those
// are all handed on, with what is left. A snapshot
// past its own limit is refused for that alone (lib::MemoryBudgetError). fetch_each drops
// each symbol once it is handed on, so nothing else is ever short of room, and memory
// follows the few symbols at work, not the list. fetch_all holds every snapshot it loads:
// there a symbol may find the budget spent by the ones before it, and then every later one
// is refused as well, so what is refused depends on the files and their order alone.
class LocalDataFetcher : public BaseDataFetcher {
public:
    // Bytes a caller's reply built from a loaded snapshot will hold.
    using ReplyBytes = std::function<std::size_t(const OptionChainSnapshot&)>;

    // Reads run on `pool`; a fetcher without one makes its own for its lifetime. Like any
    // worker pool, it must go before the event loop whose coroutines awaited it. With
    // `reply_bytes`, each load charges the reply its snapshot will make as well, so a
    // snapshot is handed on only when its reply fits too.
    explicit LocalDataFetcher(std::filesystem::path data_dir, std::shared_ptr<lib::WorkerPool> pool = nullptr,
                              std::shared_ptr<lib::MemoryBudget> budget = nullptr, ReplyBytes reply_bytes = {});

    // Blocking. FileNotFoundError for a missing folder or no file of the symbol, ValueError
    // for a symbol that is no plain ticker; the newest file is read by read_snapshot_file,
    // within the fetcher's budget or, without one, a fresh one.
    OptionChainSnapshot _load_snapshot(const std::string& symbol) const;
    Task<std::vector<OptionChainSnapshot>> fetch_all(std::vector<std::string> symbols) override;
    Task<void> fetch_each(std::vector<std::string> symbols, EachSnapshot each) override;

    // The symbols of the last fetch_all that were refused for want of memory (a
    // lib::MemoryBudgetError), in the order asked: their snapshots exist.
    const std::vector<std::string>& refused_for_memory() const { return refused_for_memory_; }

    std::filesystem::path data_dir;
    // Whether a symbol that fails to load is logged ("Failed to load local data for ...").
    bool log_failures = true;

private:
    struct Loaded;
    Loaded load_file(const std::string& symbol, const std::filesystem::path& file,
                     std::unique_ptr<lib::MemoryShare> share) const;
    Task<void> load_in_order(const std::vector<std::string>& symbols, bool hold,
                             const std::function<void(std::size_t, Loaded*, LeftOut)>& each);

    std::shared_ptr<lib::WorkerPool> pool_;
    std::shared_ptr<lib::MemoryBudget> budget_;
    ReplyBytes reply_bytes_;
    std::vector<std::string> refused_for_memory_;
};

// One stored snapshot file read back as a snapshot of `symbol`: its price and time from the
// first row, its other columns as one Record per row (the rows share one key set). The file,
// its table and the rows are charged to `share` before each is built, and once the rows are
// made the share holds them alone. ValueError for a file without rows or without a
// timestamp or underlying_price column (naming it); lib::MemoryBudgetError for one that does
// not fit; ParquetError, naming the file, for one unreadable; running out of memory is a
// RuntimeError naming the file.
OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file,
                                       lib::MemoryShare& share);
// As above, alone within a fresh local_load_budget().
OptionChainSnapshot read_snapshot_file(const std::string& symbol, const std::filesystem::path& file);

class IBKRDataFetcher : public BaseDataFetcher {
public:
    using Session = host::broker::BrokerSession;
    using ContractPtr = host::broker::ContractPtr;
    using Ticker = host::broker::Ticker;

    // Refuses a quote type other than LIVE/FROZEN (any case) with a ValueError. data_dir and
    // history_dir ("historydata" when empty) are created when a snapshot is stored in them.
    // Without a database layer the repository step of storing is skipped.
    IBKRDataFetcher(std::shared_ptr<Session> ib, std::filesystem::path data_dir, const std::string& quotefeed_type,
                    std::optional<std::filesystem::path> history_dir = std::nullopt, bool persist = true,
                    std::shared_ptr<const lib::Clock> clock = nullptr, host::database::DatabaseLayer database = {});

    Session& ib() const { return *_ib; }

    // Broker requests.
    void _set_quotefeed_type(int code, std::optional<std::string> reason = std::nullopt);
    Task<std::vector<Ticker>> _request_tickers(std::vector<ContractPtr> contracts);
    Task<Ticker> _request_underlying_ticker(ContractPtr contract);
    static bool _meaningful_price(double value);
    double _extract_underlying_price(const Ticker& ticker, const std::string& symbol) const;

    // Qualification and chain parameters.
    Task<std::vector<ContractPtr>> _qualify_contracts(std::vector<ContractPtr> contracts);
    Task<host::broker::OptionChain> _load_chain_metadata(ContractPtr stock_contract);
    static std::vector<double> _sanitize_floats(const std::vector<lib::Value>& values);

    // Selection.
    std::vector<std::string> _select_expiries(const std::vector<std::string>& expirations) const;
    std::vector<double> _select_strikes(const std::vector<lib::Value>& strikes, double reference_price) const;

    // Contracts and rows.
    std::vector<std::string> _build_exchange_order(const std::string& symbol,
                                                   const std::optional<std::string>& chain_exchange) const;
    std::vector<ContractPtr> _build_option_contracts(const std::string& symbol, const std::string& expiry,
                                                     const std::vector<double>& strikes, const std::string& exchange,
                                                     const std::optional<std::string>& trading_class) const;
    RowsByConid _quotes_to_rows(const std::vector<Ticker>& tickers, const std::string& symbol) const;

    // Pipeline.
    Task<OptionChainSnapshot> fetch_strikeboard(std::string symbol);
    Task<void> _persist_snapshot(const OptionChainSnapshot& snapshot);
    // The two file steps of storing (Parquet, then the day's CSV); blocking. Answers the
    // Parquet path.
    std::filesystem::path _write_snapshot_files(const OptionChainSnapshot& snapshot, lib::Table table);
    // One repository row per option row, in one session scope that commits on success.
    Task<void> _save_snapshot_rows(const OptionChainSnapshot& snapshot);
    Task<std::vector<OptionChainSnapshot>> fetch_all(std::vector<std::string> symbols) override;
    // At most _fetch_window symbols fetched and not yet handed on at a time.
    Task<void> fetch_each(std::vector<std::string> symbols, EachSnapshot each) override;
    // Whether the last fetch of `symbol` got its chain but failed to store it.
    bool not_stored(const std::string& symbol) const { return not_stored_.contains(symbol); }

    std::filesystem::path data_dir;
    std::string quotefeed_type;
    int _quotefeed_type_code = 0;
    std::optional<int> _current_quotefeed_type_code;
    std::string _history_timezone = "America/Los_Angeles";
    // Tuning values; fixed, open only so that tests can probe the limits.
    int _max_expiries = 32;
    int _expiry_horizon_days = 92;
    int _leaps_min_days = 240;
    int _leaps_max_days = 300;
    int _max_strikes_per_side = 8;
    int _contracts_per_chunk = 40;
    std::size_t _fetch_window = 16;
    bool _persist_enabled = true;
    std::filesystem::path history_dir;
    // The host's repository names; both empty when the layer is absent.
    std::shared_ptr<host::database::OptionChainRepository> strikeboard_repo;
    host::database::SessionFactory get_db_session;

private:
    std::shared_ptr<Session> _ib;
    std::shared_ptr<const lib::Clock> clock_;
    std::unordered_set<std::string> not_stored_;
};

}  // namespace quillon::core
