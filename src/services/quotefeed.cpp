/*
 * Fetches option chains for a list of symbols, live through the broker session or from stored
 * snapshots, and turns the outcome into JSON replies. plan_fetch normalises and checks the input,
 * a fetcher loads the snapshots, and fetched_reply builds the final mapping, so fetch_strikeboards
 * and reload_strikeboards answer alike. The scheduled pass takes its symbols from the positions
 * and awaits the live fetch. run_once starts the same fetch as a detached task, recorded in
 * running_ under its sorted symbols until the RunningGuard in the task's frame takes it off. Load
 * failures become replies, while cancellation is thrown on.
 */
#include "services/quotefeed.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/database/database.hpp"
#include "lib/budget.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "services/reply.hpp"
#include "services/trendlens.hpp"

namespace quillon::services {

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.services.quotefeed");

using Reply = OptionDataService::Reply;

// Base of the refusals and failures here; callers add keys such as "invalid_symbols" or
// "missing_symbols" to what it returns. Keys appear in the order they are set, so those extras
// come last.
Reply failure(const char* error_type, const std::string& message) {
    Reply r = Reply::object();
    r["ok"] = false;
    r["error_type"] = error_type;
    r["message"] = message;
    return r;
}

// Trims ASCII blanks at both ends and leaves inner ones: "  aapl\n" has its first kept character
// at 2 and its last at 5, so 5 - 2 + 1 = 4 characters are taken. A text of blanks alone must
// return early, since npos is no valid start for substr.
std::string strip(const std::string& s) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The list as the host runtime prints one: ['AAPL', None].
std::string list_repr(const SymbolList& symbols) {
    std::string out = "[";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) out += ", ";
        out += symbols[i] ? lib::to_repr(lib::Value(*symbols[i])) : "None";
    }
    return out + "]";
}

// Echoes the list as the caller gave it, position by position, with null for an item that is none.
// Nothing is normalised or dropped here.
Reply symbols_json(const SymbolList& symbols) {
    Reply out = Reply::array();
    for (const auto& s : symbols) out.push_back(s ? Reply(*s) : Reply(nullptr));
    return out;
}

// Symbols that may not reach a file name or a query; refused before any fetch.
std::optional<Reply> refuse_invalid(const std::vector<std::string>& symbols) {
    // The message and the list differ on purpose: the message names the first few symbols, each
    // cut, while "invalid_symbols" holds each refused symbol in full. Both apply the same
    // is_plain_token test, so a refusal never comes with an empty list.
    const std::optional<std::string> refusal = OptionDataService::_plain_ticker_refusal(symbols);
    if (!refusal) return std::nullopt;
    Reply invalid = Reply::array();
    for (const auto& s : symbols) {
        if (!lib::is_plain_token(s)) invalid.push_back(s);
    }
    Reply r = failure("INVALID_SYMBOLS", *refusal);
    r["invalid_symbols"] = std::move(invalid);
    return r;
}

// Texts of our own errors are fixed and safe to pass on; anything else (file system and
// database errors carry paths and internals) is answered with a plain line, the log has it.
std::string public_message(const std::exception_ptr& error) {
    // Rethrowing lets the catch clauses sort the error by type. The DatabaseError clause has to
    // stay ahead of lib::Error, or a database error that is also a lib::Error would have its text
    // passed on. The empty clauses fall through to the plain line below.
    try {
        std::rethrow_exception(error);
    } catch (const host::database::DatabaseError&) {
    } catch (const lib::Error& e) {
        return e.what();
    } catch (...) {
    }
    return "Option chain retrieval failed";
}

// What a snapshot's mapping holds beside its rows: six keys, its symbol and time as text,
// and the empty context.
constexpr std::size_t SNAPSHOT_MAPPING_BYTES = 1024;

