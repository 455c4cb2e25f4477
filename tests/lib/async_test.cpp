/*
 * Exercises coroutine helpers on a real event loop: running tasks together, running them in a
 * bounded window, moving work to threads, and keeping detached tasks. A test builds an EventLoop,
 * hands coroutines to its run(), and lets them record what happened in locals captured by
 * reference, which the assertions read after run() returns. Those locals are plain ints and
 * vectors because the coroutines run on the thread that called run(); only state touched by pool
 * jobs needs more care. Ordering is produced with short sleeps, and 10s sleeps stand for work that
 * has to be cut short. Where cancellation is tested, a second coroutine on the same loop triggers
 * it and polls until the effect shows.
 */
#include "lib/async.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/errors.hpp"
#include "lib/log.hpp"

namespace quillon::lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives assertions the message text of a stored exception, which an exception_ptr alone cannot
// show.
std::string error_text(std::exception_ptr e) { return describe_exception(e); }

// Records its value only after the sleep, so the vector ends up in finishing order while the
// return value still belongs to the task's input position. The vector is held by pointer and must
// outlive the task.
Task<int> delayed(int value, std::chrono::milliseconds delay, std::vector<int>* finished) {
    co_await sleep_for(delay);
    finished->push_back(value);
    co_return value;
}

TEST(WhenAll, KeepsInputOrderWhateverOrderTasksFinishIn) {
    // For {40, 10, 25} the tasks finish as 1, 2, 0, while the outcomes must still read 0, 1, 2.
    // The last set has a zero delay and a fourth task.
    const std::vector<std::vector<int>> delay_sets = {
        {40, 10, 25}, {10, 25, 40}, {40, 25, 10}, {0, 30, 10, 20}};
    for (const auto& delays : delay_sets) {
        EventLoop loop;
        std::vector<int> finished;
        // A coroutine lambda reaches its captures through the closure object, not through its own
        // frame. Calling it on the spot works here because the temporary closure lives until the
        // whole statement ends, and that includes loop.run.
        auto outcomes = loop.run([&]() -> Task<std::vector<Outcome<int>>> {
            std::vector<Task<int>> tasks;
            for (std::size_t i = 0; i < delays.size(); ++i)
                tasks.push_back(delayed(int(i), std::chrono::milliseconds(delays[i]), &finished));
            co_return co_await when_all(std::move(tasks));
        }());
        // Stops the test here on a wrong size, since the loop below indexes delays by outcome
        // position.
        ASSERT_EQ(outcomes.size(), delays.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_TRUE(outcomes[i].ok());
            EXPECT_EQ(outcomes[i].value(), int(i));
        }
        // The tasks really finished by delay, not by position.
        std::vector<int> by_delay(delays.size());
        // Builds the expected finishing order by sorting the task indices by delay: {0, 30, 10,
        // 20} gives 0, 2, 3, 1.
        std::iota(by_delay.begin(), by_delay.end(), 0);
        std::stable_sort(by_delay.begin(), by_delay.end(),
                         [&](int a, int b) { return delays[a] < delays[b]; });
        EXPECT_THAT(finished, ElementsAreArray(by_delay));
    }
}

TEST(WhenAll, AFailingTaskKeepsItsErrorAndTheOthersStillRun) {
    EventLoop loop;
    std::vector<int> finished;
    auto fail_after = [](std::chrono::milliseconds d) -> Task<int> {
        co_await sleep_for(d);
        throw ValueError("bad strike");
    };
    // The unreachable co_return is what makes this lambda a coroutine. Without it the throw would
    // leave the plain call while the task list is being built, and when_all would never see the
    // failure.
    auto fail_now = []() -> Task<int> { throw KeyError("conId"); co_return 0; };
    auto outcomes = loop.run([&]() -> Task<std::vector<Outcome<int>>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(delayed(1, 20ms, &finished));
        tasks.push_back(fail_after(5ms));
        tasks.push_back(fail_now());
        tasks.push_back(delayed(4, 30ms, &finished));
        co_return co_await when_all(std::move(tasks));
    }());

    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_TRUE(outcomes[0].ok());
    EXPECT_EQ(outcomes[0].value(), 1);
    // A successful outcome has a null error; a failed one rethrows its stored exception from
    // value(), as the next checks expect.
    EXPECT_EQ(outcomes[0].error(), nullptr);
    EXPECT_FALSE(outcomes[1].ok());
    EXPECT_THROW(outcomes[1].value(), ValueError);
    EXPECT_EQ(error_text(outcomes[1].error()), "bad strike");
    EXPECT_THROW(outcomes[2].value(), KeyError);
    EXPECT_EQ(outcomes[3].value(), 4);
    // The 20ms and 30ms tasks both finish after the two failures, so a failure neither stops nor
    // cancels its siblings.
    EXPECT_THAT(finished, ElementsAre(1, 4));
}

