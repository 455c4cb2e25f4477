#pragma once
// Coroutine runtime: one event-loop thread (Boost.Asio io_context) running
// boost::asio::awaitable tasks, a worker pool for blocking calls, and a registry that keeps
// detached tasks alive. Only <boost/asio/awaitable.hpp> is included here; everything that
// spawns lives in async.cpp behind type-erased entry points.
//
// GCC 12 miscompiles a lambda temporary whose captures are not trivially copyable when it
// sits inside a co_await expression (`co_await pool.run([s = std::string()] {...})`): the
// captures are used uninitialised and destroyed twice. Name such a lambda first, then
// `co_await pool.run(std::move(fn))`. Captures by reference or of plain values are fine.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quillon::lib {

template <class T>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// The result of one task: its value or the exception it ended with.
template <class T>
class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
    static Outcome failure(std::exception_ptr error) {
        return Outcome(std::in_place_index<1>, std::move(error));
    }

    bool ok() const { return v_.index() == 0; }
    // Rethrows the task's exception when it failed.
    T& value() & {
        rethrow_if_failed();
        return std::get<0>(v_);
    }
    const T& value() const& {
        rethrow_if_failed();
        return std::get<0>(v_);
    }
    T&& value() && {
        rethrow_if_failed();
        return std::get<0>(std::move(v_));
    }
    // Null when the task succeeded.
    std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(v_); }

private:
    template <std::size_t I, class A>
    Outcome(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
    void rethrow_if_failed() const {
        if (!ok()) std::rethrow_exception(std::get<1>(v_));
    }
    std::variant<T, std::exception_ptr> v_;
};

template <>
class Outcome<void> {
public:
    static Outcome success() { return Outcome(nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    bool ok() const { return !error_; }
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }
    std::exception_ptr error() const { return error_; }

private:
    explicit Outcome(std::exception_ptr e) : error_(std::move(e)) {}
    std::exception_ptr error_;
};

// True for the error a cancelled Asio operation ends with (operation_aborted).
bool is_cancellation(std::exception_ptr e);

// Waits on a steady timer of the current executor; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

// Runs the tasks concurrently on the current executor and waits for all of them. Each task
// must catch its own exceptions. When the awaiting coroutine is cancelled, the cancellation
// is forwarded to every task still running, and once all have ended the await throws
// boost::system::system_error(operation_aborted).
Task<void> join_all(std::vector<Task<void>> tasks);

template <class T>
using OutcomeSlots = std::vector<std::optional<Outcome<T>>>;

// The slots are shared so that a child outliving the awaiting frame writes into live memory.
template <class T>
Task<void> capture_outcome(Task<T> task, std::shared_ptr<OutcomeSlots<T>> slots, std::size_t i) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            (*slots)[i].emplace(Outcome<T>::success());
        } else {
            (*slots)[i].emplace(Outcome<T>::success(co_await std::move(task)));
        }
    } catch (...) {
        (*slots)[i].emplace(Outcome<T>::failure(std::current_exception()));
    }
}

// A move-only job for the worker pool.
struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
};

template <class F>
struct JobOf final : Job {
    explicit JobOf(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
};

template <class F>
std::unique_ptr<Job> make_job(F f) {
    return std::make_unique<JobOf<F>>(std::move(f));
}

// The tasks of one in_order call, as its engine sees them.
class OrderedTasks {
public:
    virtual ~OrderedTasks() = default;
    // Whether task i may start now; `alone` when every task before it is handed on.
    virtual bool admit(std::size_t i, bool alone) = 0;
    // Task i, keeping its outcome for hand_on.
    virtual Task<void> start(std::size_t i) = 0;
    virtual bool ended(std::size_t i) const = 0;
    // Hands task i's outcome on; may throw.
    virtual void hand_on(std::size_t i) = 0;
};

Task<void> run_in_order(std::shared_ptr<OrderedTasks> tasks, std::size_t count, std::size_t window);

}  // namespace detail

