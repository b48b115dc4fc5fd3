// The Google engine's request against a local cpp-httplib server on 127.0.0.1, side by
// side with its references, in one run. The server answers after 0 ms, 20 ms or 500 ms
// (chosen by the passage's first word); the bare reference is the same GET made with
// one persistent libcurl handle (bench/bare_curl.h).
//
// Usage: engines_bench [--rounds N]   (default 15 rounds; about 2 s a round)
//
// Output, on standard output, is the plain form of bench/side_by_side.h:
//
//   <row> <min> <median> <max> <program_median_us> <reference_median_us>
//
// The rows, in this order:
//
//   request_0ms_vs_bare_get          the engine's request vs the bare GET, both on the
//                                    calling thread, server answering at once
//   request_20ms_vs_bare_get         the same, server answering after 20 ms
//   concurrent_32_on_pool_vs_one     32 requests started at once on the shared pool vs
//                                    one alone, server answering after 500 ms
//   request_on_pool_vs_direct        the request timed inside a task on the shared pool
//                                    vs the same request on the calling thread, which
//                                    runs them back to back (server answering at once)
//   request_on_pool_vs_woken_caller  the same task vs the request on the calling thread
//                                    made right after it was woken through a condition
//                                    variable, as a pool worker is
//   request_20ms_on_pool_vs_direct   as request_on_pool_vs_direct, server answering
//                                    after 20 ms
//
// On this kind of machine a thread that sends requests back to back finds nearly every
// reply waiting when it polls (the server's thread is woken onto its CPU), while a
// thread that was asleep just before, a pool worker or the caller alike, sleeps in its
// poll for nearly every reply; the fourth and fifth rows tell these apart.
//
// A failed request ends the program with status 1 and a line on standard error.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bare_curl.h"
#include "engines/google.h"
#include "side_by_side.h"
#include "support/runtime.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using side_by_side::Clock;
using side_by_side::mean_us;

constexpr std::string_view k_reply = R"([[["translated text",null]],null,"ja"])";

[[noreturn]] void fail(std::string_view what) {
    side_by_side::fail("engines_bench", what);
}

std::chrono::milliseconds delay_of(std::string_view q) {
    if (q.starts_with("d20 "))
        return 20ms;
    if (q.starts_with("slow "))
        return 500ms;
    return 0ms;
}

test_support::LoopbackServer& server() {
    static test_support::LoopbackServer instance([](httplib::Server& s) {
        s.new_task_queue = [] { return new httplib::ThreadPool(64); };
        s.set_keep_alive_max_count(1000000);
        s.set_tcp_nodelay(true);
        s.Get("/translate_a/single", [](const httplib::Request& req, httplib::Response& res) {
            const auto delay = delay_of(req.get_param_value("q"));
            if (delay > 0ms)
                std::this_thread::sleep_for(delay);
            res.set_content(std::string(k_reply), "application/json; charset=utf-8");
        });
    });
    return instance;
}

std::string bare_url(std::string_view q) {
    return server().base_url() +
           "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=" + std::string(q);
}

void request(GoogleEngine& engine, const std::string& text) {
    if (!engine.translate({text, "ja", "en"}))
        fail("an engine request failed");
}

