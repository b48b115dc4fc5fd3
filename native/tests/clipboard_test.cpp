#include "clipboard.h"

#include "platform/clipboard_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Event {
    std::string name;
    std::string payload;
    Clock::time_point at;
};

class FakeApp : public shell::App {
  public:
    std::optional<fs::path> app_config_dir() const override { return std::nullopt; }
    std::optional<fs::path> resource_dir() const override { return std::nullopt; }
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), std::move(payload_json), Clock::now()});
        }
        m_changed.notify_all();
    }
    bool minimize_window(std::string_view) override { return false; }
    void exit(int) override {}

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits until `n` events were emitted or `timeout` passed; the events so far.
    std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= n; });
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

std::vector<std::string> lines_with_tag(const std::string& log, std::string_view tag) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(tag, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::string payload(std::uint64_t count, const std::string& text, bool too_long) {
    return clipboard_change_json({count, text, too_long});
}

// ---- payload ----

TEST(ClipboardPayload, KeysInOrder) {
    EXPECT_EQ(clipboard_change_json({3, "あ\"\n", true}),
              "{\"char_count\":3,\"text\":\"あ\\\"\\n\",\"too_long\":true}");
    EXPECT_EQ(clipboard_change_json({0, "", false}),
              "{\"char_count\":0,\"text\":\"\",\"too_long\":false}");
}

// ---- polling thread ----

// A reader that plays a script, one entry per read, then stops the loop.
struct ScriptedReader {
    explicit ScriptedReader(std::vector<std::optional<std::string>> s = {})
        : script(std::move(s)) {}
    std::vector<std::optional<std::string>> script;
    std::stop_source stop;
    std::atomic<std::size_t> reads{0};
    std::vector<Clock::time_point> times;

    std::optional<std::string> operator()() {
        const std::size_t i = reads++;
        times.push_back(Clock::now());
        if (i + 1 >= script.size()) {
            stop.request_stop();
        }
        return i < script.size() ? script[i] : std::nullopt;
    }
};

std::vector<std::string> drain(TextQueue& q) {
    std::vector<std::string> out;
    q.close();
    while (auto t = q.pop()) {
        out.push_back(*t);
    }
    return out;
}

TEST(PollClipboardLoop, SendsOnlyChanges) {
    using S = std::vector<std::optional<std::string>>;
    struct Case {
        const char* name;
        S script;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"first read always sent", {"A"}, {"A"}},
        {"same text twice sent once", {"A", "A", "A"}, {"A"}},
        {"text, image, same text sent twice", {"A", std::nullopt, "A"}, {"A", "A"}},
        {"failures before the first text", {std::nullopt, std::nullopt, "A", "A"}, {"A"}},
        {"changes each sent", {"A", "B", "A", "A", "C"}, {"A", "B", "A", "C"}},
        {"differ only in length", {"ab", "abc", "ab"}, {"ab", "abc", "ab"}},
        {"empty text is a text", {"", "", std::nullopt, ""}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
        ScriptedReader reader(c.script);
        poll_clipboard_loop(queue, 0ms, std::ref(reader), reader.stop.get_token());
        EXPECT_EQ(reader.reads, c.script.size());
        EXPECT_EQ(drain(*queue), c.sent);

        // A change waiter that always reports a possible change reads as often.
        auto queue2 = std::make_shared<TextQueue>(k_text_queue_capacity);
        ScriptedReader reader2(c.script);
        int waits = 0;
        poll_clipboard_loop(
            queue2, 1ms, std::ref(reader2), reader2.stop.get_token(),
            [&](Clock::time_point) {
                ++waits;
                return true;
            },
            20ms);
        EXPECT_EQ(reader2.reads, c.script.size());
        EXPECT_EQ(waits, static_cast<int>(c.script.size()));
        EXPECT_EQ(drain(*queue2), c.sent);
    }
}

TEST(PollClipboardLoop, UnchangedClipboardSkipsReadsUpToTheRecheck) {
    auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    ScriptedReader reader({"A", "A", "A"});
    std::vector<Clock::duration> wait_spans;
    poll_clipboard_loop(
        queue, 10ms, std::ref(reader), reader.stop.get_token(),
        [&](Clock::time_point deadline) {
            wait_spans.push_back(deadline - Clock::now());
            std::this_thread::sleep_until(deadline);
            return false;
        },
        100ms);
    ASSERT_EQ(reader.times.size(), 3u);
    // Nine of every ten reads skipped: one read per recheck period.
    EXPECT_GE(reader.times[1] - reader.times[0], 100ms);
    EXPECT_GE(reader.times[2] - reader.times[1], 100ms);
    ASSERT_FALSE(wait_spans.empty());
    EXPECT_LE(wait_spans[0], 100ms);
    EXPECT_GT(wait_spans[0], 90ms);
    EXPECT_EQ(drain(*queue), std::vector<std::string>{"A"});
}

TEST(PollClipboardLoop, ChangeSeenWakesTheNextRead) {
    auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    ScriptedReader reader({"A", "B"});
    poll_clipboard_loop(
        queue, 10ms, std::ref(reader), reader.stop.get_token(),
        [&](Clock::time_point) {
            std::this_thread::sleep_for(25ms);
            return true;
        },
        10s);
    ASSERT_EQ(reader.times.size(), 2u);
    // Read on the first interval point after the change (30 ms), long before the recheck.
    EXPECT_GE(reader.times[1] - reader.times[0], 30ms);
    EXPECT_LT(reader.times[1] - reader.times[0], 5s);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"A", "B"}));
}

