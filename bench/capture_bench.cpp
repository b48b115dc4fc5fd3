// Capture-side measurements:
//   filter_era_text on a 1 MB passage; one clipboard read on X11 (a full conversion and
//   a reused result); the time from a clipboard change to its emit against its floor
//   (the wait for the next poll plus the debounce).
// The idle watcher's CPU use runs apart, not as a benchmark:
//   capture_bench --idle-cpu[=SECONDS]     (default 60; needs a display)
// The clipboard benchmarks need a display (scripts/with-display bench binary).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "era_filter.h"
#include "platform/platform.h"
#include "tests/support/x_selection_reply.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cycles the six sample lines in order until the text holds at least `bytes` bytes. The result
// runs past `bytes` by less than one line.
std::string passage_of(std::size_t bytes) {
    const std::string lines[] = {
        "「今日はいい天気ですね。散歩に行きませんか？」\n",
        "あなたは少し考えてから頷いた。\n",
        "\n",
        "Scene: the garden, afternoon\n",
        "【体力】１２０/１２０　【気力】８０/１００\n",
        "━━\n",
    };
    std::string out;
    // The loop condition is checked before each append. For 1 << 20 (1,048,576), the loop stops at
    // the first append that reaches or passes that size.
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += lines[i % std::size(lines)];
    }
    return out;
}

void BM_FilterEraText1MB(benchmark::State& state) {
    const std::string text = passage_of(1 << 20);
    // The ten blocks and the passage are built once, outside the timed loop. Each iteration
    // filters the same 1 MB text with the same arguments.
    const std::vector<std::string> blocks = {"╔══════╗\n║ LOGO ║\n╚══════╝",
                                             "【広告】",
                                             "[END]",
                                             "◆◇◆◇",
                                             "☆★☆★",
                                             "■□■□",
                                             "▲▼▲▼",
                                             "＿＿＿＿",
                                             "～～～～",
                                             "｜｜｜｜"};
    for (auto _ : state) {
        auto result = filter_era_text(text, blocks, 500, LimitCount::JapaneseOnly);
        benchmark::DoNotOptimize(result);
    }
    // Reported as iterations × passage size, so the output shows throughput in bytes per second
    // besides the time per call.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterEraText1MB)->Unit(benchmark::kMillisecond);

// A selection owner on its own connection that serves `text` as UTF8_STRING and can
// take the selection anew (which every reader sees as an owner change).
class Owner {
  public:
    // Opens a display connection of its own. If that fails, m_display stays null: ok() turns
    // false, no thread starts and the destructor does nothing. Ownership is taken before the
    // serving thread starts, so the selection is already held when the constructor returns.
    explicit Owner(std::string text) : m_text(std::move(text)) {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            return;
        }
        m_window =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        reacquire();
        m_thread = std::thread([this] { serve(); });
    }
    ~Owner() {
        if (!m_display) {
            return;
        }
        // The serving thread checks m_stop at least once a millisecond because of its 1 ms poll.
        // It is joined before the window and connection go, since it uses both.
        m_stop = true;
        m_thread.join();
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    // The mutex keeps the serving thread from reading m_text while it changes, and it keeps two
    // threads off the one Xlib connection at once. Taking ownership again is what readers see as
    // the change.
    void set_text(std::string text) {
        std::lock_guard lock(m_mutex);
        m_text = std::move(text);
        // XSync returns only after the server has handled the ownership request, so a clock read
        // taken after set_text returns follows the change.
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
    }
    void reacquire() {
        std::lock_guard lock(m_mutex);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
    }

  private:
    void serve() { pollfd_loop(); }
    // Drains every queued event under the mutex, then drops the mutex for a poll of at most 1 ms,
    // which gives set_text and reacquire a chance to take it.
    void pollfd_loop() {
        while (!m_stop) {
            {
                std::lock_guard lock(m_mutex);
                while (XPending(m_display) > 0) {
                    XEvent ev;
                    XNextEvent(m_display, &ev);
                    // Events other than SelectionRequest, such as losing the selection, are
                    // dropped.
                    if (ev.type != SelectionRequest) {
                        continue;
                    }
                    const XSelectionRequestEvent& req = ev.xselectionrequest;
                    Atom answered = 0;  // None, which this file undefines
                    if (req.target == m_utf8) {
                        XChangeProperty(m_display, req.requestor, req.property, m_utf8, 8,
                                        PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(m_text.data()),
                                        static_cast<int>(m_text.size()));
                        answered = req.property;
                    }
                    // Every SelectionRequest gets an answer. The property is passed when
                    // UTF8_STRING was asked for and served as 8-bit data; 0 is passed for any
                    // other target.
                    test_support::answer_selection_request(m_display, req, answered);
                }
            }
            // Requests arrive on the socket; events that another thread's XSync pulled
            // into the queue are picked up within the millisecond.
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 1);
        }
    }

    std::string m_text;
    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_clipboard = 0;
    Atom m_utf8 = 0;
    // Guards m_text and every use of m_display, shared by the serving thread and the callers of
    // set_text and reacquire.
    std::mutex m_mutex;
    // Atomic because the destructor writes it on one thread while the serving thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_ClipboardReadFull(benchmark::State& state) {
    // Run with 1 KiB and 1 MiB of 'x', as set by the Args below.
    Owner owner(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    if (!owner.ok()) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Outside the timing: only the read itself is measured.
        owner.reacquire();  // an owner change: the next read converts anew
        state.ResumeTiming();
        auto text = platform::read_clipboard_text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ClipboardReadFull)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ClipboardReadReused(benchmark::State& state) {
    Owner owner(std::string(1024, 'x'));
    if (!owner.ok()) {
        state.SkipWithError("no display");
        return;
    }
    // The first read is made before the loop. No owner change follows it, so every timed read is a
    // repeat of the same selection.
    platform::read_clipboard_text();
    for (auto _ : state) {
        auto text = platform::read_clipboard_text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ClipboardReadReused)->Unit(benchmark::kMicrosecond);

// Keeps the steady-clock time of each emit. wait_emit(n, timeout) is 1-based: it blocks until at
// least n emits have arrived and returns the n-th's time, or nullopt once the timeout passes
// first.
class RecordingApp : public shell::App {
  public:
    std::optional<std::filesystem::path> app_config_dir() const override { return {}; }
    std::optional<std::filesystem::path> resource_dir() const override { return {}; }
    // The event name and payload are discarded; only the arrival time is recorded. The notify
    // comes after the lock is released.
    void emit(std::string_view, std::string) override {
        {
            std::lock_guard lock(m_mutex);
            m_times.push_back(Clock::now());
        }
        m_cv.notify_all();
    }
    bool minimize_window(std::string_view) override { return false; }
    void exit(int) override {}
    std::optional<Clock::time_point> wait_emit(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return m_times.size() >= n; })) {
            return std::nullopt;
        }
        return m_times[n - 1];
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Clock::time_point> m_times;
};

