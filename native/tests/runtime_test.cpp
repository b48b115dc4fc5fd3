/*
 * Tests the thread pool and the bounded queue by watching them from outside, through sums,
 * latches, promises and the counts of live and idle workers. The pool tests check several things:
 * every spawned task runs, as many tasks as there are workers run side by side, workers start on
 * demand and end after their idle time except for one, the worker idle last takes the next task,
 * and shutdown runs what is queued and then refuses spawns. The queue tests check
 * first-in-first-out order, a push that blocks while the queue is full, close waking blocked
 * pushes and pops, timed pops, and a capacity of zero acting as one. Most waits are bounded at 30
 * s, so a hang shows up as a failed expectation.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using support::runtime::BoundedQueue;
using support::runtime::PopError;
using support::runtime::ThreadPool;
using test_support::StderrCapture;

// The sum 1+…+1000 is 1000·1001/2 = 500500. Each task adds its own distinct i, so a skipped or
// repeated task changes the total.
TEST(ThreadPool, RunsEveryTaskSpawned) {
    std::atomic<int> sum = 0;
    {
        // The pool lives in an inner scope, so it is gone before the sum is read.
        ThreadPool pool(4);
        for (int i = 1; i <= 1000; ++i)
            ASSERT_TRUE(pool.spawn([&sum, i] { sum += i; }));
        pool.shutdown();  // drains what is queued before joining
    }
    EXPECT_EQ(sum.load(), 500500);
}

TEST(ThreadPool, RunsAsManyBlockingTasksAtOnceAsItHasWorkers) {
    // Each task waits until all of them have started: this only ends if the pool
    // really runs `n` tasks side by side.
    constexpr int n = 16;
    ThreadPool pool(n);
    // The latch needs n arrivals. With fewer than n tasks running at once, arrive_and_wait never
    // returns and the bounded wait below fails.
    std::latch all_started(n);
    std::promise<void> done;
    std::atomic<int> finished = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
            all_started.arrive_and_wait();
            // Only the task that brings the count to n sets the promise, so set_value is called
            // exactly once.
            if (++finished == n)
                done.set_value();
        }));
    }
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(ThreadPool, RefusesTasksAfterShutdown) {
    ThreadPool pool(2);
    pool.shutdown();
    bool ran = false;
    // spawn reports a refusal by returning false, and the refused task never runs, which ran
    // staying false confirms.
    EXPECT_FALSE(pool.spawn([&] { ran = true; }));
    pool.shutdown();  // a second call is harmless
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, WorkerSurvivesATaskThatThrowsAndLogsIt) {
    struct Case {
        const char* name;
        std::function<void()> task;
        std::string line;
    };
    const Case cases[] = {
        {"an exception", [] { throw std::runtime_error("boom"); }, "[runtime] task failed: boom\n"},
        {"anything else", [] { throw 5; }, "[runtime] task failed\n"},
    };
    // Each case runs a throwing task and then a second task on the same single worker. The second
    // task can only run if that worker outlived the throw.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected line carries what() for a std::exception and no text for any other thrown
        // value.
        StderrCapture capture;
        ThreadPool pool(1);
        std::promise<void> after;
        ASSERT_TRUE(pool.spawn(c.task));
        ASSERT_TRUE(pool.spawn([&] { after.set_value(); }));
        EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
        // Shutting down joins the worker first, so nothing more can be written to stderr after the
        // capture is read.
        pool.shutdown();
        EXPECT_EQ(capture.finish(), c.line);
    }
}

TEST(ThreadPool, TasksMaySpawnTasks) {
    ThreadPool pool(2);
    std::promise<int> inner;
    // The outer task spawns from a worker thread. Its result is discarded because the test only
    // checks, through the promise, that the inner task ran.
    ASSERT_TRUE(pool.spawn([&] { (void)pool.spawn([&] { inner.set_value(7); }); }));
    auto future = inner.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
}

// Two calls to shared_pool give the same address, and the instance is sized by
// k_shared_pool_threads.
TEST(ThreadPool, SharedPoolIsOneInstanceWithItsWorkers) {
    auto& a = support::runtime::shared_pool();
    auto& b = support::runtime::shared_pool();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.size(), support::runtime::k_shared_pool_threads);
    std::promise<void> ran;
    ASSERT_TRUE(a.spawn([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

// Waits up to 30 s for `done`; true when it came.
template <typename Condition>
bool eventually(Condition done) {
    // The loop polls every 1 ms against a steady clock, so changes to the wall clock cannot move
    // the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Starts `n` tasks that each wait until all of them run, and waits for them to end.
void run_side_by_side(ThreadPool& pool, int n) {
    // all_started makes each task wait for the other n-1, so the call returns only after n tasks
    // were running at once. all_done lets the caller wait for them.
    std::latch all_started(n);
    std::latch all_done(n);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
            all_started.arrive_and_wait();
            all_done.count_down();
        }));
    }
    // Waiting here keeps both stack latches alive until every task is past them, since each task
    // holds them by reference.
    all_done.wait();
}

TEST(ThreadPool, StartsWorkersForTheWorkAndEndsThemWhenIdleKeepingOne) {
    // The second argument is the idle time after which a worker ends. 50 ms keeps the test short.
    ThreadPool pool(8, 50ms);
    // No worker exists before the first spawn. size() reports the most workers allowed, not the
    // live ones.
    EXPECT_EQ(pool.live_workers(), 0u);
    EXPECT_EQ(pool.size(), 8u);

    run_side_by_side(pool, 8);  // ends only with 8 workers side by side
    // Each ends after its idle time, but for the last idle one.
    EXPECT_TRUE(eventually([&] { return pool.live_workers() == 1; }));
    // After the count settles at one, four more idle periods (200 ms against 50 ms) show that the
    // last worker is kept rather than ending late.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.live_workers(), 1u);
    EXPECT_EQ(pool.idle_workers(), 1u);

    // It grows again for the next burst.
    run_side_by_side(pool, 5);
    EXPECT_TRUE(eventually([&] { return pool.live_workers() == 1; }));
}

TEST(ThreadPool, TasksBeyondTheMostWorkersWaitForAWorker) {
    // There are at most two workers and six blocked tasks, so four tasks must wait in the queue.
    ThreadPool pool(2, 50ms);
    std::latch release(1);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
            release.wait();
            ++ran;
        }));
    }
    // Both workers block on release, yet no third worker is started for the four waiting tasks.
    EXPECT_EQ(pool.live_workers(), 2u);
    release.count_down();
    EXPECT_TRUE(eventually([&] { return ran.load() == 6; }));
    EXPECT_EQ(pool.live_workers(), 2u);  // none was started past the most
}

// One task at a time goes to the worker idle last, so a steady trickle of calls
// stays on one warm thread while the others run out their idle time.
TEST(ThreadPool, TheWorkerIdleLastTakesTheNextTask) {
    // The 60 s idle time keeps all four workers alive for the whole test, so every task has four
    // idle workers to choose from.
    ThreadPool pool(4, 60s);
    run_side_by_side(pool, 4);
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 4; }));
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> id;
        ASSERT_TRUE(pool.spawn([&] { id.set_value(std::this_thread::get_id()); }));
        ran_on.push_back(id.get_future().get());
        // Each round waits until the previous task's worker is idle again, so every choice starts
        // from four idle workers.
        ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 4; }));
    }
    // All 20 tasks ran on the thread of the first. A pool that rotated among its idle workers
    // would spread them across threads.
    EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 20);
    EXPECT_EQ(pool.live_workers(), 4u);
}

TEST(ThreadPool, ShutdownEndsIdleWorkersAndRunsWhatIsQueued) {
    ThreadPool pool(1, 60s);
    // One run makes the single worker live and then idle before the blocked tasks are queued.
    run_side_by_side(pool, 1);
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }));
    std::latch release(1);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
            release.wait();
            ++ran;
        }));
    }
    // The opener releases the tasks only after shutdown has begun, so shutdown must wait for the
    // queued tasks rather than drop them.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        release.count_down();
    });
    pool.shutdown();
    opener.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(pool.live_workers(), 0u);
}

TEST(BoundedQueue, KeepsFirstInFirstOut) {
    BoundedQueue<std::string> queue(4);
    for (const char* s : {"a", "b", "c"})
        ASSERT_TRUE(queue.push(s));
    EXPECT_EQ(queue.pop(), "a");
    // pop_for returns value() on success and error() with a PopError otherwise. A 0 ms wait on an
    // empty queue gives TimedOut.
    EXPECT_EQ(queue.pop_for(0ms).value(), "b");
    EXPECT_EQ(queue.pop(), "c");
    EXPECT_EQ(queue.pop_for(0ms).error(), PopError::TimedOut);
}

TEST(BoundedQueue, PushWaitsWhileFull) {
    BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    std::atomic<bool> pushed = false;
    std::thread producer([&] {
        EXPECT_TRUE(queue.push(3));
        pushed = true;
    });
    // 50 ms gives the producer time to reach push. It must still be blocked, with the queue
    // holding its two values.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(queue.size(), 2u);
    // Freeing one slot lets the blocked push finish, and 3 lands behind 2.
    EXPECT_EQ(queue.pop(), 1);
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, CloseWakesABlockedPushWhichReportsIt) {
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.push(1));
    std::promise<bool> result;
    std::thread producer([&] { result.set_value(queue.push(2)); });
    std::this_thread::sleep_for(20ms);
    // close wakes the blocked push, which returns false without queuing 2.
    queue.close();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    producer.join();
    EXPECT_FALSE(queue.push(3));
    // What was queued before the close is still handed out, then the close shows.
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), std::nullopt);
    // Once the queue is closed and empty, closed outranks the timeout: pop_for reports Closed, not
    // TimedOut.
    EXPECT_EQ(queue.pop_for(1s).error(), PopError::Closed);
}

TEST(BoundedQueue, CloseWakesBlockedPops) {
    BoundedQueue<int> queue(1);
    std::promise<std::optional<int>> plain;
    std::promise<PopError> timed;
    // The plain pop signals a close with nullopt, and the timed pop signals it with
    // PopError::Closed.
    std::thread a([&] { plain.set_value(queue.pop()); });
    std::thread b([&] { timed.set_value(queue.pop_for(60s).error()); });
    std::this_thread::sleep_for(20ms);
    queue.close();
    EXPECT_EQ(plain.get_future().get(), std::nullopt);
    EXPECT_EQ(timed.get_future().get(), PopError::Closed);
    a.join();
    b.join();
    EXPECT_TRUE(queue.closed());
}

TEST(BoundedQueue, TimedPopWaitsItsTimeWhenNothingComes) {
    BoundedQueue<int> queue(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.pop_for(30ms).error(), PopError::TimedOut);
    // The timed pop must not return early: at least 30 ms passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(BoundedQueue, TimedPopTakesAValueThatArrivesBeforeTheTimer) {
    // The debounce pattern: a newer value ends the wait early.
    BoundedQueue<int> queue(1);
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(queue.push(42));
    });
    // With a 60 s limit, getting 42 back shows the wait ended when the value arrived.
    auto got = queue.pop_for(60s);
    producer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 42);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
    // A capacity of 3 is far below the 8000 values, so producers and consumers block often.
    BoundedQueue<int> queue(3);
    constexpr int producers = 4, per_producer = 2000, consumers = 3;
    std::atomic<long> sum = 0;
    std::atomic<int> count = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            // Each consumer loops until pop returns nullopt, which happens only after close, once
            // the queue is empty.
            while (auto v = queue.pop()) {
                sum += *v;
                ++count;
            }
        });
    }
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; ++p) {
        makers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                EXPECT_TRUE(queue.push(p * per_producer + i));
        });
    }
    for (auto& t : makers)
        t.join();
    // Closing only after every producer has joined guarantees that all values were pushed before
    // the consumers are told to stop.
    queue.close();
    for (auto& t : threads)
        t.join();
    constexpr long total = producers * per_producer;
    EXPECT_EQ(count.load(), total);
    // The values are 0..7999, each once, so count 8000 and sum 8000·7999/2 = 31996000 together
    // catch a lost or duplicated value.
    EXPECT_EQ(sum.load(), total * (total - 1) / 2);
}

TEST(BoundedQueue, ZeroCapacityActsAsOne) {
    BoundedQueue<int> queue(0);
    // capacity() already reports the raised value, and a push into it succeeds.
    EXPECT_EQ(queue.capacity(), 1u);
    ASSERT_TRUE(queue.push(5));
    EXPECT_EQ(queue.pop(), 5);
}

}  // namespace