// The bytes _snapshot_to_dict(snapshot) will hold.
std::size_t snapshot_reply_bytes(const core::OptionChainSnapshot& snapshot) {
    // Has to keep step with _snapshot_to_dict: a key added there, or a row written some other way
    // than by reply_record, changes what the reply takes and so the figure the local fetcher is
    // given.
    std::size_t bytes = SNAPSHOT_MAPPING_BYTES + lib::text_heap_bytes(snapshot.symbol.size());
    for (const auto& row : snapshot.options) bytes += reply_record_bytes(row);
    return bytes;
}

// The separator depends on whether anything has been written yet, not on the index, so leading
// empty items leave no mark: {"", "A"} with "," gives "A", while {"A", ""} gives "A,".
std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
    return out;
}

}  // namespace

// A null clock is replaced here, so run_once reads clock_ without a test. The other pointers may
// stay null: fetch_strikeboards tests enrichment_service before enriching, and
// _get_symbols_from_positions tests position_store.
OptionDataService::OptionDataService(std::shared_ptr<host::broker::BrokerSession> ib_,
                                     std::shared_ptr<const host::PositionStore> position_store_,
                                     std::filesystem::path data_dir_, std::filesystem::path history_dir_,
                                     std::string default_quotefeed_type_,
                                     std::shared_ptr<DataEnrichmentService> enrichment_service_,
                                     host::database::DatabaseLayer database_, std::shared_ptr<const lib::Clock> clock)
    : IBService(std::move(ib_)),
      position_store(std::move(position_store_)),
      data_dir(std::move(data_dir_)),
      history_dir(std::move(history_dir_)),
      default_quotefeed_type(std::move(default_quotefeed_type_)),
      enrichment_service(std::move(enrichment_service_)),
      database(std::move(database_)),
      clock_(clock ? std::move(clock) : lib::default_clock_ptr()) {}

// ---- chain fetch ----

std::variant<Reply, OptionDataService::FetchPlan> OptionDataService::plan_fetch(
    const SymbolList& symbols_arg, const std::string& mode, const std::optional<std::string>& quotefeed_type,
    bool log) {
    // The checks run in a fixed order and the first to fail decides the reply: no symbols, then
    // the mode, then the spelling of the symbols. An unknown mode together with a bad ticker is
    // therefore answered with INVALID_MODE.
    FetchPlan plan;
    plan.symbols = _normalise_symbols(symbols_arg);
    if (plan.symbols.empty()) return failure("NO_SYMBOLS", "At least one symbol is required");

    // Only case is folded, not blanks: "Local" becomes "local", but " live" is refused. The
    // refusal echoes the caller's own spelling, cut to a bounded length, rather than the folded
    // one.
    plan.mode = lib::ascii_lower(mode.empty() ? std::string("live") : mode);
    if (plan.mode != "live" && plan.mode != "local") {
        return failure("INVALID_MODE", "Unsupported mode '" + lib::echo_cut(mode) + "'. Use 'live' or 'local'.");
    }
    if (auto refused = refuse_invalid(plan.symbols)) return std::move(*refused);

    // The default is read on each call, so a change to the public member takes effect with the
    // next fetch. An empty text counts as not given.
    plan.market_type =
        lib::ascii_upper(quotefeed_type && !quotefeed_type->empty() ? *quotefeed_type : default_quotefeed_type);
    if (log) {
        LOG.info("Fetching option chains mode={mode} symbols={count} quotefeed_type={market_type}",
                 {{"mode", plan.mode},
                  {"count", static_cast<std::int64_t>(plan.symbols.size())},
                  {"market_type", plan.market_type}});
    }
    return plan;
}