// Settings with the process filter off, not paused, a length limit of 0 and the era filter on.
// Only the poll interval varies.
WatcherSettings open_settings(std::uint64_t poll_ms) {
    WatcherSettings s;
    ProcessFilterConfig off;
    off.enabled = false;
    s.process_filter = support::make_cell<ProcessFilterConfig>(off);
    s.paused = std::make_shared<std::atomic<bool>>(false);
    s.length_limit = support::make_cell<std::uint32_t>(0);
    s.length_limit_jp_only = support::make_cell<bool>(false);
    s.era_filter_enabled = support::make_cell<bool>(true);
    s.poll_interval_ms = poll_ms;
    return s;
}

// Takes the upper middle value for an even count: [1,2,3,4] gives index 2, so 3. An empty vector
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Latency from a change of the clipboard (an owner taking it with new text) to the emit,
// and its floor: the wait until the first read that sees the new text, plus 200 ms.
void BM_ChangeToEmit(benchmark::State& state) {
    auto owner = std::make_shared<Owner>("初期テキスト");
    if (!owner->ok()) {
        state.SkipWithError("no display");
        return;
    }
    // Shared by this thread and the watcher's read callback. `wanted` is the text this round waits
    // for, and `at` is when a read first returned it.
    struct Seen {
        std::mutex mutex;
        std::string wanted;
        std::optional<Clock::time_point> at;
    };
    auto seen = std::make_shared<Seen>();
    auto app = std::make_shared<RecordingApp>();
    WatcherSources sources;
    sources.find_state = [] { return std::optional<StateAccess>(); };
    sources.foreground = [] { return std::optional<std::filesystem::path>(); };
    sources.read_clipboard = [seen] {
        auto text = platform::read_clipboard_text();
        std::lock_guard lock(seen->mutex);
        // Only the first read that returns the wanted text stamps the time; later reads of the
        // same text leave it alone.
        if (text && *text == seen->wanted && !seen->at) {
            seen->at = Clock::now();
        }
        return text;
    };
    {
        std::lock_guard lock(seen->mutex);
        // Set before the watcher starts, so its first read of the starting text is stamped like
        // any other.
        seen->wanted = "初期テキスト";
    }
    start_watcher(app, open_settings(100), sources);
    // Waits for the emit of the starting text. The result is not checked, and `emitted` starts at
    // 1 to count it.
    app->wait_emit(1, 2s);  // what was on the clipboard at start

    // A fixed seed makes the offsets repeat from run to run. The offsets of 0 to 100,000 µs span
    // one 100 ms poll interval, so changes land at different points between polls.
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> offset_us(0, 100000);
    std::vector<double> excess_ms;
    std::vector<double> latency_ms;
    std::vector<double> floor_ms;
    std::size_t emitted = 1;
    for (auto _ : state) {
        // All 30 rounds run inside the one iteration set by Iterations(1).
        for (int round = 0; round < static_cast<int>(state.range(0)); ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(offset_us(gen)));
            const std::string text = "テキスト番号" + std::to_string(round) + "です";
            {
                std::lock_guard lock(seen->mutex);
                seen->wanted = text;
                // Reset before set_text, so the stamp can only come from a read of this round's
                // text.
                seen->at.reset();
            }
            const auto changed = Clock::now();
            owner->set_text(text);
            // Waits for the emit numbered `emitted` since the start, up to 3 s.
            const auto emit = app->wait_emit(++emitted, 3s);
            std::optional<Clock::time_point> first_seen;
            {
                std::lock_guard lock(seen->mutex);
                first_seen = seen->at;
            }
            if (!emit || !first_seen) {
                state.SkipWithError("no emit");
                return;
            }
            const auto ms = [](auto d) {
                return std::chrono::duration<double, std::milli>(d).count();
            };
            // Example: a change at 0 ms, the first read seeing it at 60 ms and the emit at 262 ms
            // give a latency of 262, a floor of 260 and an excess of 2. Excess is always latency
            // minus floor.
            latency_ms.push_back(ms(*emit - changed));
            floor_ms.push_back(ms(*first_seen - changed) + 200.0);
            excess_ms.push_back(ms(*emit - *first_seen) - 200.0);
            if (std::getenv("CAPTURE_BENCH_VERBOSE")) {
                std::fprintf(stdout, "round %d excess %.2f floor %.2f\n", round, excess_ms.back(),
                             floor_ms.back());
            }
        }
    }
    state.counters["median_latency_ms"] = median(latency_ms);
    state.counters["median_floor_ms"] = median(floor_ms);
    state.counters["median_excess_ms"] = median(excess_ms);
    // Reached only when no round returned early, so excess_ms holds one value per round and is not
    // empty.
    state.counters["max_excess_ms"] = *std::max_element(excess_ms.begin(), excess_ms.end());
}
BENCHMARK(BM_ChangeToEmit)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