TEST(WhenAll, VoidTasksReportOnlyErrors) {
    EventLoop loop;
    int done = 0;
    // Captures the counter by reference, so the closure is given a name that stays in scope for as
    // long as its tasks run.
    auto ok = [&](std::chrono::milliseconds d) -> Task<void> {
        co_await sleep_for(d);
        ++done;
    };
    auto bad = []() -> Task<void> {
        co_await sleep_for(1ms);
        throw RuntimeError("disk full");
    };
    auto outcomes = loop.run([&]() -> Task<std::vector<Outcome<void>>> {
        std::vector<Task<void>> tasks;
        tasks.push_back(ok(10ms));
        tasks.push_back(bad());
        tasks.push_back(ok(1ms));
        co_return co_await when_all(std::move(tasks));
    }());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].ok());
    EXPECT_FALSE(outcomes[1].ok());
    EXPECT_THROW(outcomes[1].value(), RuntimeError);
    EXPECT_TRUE(outcomes[2].ok());
    EXPECT_EQ(done, 2);
}

TEST(WhenAll, EmptyInputCompletesAtOnce) {
    EventLoop loop;
    // With no tasks, no completion can wake the awaiter, so when_all has to finish by itself. Both
    // the value and the void form are checked.
    EXPECT_TRUE(loop.run(when_all(std::vector<Task<int>>{})).empty());
    EXPECT_TRUE(loop.run(when_all(std::vector<Task<void>>{})).empty());
}

TEST(WhenAll, RunsTasksConcurrently) {
    constexpr int kTasks = 8;
    EventLoop loop;
    int running = 0;
    int max_running = 0;
    auto task = [&]() -> Task<void> {
        // Counts itself before its first suspension. The 50ms sleep leaves time for all eight to
        // start before the first one ends; run one after another, the maximum would stay at 1.
        max_running = std::max(max_running, ++running);
        co_await sleep_for(50ms);
        --running;
    };
    loop.run([&]() -> Task<void> {
        std::vector<Task<void>> tasks;
        for (int i = 0; i < kTasks; ++i) tasks.push_back(task());
        co_await when_all(std::move(tasks));
    }());
    EXPECT_EQ(max_running, kTasks);
    EXPECT_EQ(running, 0);
}

TEST(WhenAll, CancellingTheAwaiterCancelsEveryRunningTaskAndThrows) {
    EventLoop loop;
    int started = 0;
    int cancelled = 0;
    int finished = 0;
    // Counts how each child ends: by cancellation or normally. The exception is rethrown so that
    // the child still ends as cancelled from when_all's point of view.
    auto child = [&](std::chrono::milliseconds d) -> Task<int> {
        ++started;
        try {
            co_await sleep_for(d);
        } catch (...) {
            if (is_cancellation(std::current_exception())) ++cancelled;
            throw;
        }
        ++finished;
        co_return 1;
    };
    bool parent_resumed_normally = false;
    std::exception_ptr parent_error;
    auto parent = [&]() -> Task<void> {
        std::vector<Task<int>> tasks;
        tasks.push_back(child(10s));
        // Ends well before the signal at 30ms, so it counts as finished and only the two 10s
        // children are left to cancel.
        tasks.push_back(child(1ms));
        tasks.push_back(child(10s));
        co_await when_all(std::move(tasks));
        parent_resumed_normally = true;
    };

    asio::cancellation_signal signal;
    // The parent is spawned separately so that its cancellation slot can be bound to the signal.
    // The handler gets a null pointer on normal completion, which is why normal resumption has a
    // flag of its own to end the polling loop.
    asio::co_spawn(loop.executor(), parent(),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr e) { parent_error = e; }));
    const auto start = std::chrono::steady_clock::now();
    // Emits from a coroutine on the loop, so the signal and the operations it cancels are used on
    // one thread. Terminal is the cancellation type that coroutines started by co_spawn accept by
    // default.
    loop.run([&]() -> Task<void> {
        co_await sleep_for(30ms);
        signal.emit(asio::cancellation_type::terminal);
        // Let the cancelled children unwind and the parent resume.
        while (!parent_error && !parent_resumed_normally) co_await sleep_for(1ms);
    }());

    // Far below the 10s sleeps, so passing means they were cut short rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(parent_resumed_normally);
    EXPECT_TRUE(is_cancellation(parent_error)) << error_text(parent_error);
    EXPECT_EQ(started, 3);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cancelled, 2);
}