// The count is passed apart from the snapshots because reload_strikeboards has already handed its
// snapshots on and passes an empty array. Success or failure must hang on the count, never on the
// size of the array.
Reply OptionDataService::fetched_reply(const FetchPlan& plan, std::size_t count, Reply snapshots,
                                       const std::set<std::string>& missing_set, bool stored) const {
    // Copied from a set, so the missing symbols are answered in sorted order, not in the order
    // they were asked for.
    const std::vector<std::string> missing(missing_set.begin(), missing_set.end());
    if (count == 0) {
        // The fetcher logged each symbol's failure; nothing at all is no success.
        Reply r = failure("FETCH_FAILED", "No option chain could be fetched for " + join(missing, ", "));
        r["missing_symbols"] = missing;
        return r;
    }
    // The 9 matches the keys set below; change it together with them.
    Reply r = reply_object(9);
    r["ok"] = true;
    r["mode"] = plan.mode;
    r["quotefeed_type"] = plan.market_type;
    r["symbol_count"] = plan.symbols.size();
    r["snapshot_count"] = count;
    r["snapshots"] = std::move(snapshots);
    r["missing_symbols"] = missing;
    r["persisted"] = stored;
    r["data_dir"] = data_dir.string();
    return r;
}

// In local mode `persist` has no effect and the quote type is only echoed in the reply; the local
// fetcher gets neither.
lib::Task<Reply> OptionDataService::fetch_strikeboards(SymbolList symbols_arg, std::string mode,
                                                       std::optional<std::string> quotefeed_type, bool persist) {
    ensure_connection();
    auto planned = plan_fetch(symbols_arg, mode, quotefeed_type, /*log=*/true);
    if (auto* refused = std::get_if<Reply>(&planned)) co_return std::move(*refused);
    const FetchPlan plan = std::get<FetchPlan>(std::move(planned));
    const bool local = plan.mode == "local";

    // Both fetchers are declared outside the try block because they are asked after the fetch why
    // a symbol is missing. Only the one for the chosen mode is built.
    std::optional<core::LocalDataFetcher> reload;
    std::optional<core::IBKRDataFetcher> live;
    std::vector<core::OptionChainSnapshot> snapshots;
    try {
        if (local) {
            // Each snapshot is loaded with room for its reply.
            reload.emplace(data_dir, nullptr, nullptr, snapshot_reply_bytes);
            snapshots = co_await reload->fetch_all(plan.symbols);
        } else {
            live.emplace(ib, data_dir, plan.market_type, history_dir, persist, clock_, database);
            snapshots = co_await live->fetch_all(plan.symbols);
        }
    } catch (const std::exception&) {
        auto error = std::current_exception();
        // Cancellation has to leave the coroutine as an exception. Turned into a FETCH_FAILED
        // reply, it would let a cancelled caller carry on as if the fetch had merely failed.
        if (lib::is_cancellation(error)) throw;
        LOG.error_exc("Option chain retrieval failed", {}, error);
        co_return failure("FETCH_FAILED", public_message(error));
    }

    // A symbol counts as missing when no snapshot carries its name, so one failed symbol does not
    // fail the rest: with AAPL and MSFT asked for and only AAPL loaded, the reply is a success
    // that lists MSFT as missing.
    std::set<std::string> missing = _missing_symbols(plan.symbols, snapshots);
    if (on_left_out) {
        const std::set<std::string> refused =
            reload ? std::set<std::string>(reload->refused_for_memory().begin(), reload->refused_for_memory().end())
                   : std::set<std::string>();
        // Walks the planned list instead of the set, so the listener hears of the symbols in the
        // order asked. The reasons are tried from the most specific down: refused for memory
        // (local only), loaded but not stored (live only), and plain failure for what remains.
        for (const std::string& symbol : plan.symbols) {
            if (!missing.contains(symbol)) continue;
            on_left_out(symbol, refused.contains(symbol)            ? core::LeftOut::RefusedForMemory
                                : live && live->not_stored(symbol) ? core::LeftOut::NotStored
                                                                   : core::LeftOut::Failed);
        }
    }
    if (snapshots.empty()) co_return fetched_reply(plan, 0, Reply::array(), missing, false);

    // Runs before the snapshots are turned into mappings, because _snapshot_to_dict copies the
    // context as it stands at that moment. Stored snapshots are answered with the context they
    // were loaded with.
    if (enrichment_service && !local) co_await _enrich_snapshots(snapshots);

    Reply snapshot_list = Reply::array();
    // Reserves through the underlying array, so the list does not reallocate while the mappings
    // are added.
    snapshot_list.get_ptr<Reply::array_t*>()->reserve(snapshots.size());
    for (auto& snapshot : snapshots) {
        snapshot_list.push_back(_snapshot_to_dict(snapshot));
        snapshot.options = {};  // its rows live on in the reply alone
    }
    // The fetcher stores every snapshot it returns (a failed store drops the symbol), and
    // reaches the repository only when it has the database layer.
    const bool stored = !local && persist && database.get_db_session && database.strikeboard_repo;
    co_return fetched_reply(plan, snapshots.size(), std::move(snapshot_list), missing, stored);
}

