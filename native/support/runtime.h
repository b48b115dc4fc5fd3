#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// The task runtime: a pool of worker threads, sized to the work, that run detached
// tasks, and a bounded queue for handing values from one thread to another.
namespace support::runtime {

// Worker threads taking detached tasks in the order they were spawned, started as
// tasks come and ended when idle. Tasks are neither ordered against each other nor
// cancellable; each runs to its end on one worker. A task that blocks (a network
// request, a wait on a queue) holds its worker for that time.
//
// A spawned task goes to the worker that became idle last, or, when none is idle, to a
// new worker while fewer than `max_threads` run; past that it waits in the queue for
// the next worker to finish. A worker idle for `idle_timeout` ends, except the last
// idle one, which waits for work without a timer. So a burst of blocking tasks runs
// side by side, and between bursts one worker is kept, warm, for the next task.
// All members may be called from any thread, also from inside a task.
class ThreadPool {
  public:
    static constexpr std::chrono::milliseconds k_default_idle_timeout{10'000};

    // Allows up to `max_threads` workers at once (at least one); starts none yet.
    explicit ThreadPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_timeout = k_default_idle_timeout);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs shutdown().
    ~ThreadPool();

    // Queues `task` for a worker and returns at once. The pool owns the task until it
    // has run. Returns false, dropping the task unrun, once shutdown has begun.
    // A task must not throw; an escaping exception is logged ("[runtime] task failed: …")
    // and dropped, so the worker lives on. False also when no worker could be started
    // and none runs to take the task.
    [[nodiscard]] bool spawn(std::function<void()> task);

    // Refuses new tasks, lets the workers finish every task already queued, and joins
    // them. Blocks until the last running task has returned; idempotent. Must not be
    // called from one of this pool's own tasks.
    void shutdown();

    // The most workers that run at once.
    std::size_t size() const { return m_max_threads; }
    // The workers running now, busy or idle.
    std::size_t live_workers() const;
    // The workers waiting for a task now.
    std::size_t idle_workers() const;

  private:
    struct Worker;
    void work(const std::shared_ptr<Worker>& self);
    // With m_mutex held: a new worker starting on `task`; false when none could start.
    bool start_worker(std::function<void()>& task);
    // Joins the workers that have ended; with m_mutex not held.
    void join_ended();

    const std::size_t m_max_threads;
    const std::chrono::milliseconds m_idle_timeout;
    mutable std::mutex m_mutex;
    std::condition_variable m_all_ended;  // signalled when the last worker ends
    std::deque<std::function<void()>> m_tasks;
    // Shared with spawn while it wakes one, which it does after letting go of m_mutex.
    std::list<std::shared_ptr<Worker>> m_workers;  // every live worker
    std::vector<std::shared_ptr<Worker>> m_idle;   // idle workers, the one idle last at the back
    std::vector<std::thread> m_ended;              // threads of ended workers, not yet joined
    bool m_stopping = false;
};

// The most workers of the process-wide pool: enough for every translation and the
// capture task to block at the same time in any realistic burst.
inline constexpr std::size_t k_shared_pool_threads = 64;

// The process-wide pool, started on first use and never shut down: it lives until the
// process ends, so detached tasks still running at exit are not waited for.
ThreadPool& shared_pool();

// Why a timed pop gave no value.
enum class PopError { TimedOut, Closed };

// A first-in first-out queue holding at most `capacity` values, for any number of
// producers and consumers. Closing it wakes every waiter: pushes fail from then on,
// pops still drain the values already queued and then report the close.
template <typename T>
class BoundedQueue {
  public:
    // `capacity` of 0 is taken as 1.
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while the queue is full, then appends `value`. Returns false, dropping
    // the value, when the queue is (or becomes, while waiting) closed.
    [[nodiscard]] bool push(T value) {
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_closed || m_items.size() < m_capacity; });
        if (m_closed)
            return false;
        m_items.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return true;
    }

    // Waits for the oldest value and removes it. Absent once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [&] { return m_closed || !m_items.empty(); });
        if (m_items.empty())
            return std::nullopt;
        return take(lock);
    }

    // As pop, waiting at most `timeout` (zero or negative: no wait). TimedOut when no
    // value came in time; Closed when the queue is closed and empty.
    template <typename Rep, typename Period>
    std::expected<T, PopError> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(m_mutex);
        bool ready =
            m_not_empty.wait_for(lock, timeout, [&] { return m_closed || !m_items.empty(); });
        if (!m_items.empty())
            return take(lock);
        if (!ready)
            return std::unexpected(PopError::TimedOut);
        return std::unexpected(PopError::Closed);
    }

    // Closes the queue; idempotent.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_not_empty.notify_all();
        m_not_full.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    std::size_t capacity() const { return m_capacity; }

  private:
    T take(std::unique_lock<std::mutex>& lock) {
        T value = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        m_not_full.notify_one();
        return value;
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace support::runtime
