#include "support/runtime.h"

#include <algorithm>
#include <exception>

#include "support/log.h"

namespace support::runtime {

namespace {

constexpr std::string_view k_log_tag = "runtime";

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    m_workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        m_workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    shutdown();
}

bool ThreadPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void ThreadPool::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    std::lock_guard join_lock(m_join_mutex);
    for (auto& worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;  // stopping, and nothing left to run
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // A detached task has nobody to report to but the log; the worker must survive it.
        try {
            task();
        } catch (const std::exception& error) {
            support::log(k_log_tag, "task failed: {}", error.what());
        } catch (...) {
            support::log_line(k_log_tag, "task failed");
        }
    }
}

ThreadPool& shared_pool() {
    // Deliberately leaked: joining at static destruction would wait on tasks that
    // run for the life of the process.
    static ThreadPool* pool = new ThreadPool(k_shared_pool_threads);
    return *pool;
}

}  // namespace support::runtime