lib::Task<Reply> OptionDataService::reload_strikeboards(SymbolList symbols_arg,
                                                        std::optional<std::string> quotefeed_type,
                                                        core::EachSnapshot each, bool log) {
    ensure_connection();
    auto planned = plan_fetch(symbols_arg, "local", quotefeed_type, log);
    if (auto* refused = std::get_if<Reply>(&planned)) co_return std::move(*refused);
    const FetchPlan plan = std::get<FetchPlan>(std::move(planned));

    core::LocalDataFetcher fetcher(data_dir);
    fetcher.log_failures = log;
    std::set<std::string> missing;
    std::size_t count = 0;
    // What the caller throws is its own failure, not the fetch's.
    std::exception_ptr caller_error;
    // Keeps the count and the missing set, then passes the snapshot on. The index refers to the
    // normalised list, not the caller's: for {"aapl", "AAPL", "msft"} the plan holds AAPL and
    // MSFT, so index 1 is MSFT.
    auto hand_on = [&](std::size_t i, core::OptionChainSnapshot* snapshot, core::LeftOut why) {
        if (snapshot) {
            ++count;
        } else {
            missing.insert(plan.symbols[i]);
        }
        try {
            each(i, snapshot, why);
        } catch (...) {
            // Marks the error as the caller's before throwing it on through the fetcher. Without
            // the mark, the handler below could not tell a failed write by the caller from a
            // failed load, and would answer FETCH_FAILED for both.
            caller_error = std::current_exception();
            throw;
        }
    };
    try {
        co_await fetcher.fetch_each(plan.symbols, hand_on);
    } catch (const std::exception&) {
        auto error = std::current_exception();
        if (caller_error || lib::is_cancellation(error)) throw;
        LOG.error_exc("Option chain retrieval failed", {}, error);
        co_return failure("FETCH_FAILED", public_message(error));
    }
    // The empty array stands for snapshots already handed to `each`; "persisted" is false because
    // a reload writes nothing.
    co_return fetched_reply(plan, count, Reply::array(), missing, false);
}

lib::Task<void> OptionDataService::_enrich_snapshots(std::vector<core::OptionChainSnapshot>& snapshots) {
    // Awaits one symbol at a time and catches inside the loop, so a failed lookup costs only that
    // snapshot its context. Cancellation alone ends the loop early.
    for (auto& snapshot : snapshots) {
        // A context already there, even an empty one, is the caller's.
        if (snapshot.context) continue;
        try {
            std::optional<lib::Record> record = co_await enrichment_service->enrich(snapshot.symbol);
            // An empty record is dropped and the context stays none, so a later pass would look
            // the symbol up again.
            if (record && !record->empty()) snapshot.context = std::move(*record);
        } catch (const std::exception&) {
            auto error = std::current_exception();
            if (lib::is_cancellation(error)) throw;
            LOG.warning_exc("Failed to enrich snapshot for {symbol}", {{"symbol", snapshot.symbol}}, error);
        }
    }
}

