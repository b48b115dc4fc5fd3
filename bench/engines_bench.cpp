// Engine throughput against a local server on 127.0.0.1:
// - 32 translations started at once on the task pool, against a server that answers
//   after 500 ms, compared with one alone (the ratio should stay near 1);
// - one engine request (the cache-miss road) against the same GET made with a bare,
//   persistent libcurl handle (the ratio should stay within about 1.05).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "bare_curl.h"
#include "engines/google.h"
#include "support/http.h"
#include "support/runtime.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_slow_reply = 500ms;
constexpr std::string_view k_reply = R"([[["translated text",null]],null,"ja"])";

test_support::LoopbackServer& server() {
    static test_support::LoopbackServer instance([](httplib::Server& s) {
        s.new_task_queue = [] { return new httplib::ThreadPool(64); };
        s.set_keep_alive_max_count(1000000);
        s.set_tcp_nodelay(true);
        s.Get("/translate_a/single", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("q").rfind("slow", 0) == 0)
                std::this_thread::sleep_for(k_slow_reply);
            res.set_content(std::string(k_reply), "application/json; charset=utf-8");
        });
    });
    return instance;
}

std::shared_ptr<GoogleEngine> engine() {
    static std::shared_ptr<GoogleEngine> instance =
        *GoogleEngine::create(10000, server().base_url());
    return instance;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ConcurrentTranslationsOnThePool(benchmark::State& state) {
    auto google = engine();
    auto& pool = support::runtime::shared_pool();
    constexpr int n = 32;
    {
        // Steady state: the engine's client holds its connections before timing starts.
        std::latch warm(n);
        for (int i = 0; i < n; ++i) {
            (void)pool.spawn([&] {
                (void)google->translate({"slow warm-up", "ja", "en"});
                warm.count_down();
            });
        }
        warm.wait();
    }
    double one_total = 0, all_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto alone = google->translate({"slow alone", "ja", "en"});
        double one = seconds_since(start);
        if (!alone)
            state.SkipWithError(alone.error().display().c_str());

        std::latch done(n);
        std::atomic<int> failures = 0;
        start = Clock::now();
        for (int i = 0; i < n; ++i) {
            (void)pool.spawn([&, i] {
                std::string text = "slow " + std::to_string(i);
                if (!google->translate({text, "ja", "en"}))
                    ++failures;
                done.count_down();
            });
        }
        done.wait();
        double all = seconds_since(start);
        if (failures > 0)
            state.SkipWithError("a concurrent translation failed");
        state.SetIterationTime(all);
        one_total += one;
        all_total += all;
    }
    state.counters["one_ms"] = 1000 * one_total / double(state.iterations());
    state.counters["all32_ms"] = 1000 * all_total / double(state.iterations());
    state.counters["ratio"] = all_total / one_total;
}
BENCHMARK(BM_ConcurrentTranslationsOnThePool)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The address the bare request asks, the same as the engine's.
std::string bare_url() {
    return server().base_url() + "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=fast+text";
}

void BM_EngineRequest(benchmark::State& state) {
    auto google = engine();
    for (auto _ : state) {
        auto got = google->translate({"fast text", "ja", "en"});
        if (!got)
            state.SkipWithError(got.error().display().c_str());
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_EngineRequest)->Unit(benchmark::kMicrosecond);

void BM_BareCurlRequest(benchmark::State& state) {
    BareCurl bare(bare_url());
    for (auto _ : state) {
        if (!bare.get())
            state.SkipWithError("bare request failed");
    }
}
BENCHMARK(BM_BareCurlRequest)->Unit(benchmark::kMicrosecond);

// Both roads interleaved in blocks, so drift of the machine hits them alike.
void BM_EngineOverBareRatio(benchmark::State& state) {
    auto google = engine();
    BareCurl bare(bare_url());
    constexpr int block = 200;
    double engine_total = 0, bare_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < block; ++i) {
            if (!bare.get())
                state.SkipWithError("bare request failed");
        }
        bare_total += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < block; ++i) {
            if (!google->translate({"fast text", "ja", "en"}))
                state.SkipWithError("engine failed");
        }
        engine_total += seconds_since(start);
    }
    double count = double(state.iterations()) * block;
    state.counters["engine_us"] = 1e6 * engine_total / count;
    state.counters["bare_us"] = 1e6 * bare_total / count;
    state.counters["ratio"] = engine_total / bare_total;
}
BENCHMARK(BM_EngineOverBareRatio)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
