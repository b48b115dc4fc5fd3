// The translate command end to end through the command table, against a local server
// on 127.0.0.1 that speaks Google's reply format:
// - 32 calls started at once against a server that answers after 500 ms, compared with
//   one call alone (the ratio should stay within 1.2);
// - one cache miss (lookup, engine request, store, glossary) against the same GET made
//   with a bare, persistent libcurl handle (the ratio should stay within about 1.05),
//   with the cache switched on and off;
// - one cache hit;
// - the hop onto a pool worker and back alone, the part of a call that is not the
//   request.
// Each call goes through handle_invoke and a worker of the shared pool, as the page's do,
// and is waited for through its reply. The log lines go to /dev/null while measuring.
// The cache lives in the temporary folder (TMPDIR): its figures are mostly the disk's
// cost of SQLite's synchronous commits (a store, and a hit's count update), and the 32
// calls with the cache wait on those commits one after another behind the cache's lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bare_curl.h"
#include "cache.h"
#include "commands.h"
#include "config.h"
#include "engines/google.h"
#include "glossary.h"
#include "shell/app.h"
#include "support/json.h"
#include "support/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_slow_reply = 500ms;
constexpr std::string_view k_reply = R"([[["translated cat text",null]],null,"ja"])";

class Server {
  public:
    Server() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        m_server.set_keep_alive_max_count(1000000);
        m_server.set_tcp_nodelay(true);
        m_server.Get("/translate_a/single",
                     [](const httplib::Request& req, httplib::Response& res) {
                         if (req.get_param_value("q").rfind("slow", 0) == 0)
                             std::this_thread::sleep_for(k_slow_reply);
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
        if (::mkdtemp(pattern.data()))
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
        if (with_cache == Cache::On)
            cache = open_cache(config_file, config.engine);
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

// Starts one translate call through the command table, as the shell does.
void start_translate(Harness& h, std::string text, Replies& replies) {
    support::json::Object args;
    args.emplace("text", support::json::Value(std::move(text)));
    shell::Invoke invoke("translate", support::json::Value(std::move(args)), replies.responder());
    (void)handle_invoke(h.app, invoke);
}

bool translate_once(Harness& h, std::string text) {
    Replies replies(1);
    start_translate(h, std::move(text), replies);
    return replies.wait();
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
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

  private:
    int m_saved = -1;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void thirty_two_slow_calls(benchmark::State& state, Harness::Cache cache) {
    QuietLog quiet;
    Harness h(cache);
    constexpr int n = 32;
    {
        // Steady state: the engine's client holds its connections before timing starts.
        Replies warm(n);
        for (int i = 0; i < n; ++i)
            start_translate(h, fresh_text("slow warm-up"), warm);
        warm.wait();
    }
    double one_total = 0, all_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!translate_once(h, fresh_text("slow alone")))
            state.SkipWithError("the single call failed");
        const double one = seconds_since(start);

        Replies all(n);
        start = Clock::now();
        for (int i = 0; i < n; ++i)
            start_translate(h, fresh_text("slow"), all);
        if (!all.wait())
            state.SkipWithError("a concurrent call failed");
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        one_total += one;
        all_total += took;
    }
    state.counters["one_ms"] = 1000 * one_total / double(state.iterations());
    state.counters["all32_ms"] = 1000 * all_total / double(state.iterations());
    state.counters["ratio"] = all_total / one_total;
}
// With the cache, as the program runs by default: every call also stores its row.
void BM_ThirtyTwoSlowTranslateCalls(benchmark::State& state) {
    thirty_two_slow_calls(state, Harness::Cache::On);
}
BENCHMARK(BM_ThirtyTwoSlowTranslateCalls)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_ThirtyTwoSlowTranslateCallsWithoutCache(benchmark::State& state) {
    thirty_two_slow_calls(state, Harness::Cache::Off);
}
BENCHMARK(BM_ThirtyTwoSlowTranslateCallsWithoutCache)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The address the bare request asks, the same as the engine's.
std::string bare_url() {
    return server().base_url() +
           "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=fast+text+1234567";
}

// Both roads interleaved in blocks, so drift of the machine hits them alike.
void miss_over_bare(benchmark::State& state, Harness::Cache cache) {
    QuietLog quiet;
    Harness h(cache);
    BareCurl bare(bare_url());
    for (int i = 0; i < 50; ++i) {
        (void)bare.get();
        (void)translate_once(h, fresh_text("fast"));
    }
    constexpr int block = 200;
    double miss_total = 0, bare_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < block; ++i) {
            if (!bare.get())
                state.SkipWithError("bare request failed");
        }
        bare_total += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < block; ++i) {
            if (!translate_once(h, fresh_text("fast")))
                state.SkipWithError("translate failed");
        }
        miss_total += seconds_since(start);
    }
    const double count = double(state.iterations()) * block;
    state.counters["miss_us"] = 1e6 * miss_total / count;
    state.counters["bare_us"] = 1e6 * bare_total / count;
    state.counters["ratio"] = miss_total / bare_total;
}