std::vector<std::string> OptionDataService::_normalise_symbols(const SymbolList& symbols) {
    // Case and outer blanks do not tell symbols apart: {" aapl", none, "MSFT", "AAPL"} gives AAPL,
    // MSFT. Normalising the result again changes nothing, which lets run_once and the scheduled
    // pass check symbols first and still hand the fetch the raw ones.
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;  // beside the list: a long list is not searched per item
    for (const auto& item : symbols) {
        // Tested before stripping: an item of blanks becomes the empty symbol and stays.
        if (!item || item->empty()) continue;
        std::string symbol = lib::ascii_upper(strip(*item));
        // The set takes a copy, so the text can still be moved into the list afterwards.
        if (seen.insert(symbol).second) out.push_back(std::move(symbol));
    }
    return out;
}

std::optional<std::string> OptionDataService::_plain_ticker_refusal(const std::vector<std::string>& symbols) {
    // The first few, each cut, and a count of the rest: a long list stays one short line.
    constexpr std::size_t NAMED = 5;
    std::string named;
    std::size_t refused = 0;
    for (const auto& s : symbols) {
        if (lib::is_plain_token(s)) continue;
        // Counts each refused symbol but names only the first five. With seven refused, five are
        // named and the line ends in " and 2 more".
        if (++refused <= NAMED) named += (named.empty() ? "" : ", ") + lib::to_repr(lib::Value(lib::echo_cut(s)));
    }
    if (refused == 0) return std::nullopt;
    if (refused > NAMED) named += " and " + std::to_string(refused - NAMED) + " more";
    return "Symbols must be plain tickers (" + lib::plain_token_rule() + "): " + named;
}

std::set<std::string> OptionDataService::_missing_symbols(const std::vector<std::string>& symbols,
                                                          const std::vector<core::OptionChainSnapshot>& snapshots) {
    // Compares the names exactly, so the symbols must already be normalised in the way the
    // snapshots spell theirs.
    std::set<std::string> fetched;
    for (const auto& s : snapshots) fetched.insert(s.symbol);
    std::set<std::string> missing;
    for (const auto& s : symbols) {
        if (!fetched.count(s)) missing.insert(s);
    }
    return missing;
}

Reply OptionDataService::_snapshot_to_dict(const core::OptionChainSnapshot& snapshot) {
    Reply m = _snapshot_head(snapshot);
    // The reference stays good only while no key is added to the mapping: an ordered mapping keeps
    // its members in a vector, and a new key may move them. Add further keys in _snapshot_head
    // instead.
    Reply& options = m["options"];
    options.get_ptr<Reply::array_t*>()->reserve(snapshot.options.size());
    for (const auto& row : snapshot.options) options.push_back(reply_record(row));
    return m;
}

Reply OptionDataService::_snapshot_head(const core::OptionChainSnapshot& snapshot) {
    Reply m = reply_object(6);
    m["symbol"] = snapshot.symbol;
    m["underlying_price"] = reply_value(snapshot.underlying_price);
    // A time without a zone is UTC, as every time the system holds.
    m["timestamp"] = lib::iso8601(lib::as_utc(snapshot.timestamp));
    m["option_count"] = snapshot.options.size();
    // The empty list holds the place of "options" ahead of "context", so the rows filled in later
    // do not change the order of the keys. The count above comes from the snapshot and is right
    // even while the list is empty.
    m["options"] = Reply::array();
    m["context"] = snapshot.context && !snapshot.context->empty() ? reply_record(*snapshot.context) : Reply::object();
    return m;
}

// ---- scheduled and background fetches ----

lib::Task<std::optional<Reply>> OptionDataService::run_scheduled_update() {
    // An exception from the fetch goes straight to the caller and the second step is then not run.
    // A failure reply is an ordinary result and does not stop it.
    std::optional<Reply> reply = co_await _fetch_and_store_chain();
    co_await _update_quotefeed();
    co_return reply;
}

