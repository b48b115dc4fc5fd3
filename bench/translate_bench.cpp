// The translate command in-process, side by side with its references, in one run.
//
// Every call goes through handle_invoke and a worker of the shared pool, as the page's
// do, and is waited for through its reply. The engine is Google's against a local
// cpp-httplib server on 127.0.0.1 that speaks Google's reply format and answers after
// 0 ms, 20 ms or 500 ms (chosen by the passage's first word). The bare reference is the
// same GET made with one persistent libcurl handle (bench/bare_curl.h). The cache lives
// in the temporary folder (TMPDIR); the log goes to /dev/null while measuring.
//
// Usage: translate_bench [--rounds N]   (default 15 rounds; about 3 s a round)
//
// Each round measures every row once, the program's road and its reference in blocks
// right after each other (their order alternating from round to round), so drift of the
// machine hits both alike. A row's ratio for one round is the program's mean time over
// the reference's mean time in that round. Output, on standard output, is plain text:
// lines starting with "#" are comments; every other line is one row, whitespace
// separated (bench/side_by_side.h):
//
//   <row> <min> <median> <max> <program_median_us> <reference_median_us>
//
// min/median/max are of the per-round ratios; the last two are the medians over the
// rounds of the two mean times, in microseconds. The rows, in this order:
//
//   miss_cache_on_20ms_vs_bare_get    a translate miss with the cache on (lookup, engine
//                                     request, store, glossary) vs the bare GET, server
//                                     answering after 20 ms
//   miss_cache_off_20ms_vs_bare_get   the same with the cache switched off
//   miss_cache_on_0ms_vs_bare_get     as the first, server answering at once
//   miss_cache_off_0ms_vs_bare_get    as the second, server answering at once
//   concurrent_32_misses_vs_one       32 translate misses started at once vs one alone,
//                                     cache on, server answering after 500 ms
//   cache_hit_vs_noop                 a translate cache hit (lookup, glossary, reply) vs a
//                                     no-op command (get_paused, answered in the call)
//   cache_hit_vs_pool_noop            the same hit vs a task on the shared pool that only
//                                     answers, waited for in the same way: what the hit
//                                     costs beyond the hop onto a worker
//   engine_request_on_pool_vs_direct  the engine's request timed inside a task on the
//                                     shared pool vs the same request on the calling
//                                     thread (the request alone, without the hop)
//   pool_round_trip_vs_direct         the same, timed from spawning the task until its
//                                     answer has come back (the hop included)
//   engine_20ms_on_pool_vs_direct     as engine_request_on_pool_vs_direct, the server
//                                     answering after 20 ms
//
// A failed call ends the program with status 1 and a line on standard error.
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_curl.h"
#include "cache.h"
#include "commands.h"
#include "config.h"
#include "engines/google.h"
#include "glossary.h"
#include "shell/app.h"
#include "side_by_side.h"
#include "support/json.h"
#include "support/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_reply = R"([[["translated cat text",null]],null,"ja"])";

// The server's delay for a passage, from its first word.
std::chrono::milliseconds delay_of(std::string_view q) {
    if (q.starts_with("d20 "))
        return 20ms;
    if (q.starts_with("slow "))
        return 500ms;
    return 0ms;
}

class Server {
  public:
    Server() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        m_server.set_keep_alive_max_count(1000000);
        m_server.set_tcp_nodelay(true);
        m_server.Get("/translate_a/single",
                     [](const httplib::Request& req, httplib::Response& res) {
                         const auto delay = delay_of(req.get_param_value("q"));
                         if (delay > 0ms)
                             std::this_thread::sleep_for(delay);
                         res.set_content(std::string(k_reply), "application/json; charset=utf-8");
                     });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        m_server.stop();
        m_thread.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

Server& server() {
    static Server instance;
    return instance;
}

using side_by_side::mean_us;
using side_by_side::Row;

[[noreturn]] void fail(std::string_view what) {
    side_by_side::fail("translate_bench", what);
}

// The shell as the command table sees it, with nothing behind the window calls.
class BenchApp final : public shell::App {
  public:
    std::optional<std::filesystem::path> app_config_dir() const override { return {}; }
    std::optional<std::filesystem::path> resource_dir() const override { return {}; }
    void emit(std::string_view, std::string) override {}
    bool minimize_window(std::string_view) override { return false; }
    void exit(int) override {}
};

// A scratch folder for the configuration and the cache, removed at exit.
struct ScratchDir {
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "translate-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            fail("cannot create a scratch folder");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::filesystem::path path;
};

// An application whose state has the local server's engine, a small glossary and,
// when asked for, a cache.
struct Harness {
    enum class Cache { On, Off };