TEST(WhenAll, AnAlreadyCancelledAwaiterStartsNothing) {
    EventLoop loop;
    int started = 0;
    std::exception_ptr error;
    auto child = [&]() -> Task<void> {
        ++started;
        co_return;
    };
    asio::cancellation_signal signal;
    // The lambda is passed uncalled, so co_spawn keeps the function object alive for as long as
    // the coroutine runs.
    asio::co_spawn(
        loop.executor(),
        [&]() -> Task<void> {
            // Keep running after the cancellation so the next await sees the cancelled state.
            co_await asio::this_coro::throw_if_cancelled(false);
            // The signal at 5ms ends this sleep, and the exception is swallowed on purpose: the
            // coroutine goes on with its cancellation state already set.
            try {
                co_await sleep_for(10s);
            } catch (...) {
            }
            std::vector<Task<void>> tasks;
            // Calling child() only creates the task; its body runs when it is first awaited. That
            // is why started can stay 0 although the task exists.
            tasks.push_back(child());
            co_await when_all(std::move(tasks));
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { error = e; }));
    loop.run([&]() -> Task<void> {
        co_await sleep_for(5ms);
        signal.emit(asio::cancellation_type::terminal);
        while (!error) co_await sleep_for(1ms);
    }());
    EXPECT_TRUE(is_cancellation(error)) << error_text(error);
    EXPECT_EQ(started, 0);
}

TEST(WhenAll, DestroyingTheLoopWithTasksPendingFreesEverything) {
    // Leaks or use-after-free here show up under the sanitizers.
    auto outcomes_seen = std::make_shared<int>(0);
    {
        EventLoop loop;
        // Takes the shared pointer as a parameter, so the coroutine frame owns a copy. The use
        // count then tells whether the frame has been destroyed.
        auto parent = [](std::shared_ptr<int> seen) -> Task<void> {
            std::vector<Task<void>> tasks;
            for (int i = 0; i < 3; ++i) tasks.push_back(sleep_for(10s));
            auto outcomes = co_await when_all(std::move(tasks));
            *seen = static_cast<int>(outcomes.size());
        };
        asio::co_spawn(loop.executor(), parent(outcomes_seen), asio::detached);
        // Returns after 10ms with the parent and its three sleeps still suspended, so leaving the
        // block destroys the loop with work pending.
        loop.run(sleep_for(10ms));
    }
    // Still 0 because the parent was destroyed while waiting and never resumed past when_all.
    EXPECT_EQ(*outcomes_seen, 0);
    EXPECT_EQ(outcomes_seen.use_count(), 1);  // the parent frame is gone
}