// Total user plus system CPU time of the whole process, all threads included, in seconds.
// Microsecond sums above 1e6 are handled by the division.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The watcher at the default interval with a text on the clipboard (held by xclip, another
// process), nothing changing: the CPU time this process spends.
int idle_cpu(double seconds) {
    // xclip holds the text in another process, so this process only reads it. The read check below
    // fails when no display or no text is there.
    FILE* xclip = popen("xclip -selection clipboard -i", "w");
    if (!xclip) {
        std::fprintf(stderr, "xclip not available\n");
        return 1;
    }
    std::fputs("待機中のテキスト", xclip);
    pclose(xclip);
    if (!platform::read_clipboard_text()) {
        std::fprintf(stderr, "no clipboard text (is a display there?)\n");
        return 1;
    }
    auto app = std::make_shared<RecordingApp>();
    WatcherSources sources;
    sources.find_state = [] { return std::optional<StateAccess>(); };
    sources.foreground = [] { return std::optional<std::filesystem::path>(); };
    // The same 100 ms poll as BM_ChangeToEmit. Waiting for the first emit keeps start-up work out
    // of the measured span.
    start_watcher(app, open_settings(100), sources);
    app->wait_emit(1, 2s);
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    // Example: 0.06 s of CPU over 60 s of wall time prints 0.1000% of one core.
    std::printf("idle watcher: %.4f s CPU over %.1f s wall = %.4f%% of one core\n", cpu, wall,
                100.0 * cpu / wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Handled before benchmark::Initialize, so this mode bypasses the benchmark library. The
        // 10-character prefix matches "--idle-cpu" and "--idle-cpu=30". Without '=' the time is 60
        // s; text after '=' that atof cannot read gives 0.
        if (std::strncmp(argv[i], "--idle-cpu", 10) == 0) {
            const char* eq = std::strchr(argv[i], '=');
            return idle_cpu(eq ? std::atof(eq + 1) : 60.0);
        }
    }
    benchmark::Initialize(&argc, argv);
    // Any flag the library does not know ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