    explicit Harness(Cache with_cache) {
        Config config = default_config();
        const std::filesystem::path config_file = dir.path / "config.json";
        std::optional<TranslationCache> cache;
        if (with_cache == Cache::On) {
            cache = open_cache(config_file, config.engine);
            if (!cache)
                fail("cannot open the cache");
        }
        Glossary glossary = {GlossaryEntry{"猫", "Neko", {"cat"}},
                             GlossaryEntry{"犬", "Inu", {"dog", "hound"}}};
        state = std::make_shared<AppState>(
            std::move(config), config_file, *GoogleEngine::create(10000, server().base_url()),
            std::move(cache), std::move(glossary), [] { return std::optional<PlayerCharacter>(); });
        app->manage(state);
    }

    ScratchDir dir;
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    std::shared_ptr<AppState> state;
};

// Counts replies down to zero; any error reply is remembered.
class Replies {
  public:
    explicit Replies(int expected) : m_left(expected) {}
    shell::Invoke::Responder responder() {
        return [this](shell::Invoke::Reply reply) {
            std::lock_guard lock(m_mutex);
            if (!reply)
                m_failed = true;
            if (--m_left == 0)
                m_done.notify_all();
        };
    }
    // False when a reply failed.
    bool wait() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_left == 0; });
        return !m_failed;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_left;
    bool m_failed = false;
};

std::atomic<std::uint64_t> g_serial{0};

// A text no call has sent before, so the cache misses.
std::string fresh_text(std::string_view prefix) {
    return std::string(prefix) + " " + std::to_string(g_serial.fetch_add(1));
}

// Starts one command call through the command table, as the shell does.
void start_call(Harness& h, std::string_view command, support::json::Value args, Replies& replies) {
    shell::Invoke invoke(std::string(command), std::move(args), replies.responder());
    if (!handle_invoke(h.app, invoke))
        fail("unknown command");
}

support::json::Value text_args(std::string text) {
    support::json::Object args;
    args.emplace("text", support::json::Value(std::move(text)));
    return support::json::Value(std::move(args));
}

void translate_once(Harness& h, std::string text) {
    Replies replies(1);
    start_call(h, "translate", text_args(std::move(text)), replies);
    if (!replies.wait())
        fail("a translate call failed");
}