// Tasks end in an order of their own (their delays); each is handed on in input order,
// and no more than the window are ever started and not yet handed on.
TEST(InOrder, HandsOnInInputOrderWithinTheWindow) {
    const std::vector<int> delays = {30, 5, 20, 0, 15, 5, 25, 0, 10, 0};
    // Covers strictly serial running, a partial window, and a window wider than the ten tasks,
    // where the task count is the limit. The expected peaks are 1, 3 and 10.
    for (const std::size_t window : {1u, 3u, 20u}) {
        SCOPED_TRACE(window);
        EventLoop loop;
        std::vector<int> finished, handed;
        std::size_t pending = 0, most_pending = 0;
        loop.run(in_order(
            delays.size(), window, [](std::size_t, bool) { return true; },
            [&](std::size_t i) {
                // A task counts as pending from the moment it is started until it is handed on,
                // not merely until it ends, so finished results waiting for their turn still take
                // up the window.
                most_pending = std::max(most_pending, ++pending);
                return delayed(int(i), std::chrono::milliseconds(delays[i]), &finished);
            },
            [&](std::size_t i, Outcome<int> outcome) {
                --pending;
                EXPECT_EQ(outcome.value(), int(i));
                handed.push_back(int(i));
            }));
        std::vector<int> all(delays.size());
        std::iota(all.begin(), all.end(), 0);
        EXPECT_THAT(handed, ElementsAreArray(all));
        EXPECT_EQ(most_pending, std::min(window, delays.size()));
        // With a window of 1 each task starts after the one before it was handed on, so the
        // finishing order equals the input order. With more, task 1 (5ms) ends before task 0
        // (30ms).
        if (window > 1) {
            EXPECT_NE(finished, all);  // they did end out of order
        }
    }
}

// A task not admitted waits until those before it are handed on; alone, it is always asked
// with `alone` set. A failed task is handed on as its error, in its place.
TEST(InOrder, ATaskNotAdmittedWaitsForTheEarlierOnes) {
    EventLoop loop;
    std::vector<std::string> events;
    auto task = [&](std::size_t i) -> Task<int> {
        events.push_back("start " + std::to_string(i));
        co_await sleep_for(std::chrono::milliseconds(i == 0 ? 20 : 1));
        if (i == 2) throw ValueError("no snapshot");
        co_return int(i);
    };
    loop.run(in_order(
        4, 4,
        // Task 1 only alone, the others whenever asked.
        [&](std::size_t i, bool alone) {
            // Logs the question as well as the answer, because the same index may be asked about
            // more than once.
            events.push_back("admit " + std::to_string(i) + (alone ? " alone" : ""));
            return i != 1 || alone;
        },
        task,
        [&](std::size_t i, Outcome<int> outcome) {
            events.push_back("hand on " + std::to_string(i) + (outcome.ok() ? "" : " failed"));
        }));
    // Task 1 is refused twice while task 0 is outstanding and accepted once it is alone. Tasks 2
    // and 3 then start beside it, and the failure of task 2 does not keep task 3 from being handed
    // on.
    EXPECT_THAT(events, ElementsAre("admit 0 alone", "start 0", "admit 1", "admit 1", "hand on 0", "admit 1 alone",
                                    "start 1", "admit 2", "start 2", "admit 3", "start 3", "hand on 1",
                                    "hand on 2 failed", "hand on 3"));
}

// When handing on throws, nothing more starts, the running tasks are awaited and the error
// comes out; a cancelled awaiter cancels the running tasks, awaits them and throws.
TEST(InOrder, StopsOnAFailedHandOnOrACancellationAfterTheRunningTasksEnd) {
    {
        EventLoop loop;
        int started = 0, ended = 0;
        auto task = [&](std::size_t) -> Task<int> {
            ++started;
            co_await sleep_for(5ms);
            ++ended;
            co_return 0;
        };
        EXPECT_THROW(loop.run(in_order(
                         10, 3, [](std::size_t, bool) { return true; }, task,
                         [](std::size_t i, Outcome<int>) {
                             // Task 0 is handed on normally, which frees a place for task 3; the
                             // throw for task 1 then stops tasks 4 to 9 from starting.
                             if (i == 1) throw KeyError("strike");
                         })),
                     KeyError);
        EXPECT_EQ(started, 4);  // 0, 1, 2, then 3 once 0 was handed on
        // Tasks 2 and 3 were still unfinished business when the error arose; equal counts show
        // that they ran to their end before it came out.
        EXPECT_EQ(ended, started);
    }
    {
        EventLoop loop;
        int started = 0, cancelled = 0;
        std::exception_ptr error;
        auto task = [&](std::size_t) -> Task<int> {
            ++started;
            try {
                co_await sleep_for(10s);
            } catch (...) {
                ++cancelled;
                throw;
            }
            co_return 0;
        };
        asio::cancellation_signal signal;
        asio::co_spawn(loop.executor(),
                       in_order(5, 2, [](std::size_t, bool) { return true; }, task, [](std::size_t, Outcome<int>) {}),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { error = e; }));
        loop.run([&]() -> Task<void> {
            co_await sleep_for(10ms);
            signal.emit(asio::cancellation_type::terminal);
            while (!error) co_await sleep_for(1ms);
        }());
        EXPECT_TRUE(is_cancellation(error)) << error_text(error);
        // Only the window of two was ever started; the cancellation keeps the other three from
        // starting.
        EXPECT_EQ(started, 2);
        EXPECT_EQ(cancelled, 2);
    }
}