TEST(PollClipboardLoop, SleepsBeforeEachRead) {
    auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    ScriptedReader reader({"A", "A", "A"});
    const auto start = Clock::now();
    poll_clipboard_loop(queue, 30ms, std::ref(reader), reader.stop.get_token());
    ASSERT_EQ(reader.times.size(), 3u);
    EXPECT_GE(reader.times[0] - start, 30ms);
    EXPECT_GE(reader.times[1] - reader.times[0], 30ms);
    EXPECT_GE(reader.times[2] - reader.times[1], 30ms);
}

TEST(PollClipboardLoop, FullQueueBlocksTheThread) {
    auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    ScriptedReader reader;
    for (int i = 0; i < 20; ++i) {
        reader.script.push_back("text " + std::to_string(i));
    }
    std::thread poller(
        [&] { poll_clipboard_loop(queue, 0ms, std::ref(reader), reader.stop.get_token()); });
    // 16 queued, the 17th read waits in its send.
    while (reader.reads < 17) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.reads, 17u);
    EXPECT_EQ(queue->size(), 16u);
    EXPECT_EQ(queue->pop(), "text 0");
    while (reader.reads < 18) {
        std::this_thread::sleep_for(1ms);
    }
    // The capture task gone: sends fail, polling goes on to the end of the script.
    queue->close();
    poller.join();
    EXPECT_EQ(reader.reads, 20u);
    std::vector<std::string> rest;
    while (auto t = queue->pop()) {
        rest.push_back(*t);
    }
    ASSERT_EQ(rest.size(), 16u);
    EXPECT_EQ(rest.front(), "text 1");
    EXPECT_EQ(rest.back(), "text 16");
}

// ---- capture task ----

ProcessFilterConfig emuera_only() {
    ProcessFilterConfig f;
    f.enabled = true;
    f.executable_names = {"Emuera*"};
    return f;
}

struct Harness {
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<TextQueue> queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    SharedCell<ProcessFilterConfig> process_filter =
        support::make_cell<ProcessFilterConfig>(emuera_only());
    SharedFlag paused = std::make_shared<std::atomic<bool>>(false);
    SharedCell<std::uint32_t> length_limit = support::make_cell<std::uint32_t>(0);
    SharedCell<bool> jp_only = support::make_cell<bool>(false);
    SharedCell<bool> era_filter = support::make_cell<bool>(true);
    std::vector<std::string> blocks;
    std::chrono::milliseconds debounce = 20ms;

    // The foreground program and the application state, changeable by the test.
    support::Cell<std::string> foreground =
        support::make_cell<std::string>("C:\\era\\Emuera1824.exe");
    support::Cell<std::string> engine = support::make_cell<std::string>("google");
    support::Cell<bool> auto_detect = support::make_cell<bool>(true);
    support::Cell<std::optional<PlayerCharacter>> names =
        support::make_cell<std::optional<PlayerCharacter>>();
    std::shared_ptr<std::atomic<int>> detect_calls = std::make_shared<std::atomic<int>>(0);
    bool state_present = true;