void BM_CacheMissOverBareCurl(benchmark::State& state) {
    miss_over_bare(state, Harness::Cache::On);
}
BENCHMARK(BM_CacheMissOverBareCurl)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_MissWithoutCacheOverBareCurl(benchmark::State& state) {
    miss_over_bare(state, Harness::Cache::Off);
}
BENCHMARK(BM_MissWithoutCacheOverBareCurl)->Iterations(20)->Unit(benchmark::kMillisecond);

// A hit: lookup with its hit count, glossary, reply; no request.
void BM_CacheHit(benchmark::State& state) {
    QuietLog quiet;
    Harness h(Harness::Cache::On);
    const std::string text = "猫がいる。";
    if (!translate_once(h, text))
        state.SkipWithError("the first call failed");
    for (auto _ : state) {
        if (!translate_once(h, text))
            state.SkipWithError("hit failed");
    }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// What the hop onto a worker of the shared pool and back costs by itself: a task that
// only answers, waited for as a translate call is.
void BM_PoolRoundTrip(benchmark::State& state) {
    auto& pool = support::runtime::shared_pool();
    for (auto _ : state) {
        Replies replies(1);
        auto responder = replies.responder();
        if (!pool.spawn([&responder] { responder(shell::Invoke::Reply("null")); }))
            state.SkipWithError("pool stopped");
        replies.wait();
    }
}
BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kMicrosecond);

// The engine's request made on a pool worker, waited for in the same way: the command's
// road without the command (no cache, log, glossary or reply encoding).
void BM_EngineRequestOnPool(benchmark::State& state) {
    Harness h(Harness::Cache::Off);
    const std::shared_ptr<TranslationEngine> engine = h.state->engine.get();
    auto& pool = support::runtime::shared_pool();
    for (auto _ : state) {
        Replies replies(1);
        auto responder = replies.responder();
        const std::string text = fresh_text("fast");
        if (!pool.spawn([&] {
                TranslateResult got = engine->translate({text, "ja", "en"});
                responder(got ? shell::Invoke::Reply("ok") : std::unexpected(std::string("no")));
            }))
            state.SkipWithError("pool stopped");
        if (!replies.wait())
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_EngineRequestOnPool)->Unit(benchmark::kMicrosecond);

// The same request on the calling thread.
void BM_EngineRequestDirect(benchmark::State& state) {
    Harness h(Harness::Cache::Off);
    const std::shared_ptr<TranslationEngine> engine = h.state->engine.get();
    for (auto _ : state) {
        const std::string text = fresh_text("fast");
        if (!engine->translate({text, "ja", "en"}))
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_EngineRequestDirect)->Unit(benchmark::kMicrosecond);

void BM_BareCurlRequest(benchmark::State& state) {
    BareCurl bare(bare_url());
    for (auto _ : state) {
        if (!bare.get())
            state.SkipWithError("bare request failed");
    }
}
BENCHMARK(BM_BareCurlRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