// Sends the log to /dev/null for the life of the object.
class QuietLog {
  public:
    QuietLog() {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietLog() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

  private:
    int m_saved = -1;
};

// The address the bare request asks for a passage `q` (already form-encoded), the
// same as the engine's.
std::string bare_url(std::string_view q) {
    return server().base_url() +
           "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=" + std::string(q);
}

// The time of one call alone and of 32 started at once, in microseconds.
std::pair<double, double> thirty_two_against_one(Harness& h) {
    constexpr int n = 32;
    auto start = Clock::now();
    translate_once(h, fresh_text("slow alone"));
    const double one = 1e6 * std::chrono::duration<double>(Clock::now() - start).count();
    Replies all(n);
    start = Clock::now();
    for (int i = 0; i < n; ++i)
        start_call(h, "translate", text_args(fresh_text("slow")), all);
    if (!all.wait())
        fail("a concurrent translate call failed");
    const double together = 1e6 * std::chrono::duration<double>(Clock::now() - start).count();
    return {together, one};
}

// The engine's request on a pool worker: {inside the task, spawn to answer}, averaged
// over `count` requests of passages starting with `prefix`.
std::pair<double, double> engine_on_pool(TranslationEngine& engine, int count,
                                         std::string_view prefix) {
    auto& pool = support::runtime::shared_pool();
    double inside = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        Replies replies(1);
        auto responder = replies.responder();
        const std::string text = fresh_text(prefix);
        const bool spawned = pool.spawn([&] {
            const auto begun = Clock::now();
            TranslateResult got = engine.translate({text, "ja", "en"});
            inside += std::chrono::duration<double>(Clock::now() - begun).count();
            responder(got ? shell::Invoke::Reply("ok") : std::unexpected(std::string("no")));
        });
        if (!spawned)
            fail("the pool stopped");
        if (!replies.wait())
            fail("an engine request failed");
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    return {1e6 * inside / count, 1e6 * total / count};
}

double engine_direct(TranslationEngine& engine, int count, std::string_view prefix) {
    return mean_us(count, [&] {
        if (!engine.translate({fresh_text(prefix), "ja", "en"}))
            fail("an engine request failed");
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = side_by_side::rounds_from("translate_bench", argc, argv, 15);
    // The rows in the order printed, named as in the comment at the top.
    enum RowId {
        MissOn20,
        MissOff20,
        MissOn0,
        MissOff0,
        Concurrent32,
        HitVsNoop,
        HitVsPoolNoop,
        EngineOnPool,
        PoolRoundTrip,
        Engine20OnPool,
        RowCount,
    };
    const char* const names[RowCount] = {
        "miss_cache_on_20ms_vs_bare_get", "miss_cache_off_20ms_vs_bare_get",
        "miss_cache_on_0ms_vs_bare_get",  "miss_cache_off_0ms_vs_bare_get",
        "concurrent_32_misses_vs_one",    "cache_hit_vs_noop",
        "cache_hit_vs_pool_noop",         "engine_request_on_pool_vs_direct",
        "pool_round_trip_vs_direct",      "engine_20ms_on_pool_vs_direct",
    };
    std::vector<Row> rows;
    for (const char* name : names)
        rows.push_back({name, {}, {}});
    {
        QuietLog quiet;
        Harness with_cache(Harness::Cache::On);
        Harness without_cache(Harness::Cache::Off);
        BareCurl bare_slow(bare_url("d20+text"));
        BareCurl bare_fast(bare_url("fast+text"));
        const std::shared_ptr<TranslationEngine> engine = without_cache.state->engine.get();
        const std::string hit_text = "猫がいる。";

        // Steady state: connections open, the hit's row stored, the pool warm.
        {
            Replies warm(32);
            for (int i = 0; i < 32; ++i)
                start_call(with_cache, "translate", text_args(fresh_text("slow warm-up")), warm);
            if (!warm.wait())
                fail("the warm-up failed");
        }
        translate_once(with_cache, hit_text);
        for (int i = 0; i < 50; ++i) {
            (void)bare_fast.get();
            translate_once(with_cache, fresh_text("fast"));
            translate_once(without_cache, fresh_text("fast"));
        }

        const auto noop = [&] {
            Replies replies(1);
            start_call(with_cache, "get_paused", support::json::Value(), replies);
            if (!replies.wait())
                fail("the no-op call failed");
        };
        const auto pool_noop = [] {
            Replies replies(1);
            auto responder = replies.responder();
            if (!support::runtime::shared_pool().spawn(
                    [&responder] { responder(shell::Invoke::Reply("null")); }))
                fail("the pool stopped");
            (void)replies.wait();
        };
        const auto bare = [](BareCurl& handle) {
            if (!handle.get())
                fail("a bare request failed");
        };

        for (int round = 0; round < rounds; ++round) {
            const bool first = round % 2 == 0;
            constexpr int slow_block = 10;
            constexpr int fast_block = 200;
            constexpr int hit_block = 200;
            auto [p, r] = side_by_side::measure(
                first,
                [&] {
                    return mean_us(slow_block,
                                   [&] { translate_once(with_cache, fresh_text("d20")); });
                },
                [&] { return mean_us(slow_block, [&] { bare(bare_slow); }); });
            rows[MissOn20].add(p, r);
            std::tie(p, r) = side_by_side::measure(
                first,
                [&] {
                    return mean_us(slow_block,
                                   [&] { translate_once(without_cache, fresh_text("d20")); });
                },
                [&] { return mean_us(slow_block, [&] { bare(bare_slow); }); });
            rows[MissOff20].add(p, r);
            std::tie(p, r) = side_by_side::measure(
                first,
                [&] {
                    return mean_us(fast_block,
                                   [&] { translate_once(with_cache, fresh_text("fast")); });
                },
                [&] { return mean_us(fast_block, [&] { bare(bare_fast); }); });
            rows[MissOn0].add(p, r);
            std::tie(p, r) = side_by_side::measure(
                first,
                [&] {
                    return mean_us(fast_block,
                                   [&] { translate_once(without_cache, fresh_text("fast")); });
                },
                [&] { return mean_us(fast_block, [&] { bare(bare_fast); }); });
            rows[MissOff0].add(p, r);
            std::tie(p, r) = thirty_two_against_one(with_cache);
            rows[Concurrent32].add(p, r);
            std::tie(p, r) = side_by_side::measure(
                first,
                [&] { return mean_us(hit_block, [&] { translate_once(with_cache, hit_text); }); },
                [&] { return mean_us(hit_block, noop); });
            rows[HitVsNoop].add(p, r);
            std::tie(p, r) = side_by_side::measure(
                first,
                [&] { return mean_us(hit_block, [&] { translate_once(with_cache, hit_text); }); },
                [&] { return mean_us(hit_block, pool_noop); });
            rows[HitVsPoolNoop].add(p, r);
            double inside = 0, total = 0, direct = 0;
            if (first) {
                std::tie(inside, total) = engine_on_pool(*engine, fast_block, "fast");
                direct = engine_direct(*engine, fast_block, "fast");
            } else {
                direct = engine_direct(*engine, fast_block, "fast");
                std::tie(inside, total) = engine_on_pool(*engine, fast_block, "fast");
            }
            rows[EngineOnPool].add(inside, direct);
            rows[PoolRoundTrip].add(total, direct);
            rows[Engine20OnPool].add(side_by_side::measure(
                first, [&] { return engine_on_pool(*engine, slow_block, "d20").first; },
                [&] { return engine_direct(*engine, slow_block, "d20"); }));
        }
    }
    side_by_side::print("translate_bench", rounds, rows);
    return 0;
}