    CaptureTask task() const {
        auto fg = foreground;
        auto eng = engine;
        auto ad = auto_detect;
        auto nm = names;
        auto calls = detect_calls;
        StateLookup lookup;
        if (state_present) {
            lookup = [eng, ad, nm] {
                return std::optional<StateAccess>(StateAccess{
                    [eng] {
                        const std::string e = eng->get();
                        return e == "local" || e == "gpt";
                    },
                    [ad] { return ad->get(); },
                    [nm](const PlayerCharacter& pc) { nm->set(pc); },
                });
            };
        } else {
            lookup = [] { return std::optional<StateAccess>(); };
        }
        return CaptureTask{
            app,
            blocks,
            debounce,
            queue,
            process_filter,
            paused,
            length_limit,
            jp_only,
            era_filter,
            lookup,
            [fg] { return std::optional<fs::path>(fg->get()); },
            [calls] {
                ++*calls;
                return std::optional<PlayerCharacter>(PlayerCharacter{"太郎", "ご主人\"様"});
            },
        };
    }

    // Queues `texts` at once, closes the queue and runs the task to its end on this
    // thread; returns the log it wrote.
    std::string run_burst(const std::vector<std::string>& texts) {
        for (const auto& t : texts) {
            EXPECT_TRUE(queue->push(t));
        }
        queue->close();
        testing::internal::CaptureStderr();
        consume_clipboard_changes(task());
        return testing::internal::GetCapturedStderr();
    }
};

// The task on its own thread, for passages spaced out in time.
struct RunningTask {
    Harness& h;
    std::thread thread;
    explicit RunningTask(Harness& harness) : h(harness) {
        testing::internal::CaptureStderr();
        thread = std::thread([task = h.task()]() mutable { consume_clipboard_changes(task); });
    }
    std::string finish() {
        h.queue->close();
        thread.join();
        return testing::internal::GetCapturedStderr();
    }
    // A test that stops at a failed assertion still ends the task, so the next test runs.
    ~RunningTask() {
        if (thread.joinable())
            finish();
    }
};

TEST(CaptureTask, BurstGivesOnePassageTheLast) {
    Harness h;
    const std::string log = h.run_burst({"一つ目", "二つ目", "三つ目"});
    const auto events = h.app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "clipboard-change");
    EXPECT_EQ(events[0].payload, payload(3, "三つ目", false));
    EXPECT_EQ(
        lines_with_tag(log, "[clipboard]"),
        std::vector<std::string>{"[clipboard] emitting: 3 chars, 0 scene lines, too_long=false"});
}

TEST(CaptureTask, TextsHundredMillisecondsApartGiveOnePassage) {
    Harness h;
    h.debounce = 200ms;
    RunningTask running(h);
    Clock::time_point last_queued;
    for (const char* t : {"あ", "い", "う"}) {
        last_queued = Clock::now();
        ASSERT_TRUE(h.queue->push(t));
        std::this_thread::sleep_for(100ms);
    }
    const auto events = h.app->wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, payload(1, "う", false));
    EXPECT_GE(events[0].at - last_queued, 200ms);
    running.finish();
    EXPECT_EQ(h.app->events().size(), 1u);
}

TEST(CaptureTask, QuietGapGivesTwoPassages) {
    Harness h;
    RunningTask running(h);
    ASSERT_TRUE(h.queue->push("あ"));
    ASSERT_EQ(h.app->wait_events(1).size(), 1u);
    ASSERT_TRUE(h.queue->push("あ"));
    running.finish();
    const auto events = h.app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, payload(1, "あ", false));
}