lib::Task<std::optional<Reply>> OptionDataService::_fetch_and_store_chain() {
    const std::vector<std::string> symbols = _get_symbols_from_positions();
    // Also the way out when the positions could not be read, since that error is logged and comes
    // back as an empty list.
    if (symbols.empty()) co_return std::nullopt;
    // Nobody waits on this pass to correct its input: a symbol the broker spells its own way
    // (a class share as "BRK B") is left out and named, and the others are fetched.
    SymbolList plain;
    for (const auto& symbol : symbols) {
        // A list of one yields at most one symbol, so front() is the whole result. The symbol is
        // kept as the positions spell it; the fetch normalises it again to the same text.
        const std::vector<std::string> normalised = _normalise_symbols(SymbolList{symbol});
        if (!normalised.empty() && lib::is_plain_token(normalised.front())) {
            plain.emplace_back(symbol);
            continue;
        }
        LOG.warning("Scheduled update skips a symbol that is not a plain ticker ({rule}) | symbol={symbol}",
                    {{"rule", lib::plain_token_rule()}, {"symbol", lib::to_repr(lib::Value(symbol))}});
    }
    // Reading the refusal without a test relies on two facts: the positions yield at least one
    // symbol and no empty ones, and each of them has just failed the plain ticker test. A change
    // to the skipping rule above must keep this true.
    if (plain.empty()) co_return *refuse_invalid(_normalise_symbols(SymbolList(symbols.begin(), symbols.end())));
    co_return co_await fetch_strikeboards(std::move(plain), "live", std::nullopt, true);
}

lib::Task<void> OptionDataService::_update_quotefeed() { co_return; }

// The connection is not checked here; the guard runs once the task reaches fetch_strikeboards. An
// "ok" reply therefore says that a fetch was started or is running, not that it will succeed.
lib::Task<Reply> OptionDataService::run_once(std::optional<SymbolList> symbols_arg) {
    SymbolList symbols;
    if (symbols_arg && !symbols_arg->empty()) {
        symbols = std::move(*symbols_arg);
    } else {
        for (auto& s : _get_symbols_from_positions()) symbols.emplace_back(std::move(s));
    }
    if (symbols.empty()) co_return failure("NO_SYMBOLS", "No symbols provided and no symbols found in positions");

    // Input the fetch would surely refuse is answered now, not by a task nobody waits for.
    const std::vector<std::string> normalised = _normalise_symbols(symbols);
    // Reached by a list that has items but none with text, such as one holding only none and empty
    // entries; the test above sees only the raw list.
    if (normalised.empty()) co_return failure("NO_SYMBOLS", "At least one symbol is required");
    if (auto refused = refuse_invalid(normalised)) co_return std::move(*refused);

    std::vector<std::string> key_parts = normalised;
    // Sorting makes the key independent of order: {"msft", "AAPL"} and {"AAPL", "MSFT"} both give
    // "AAPL,MSFT" and share one task. Only an equal set matches; a request for AAPL alone starts
    // its own fetch beside it.
    std::sort(key_parts.begin(), key_parts.end());
    const std::string key = join(key_parts, ",");

    Reply r = Reply::object();
    r["ok"] = true;
    if (auto running = running_.find(key); running != running_.end()) {
        r["message"] = "Option chain fetch already running in background";
        // Counts the symbols as passed in, repeats included: {"aapl", "AAPL"} answers 2 although
        // the fetch asks for one. The id and the start time are those of the task already running.
        r["symbol_count"] = symbols.size();
        r["symbols"] = symbols_json(symbols);
        r["task_id"] = running->second.task_id;
        r["mode"] = "live";
        r["started_at"] = running->second.started_at;
        co_return r;
    }

    // Taken before anything is recorded, so a service not owned by a shared_ptr throws without
    // leaving an entry in running_ that no guard would remove.
    auto self = weak_from_this().lock();
    if (!self) throw lib::RuntimeError("OptionDataService must be owned by a shared_ptr to start background fetches");

    LOG.info("Manually triggering option chain fetch | symbols={symbols}", {{"symbols", list_repr(symbols)}});
    const std::uint64_t task_id = next_task_id_++;
    // Recorded before the task is posted, so a second call for the same symbols finds it even if
    // the task has not begun. The start time is filled in further down.
    running_[key] = RunningFetch{task_id, ""};
    auto executor = co_await boost::asio::this_coro::executor;
    // Posted, so the task starts only after this call has answered. The loop holds the task
    // until it ends; the task holds the service.
    auto task = _run_tracked(RunningGuard(std::move(self), key, task_id), symbols);
    // The lambda is mutable because it moves the task out when it runs. If the loop drops it
    // unrun, the task's frame goes with it and the guard still clears the entry. The empty
    // completion handler discards what the task throws, such as a cancellation, as nobody awaits
    // it.
    boost::asio::post(executor, [executor, task = std::move(task)]() mutable {
        boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
    });
    const std::string started_at = lib::iso8601(lib::DateTime::naive(clock_->now_utc().us));
    // The entry is still there: nothing suspends between the post and this line, so on the
    // event-loop thread the task cannot have run and removed it.
    running_[key].started_at = started_at;

    r["message"] = "Option chain fetch started in background";
    r["symbol_count"] = symbols.size();
    r["symbols"] = symbols_json(symbols);
    r["task_id"] = task_id;
    r["mode"] = "live";
    r["started_at"] = started_at;
    co_return r;
}