TEST(WorkerPool, ResultAndExceptionComeBackOnTheLoopThread) {
    EventLoop loop;
    WorkerPool pool(2);
    // The loop runs on the thread that calls run(), so this is the id expected after each co_await
    // on the pool.
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    std::vector<std::thread::id> resumed_on;

    loop.run([&]() -> Task<void> {
        const int v = co_await pool.run([&] {
            worker_thread = std::this_thread::get_id();
            std::this_thread::sleep_for(20ms);  // the loop must stay alive meanwhile
            return 42;
        });
        EXPECT_EQ(v, 42);
        resumed_on.push_back(std::this_thread::get_id());

        // The exception is thrown on a worker thread and has to reappear at the co_await with its
        // type intact.
        EXPECT_THROW(co_await pool.run([]() -> std::string { throw FileNotFoundError("chain.parquet"); }),
                     FileNotFoundError);
        resumed_on.push_back(std::this_thread::get_id());

        bool ran = false;
        co_await pool.run([&] { ran = true; });
        EXPECT_TRUE(ran);
        resumed_on.push_back(std::this_thread::get_id());

        // A move-only result and a move-only callable (named: see the GCC 12 note in async.hpp).
        auto make = [q = std::make_unique<int>(7)]() mutable { return std::move(q); };
        auto p = co_await pool.run(std::move(make));
        EXPECT_EQ(*p, 7);
    }());

    EXPECT_NE(worker_thread, loop_thread);
    // A default id belongs to no thread, so this catches a job that never ran, which the
    // comparison above would let through.
    EXPECT_NE(worker_thread, std::thread::id{});
    EXPECT_THAT(resumed_on, ElementsAre(loop_thread, loop_thread, loop_thread));
}

TEST(WorkerPool, JobsRunInParallelWithTheLoop) {
    EventLoop loop;
    WorkerPool pool(2);
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    // Each job waits (bounded) for the other, so only truly serial execution sees one.
    auto job = [&] {
        const int now = ++running;
        int prev = max_running.load();
        // Raises the maximum without losing a larger value stored by the other job: a failed
        // exchange reloads prev, and the loop ends once prev is at least now.
        while (prev < now && !max_running.compare_exchange_weak(prev, now)) {
        }
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // Run serially, the first job would wait out its 2s with the maximum at 1 and the test
        // would fail instead of hanging.
        while (max_running.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        --running;
        return 1;
    };
    auto outcomes = loop.run([&]() -> Task<std::vector<Outcome<int>>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(pool.run(job));
        tasks.push_back(pool.run(job));
        co_return co_await when_all(std::move(tasks));
    }());
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(max_running.load(), 2);
}

TEST(TaskRegistry, KeepsADetachedTaskRunningUntilItEnds) {
    EventLoop loop;
    TaskRegistry registry;
    bool done = false;
    loop.run([&]() -> Task<void> {
        // The spawning coroutine returns at once; the task outlives it.
        auto start = [&]() -> Task<void> {
            auto token = std::make_shared<int>(5);
            // The task's state goes in as arguments because the closure is a temporary that dies
            // with this statement. The token is copied into the frame, since start() returns
            // first; the flag may be a reference because done outlives the run.
            registry.spawn(co_await asio::this_coro::executor,
                           [](std::shared_ptr<int> t, bool& flag) -> Task<void> {
                               co_await sleep_for(20ms);
                               flag = *t == 5;
                           }(token, done),
                           "refresh");
        };
        co_await start();
        // start() has already returned, so a size of 1 shows that the registry alone keeps the
        // task going.
        EXPECT_EQ(registry.size(), 1u);
        while (registry.size() > 0) co_await sleep_for(2ms);
    }());
    EXPECT_TRUE(done);
}