TEST(CaptureTask, PausedDropsEachPassageOnceWithoutReplay) {
    Harness h;
    h.paused->store(true);
    RunningTask running(h);
    ASSERT_TRUE(h.queue->push("あ"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(h.queue->push("い"));
    std::this_thread::sleep_for(100ms);
    h.paused->store(false);
    std::this_thread::sleep_for(100ms);
    const std::string log = running.finish();
    EXPECT_TRUE(h.app->events().empty());
    EXPECT_EQ(lines_with_tag(log, "[clipboard]"),
              (std::vector<std::string>{"[clipboard] paused — dropping change",
                                        "[clipboard] paused — dropping change"}));
    EXPECT_TRUE(lines_with_tag(log, "[process_detect]").empty());
    EXPECT_EQ(*h.detect_calls, 0);
}

TEST(CaptureTask, BlockedProcessGivesNothing) {
    Harness h;
    h.foreground->set("/usr/bin/firefox");
    h.engine->set("gpt");
    const std::string log = h.run_burst({"あいう"});
    EXPECT_TRUE(h.app->events().empty());
    EXPECT_TRUE(lines_with_tag(log, "[clipboard]").empty()) << log;
    EXPECT_EQ(lines_with_tag(log, "[process_detect]").size(), 2u);
    // A blocked passage does not use up the detection.
    EXPECT_EQ(*h.detect_calls, 0);
}

TEST(CaptureTask, LiveProcessFilterIsReadPerPassage) {
    Harness h;
    h.foreground->set("/usr/bin/firefox");
    RunningTask running(h);
    ASSERT_TRUE(h.queue->push("あ"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.app->events().empty());
    ProcessFilterConfig off = emuera_only();
    off.enabled = false;
    h.process_filter->set(off);
    ASSERT_TRUE(h.queue->push("い"));
    ASSERT_EQ(h.app->wait_events(1).size(), 1u);
    running.finish();
}

TEST(CaptureTask, APassageIsFilteredWithTheSettingsOfOneSave) {
    // A save lands while the foreground program is looked up, between the process check
    // and the text filter: the passage still gets the settings that were live before it.
    struct Case {
        const char* name;
        std::function<void(Harness&)> save;
    };
    const Case cases[] = {
        {"era filter switched off", [](Harness& h) { h.era_filter->set(false); }},
        {"length limit lowered", [](Harness& h) { h.length_limit->set(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.blocks = {"[logo]"};
        CaptureTask task = h.task();
        task.foreground = [&h, save = c.save] {
            save(h);
            return std::optional<fs::path>("C:\\era\\Emuera1824.exe");
        };
        ASSERT_TRUE(h.queue->push("[logo]あい"));
        h.queue->close();
        testing::internal::CaptureStderr();
        consume_clipboard_changes(std::move(task));
        testing::internal::GetCapturedStderr();
        const auto events = h.app->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload, payload(2, "あい", false));
    }
}

TEST(CaptureTask, DetectionTriedOnceWhateverTheEngine) {
    Harness h;  // engine "google"
    RunningTask running(h);
    ASSERT_TRUE(h.queue->push("あ"));
    ASSERT_EQ(h.app->wait_events(1).size(), 1u);
    h.engine->set("gpt");
    ASSERT_TRUE(h.queue->push("い"));
    ASSERT_EQ(h.app->wait_events(2).size(), 2u);
    const std::string log = running.finish();
    EXPECT_EQ(*h.detect_calls, 0);
    EXPECT_FALSE(h.names->get());
    EXPECT_EQ(lines_with_tag(log, "[clipboard] player").size(), 0u);
}

TEST(CaptureTask, DetectionWritesTheLiveNamesOnce) {
    struct Case {
        const char* engine;
        bool auto_detect;
        bool state_present;
        int calls;
    };
    const Case cases[] = {
        {"gpt", true, true, 1},    {"local", true, true, 1},  {"GPT", true, true, 0},
        {"local", false, true, 0}, {"google", true, true, 0}, {"gpt", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + (c.auto_detect ? " auto" : " manual") +
                     (c.state_present ? "" : " no state"));
        Harness h;
        h.engine->set(c.engine);
        h.auto_detect->set(c.auto_detect);
        h.state_present = c.state_present;
        const std::string log = h.run_burst({"あ"});
        // Only one passage here; a second run in the same task is covered below.
        EXPECT_EQ(*h.detect_calls, c.calls);
        if (c.calls == 1) {
            EXPECT_EQ(h.names->get(), (PlayerCharacter{"太郎", "ご主人\"様"}));
            EXPECT_EQ(lines_with_tag(log, "[clipboard]"),
                      (std::vector<std::string>{
                          "[clipboard] player character detected: name=\"太郎\" "
                          "callname=\"ご主人\\\"様\"",
                          "[clipboard] emitting: 1 chars, 0 scene lines, too_long=false"}));
        } else {
            EXPECT_FALSE(h.names->get());
        }
        EXPECT_EQ(h.app->events().size(), 1u);
    }
}

TEST(CaptureTask, DetectionWaitsForTheFirstPassageThatGetsThrough) {
    Harness h;
    h.engine->set("gpt");
    h.paused->store(true);
    RunningTask running(h);
    ASSERT_TRUE(h.queue->push("あ"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*h.detect_calls, 0);
    h.paused->store(false);
    ASSERT_TRUE(h.queue->push("い"));
    ASSERT_EQ(h.app->wait_events(1).size(), 1u);
    ASSERT_TRUE(h.queue->push("う"));
    ASSERT_EQ(h.app->wait_events(2).size(), 2u);
    running.finish();
    EXPECT_EQ(*h.detect_calls, 1);
}

TEST(CaptureTask, EraFilterOffEmitsRaw) {
    Harness h;
    h.era_filter->set(false);
    h.length_limit->set(5);
    const std::string text = "Hello\r\nあいう\r\n" + std::string(100, 'x');
    const std::string log = h.run_burst({text});
    const auto events = h.app->events();
    ASSERT_EQ(events.size(), 1u);
    // Every character counts, both CR LF pairs too; never too long.
    EXPECT_EQ(events[0].payload, payload(5 + 2 + 3 + 2 + 100, text, false));
    EXPECT_EQ(lines_with_tag(log, "[clipboard]"),
              std::vector<std::string>{"[clipboard] era filter disabled — emitting raw: " +
                                       std::to_string(text.size()) + " chars"});
}

TEST(CaptureTask, EraFilterOn) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t limit;
        bool jp_only;
        std::vector<std::string> log;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {"no cjk skipped, bytes counted",
         "Only English here",
         0,
         false,
         {"[clipboard] skipping (no CJK after filter): 17 chars"},
         std::nullopt},
        {"art run rejects, bytes counted",
         "━━━あいうえおかきくけこ",
         0,
         false,
         {"[clipboard] skipping (no CJK after filter): 39 chars"},
         std::nullopt},
        {"kept lines and scene lines",
         "Scene: room\r\n「こんにちは」\r\n\r\nまたね\r\nend",
         0,
         false,
         {"[clipboard] emitting: 12 chars, 2 scene lines, too_long=false"},
         payload(12, "「こんにちは」\n\nまたね", false)},
        {"too long",
         "あいうえお",
         4,
         false,
         {"[clipboard] emitting: 5 chars, 0 scene lines, too_long=true"},
         payload(5, "あいうえお", true)},
        {"japanese only count",
         "あいabcdef",
         4,
         true,
         {"[clipboard] emitting: 2 chars, 0 scene lines, too_long=false"},
         payload(2, "あいabcdef", false)},
        {"block removed",
         "[logo]あい",
         0,
         false,
         {"[clipboard] emitting: 2 chars, 0 scene lines, too_long=false"},
         payload(2, "あい", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.blocks = {"[logo]"};
        h.length_limit->set(c.limit);
        h.jp_only->set(c.jp_only);
        const std::string log = h.run_burst({c.text});
        EXPECT_EQ(lines_with_tag(log, "[clipboard]"), c.log);
        const auto events = h.app->events();
        ASSERT_EQ(events.size(), c.payload ? 1u : 0u);
        if (c.payload) {
            EXPECT_EQ(events[0].payload, *c.payload);
        }
    }
}

TEST(CaptureTask, SkipLineCountsBytesOfTenJapaneseCharacters) {
    Harness h;
    // Ten Japanese characters, dropped for their run of three: the line shows 30 bytes.
    const std::string ten = "アアアイウエオカキク";
    const std::string log = h.run_burst({ten});
    EXPECT_EQ(lines_with_tag(log, "[clipboard]"),
              std::vector<std::string>{"[clipboard] skipping (no CJK after filter): 30 chars"});
}

TEST(CaptureTask, TwentyMegabytePassage) {
    std::string big;
    while (big.size() < 20u * 1024 * 1024) {
        big += "長い文章の一行です。Long line of text.\r\n";
    }
    for (bool era_filter : {true, false}) {
        SCOPED_TRACE(era_filter);
        Harness h;
        h.era_filter->set(era_filter);
        h.length_limit->set(1000);
        h.run_burst({big});
        const auto events = h.app->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_GT(events[0].payload.size(), 10u * 1024 * 1024);
        EXPECT_NE(events[0].payload.find(era_filter ? "\"too_long\":true" : "\"too_long\":false"),
                  std::string::npos);
    }
}

// ---- start_watcher ----

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("clipboard_test_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

WatcherSettings settings_for(const Harness& h, std::optional<fs::path> filter_path) {
    WatcherSettings s;
    s.filter_path = std::move(filter_path);
    s.process_filter = h.process_filter;
    s.paused = h.paused;
    s.length_limit = h.length_limit;
    s.length_limit_jp_only = h.jp_only;
    s.era_filter_enabled = h.era_filter;
    s.poll_interval_ms = 5;
    s.debounce_ms = 20;
    return s;
}

WatcherSources sources_for(const Harness& h, support::Cell<std::optional<std::string>> clip) {
    auto fg = h.foreground;
    WatcherSources src;
    src.find_state = [] { return std::optional<StateAccess>(); };
    src.read_clipboard = [clip] { return clip->get(); };
    src.foreground = [fg] { return std::optional<fs::path>(fg->get()); };
    return src;
}

TEST(StartWatcher, FilterFileLines) {
    TempDir dir;
    std::ofstream(dir.path / "era_filter.txt") << "[logo]\n-\n[end]\n";
    std::ofstream(dir.path / "empty.txt");
    fs::create_directory(dir.path / "folder.txt");
    struct Case {
        fs::path path;
        std::vector<std::string> lines;
    };
    const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    const Case cases[] = {
        {dir.path / "era_filter.txt",
         {"[clipboard] loaded 2 text-art filter blocks from " +
          quoted(dir.path / "era_filter.txt")}},
        {dir.path / "empty.txt",
         {"[clipboard] loaded 0 text-art filter blocks from " + quoted(dir.path / "empty.txt")}},
        {dir.path / "folder.txt",
         {"[era_filter] failed to read filter file " + quoted(dir.path / "folder.txt") +
              ": Is a directory (os error 21)",
          "[clipboard] loaded 0 text-art filter blocks from " + quoted(dir.path / "folder.txt")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        Harness h;
        auto clip = support::make_cell<std::optional<std::string>>();
        testing::internal::CaptureStderr();
        start_watcher(h.app, settings_for(h, c.path), sources_for(h, clip));
        EXPECT_EQ(lines_with_tag(testing::internal::GetCapturedStderr(), "["), c.lines);
    }
    // No filter file: no line.
    Harness h;
    auto clip = support::make_cell<std::optional<std::string>>();
    testing::internal::CaptureStderr();
    start_watcher(h.app, settings_for(h, std::nullopt), sources_for(h, clip));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StartWatcher, HugeIntervalDoesNotSpin) {
    Harness h;
    auto reads = std::make_shared<std::atomic<int>>(0);
    WatcherSettings s = settings_for(h, std::nullopt);
    s.poll_interval_ms = UINT64_MAX;
    WatcherSources src;
    src.find_state = [] { return std::optional<StateAccess>(); };
    src.read_clipboard = [reads] {
        ++*reads;
        return std::optional<std::string>("x");
    };
    start_watcher(h.app, s, src);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*reads, 0);
}

TEST(StartWatcher, ClipboardTextReachesThePage) {
    TempDir dir;
    std::ofstream(dir.path / "era_filter.txt") << "【広告】\n";
    Harness h;
    auto clip = support::make_cell<std::optional<std::string>>();
    testing::internal::CaptureStderr();
    start_watcher(h.app, settings_for(h, dir.path / "era_filter.txt"), sources_for(h, clip));
    // What is on the clipboard at start is sent after the first interval.
    clip->set("【広告】はじめまして");
    auto events = h.app->wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, payload(6, "はじめまして", false));
    // An image in between: the same text is sent again.
    clip->set(std::nullopt);
    std::this_thread::sleep_for(60ms);
    clip->set("【広告】はじめまして");
    events = h.app->wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    testing::internal::GetCapturedStderr();
}

}  // namespace

// ---- the Windows reader's conversion of its UTF-16 block ----

namespace {

TEST(ClipboardTextFromUtf16, Table) {
    struct Case {
        const char* name;
        std::u16string units;
        std::string text;
    };
    const Case cases[] = {
        {"plain with its terminator", std::u16string(u"あいう\r\nx") + u'\0', "あいう\r\nx"},
        {"cut at the first nul", std::u16string(u"ab\0cd\0", 6), "ab"},
        {"block padded with zeros", std::u16string(u"z\0\0\0\0", 5), "z"},
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\uFFFDb"},
        {"lone low surrogate at end", std::u16string(u"a") + char16_t(0xDC00), "a\uFFFD"},
        {"high at end of block", std::u16string(1, char16_t(0xD83D)), "\uFFFD"},
        {"pair", u"\U0001F600", "\U0001F600"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\uFFFD\uFFFD"},
        {"empty block", u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::clipboard_text_from_utf16(c.units), c.text);
    }
}

}  // namespace
