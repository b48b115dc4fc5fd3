#include "support/runtime.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "support/log.h"

namespace support::runtime {

namespace {

constexpr std::string_view k_log_tag = "runtime";

}  // namespace

// One worker thread. Its fields are used with the pool's m_mutex held.
struct ThreadPool::Worker {
    std::thread thread;
    std::condition_variable wake;  // signalled when a task is handed over or the pool stops
    std::function<void()> task;    // handed over while idle (or at the start)
    bool handed = false;
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : m_max_threads(std::max<std::size_t>(max_threads, 1)), m_idle_timeout(idle_timeout) {}

ThreadPool::~ThreadPool() {
    shutdown();
}

std::size_t ThreadPool::live_workers() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

std::size_t ThreadPool::idle_workers() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size();
}

bool ThreadPool::start_worker(std::function<void()>& task) {
    const std::shared_ptr<Worker>& worker = m_workers.emplace_back(std::make_shared<Worker>());
    worker->task = std::move(task);
    worker->handed = true;
    try {
        // The new thread waits for m_mutex, held here, before it reads `worker`.
        worker->thread = std::thread([this, worker] { work(worker); });
    } catch (const std::system_error&) {
        task = std::move(worker->task);
        m_workers.pop_back();
        return false;
    }
    return true;
}

bool ThreadPool::spawn(std::function<void()> task) {
    std::vector<std::thread> ended;
    std::shared_ptr<Worker> woken;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        if (!m_idle.empty()) {
            // The worker idle last: its stack, its caches and its CPU are the warmest.
            woken = std::move(m_idle.back());
            m_idle.pop_back();
            woken->task = std::move(task);
            woken->handed = true;
        } else if (m_workers.size() >= m_max_threads || !start_worker(task)) {
            if (m_workers.empty())
                return false;  // nobody would ever take it
            m_tasks.push_back(std::move(task));
        }
        ended.swap(m_ended);
    }
    // Woken with the lock let go, so that it need not wait for it; `woken` keeps its
    // condition variable alive should it run the task and end before this line.
    if (woken)
        woken->wake.notify_one();
    for (std::thread& thread : ended)
        thread.join();
    return true;
}

void ThreadPool::shutdown() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    for (const auto& worker : m_idle)
        worker->wake.notify_one();
    m_all_ended.wait(lock, [&] { return m_workers.empty(); });
    std::vector<std::thread> ended;
    ended.swap(m_ended);
    lock.unlock();
    for (std::thread& thread : ended)
        thread.join();
}

void ThreadPool::work(const std::shared_ptr<Worker>& self_ref) {
    Worker& self = *self_ref;
    std::unique_lock lock(m_mutex);
    const auto leave_idle = [&] {
        std::erase_if(m_idle, [&](const auto& worker) { return worker.get() == &self; });
    };
    for (;;) {
        std::function<void()> task;
        if (self.handed) {
            task = std::move(self.task);
            self.handed = false;
        } else if (!m_tasks.empty()) {
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        } else if (m_stopping) {
            break;
        } else {
            m_idle.push_back(self_ref);
            const auto woken = [&] { return self.handed || m_stopping; };
            if (!self.wake.wait_for(lock, m_idle_timeout, woken)) {
                if (m_idle.size() > 1) {
                    leave_idle();
                    break;  // idle too long, and another worker is idle too
                }
                self.wake.wait(lock, woken);  // the one kept for the next task
            }
            if (!self.handed)
                leave_idle();  // stopping; spawn took it off the list otherwise
            continue;
        }
        lock.unlock();
        // A detached task has nobody to report to but the log; the worker must survive it.
        try {
            task();
        } catch (const std::exception& error) {
            support::log(k_log_tag, "task failed: {}", error.what());
        } catch (...) {
            support::log_line(k_log_tag, "task failed");
        }
        task = nullptr;  // the task's captures go before the lock is taken again
        lock.lock();
    }

    // This thread is joined by whoever comes next; it joins those that ended before it.
    std::vector<std::thread> ended;
    ended.swap(m_ended);
    m_ended.push_back(std::move(self.thread));
    m_workers.remove_if([&](const auto& worker) { return worker.get() == &self; });
    if (m_workers.empty())
        m_all_ended.notify_all();
    lock.unlock();
    for (std::thread& thread : ended)
        thread.join();
}

ThreadPool& shared_pool() {
    // Deliberately leaked: joining at static destruction would wait on tasks that
    // run for the life of the process.
    static ThreadPool* pool = new ThreadPool(k_shared_pool_threads);
    return *pool;
}

}  // namespace support::runtime