TEST(TaskRegistry, LogsAnEscapingExceptionAndDropsIt) {
    log::CaptureSink capture;
    EventLoop loop;
    TaskRegistry registry;
    loop.run([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        registry.spawn(ex, []() -> Task<void> {
            co_await sleep_for(1ms);
            try {
                throw std::runtime_error("socket closed");
            } catch (...) {
                // Must be called inside the handler, where the socket error is the current
                // exception and becomes the nested cause. The log joins the two, outer message
                // first.
                std::throw_with_nested(RuntimeError("reader stopped"));
            }
        }(), "market-data");
        // A task that ends normally beside the failing one, so the count of one failure below also
        // shows that success is not logged as failure.
        registry.spawn(ex, sleep_for(5ms), "quiet");
        while (registry.size() > 0) co_await sleep_for(2ms);
    }());

    const auto failed = capture.with_template("Background task {name} failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::error);
    EXPECT_EQ(failed[0].message, "Background task market-data failed");
    EXPECT_EQ(failed[0].exception, "reader stopped\ncaused by: socket closed");
}

TEST(TaskRegistry, CancelAllAndDestructionCancelRunningTasks) {
    log::CaptureSink capture;
    EventLoop loop;
    int cancelled = 0;
    // Declared outside the registry's block because task "c" is resumed after the registry is gone
    // and still uses this closure.
    auto long_task = [&]() -> Task<void> {
        try {
            co_await sleep_for(10s);
        } catch (...) {
            if (is_cancellation(std::current_exception())) ++cancelled;
            throw;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    {
        TaskRegistry registry;
        loop.run([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            registry.spawn(ex, long_task(), "a");
            registry.spawn(ex, long_task(), "b");
            co_await sleep_for(5ms);
            registry.cancel_all();
            while (registry.size() > 0) co_await sleep_for(1ms);
            // Spawned after cancel_all, so it shows that the registry remains usable and that only
            // tasks present at the time were cancelled.
            registry.spawn(ex, long_task(), "c");
            co_await sleep_for(5ms);
        }());
        EXPECT_EQ(registry.size(), 1u);
    }
    // The registry is gone; its last task still gets cancelled and finishes on the loop.
    loop.run(sleep_for(20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Two were cancelled by cancel_all and the third by the registry's destructor. All three are
    // logged as cancelled, none as failed.
    EXPECT_EQ(cancelled, 3);
    EXPECT_TRUE(capture.with_template("Background task {name} failed").empty());
    EXPECT_EQ(capture.with_template("Background task {name} cancelled").size(), 3u);
}

TEST(TaskRegistry, OutlivingItsLoopIsSafe) {
    // Declared before the loop so that it is destroyed after it, the reverse of the previous test.
    TaskRegistry registry;
    {
        EventLoop loop;
        registry.spawn(loop.executor(), sleep_for(10s), "orphan");
        // Runs just long enough for the orphan to start and suspend in its sleep.
        loop.run(sleep_for(1ms));
        EXPECT_EQ(registry.size(), 1u);
    }
    // The loop dropped the task uncalled; nothing is left to cancel on a dead executor.
    EXPECT_EQ(registry.size(), 0u);
    // Has to be harmless on an empty registry whose tasks belonged to a destroyed loop.
    registry.cancel_all();
}

TEST(EventLoop, ReturnsTheValueOrRethrowsAndStopEndsTheRun) {
    EventLoop loop;
    EXPECT_EQ(loop.run([]() -> Task<std::string> {
        co_await sleep_for(1ms);
        co_return "done";
    }()), "done");
    EXPECT_THROW(loop.run([]() -> Task<int> { throw TypeError("x"); co_return 1; }()), TypeError);

    try {
        loop.run([&]() -> Task<void> {
            // Called from inside the running coroutine, which then suspends without a result;
            // run() has nothing to return and reports operation_aborted instead.
            loop.stop();
            co_await sleep_for(10s);
        }());
        ADD_FAILURE() << "stop() did not end the run";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The loop is usable again after a stop.
    EXPECT_EQ(loop.run([]() -> Task<int> { co_return 3; }()), 3);
}

}  // namespace
}  // namespace quillon::lib
