#include "lib/async.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lib/log.hpp"

namespace quillon::lib {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("quillon.lib.async");
    return l;
}

[[noreturn]] void throw_aborted(const char* what) {
    throw boost::system::system_error(asio::error::operation_aborted, what);
}

// The waiting parent's side of a state it shares with child tasks: its completion handler,
// parked until resume(), and its cancellation, forwarded to State::cancel. The children hold
// the state; the parent only through its parked handler, so destroying the loop frees
// everything without cycles.
template <class State>
struct ParentWait : std::enable_shared_from_this<State> {
    explicit ParentWait(Executor ex) : ex(std::move(ex)) {}

    Executor ex;
    std::optional<asio::any_completion_handler<void(error_code)>> waiter;
    asio::cancellation_slot parent_slot;

    // Weak, so a parent frame that is never resumed does not keep the children's state.
    struct Forward {
        std::weak_ptr<State> state;
        void operator()(asio::cancellation_type type) {
            if (auto s = state.lock()) s->cancel(type);
        }
    };

    // Parks the parent's handler, then completes it at once (State::complete) when `ready`.
    template <class Handler>
    void park(Handler handler, bool ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter.emplace(std::move(handler));
        if (ready) {
            static_cast<State*>(this)->complete();
            return;
        }
        if (slot.is_connected()) {
            parent_slot = slot;
            slot.template emplace<Forward>(Forward{this->weak_from_this()});
        }
    }

    // Resumes the parked parent with `ec`; false when none is parked.
    bool resume(error_code ec) {
        if (!waiter) return false;
        if (parent_slot.is_connected()) parent_slot.clear();
        auto handler = std::move(*waiter);
        waiter.reset();
        asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        return true;
    }
};

// Shared by join_all's children and the waiting parent.
struct JoinState : ParentWait<JoinState> {
    JoinState(Executor ex, std::size_t n)
        : ParentWait(std::move(ex)), remaining(n), signals(new asio::cancellation_signal[n]), finished(n, false) {}

    std::size_t remaining;
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::vector<bool> finished;
    bool cancelled = false;

    template <class Handler>
    void wait(Handler handler) {
        park(std::move(handler), remaining == 0);
    }

    void child_done(std::size_t i) {
        finished[i] = true;
        if (--remaining == 0) complete();
    }

    void cancel(asio::cancellation_type type) {
        cancelled = true;
        for (std::size_t i = 0; i < finished.size(); ++i)
            if (!finished[i]) signals[i].emit(type);
    }

    void complete() { resume(cancelled ? error_code(asio::error::operation_aborted) : error_code()); }
};

}  // namespace

bool is_cancellation(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<void> join_all(std::vector<Task<void>> tasks) {
    if (tasks.empty()) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted("when_all");

    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<JoinState>(ex, tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        asio::co_spawn(ex, std::move(tasks[i]),
                       asio::bind_cancellation_slot(
                           state->signals[i].slot(),
                           [state, i](std::exception_ptr) { state->child_done(i); }));
    }
    // The state is moved into the operation so that this frame holds no reference to it.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [](auto handler, std::shared_ptr<JoinState> s) { s->wait(std::move(handler)); },
        asio::use_awaitable, std::move(state));
}

namespace {

// Shared by run_in_order's tasks and the engine: the tasks running, and the engine's wait.
struct InOrderState : ParentWait<InOrderState> {
    using ParentWait::ParentWait;

    std::map<std::size_t, std::unique_ptr<asio::cancellation_signal>> running;
    bool changed = false;
    bool cancelled = false;
    bool until_all_ended = false;

    // Completes once a task has ended since the last wait (at once if one has), or, with
    // `all`, once none runs; a cancelled wait for a change completes with operation_aborted.
    template <class Handler>
    void wait(Handler handler, bool all) {
        until_all_ended = all;
        park(std::move(handler), all ? running.empty() : changed || cancelled);
    }

