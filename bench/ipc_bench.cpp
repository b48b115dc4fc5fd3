// The page-to-native round trip: the real shell (GTK window, web view, page script,
// message handler, dispatcher, reply script) with a page that calls a command that does
// nothing 1,000 times, each call sent when the previous reply has arrived. The native
// side stamps each arrival with a steady clock, so the time between two arrivals is one
// whole round trip (reply to the page, next call back). Reported: the median, with the
// 90th percentile and the mean as counters. Needs a display (run under scripts/with-display).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app_descriptor.h"
#include "shell/builder.h"
#include "support/json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_warm_up = 50;
constexpr int k_calls = 1000;

const std::string k_index =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>"
    "<script src=\"app.js\"></script></body></html>";

const std::string k_script = "const total = " + std::to_string(k_warm_up + k_calls + 1) + R"JS(;
window.addEventListener('load', async () => {
  const { invoke } = window.shell.core;
  for (let i = 0; i < total; i++) await invoke('noop');
  await invoke('finished');
});
)JS";

// Seconds of each round trip after the warm-up; absent when the shell could not start.
std::optional<std::vector<double>> measure(std::string& error) {
    shell::AppDescriptor descriptor = build_context(shell::PageTable::embedded());
    descriptor.assets = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html")
            return k_index;
        if (path == "/app.js")
            return k_script;
        return std::nullopt;
    };
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(k_warm_up + k_calls + 1);
    shell::Builder builder;
    builder.invoke_handler([&](const shell::AppHandle& app, shell::Invoke& invoke) {
        if (invoke.command() == "noop") {
            arrivals.push_back(Clock::now());
            invoke.resolve(support::json::Value());
            return true;
        }
        if (invoke.command() == "finished") {
            invoke.resolve(support::json::Value());
            app->exit(0);
            return true;
        }
        return false;
    });
    auto status = builder.run(std::move(descriptor));
    if (!status) {
        error = status.error();
        return std::nullopt;
    }
    if (arrivals.size() != static_cast<std::size_t>(k_warm_up + k_calls + 1)) {
        error = "the page made " + std::to_string(arrivals.size()) + " calls";
        return std::nullopt;
    }
    std::vector<double> trips;
    for (std::size_t i = k_warm_up + 1; i < arrivals.size(); ++i) {
        trips.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
    }
    return trips;
}

void BM_IpcRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        auto trips = measure(error);
        if (!trips) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::sort(trips->begin(), trips->end());
        const double median = ((*trips)[trips->size() / 2 - 1] + (*trips)[trips->size() / 2]) / 2;
        const double p90 = (*trips)[trips->size() * 9 / 10];
        const double mean = std::accumulate(trips->begin(), trips->end(), 0.0) / trips->size();
        state.SetIterationTime(median);
        state.counters["median_us"] = median * 1e6;
        state.counters["p90_us"] = p90 * 1e6;
        state.counters["mean_us"] = mean * 1e6;
        state.counters["calls"] = static_cast<double>(trips->size());
    }
}

BENCHMARK(BM_IpcRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