// A one-shot signal between two threads.
class Signal {
  public:
    void set() {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_changed.notify_one();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_set; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

// The mean time of the request alone inside `count` tasks on the shared pool, each
// waited for before the next.
double on_pool(GoogleEngine& engine, int count, const std::string& text) {
    double inside = 0;
    for (int i = 0; i < count; ++i) {
        Signal done;
        const bool spawned = support::runtime::shared_pool().spawn([&] {
            const auto start = Clock::now();
            request(engine, text);
            inside += std::chrono::duration<double>(Clock::now() - start).count();
            done.set();
        });
        if (!spawned)
            fail("the pool stopped");
        done.wait();
    }
    return 1e6 * inside / count;
}

// The mean time of the request alone on the calling thread, each made right after the
// thread was woken by another one.
double after_wake(GoogleEngine& engine, int count, const std::string& text) {
    double inside = 0;
    for (int i = 0; i < count; ++i) {
        Signal go;
        std::thread waker([&] { go.set(); });
        go.wait();
        const auto start = Clock::now();
        request(engine, text);
        inside += std::chrono::duration<double>(Clock::now() - start).count();
        waker.join();
    }
    return 1e6 * inside / count;
}

// {32 requests started at once on the pool, one alone}, in microseconds.
std::pair<double, double> thirty_two_against_one(GoogleEngine& engine) {
    constexpr int n = 32;
    auto start = Clock::now();
    request(engine, "slow alone");
    const double one = 1e6 * std::chrono::duration<double>(Clock::now() - start).count();
    std::latch done(n);
    std::atomic<int> failures = 0;
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const bool spawned = support::runtime::shared_pool().spawn([&, i] {
            if (!engine.translate({"slow " + std::to_string(i), "ja", "en"}))
                ++failures;
            done.count_down();
        });
        if (!spawned)
            fail("the pool stopped");
    }
    done.wait();
    if (failures > 0)
        fail("a concurrent request failed");
    return {1e6 * std::chrono::duration<double>(Clock::now() - start).count(), one};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = side_by_side::rounds_from("engines_bench", argc, argv, 15);
    const std::shared_ptr<GoogleEngine> engine = *GoogleEngine::create(10000, server().base_url());
    BareCurl bare_fast(bare_url("fast+text"));
    BareCurl bare_slow(bare_url("d20+text"));
    const auto bare = [](BareCurl& handle) {
        if (!handle.get())
            fail("a bare request failed");
    };
    const std::string fast = "fast text";
    const std::string slow = "d20 text";
    constexpr int fast_block = 200;
    constexpr int slow_block = 10;

    // Steady state: the engine's client holds its connections, the pool its workers.
    {
        std::latch warm(32);
        for (int i = 0; i < 32; ++i) {
            (void)support::runtime::shared_pool().spawn([&] {
                request(*engine, "slow warm-up");
                warm.count_down();
            });
        }
        warm.wait();
        for (int i = 0; i < 50; ++i) {
            bare(bare_fast);
            request(*engine, fast);
        }
    }

    std::vector<side_by_side::Row> rows;
    for (const char* name : {"request_0ms_vs_bare_get", "request_20ms_vs_bare_get",
                             "concurrent_32_on_pool_vs_one", "request_on_pool_vs_direct",
                             "request_on_pool_vs_woken_caller", "request_20ms_on_pool_vs_direct"})
        rows.push_back({name, {}, {}});

    for (int round = 0; round < rounds; ++round) {
        const bool first = round % 2 == 0;
        rows[0].add(side_by_side::measure(
            first, [&] { return mean_us(fast_block, [&] { request(*engine, fast); }); },
            [&] { return mean_us(fast_block, [&] { bare(bare_fast); }); }));
        rows[1].add(side_by_side::measure(
            first, [&] { return mean_us(slow_block, [&] { request(*engine, slow); }); },
            [&] { return mean_us(slow_block, [&] { bare(bare_slow); }); }));
        rows[2].add(thirty_two_against_one(*engine));
        rows[3].add(side_by_side::measure(
            first, [&] { return on_pool(*engine, fast_block, fast); },
            [&] { return mean_us(fast_block, [&] { request(*engine, fast); }); }));
        rows[4].add(side_by_side::measure(
            first, [&] { return on_pool(*engine, fast_block, fast); },
            [&] { return after_wake(*engine, fast_block, fast); }));
        rows[5].add(side_by_side::measure(
            first, [&] { return on_pool(*engine, slow_block, slow); },
            [&] { return mean_us(slow_block, [&] { request(*engine, slow); }); }));
    }
    side_by_side::print("engines_bench", rounds, rows);
    return 0;
}