    void ended(std::size_t i) {
        // The signal holds the ending task's cancellation handler, which Asio may still touch
        // while the task unwinds: it is freed from a later handler.
        auto it = running.find(i);
        asio::post(ex, [signal = std::move(it->second)] {});
        running.erase(it);
        changed = true;
        if (!until_all_ended || running.empty()) complete();
    }

    void cancel(asio::cancellation_type type) {
        cancelled = true;
        for (auto& [i, signal] : running) signal->emit(type);
        if (!until_all_ended) complete();
    }

    void complete() {
        const bool aborted = cancelled && !until_all_ended;
        if (resume(aborted ? error_code(asio::error::operation_aborted) : error_code())) changed = false;
    }
};

Task<void> wait_in_order(std::shared_ptr<InOrderState> state, bool all) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [](auto handler, std::shared_ptr<InOrderState> s, bool a) { s->wait(std::move(handler), a); },
        asio::use_awaitable, std::move(state), all);
}

}  // namespace

Task<void> run_in_order(std::shared_ptr<OrderedTasks> tasks, std::size_t count, std::size_t window) {
    // A cancellation reaches this engine through its own waits only, so that it can still
    // wait for the tasks it started before it returns.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<InOrderState>(ex);
    std::exception_ptr failure;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "in_order"));
    }
    std::size_t started = 0, handed = 0;
    while (handed < count && !failure) {
        while (started < count && started - handed < window) {
            const bool alone = started == handed;
            bool admitted = false;
            try {
                admitted = tasks->admit(started, alone);
                if (!admitted && alone) throw std::logic_error("in_order: a task alone must be admitted");
            } catch (...) {
                failure = std::current_exception();
            }
            if (!admitted) break;
            auto& signal = state->running[started];
            signal = std::make_unique<asio::cancellation_signal>();
            asio::co_spawn(ex, tasks->start(started),
                           asio::bind_cancellation_slot(signal->slot(), [state, tasks, i = started](std::exception_ptr) {
                               state->ended(i);
                           }));
            ++started;
        }
        if (failure) break;
        if (tasks->ended(handed)) {
            try {
                tasks->hand_on(handed++);
            } catch (...) {
                failure = std::current_exception();
            }
            continue;
        }
        try {
            co_await wait_in_order(state, /*all=*/false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!state->running.empty()) co_await wait_in_order(state, /*all=*/true);
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// WorkerPool

WorkerPool::WorkerPool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(std::make_unique<asio::thread_pool>(threads_)) {}

WorkerPool::~WorkerPool() {
    // Let queued jobs finish so their awaiting coroutines get an answer.
    pool_->join();
}

Task<void> WorkerPool::run_job(std::unique_ptr<detail::Job> job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this](auto handler, std::unique_ptr<detail::Job> j) {
            // Tracked work keeps the event loop running while the job is away. The completion
            // takes that work along and drops it on the loop's thread, and the worker posts
            // through an untracked executor: once the completion has run, the worker no longer
            // touches the loop's context, which may then be destroyed.
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(*pool_, [j = std::move(j), handler = std::move(handler),
                                home = std::move(home)]() mutable {
                std::exception_ptr error;
                try {
                    j->run();
                } catch (...) {
                    error = std::current_exception();
                }
                j.reset();
                auto back = asio::prefer(home, asio::execution::outstanding_work.untracked);
                asio::post(back, [handler = std::move(handler), error, work = std::move(home)]() mutable {
                    auto keep_until_done = std::move(work);
                    std::move(handler)(error);
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

// ---------------------------------------------------------------------------------------
// TaskRegistry

struct TaskRegistry::State : std::enable_shared_from_this<TaskRegistry::State> {
    struct Item {
        std::string name;
        Executor ex;
        asio::cancellation_signal signal;
        bool cancel_requested = false;
    };

    mutable std::mutex mutex;
    std::map<std::uint64_t, std::unique_ptr<Item>> items;
    std::uint64_t next_id = 0;

    void finish(std::uint64_t id, std::exception_ptr error) {
        std::unique_ptr<Item> item;
        {
            std::lock_guard lock(mutex);
            auto it = items.find(id);
            if (it == items.end()) return;
            item = std::move(it->second);
            items.erase(it);
        }
        if (error) {
            if (item->cancel_requested && is_cancellation(error)) {
                logger().debug("Background task {name} cancelled", {{"name", item->name}});
            } else {
                logger().error_exc("Background task {name} failed", {{"name", item->name}}, error);
            }
        }
        // The signal holds the finishing task's cancellation handler, which Asio may still
        // touch while the task unwinds; free it from a later handler.
        Executor ex = item->ex;
        asio::post(ex, [item = std::move(item)] {});
    }

    // Removes the entry without a report: the task was destroyed unfinished (its loop went
    // away), so its executor must not be used for anything but this last post.
    void forget(std::uint64_t id) {
        std::unique_ptr<Item> item;
        {
            std::lock_guard lock(mutex);
            auto it = items.find(id);
            if (it == items.end()) return;
            item = std::move(it->second);
            items.erase(it);
        }
        Executor ex = item->ex;
        asio::post(ex, [item = std::move(item)] {});
    }

    void emit(std::uint64_t id) {
        asio::cancellation_signal* signal = nullptr;
        {
            std::lock_guard lock(mutex);
            auto it = items.find(id);
            if (it != items.end()) signal = &it->second->signal;
        }
        // Items are only erased on the task's executor, which is running this.
        if (signal) signal->emit(asio::cancellation_type::terminal);
    }
};

TaskRegistry::TaskRegistry() : state_(std::make_shared<State>()) {}

TaskRegistry::~TaskRegistry() { cancel_all(); }

void TaskRegistry::spawn(const Executor& ex, Task<void> task, std::string name) {
    asio::cancellation_slot slot;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        auto item = std::make_unique<State::Item>();
        item->name = std::move(name);
        item->ex = ex;
        slot = item->signal.slot();
        state_->items.emplace(id, std::move(item));
    }
    // The ticket dies with the completion handler, also when the loop is destroyed and the
    // handler is dropped uncalled; then the entry goes too.
    struct Ticket {
        Ticket(std::shared_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { state->forget(id); }
        std::shared_ptr<State> state;
        std::uint64_t id;
    };
    auto ticket = std::make_shared<Ticket>(state_, id);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot, [ticket](std::exception_ptr e) {
                       ticket->state->finish(ticket->id, std::move(e));
                   }));
}

std::size_t TaskRegistry::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

void TaskRegistry::cancel_all() {
    std::vector<std::pair<std::uint64_t, Executor>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, item] : state_->items) {
            item->cancel_requested = true;
            targets.emplace_back(id, item->ex);
        }
    }
    // Signals are not thread safe: emit on the task's own executor (inline when already there).
    for (auto& [id, ex] : targets)
        asio::dispatch(ex, [state = state_, id = id] { state->emit(id); });
}

// ---------------------------------------------------------------------------------------
// EventLoop

EventLoop::EventLoop() : ctx_(std::make_unique<asio::io_context>(1)) {}

EventLoop::~EventLoop() = default;

Executor EventLoop::executor() const { return ctx_->get_executor(); }

void EventLoop::stop() { ctx_->stop(); }

void EventLoop::run_task(Task<void> task) {
    struct Done {
        bool done = false;
        std::exception_ptr error;
    };
    auto done = std::make_shared<Done>();
    if (ctx_->stopped()) ctx_->restart();
    asio::co_spawn(*ctx_, std::move(task), [done](std::exception_ptr e) {
        done->done = true;
        done->error = std::move(e);
    });
    // run_one, not run: background tasks may outlive the task we were asked to run.
    while (!done->done) {
        if (ctx_->run_one() == 0) break;
    }
    if (!done->done) throw_aborted("event loop stopped before the task finished");
    if (done->error) std::rethrow_exception(done->error);
}

}  // namespace quillon::lib
