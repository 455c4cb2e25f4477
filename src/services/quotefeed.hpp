#pragma once
// Service wrapper that exposes option chain retrieval through MCP.
//
// `fetch_strikeboards` downloads the chains of a list of symbols live through the broker
// session (and the fetcher stores them), or reloads the newest stored snapshots, enriches
// live snapshots that carry no context, and answers one reply mapping:
//   success: ok, mode, quotefeed_type, symbol_count, snapshot_count, snapshots,
//            missing_symbols, persisted, data_dir
//   failure: ok (false), error_type, message, and for some codes the symbols concerned:
//            "NO_SYMBOLS", "INVALID_MODE", "INVALID_SYMBOLS" (+ invalid_symbols),
//            "FETCH_FAILED" (+ missing_symbols when every symbol failed)
// The connection guard runs first in every mode: NotConnectedError when the session is
// absent or disconnected.
//
// `run_once` starts a fetch as a detached task on the running event loop and answers at
// once; a running task of the same symbols is answered instead of starting another. The
// task keeps the service alive, so build the service with std::make_shared.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/chainharvest.hpp"
#include "host/database/repositories.hpp"
#include "host/positions.hpp"
#include "host/services/base.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"

namespace quillon::services {

class DataEnrichmentService;

// Symbols as the tool layer hands them over: texts, possibly empty or none.
using SymbolList = std::vector<std::optional<std::string>>;

class OptionDataService : public host::IBService, public std::enable_shared_from_this<OptionDataService> {
public:
    using Reply = nlohmann::ordered_json;

    // Creates no folder: the live fetcher makes data_dir and history_dir when it stores a
    // snapshot. `database` is the host's repository layer the live fetcher stores into
    // (absent: files only).
    OptionDataService(std::shared_ptr<host::broker::BrokerSession> ib,
                      std::shared_ptr<const host::PositionStore> position_store, std::filesystem::path data_dir,
                      std::filesystem::path history_dir, std::string default_quotefeed_type = "LIVE",
                      std::shared_ptr<DataEnrichmentService> enrichment_service = nullptr,
                      host::database::DatabaseLayer database = {}, std::shared_ptr<const lib::Clock> clock = nullptr);

    // One pass for the host's scheduler: a live, stored fetch of the positions' symbols.
    // Symbols that are no plain ticker are left out, each with a warning; the rest are
    // fetched. Nothing is caught. Answers the fetch reply for a caller that reports it (an
    // "INVALID_SYMBOLS" failure when every symbol was left out), none when the positions
    // name no symbol; the scheduler drops it.
    lib::Task<std::optional<Reply>> run_scheduled_update();
    // Starts a background fetch of `symbols` (none or empty: the positions' symbols).
    lib::Task<Reply> run_once(std::optional<SymbolList> symbols = std::nullopt);
    lib::Task<void> _run_background_fetch(SymbolList symbols);
    lib::Task<std::optional<Reply>> _fetch_and_store_chain();
    lib::Task<void> _update_quotefeed();
    // Distinct non-empty underlyings of the position store, sorted; empty (and logged) on
    // any error.
    std::vector<std::string> _get_symbols_from_positions() const;

    // Guarded by the connection check. `mode` is "live" or "local" in any case (empty:
    // live); `quotefeed_type` none or empty takes the default.
    lib::Task<Reply> fetch_strikeboards(SymbolList symbols, std::string mode = "live",
                                        std::optional<std::string> quotefeed_type = std::nullopt,
                                        bool persist = true);
    // fetch_strikeboards in local mode for a caller that writes its reply as it goes instead
    // of holding it (the command line): each symbol's snapshot, or why it has none, goes to
    // `each` in order as soon as it is loaded, and is dropped after. Answers the reply
    // fetch_strikeboards would, its list of snapshots left empty (snapshot_count counts
    // them), or the same failure reply. Without `log`, neither the fetch nor a symbol that
    // fails to load is logged (for a second pass over the same files).
    lib::Task<Reply> reload_strikeboards(SymbolList symbols, std::optional<std::string> quotefeed_type,
                                         core::EachSnapshot each, bool log = true);
    // Told of each symbol fetch_strikeboards leaves out, in order, and why.
    std::function<void(const std::string& symbol, core::LeftOut why)> on_left_out;

    // Enriches, one after another, each snapshot whose context is none; a failure is a
    // warning and leaves that snapshot as it was. Needs `enrichment_service`.
    lib::Task<void> _enrich_snapshots(std::vector<core::OptionChainSnapshot>& snapshots);
    // Non-empty items stripped and upper-cased, first occurrences kept in order.
    static std::vector<std::string> _normalise_symbols(const SymbolList& symbols);
    // The refusal of the symbols that are no plain ticker, naming each and the rule; none
    // when every one is.
    static std::optional<std::string> _plain_ticker_refusal(const std::vector<std::string>& symbols);
    static std::set<std::string> _missing_symbols(const std::vector<std::string>& symbols,
                                                  const std::vector<core::OptionChainSnapshot>& snapshots);
    static Reply _snapshot_to_dict(const core::OptionChainSnapshot& snapshot);
    // _snapshot_to_dict without the rows: "options" holds an empty list, in its place, and
    // each row's mapping is reply_record(row).
    static Reply _snapshot_head(const core::OptionChainSnapshot& snapshot);

    std::shared_ptr<const host::PositionStore> position_store;
    std::filesystem::path data_dir;
    std::filesystem::path history_dir;
    std::string default_quotefeed_type;
    std::shared_ptr<DataEnrichmentService> enrichment_service;
    host::database::DatabaseLayer database;

private:
    // A fetch past its checks: the normalised symbols, the mode and the quote type.
    struct FetchPlan {
        std::vector<std::string> symbols;
        std::string mode;
        std::string market_type;
    };
    // The checks of a fetch, which either refuse it (the failure reply) or plan it; logs
    // the fetch it plans when `log`.
    std::variant<Reply, FetchPlan> plan_fetch(const SymbolList& symbols, const std::string& mode,
                                              const std::optional<std::string>& quotefeed_type, bool log);
    // The reply to a planned fetch that loaded `count` snapshots: FETCH_FAILED naming the
    // missing symbols when none, else the success mapping around `snapshots`.
    Reply fetched_reply(const FetchPlan& plan, std::size_t count, Reply snapshots, const std::set<std::string>& missing,
                        bool stored) const;

    struct RunningFetch {
        std::uint64_t task_id;
        std::string started_at;
    };
    // Owned by a background task's frame: keeps the service alive and takes the task off
    // `running_` when the frame goes, whether the task ended, was cancelled or never ran.
    class RunningGuard {
    public:
        RunningGuard(std::shared_ptr<OptionDataService> service, std::string key, std::uint64_t task_id)
            : service_(std::move(service)), key_(std::move(key)), task_id_(task_id) {}
        RunningGuard(RunningGuard&&) noexcept = default;
        RunningGuard& operator=(RunningGuard&&) = delete;
        ~RunningGuard();

    private:
        std::shared_ptr<OptionDataService> service_;
        std::string key_;
        std::uint64_t task_id_;
    };
    lib::Task<void> _run_tracked(RunningGuard guard, SymbolList symbols);

    std::shared_ptr<const lib::Clock> clock_;
    // Background fetches under way, by their sorted normalised symbols; event-loop thread only.
    std::map<std::string, RunningFetch> running_;
    std::uint64_t next_task_id_ = 1;
};

}  // namespace quillon::services