// Runs the tasks make(0) ... make(count - 1), started in that order on the awaiting
// coroutine's executor (single-threaded, as for when_all), and hands each one's outcome to
// each(i, outcome) in that order, as soon as it and every task before it have ended. At most
// `window` tasks are started and not yet handed on at a time, and before task i starts
// admit(i, alone) is asked: a task not admitted waits until an earlier one ends or is handed
// on. `alone` says every task before it is handed on; admit must then answer true. So what
// waits to be handed on is bounded by the window, whatever the order the tasks end in.
// When `each` throws, or the awaiting coroutine is cancelled (the running tasks are then
// cancelled too), no task starts any more, those running are awaited, and the exception (or
// operation_aborted) is rethrown.
template <class Admit, class Make, class Each>
Task<void> in_order(std::size_t count, std::size_t window, Admit admit, Make make, Each each) {
    using T = typename std::invoke_result_t<Make&, std::size_t>::value_type;
    class Tasks final : public detail::OrderedTasks {
    public:
        Tasks(std::size_t window, Admit a, Make m, Each e)
            : slots_(window), admit_(std::move(a)), make_(std::move(m)), each_(std::move(e)) {}
        bool admit(std::size_t i, bool alone) override { return admit_(i, alone); }
        Task<void> start(std::size_t i) override { return keep(make_(i), i); }
        bool ended(std::size_t i) const override { return slots_[i % slots_.size()].has_value(); }
        void hand_on(std::size_t i) override {
            auto& slot = slots_[i % slots_.size()];
            Outcome<T> outcome = std::move(*slot);
            slot.reset();
            each_(i, std::move(outcome));
        }

    private:
        // The engine keeps this object until every task it started has ended.
        Task<void> keep(Task<T> task, std::size_t i) {
            auto& slot = slots_[i % slots_.size()];
            try {
                slot.emplace(Outcome<T>::success(co_await std::move(task)));
            } catch (...) {
                slot.emplace(Outcome<T>::failure(std::current_exception()));
            }
        }

        std::vector<std::optional<Outcome<T>>> slots_;
        Admit admit_;
        Make make_;
        Each each_;
    };
    if (window == 0) window = 1;
    co_await detail::run_in_order(std::make_shared<Tasks>(window, std::move(admit), std::move(make), std::move(each)),
                                  count, window);
}

// Runs all tasks concurrently and returns every outcome in input order; a failing task
// does not stop the others. Cancelling the awaiting coroutine cancels the tasks still
// running and then throws boost::system::system_error(operation_aborted). The tasks run on
// the awaiting coroutine's executor, which must be single-threaded (the event loop, a strand).
template <class T>
Task<std::vector<Outcome<T>>> when_all(std::vector<Task<T>> tasks) {
    auto slots = std::make_shared<detail::OutcomeSlots<T>>(tasks.size());
    std::vector<Task<void>> wrapped;
    wrapped.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        wrapped.push_back(detail::capture_outcome<T>(std::move(tasks[i]), slots, i));
    co_await detail::join_all(std::move(wrapped));

    std::vector<Outcome<T>> out;
    out.reserve(slots->size());
    for (auto& s : *slots) out.push_back(std::move(*s));
    co_return out;
}

// Threads for blocking work (file I/O, compression, CPU-heavy parsing). Destroy it before
// the event loop whose coroutines await it; the destructor waits for queued jobs.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = 2);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threads() const { return threads_; }

    // Runs f() on a worker thread; the awaiting coroutine resumes on its own executor with
    // the result or the exception. The job is not cancellable once queued.
    template <class F>
    Task<std::invoke_result_t<F&>> run(F f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            return run_job(detail::make_job(std::move(f)));
        } else {
            return run_value(std::move(f));
        }
    }

private:
    template <class F>
    Task<std::invoke_result_t<F&>> run_value(F f) {
        auto out = std::make_shared<std::optional<std::invoke_result_t<F&>>>();
        // Built outside the co_await: GCC 12 mishandles the lifetime of such temporaries
        // (a captured shared_ptr got released twice).
        auto job = detail::make_job([f = std::move(f), out]() mutable { out->emplace(f()); });
        co_await run_job(std::move(job));
        co_return std::move(**out);
    }
    Task<void> run_job(std::unique_ptr<detail::Job> job);

    std::size_t threads_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

// Keeps detached tasks alive. A task's escaping exception is logged at error level
// ("Background task {name} failed") and dropped. Destroying the registry cancels the tasks
// still running; they own their state, so they may finish after the registry is gone.
// Meant to be used from the event-loop thread (size() is safe from anywhere).
class TaskRegistry {
public:
    TaskRegistry();
    ~TaskRegistry();
    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

    void spawn(const Executor& ex, Task<void> task, std::string name);
    // Tasks still running.
    std::size_t size() const;
    // Emits terminal cancellation to every running task.
    void cancel_all();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Owns an io_context and runs it on the calling thread.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Executor executor() const;
    boost::asio::io_context& context() { return *ctx_; }

    // Spawns the task on the loop and runs the loop until the task ends; returns its value
    // or rethrows its exception. Other tasks on the loop run meanwhile and stay pending
    // afterwards. If stop() ends the run first, throws system_error(operation_aborted).
    template <class T>
    T run(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            run_task(std::move(task));
        } else {
            auto out = std::make_shared<std::optional<T>>();
            run_task(store(std::move(task), out));
            return std::move(**out);
        }
    }

    // Makes a running run() return; thread safe.
    void stop();

private:
    template <class T>
    static Task<void> store(Task<T> task, std::shared_ptr<std::optional<T>> out) {
        out->emplace(co_await std::move(task));
    }
    void run_task(Task<void> task);

    std::unique_ptr<boost::asio::io_context> ctx_;
};

}  // namespace quillon::lib