OptionDataService::RunningGuard::~RunningGuard() {
    if (!service_) return;  // moved from
    // The destructor's body runs before service_ is released, so the map is still alive even when
    // this guard is the last owner of the service. Comparing the id keeps a guard from removing an
    // entry that a later task has made under the same key.
    auto& running = service_->running_;
    if (auto it = running.find(key_); it != running.end() && it->second.task_id == task_id_) running.erase(it);
}

// The guard is not used in the body; as a parameter it lives in the coroutine's frame and is
// destroyed with it. Keeping it in this wrapper lets _run_background_fetch be awaited on its own,
// without an entry in running_.
lib::Task<void> OptionDataService::_run_tracked([[maybe_unused]] RunningGuard guard, SymbolList symbols) {
    co_await _run_background_fetch(std::move(symbols));
}

lib::Task<void> OptionDataService::_run_background_fetch(SymbolList symbols) {
    try {
        // The symbols are copied into the call because the log lines below still need them.
        const Reply result = co_await fetch_strikeboards(symbols, "live", std::nullopt, true);
        const auto ok = result.find("ok");
        // The type is tested first, since get<bool>() throws on a value of another type. A reply
        // without a true "ok" is logged as a failure, with its message when that is a text.
        if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
            LOG.info("Background fetch completed successfully | symbols={count}",
                     {{"count", static_cast<std::int64_t>(symbols.size())}});
        } else {
            const auto message = result.find("message");
            const lib::Value error = message != result.end() && message->is_string()
                                         ? lib::Value(message->get<std::string>())
                                         : lib::Value::none();
            LOG.error("Background fetch failed | error={error}", {{"error", error}});
        }
    } catch (const std::exception&) {
        auto error = std::current_exception();
        // Passed on so that a cancelled task ends as cancelled; the guard in the calling frame
        // then clears its entry.
        if (lib::is_cancellation(error)) throw;
        LOG.error_exc("Background fetch encountered an exception | symbols={symbols}",
                      {{"symbols", list_repr(symbols)}}, error);
    }
}

std::vector<std::string> OptionDataService::_get_symbols_from_positions() const {
    try {
        // Thrown only to reach the handler below, so a missing store is logged and answered like
        // other errors here, with an empty list. Callers cannot tell that from positions that name
        // no symbol.
        if (!position_store) throw lib::AttributeError("the service has no position store");
        std::set<std::string> distinct;
        for (const auto& position : position_store->positions) {
            if (position.underlying && !position.underlying->empty()) distinct.insert(*position.underlying);
        }
        std::vector<std::string> result(distinct.begin(), distinct.end());
        LOG.debug("Found {count} symbols from positions", {{"count", static_cast<std::int64_t>(result.size())}});
        return result;
    } catch (const std::exception& e) {
        LOG.error("Failed to get symbols from positions: {error}", {{"error", std::string(e.what())}});
    }
    return {};
}

}  // namespace quillon::services
