/*
 * Tests the command table reached through handle_invoke by calling commands by name, as the shell
 * does, and checking each reply, the captured "[commands] " log lines, the live cells of AppState
 * and the configuration file on disk. Each test builds its state through the Commands fixture's
 * start, which registers an AppState with a fresh TestApp. It then uses call to wait for an
 * answer, or begin to leave a call running. Translation tests point a Google engine at a local
 * RawHttpServer whose recorded requests show whether the engine was asked. GatedServer and Gate
 * hold those answers back so a test can run other commands while a request is still in flight.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "engines/deepl.h"
#include "engines/google.h"
#include "glossary.h"
#include "shell/testing/test_app.h"
#include "support/json.h"
#include "support/raw_http_server.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

// Parts and options are filled by name, the rest left at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using shell::Invoke;
using shell::testing::TestApp;
using support::json::Array;
using support::json::Object;
using support::json::Value;
using test_support::RawHttpServer;
using test_support::RawReply;
using test_support::RawRequest;
using test_support::simple_reply;
using test_support::StderrCapture;
using test_support::TempDir;

// A command's answer as the tests hold it: the shell's reply, printed readably in
// failure messages.
struct Reply : Invoke::Reply {
    using Invoke::Reply::Reply;
    // Lets the Invoke::Reply that a Call's wait or reply gives back convert into Reply, so it can
    // be compared and printed with the helpers below.
    Reply(Invoke::Reply reply) : Invoke::Reply(std::move(reply)) {}
    // Compares only the base parts. Reply declares no data members of its own, so this covers its
    // whole value.
    bool operator==(const Reply& other) const {
        return static_cast<const Invoke::Reply&>(*this) == static_cast<const Invoke::Reply&>(other);
    }
};

// gtest finds this printer by argument-dependent lookup on Reply, which lives in the same
// namespace. It shows a success as "reply <value>" and a failure as "error <text>".
void PrintTo(const Reply& reply, std::ostream* os) {
    if (reply)
        *os << "reply " << testing::PrintToString(*reply);
    else
        *os << "error " << testing::PrintToString(reply.error());
}

// A loopback address where nothing listens: an engine that must never be asked.
constexpr std::string_view k_unused_base = "http://127.0.0.1:9";

// Builds the failed form of a reply, so expected error texts compare directly with what a command
// answered.
Reply error(std::string text) {
    return std::unexpected(std::move(text));
}

// Builds a JSON object value from name/value pairs, used for command arguments and for hand-made
// configurations.
Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
    return Value(Object(members));
}

// The argument object that translate takes: a single "text" member holding a string.
Value text_args(std::string text) {
    return object({{"text", Value(std::move(text))}});
}

// The page's form of a configuration: its compact JSON read back as a value.
Value config_value(const Config& config) {
    // A failed parse records a test failure and still returns a default Value, so the caller goes
    // on and fails its own checks instead of stopping.
    auto parsed = support::json::parse(config_to_json(config), 128);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Value());
}

// save_config reads its configuration from the "newConfig" key. The misspelled and wrongly cased
// keys in SaveConfigWithABadNewConfigChangesNothing show that this key must match exactly.
Value save_args(const Config& config) {
    return object({{"newConfig", config_value(config)}});
}

// translate answers with the translation encoded as a JSON string, quotes and escapes included, so
// expected replies are encoded the same way.
std::string json_string(std::string_view text) {
    return support::json::to_compact(Value(text));
}

// Google's reply shape carrying `text` as the whole translation.
RawReply google_reply(std::string_view text) {
    // The shape is [[[text, null]], null, "ja"]. The first element is the list of segments, and
    // each segment starts with its translated text. The "200 without segments" case shows that a
    // reply lacking this list is a parse error.
    Value reply(Array{Value(Array{Value(Array{Value(text), Value()})}), Value(), Value("ja")});
    return simple_reply(200, "OK", support::json::to_compact(reply),
                        "Content-Type: application/json; charset=utf-8\r\n");
}

// The `q` parameter of a request target, as sent (form encoded).
std::string query_text(const RawRequest& request) {
    // Takes everything after "&q=", so it relies on q being the last parameter, as in the targets
    // checked here (…&dt=t&q=b). For example, "t5" is sent as "t5", so ManyCallsRunAtOnce expects
    // the answer "Tt5". A target without "&q=" gives the empty string.
    const std::size_t at = request.target.find("&q=");
    return at == std::string::npos ? std::string() : request.target.substr(at + 3);
}

// The default timeout of 10000 ms is the value the unchanged engine is expected to keep in
// SaveConfigRebuildsTheEngine…. If creation fails, this records a failure and returns null, and
// start then replaces a null engine with one at k_unused_base.
std::shared_ptr<TranslationEngine> google_at(std::string_view base, std::uint64_t timeout = 10000) {
    auto engine = GoogleEngine::create(timeout, std::string(base));
    EXPECT_TRUE(engine.has_value());
    return engine ? *engine : nullptr;
}

// The default player detector: every call reports that no character was found.
std::optional<PlayerCharacter> nothing_found() {
    return std::nullopt;
}

// Holds the server's answers until opened, and counts who is waiting. Opens by itself
// once `open_at` requests wait at once, or when a waiter has waited 10 s (so a fault
// under test fails its checks instead of hanging the suite).
class Gate {
  public:
    // With open_at left at 0, the count of waiters never opens the gate. Only open() or a waiter's
    // 10 s timeout does.
    explicit Gate(int open_at = 0) : m_open_at(open_at) {}

    // Runs on a server thread once per request, before that request is answered. It counts the
    // arrival, may open the gate when enough requests wait together, then blocks until the gate is
    // open.
    void arrive() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        ++m_waiting;
        // Records the highest number of requests held at the same moment. ManyCallsRunAtOnce
        // compares this with its call count to show that the calls really overlapped.
        m_max_waiting = std::max(m_max_waiting, m_waiting);
        if (m_open_at > 0 && m_waiting >= m_open_at)
            m_open = true;
        // Wakes wait_arrived and any waiters that are already held, so the arrival that reaches
        // open_at releases all of them at once.
        m_changed.notify_all();
        // On timeout the gate is left open for good, so later arrivals pass at once rather than
        // each waiting another 10 s.
        if (!m_changed.wait_for(lock, 10s, [&] { return m_open; }))
            m_open = true;
        // Signalled again after leaving so that the waiter count seen by others stays current.
        --m_waiting;
        m_changed.notify_all();
    }
    // Counts every arrival so far, not only the current waiters, so wait_arrived(1) stays true
    // after a request has passed. It returns false after 10 s, which turns into a failed ASSERT in
    // the caller.
    bool wait_arrived(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_arrived >= count; });
    }
    // Opening is one-way: no member ever sets m_open back to false.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // NoLockIsHeldAcrossTheRequest reads this to show its other commands were answered while the
    // held request was still blocked. A waiter's timeout would also make it true.
    bool is_open() const {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    // The peak that arrive recorded, read under the lock so it is consistent with the counters.
    int max_waiting() const {
        std::lock_guard lock(m_mutex);
        return m_max_waiting;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // The number of requests that must wait together to open the gate. Zero or less turns this
    // off.
    int m_open_at;
    // Total arrivals. It only grows, which is why wait_arrived can test it with >=.
    int m_arrived = 0;
    // Requests blocked in arrive right now.
    int m_waiting = 0;
    int m_max_waiting = 0;
    bool m_open = false;
};

// A server whose every answer waits at a gate first.
class GatedServer {
  public:
    // Every request first waits at the gate on the server's thread and is then answered by the
    // given function. The lambda captures this, so it relies on m_gate, which is declared before
    // m_server, being built first and destroyed after the server.
    explicit GatedServer(std::function<RawReply(const RawRequest&)> answer, int open_at = 0)
        : m_gate(open_at), m_server([this, answer = std::move(answer)](const RawRequest& request) {
              m_gate.arrive();
              return answer(request);
          }) {}
    // Lets held answers go before the server joins its threads.
    ~GatedServer() { m_gate.open(); }

    Gate& gate() { return m_gate; }
    RawHttpServer& server() { return m_server; }

  private:
    Gate m_gate;
    RawHttpServer m_server;
};

// The lines of a captured log that carry the given tag, each without its line feed.
std::vector<std::string> lines_tagged(const std::string& log,
                                      std::string_view tag = "[commands] ") {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.rfind(tag, 0) == 0)
            out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Fixture shared by all tests: one temporary folder per test, plus the app and state that start
// builds in it. Tests that loop call start again, which replaces the app and state but keeps the
// same folder.
class Commands : public ::testing::Test {
  protected:
    // An AppState in the store of a fresh test app, with its configuration file in the
    // test's folder (or at `path`), the given engine (one nobody may ask by default),
    // and a cache in the folder when asked for.
    struct Parts {
        // The starting configuration. AppState takes it by move, so the live copy is what
        // get_config later reports.
        Config config = default_config();
        // Left null, this becomes an engine at k_unused_base, so any request to it fails as a
        // network error instead of reaching a real service.
        std::shared_ptr<TranslationEngine> engine;
        // When true, a cache is opened in the test folder. The test that locks the cache opens it
        // at cache/cache_google.db under that folder.
        bool cache = false;
        Glossary glossary;
        AppState::PlayerDetector detector = &nothing_found;
        std::optional<std::filesystem::path> config_path;
        // The window labels the test app creates. minimize_window acts on "main", so a list
        // without it shows the command answering without minimizing anything.
        std::vector<std::string> windows = {"main"};
    };

    // Must run before call or begin. It builds the cache and engine, creates the app, moves every
    // part into a new AppState and registers that state with the app.
    void start(Parts parts) {
        // This is where save_config and detect_player_character write. Tests give a path under a
        // plain file to make those writes fail.
        m_config_path = parts.config_path.value_or(m_dir.path() / "config.json");
        std::optional<TranslationCache> cache;
        if (parts.cache) {
            // The cache location is always worked out from the folder's config.json, even when
            // config_path points elsewhere.
            cache = open_cache(m_dir.path() / "config.json", parts.config.engine);
            // A fatal assertion here only returns from start. The test body then goes on with no
            // app or state, and its own checks fail.
            ASSERT_TRUE(cache.has_value());
        }
        if (!parts.engine)
            parts.engine = google_at(k_unused_base);
        // A fresh app for each start, so replies, minimized windows and the exit status from
        // earlier cases do not carry over.
        m_app = TestApp::create({.config_dir = m_dir.path(), .windows = parts.windows});
        m_state = std::make_shared<AppState>(std::move(parts.config), m_config_path,
                                             std::move(parts.engine), std::move(cache),
                                             std::move(parts.glossary), std::move(parts.detector));
        // Registers the state so that commands can find it. CommandsThatNeedTheStateFailWithoutIt
        // skips this step to test the error.
        ASSERT_TRUE(m_app->manage(m_state));
    }

    // Calls the command table as the shell does and waits for the answer.
    Reply call(std::string command, Value args = {}) {
        // handled is false when no command matches the name. The returned call then already holds
        // the not-found error.
        TestApp::Result result = m_app->call(&handle_invoke, command, std::move(args));
        EXPECT_TRUE(result.handled) << command;
        // Waits at most 20 s. If no answer comes, the "no answer" error makes the comparisons fail
        // instead of blocking the suite.
        std::optional<Reply> reply = result.call->wait(20s);
        EXPECT_TRUE(reply.has_value()) << command << " gave no answer";
        return reply.value_or(error("no answer"));
    }

    // Starts a call without waiting for its answer.
    std::shared_ptr<shell::testing::Call> begin(std::string command, Value args = {}) {
        // Returns the call handle at once. Tests check reply() to see that it has not finished,
        // and call wait() later to collect the answer.
        TestApp::Result result = m_app->call(&handle_invoke, command, std::move(args));
        EXPECT_TRUE(result.handled) << command;
        return result.call;
    }

    Reply get_config() { return call("get_config"); }

    TempDir m_dir;
    std::filesystem::path m_config_path;
    std::shared_ptr<TestApp> m_app;
    std::shared_ptr<AppState> m_state;
};

// ---------------------------------------------------------------------------------------
// Matching

TEST_F(Commands, NamesThatDifferInCaseOrByABlankAreNotCommands) {
    // start with no parts: default configuration, an engine nobody may ask, no cache, and only a
    // "main" window.
    start({});
    // Near misses of real command names: changed case, leading or trailing blanks and tabs,
    // missing or extra characters, a dash for the underscore, and the empty name. Matching is
    // exact.
    const char* names[] = {"Translate",
                           "translate ",
                           " translate",
                           "GET_CONFIG",
                           "get_Config",
                           "get_paused ",
                           "toggle_pause\t",
                           "togglepause",
                           "save-config",
                           "Close_window",
                           "minimize_window ",
                           "",
                           "detect_player_character_",
                           "get_confi",
                           "translatee"};
    for (const char* name : names) {
        SCOPED_TRACE(std::string("name: \"") + name + "\"");
        // Unmatched names must not log anything.
        StderrCapture capture;
        TestApp::Result result = m_app->call(&handle_invoke, name);
        // An unknown name is not handled, yet the call still carries the not-found error as its
        // reply, with the name quoted exactly as it was given.
        EXPECT_FALSE(result.handled);
        EXPECT_EQ(std::optional<Reply>(result.call->reply()),
                  error("command " + std::string(name) + " not found"));
        EXPECT_EQ(capture.finish(), "");
    }
    // None of them ran anything.
    EXPECT_FALSE(m_state->paused->load());
    EXPECT_TRUE(m_app->minimized().empty());
    EXPECT_FALSE(m_app->exit_status().has_value());
    EXPECT_FALSE(std::filesystem::exists(m_config_path));
}

TEST_F(Commands, CommandsThatNeedTheStateFailWithoutIt) {
    // The app is created without start, so no AppState is ever registered with it.
    m_app = TestApp::create({.config_dir = m_dir.path()});
    const std::pair<const char*, Value> calls[] = {
        {"get_config", {}},
        {"save_config", save_args(default_config())},
        {"get_paused", {}},
        {"toggle_pause", {}},
        {"translate", text_args("x")},
        {"detect_player_character", {}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        Reply reply = call(name, args);
        ASSERT_FALSE(reply.has_value());
        // The error names both the missing `state` and the command that asked for it, each in
        // backquotes.
        EXPECT_NE(reply.error().find("`state`"), std::string::npos) << reply.error();
        EXPECT_NE(reply.error().find(std::string("`") + name + "`"), std::string::npos)
            << reply.error();
    }
    // The window commands need no state.
    EXPECT_EQ(call("minimize_window"), Reply("null"));
    // minimize_window still acted on the "main" window that the app created by default.
    EXPECT_EQ(m_app->minimized(), std::vector<std::string>{"main"});
}

// ---------------------------------------------------------------------------------------
// get_config, save_config

TEST_F(Commands, GetConfigAnswersTheLiveConfigurationInCompactForm) {
    // A non-ASCII name and a pricing entry make sure the reply is the whole live configuration in
    // the same compact form that config_to_json produces.
    Config config = default_config();
    config.player_character.name = "太郎";
    config.gpt.pricing["m"] = GptPricing{1.5, 0.25, 3};
    start({.config = config});
    StderrCapture capture;
    EXPECT_EQ(get_config(), Reply(config_to_json(config)));
    EXPECT_EQ(capture.finish(), "");
}

// What save_config does with the engine for each kind of change.
TEST_F(Commands, SaveConfigRebuildsTheEngineOnlyWhenTheEngineOrALanguageChanged) {
    // One save_config case: the change applied to a default configuration, whether the engine
    // object should be replaced, the name of the engine in force afterwards, and the log lines
    // expected before the final "config saved" line.
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        bool rebuilt;
        std::string engine_name;                // of the engine in force afterwards
        std::vector<std::string> engine_lines;  // the [commands] lines before the saved line
    };
    // Timeouts and capture settings alone keep the current engine. Any change of engine or of
    // either language rebuilds it. Engine names other than exactly "google" or "deepl", including
    // "Google" and "google ", fall back to Google while still counting as a change, and the log
    // shows the name exactly as it was given.
    const Case cases[] = {
        {"equal configuration", [](Config&) {}, false, "Google", {}},
        {"only the google timeout",
         [](Config& c) { c.google.timeout_ms = 1234; },
         false,
         "Google",
         {}},
        {"only the deepl timeout", [](Config& c) { c.deepl.timeout_ms = 1; }, false, "Google", {}},
        {"only the capture settings",
         [](Config& c) {
             c.clipboard.process_filter.executable_names = {"game.exe"};
             c.era_filter.length_limit = 7;
             c.era_filter.enabled = false;
         },
         false,
         "Google",
         {}},
        {"engine deepl",
         [](Config& c) { c.engine = "deepl"; },
         true,
         "DeepL",
         {"[commands] engine rebuilt for engine=deepl"}},
        {"only source_language",
         [](Config& c) { c.source_language = "zh"; },
         true,
         "Google",
         {"[commands] engine rebuilt for engine=google"}},
        {"only target_language en to ja",
         [](Config& c) { c.target_language = "ja"; },
         true,
         "Google",
         {"[commands] engine rebuilt for engine=google"}},
        {"target_language and the google timeout",
         [](Config& c) {
             c.target_language = "de";
             c.google.timeout_ms = 4321;
         },
         true,
         "Google",
         {"[commands] engine rebuilt for engine=google"}},
        {"engine in capitals",
         [](Config& c) { c.engine = "Google"; },
         true,
         "Google",
         {"[commands] unknown engine \"Google\", falling back to Google",
          "[commands] engine rebuilt for engine=Google"}},
        {"engine with a trailing blank",
         [](Config& c) { c.engine = "google "; },
         true,
         "Google",
         {"[commands] unknown engine \"google \", falling back to Google",
          "[commands] engine rebuilt for engine=google "}},
        {"engine gpt",
         [](Config& c) { c.engine = "gpt"; },
         true,
         "Google",
         {"[commands] unknown engine \"gpt\", falling back to Google",
          "[commands] engine rebuilt for engine=gpt"}},
    };
    // Each case starts over from the default configuration, so every change is compared against
    // the same starting state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({});
        // Engine identity before the save. A different pointer afterwards is what "rebuilt" means
        // here.
        const std::shared_ptr<TranslationEngine> before = m_state->engine.get();
        Config next = default_config();
        c.change(next);

        StderrCapture capture;
        // save_config answers the JSON null on success.
        EXPECT_EQ(call("save_config", save_args(next)), Reply("null"));
        const std::string log = capture.finish();

        std::vector<std::string> expected = c.engine_lines;
        // The saved line comes last in every successful case, after any engine lines.
        expected.push_back("[commands] config saved and process filter updated live");
        EXPECT_EQ(lines_tagged(log), expected) << log;

        const std::shared_ptr<TranslationEngine> after = m_state->engine.get();
        EXPECT_EQ(after != before, c.rebuilt);
        EXPECT_EQ(after->name(), c.engine_name);
        // A rebuilt engine takes its timeout from the new configuration's section for that engine.
        // For example, 4321 ms comes with the "de" target.
        if (c.rebuilt) {
            // Built from the new configuration's section for that engine.
            if (auto* deepl = dynamic_cast<DeepLEngine*>(after.get())) {
                EXPECT_EQ(deepl->timeout_ms(), next.deepl.timeout_ms);
            }
            if (auto* google = dynamic_cast<GoogleEngine*>(after.get())) {
                EXPECT_EQ(google->timeout_ms(), next.google.timeout_ms);
            }
        } else if (auto* google = dynamic_cast<GoogleEngine*>(after.get())) {
            // The unchanged engine keeps google_at's default of 10000 ms, even in the case where
            // next.google.timeout_ms is 1234.
            EXPECT_EQ(google->timeout_ms(), 10000u);  // the old one stays in force
        }
        // The live cells take the new values whether or not the engine was rebuilt.
        EXPECT_EQ(m_state->source_language->get(), next.source_language);
        EXPECT_EQ(m_state->target_language->get(), next.target_language);
        EXPECT_EQ(m_state->process_filter->get(), next.clipboard.process_filter);
        EXPECT_EQ(m_state->length_limit->get(), next.era_filter.length_limit);
        EXPECT_EQ(m_state->era_filter_enabled->get(), next.era_filter.enabled);
        EXPECT_EQ(get_config(), Reply(config_to_json(next)));
        // The file written to disk reads back as the same configuration.
        EXPECT_EQ(config_to_json(load_config(m_config_path)), config_to_json(next));
    }
}

TEST_F(Commands, SaveConfigKeepsTheNewSettingsWhenTheFileCannotBeWritten) {
    // The configuration's folder cannot be made: a file stands where it should be.
    std::ofstream(m_dir.path() / "blocker") << "x";
    // The path passes through "blocker", which is a file, so the folder for the configuration
    // cannot be made.
    start({.config_path = m_dir.path() / "blocker" / "sub" / "config.json"});
    const std::shared_ptr<TranslationEngine> before = m_state->engine.get();

    Config next = default_config();
    next.engine = "deepl";
    next.source_language = "ko";
    next.target_language = "fr";
    next.clipboard.process_filter = {true, {"a.exe", "b*"}, true};
    next.era_filter.length_limit = 12;
    next.era_filter.length_limit_jp_only = !next.era_filter.length_limit_jp_only;
    next.era_filter.enabled = !next.era_filter.enabled;
    // Calls write_config on the same path only to get the exact error text that save_config is
    // expected to answer.
    const auto write_error = write_config(m_config_path, next);
    ASSERT_FALSE(write_error.has_value());

    StderrCapture capture;
    const Reply reply = call("save_config", save_args(next));
    const std::string log = capture.finish();

    // The reply is the write error. The live changes made before the write stay in force, as the
    // checks below show.
    EXPECT_EQ(reply, error(write_error.error()));
    EXPECT_EQ(write_error.error().rfind("Failed to create config dir: ", 0), 0u);
    // The engine line, and no saved line.
    EXPECT_EQ(lines_tagged(log),
              std::vector<std::string>{"[commands] engine rebuilt for engine=deepl"});
    // The engine was still rebuilt for deepl even though the file could not be written.
    EXPECT_NE(m_state->engine.get(), before);
    EXPECT_EQ(m_state->engine.get()->name(), "DeepL");
    EXPECT_EQ(m_state->source_language->get(), "ko");
    EXPECT_EQ(m_state->target_language->get(), "fr");
    EXPECT_EQ(m_state->process_filter->get(), next.clipboard.process_filter);
    EXPECT_EQ(m_state->length_limit->get(), 12u);
    EXPECT_EQ(m_state->length_limit_jp_only->get(), next.era_filter.length_limit_jp_only);
    EXPECT_EQ(m_state->era_filter_enabled->get(), next.era_filter.enabled);
    // get_config reports the new settings although nothing reached the disk.
    EXPECT_EQ(get_config(), Reply(config_to_json(next)));
}

TEST_F(Commands, SaveConfigWithABadNewConfigChangesNothing) {
    const std::string prefix = "invalid args `newConfig` for command `save_config`: ";
    // Builds invalid values by editing the object of a valid configuration: one lacks the "ui"
    // section, and another has a number where the engine name should be.
    Value without_ui = config_value(default_config());
    {
        Object members = *without_ui.as_object();
        members.erase("ui");
        without_ui = Value(std::move(members));
    }
    Value engine_number = config_value(default_config());
    {
        Object members = *engine_number.as_object();
        members["engine"] = Value(5);
        engine_number = Value(std::move(members));
    }
    Config changed = default_config();
    changed.engine = "deepl";
    changed.clipboard.process_filter.enabled = false;
    // A configuration that differs from the live one, sent under the wrong key, so that accepting
    // it would be visible in the checks.
    Value wrong_key = object({{"new_config", config_value(changed)}});

    // Covers a missing key, a wrongly spelled or wrongly cased key, non-object values, null, a
    // missing section and a wrongly typed field. Each must be rejected before anything changes.
    const std::pair<const char*, Value> cases[] = {
        {"no arguments", Value(Object{})},
        {"arguments not an object", Value(Array{Value(1)})},
        {"the key spelled otherwise", wrong_key},
        {"the key in another case", object({{"NewConfig", config_value(changed)}})},
        {"not an object", object({{"newConfig", Value("config")}})},
        {"null", object({{"newConfig", Value()}})},
        {"a section missing", object({{"newConfig", without_ui}})},
        {"engine not a string", object({{"newConfig", engine_number}})},
    };
    // A length limit of 99 makes the live state easy to tell apart from a default configuration.
    Config live = default_config();
    live.era_filter.length_limit = 99;
    start({.config = live});
    const std::shared_ptr<TranslationEngine> before = m_state->engine.get();

    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        StderrCapture capture;
        const Reply reply = call("save_config", args);
        // A rejected argument logs nothing: neither an engine line nor the saved line.
        EXPECT_EQ(capture.finish(), "");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().rfind(prefix, 0), 0u) << reply.error();
        EXPECT_GT(reply.error().size(), prefix.size());
        // An absent key is the shell's text; otherwise the decoder's own text reaches the
        // page unchanged.
        const Value* sent = args.find("newConfig");
        // For a present key, the expected text is config_from_value's own error display for that
        // value, added after the shell's prefix.
        const std::string inner = sent ? config_from_value(*sent).error().display()
                                       : "command save_config missing required key newConfig";
        EXPECT_EQ(reply, error(prefix + inner));

        // Nothing changed: not the configuration, the engine, the filter cells, nor the disk,
        // where no file was created.
        EXPECT_EQ(get_config(), Reply(config_to_json(live)));
        EXPECT_EQ(m_state->engine.get(), before);
        EXPECT_EQ(m_state->process_filter->get(), live.clipboard.process_filter);
        EXPECT_EQ(m_state->length_limit->get(), 99u);
        EXPECT_FALSE(std::filesystem::exists(m_config_path));
    }
    // An empty argument object gives the same missing-key error as the cases where the key was
    // misspelled.
    EXPECT_EQ(call("save_config", object({})),
              error(prefix + "command save_config missing required key newConfig"));
}

// ---------------------------------------------------------------------------------------
// Pause and window commands

TEST_F(Commands, TogglePauseTwiceFlipsAndLogsEachWay) {
    // A fresh state starts unpaused.
    start({});
    EXPECT_EQ(call("get_paused"), Reply("false"));
    StderrCapture capture;
    EXPECT_EQ(call("toggle_pause"), Reply("true"));
    EXPECT_EQ(call("get_paused"), Reply("true"));
    EXPECT_TRUE(m_state->paused->load());
    EXPECT_EQ(call("toggle_pause"), Reply("false"));
    EXPECT_EQ(call("get_paused"), Reply("false"));
    // One log line per toggle, naming the state just entered.
    EXPECT_EQ(capture.finish(),
              "[commands] pause toggled \u2192 paused\n[commands] pause toggled \u2192 resumed\n");
    EXPECT_FALSE(m_state->paused->load());
}

TEST_F(Commands, TogglesFromManyThreadsAtOnceLoseNone) {
    start({});
    constexpr int threads = 8, each = 51;  // 408 flips in all: back where it started
    StderrCapture capture;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker sends 51 toggles without waiting for their replies. The log is read only
        // after every worker has joined.
        workers.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                (void)m_app->call(&handle_invoke, "toggle_pause");
        });
    }
    for (auto& w : workers)
        w.join();
    const std::vector<std::string> lines = lines_tagged(capture.finish());
    EXPECT_EQ(call("get_paused"), Reply("false"));
    // One log line per toggle shows that none of them was dropped.
    ASSERT_EQ(lines.size(), std::size_t(threads * each));
    const auto paused = std::count(lines.begin(), lines.end(),
                                   std::string("[commands] pause toggled \u2192 paused"));
    // Each toggle logs the state it produced, so exactly half of the 408 lines, 204, say paused.
    EXPECT_EQ(paused, threads * each / 2);
}

TEST_F(Commands, MinimizeWindowAsksForMainAndAnswersNull) {
    start({});
    StderrCapture capture;
    // Answers null and logs nothing.
    EXPECT_EQ(call("minimize_window"), Reply("null"));
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(m_app->minimized(), std::vector<std::string>{"main"});
}

TEST_F(Commands, MinimizeWindowWithoutAMainWindowStillAnswersNull) {
    // With only an "other" window, nothing is minimized, yet the command still answers null.
    start({.windows = {"other"}});
    EXPECT_EQ(call("minimize_window"), Reply("null"));
    EXPECT_TRUE(m_app->minimized().empty());
}

TEST_F(Commands, CloseWindowLogsAndExitsWithStatusZero) {
    start({});
    StderrCapture capture;
    // close_window answers null, logs one line, and records exit status 0 with the test app.
    EXPECT_EQ(call("close_window"), Reply("null"));
    EXPECT_EQ(capture.finish(), "[commands] close_window \u2014 exiting\n");
    EXPECT_EQ(m_app->exit_status(), 0);
}

// ---------------------------------------------------------------------------------------
// detect_player_character

TEST_F(Commands, DetectPlayerCharacterWhenNothingIsFound) {
    // A name set beforehand lets the test show that a failed detection leaves the configuration as
    // it was.
    Config config = default_config();
    config.player_character.name = "Old";
    start({.config = config});
    StderrCapture capture;
    EXPECT_EQ(call("detect_player_character"),
              error("No save file found or foreground process not detected. Set names manually."));
    EXPECT_EQ(capture.finish(), "[commands] player character detection failed\n");
    EXPECT_EQ(get_config(), Reply(config_to_json(config)));
    // A failed detection writes no file.
    EXPECT_FALSE(std::filesystem::exists(m_config_path));
}

TEST_F(Commands, DetectPlayerCharacterWhenFound) {
    // The names hold a quote, a backslash and a tab, so the test checks how they are escaped both
    // in the JSON reply and in the log.
    const PlayerCharacter found{"Ta\"ro", "\xe5\x85\x84\\chan\t"};
    start({.detector = [&] { return std::optional(found); }});
    StderrCapture capture;
    EXPECT_EQ(call("detect_player_character"),
              Reply(R"({"name":"Ta\"ro","callname":"兄\\chan\t"})"));
    const std::string log = capture.finish();
    EXPECT_EQ(
        lines_tagged(log),
        std::vector<std::string>{
            R"([commands] player character re-detected: name="Ta\"ro" callname="兄\\chan\t")"});

    // The detected names replace those in the live configuration, and the file on disk is written
    // with them.
    Config expected = default_config();
    expected.player_character.name = found.name;
    expected.player_character.callname = found.callname;
    EXPECT_EQ(get_config(), Reply(config_to_json(expected)));
    EXPECT_EQ(config_to_json(load_config(m_config_path)), config_to_json(expected));
}

TEST_F(Commands, DetectPlayerCharacterAnswersTheNamesWhenTheFileCannotBeWritten) {
    std::ofstream(m_dir.path() / "blocker") << "x";
    // The configuration path lies under a plain file, so writing it fails.
    start({.detector =
               [] {
                   return std::optional(PlayerCharacter{"A", "B"});
               },
           .config_path = m_dir.path() / "blocker" / "config.json"});
    StderrCapture capture;
    // The names are still answered, and the log shows only the re-detection line with no error
    // line.
    EXPECT_EQ(call("detect_player_character"), Reply(R"({"name":"A","callname":"B"})"));
    EXPECT_EQ(lines_tagged(capture.finish()),
              std::vector<std::string>{
                  R"([commands] player character re-detected: name="A" callname="B")"});
    Config expected = default_config();
    expected.player_character.name = "A";
    expected.player_character.callname = "B";
    // The live configuration holds the new names even though the file could not be written.
    EXPECT_EQ(get_config(), Reply(config_to_json(expected)));
}

// ---------------------------------------------------------------------------------------
// translate

class Translate : public Commands {
  protected:
    // One glossary entry. The tests show "cat" in the engine's output turning into "Neko" in the
    // reply, for example "Hello cat" becoming "Hello Neko".
    Glossary neko_glossary() { return {GlossaryEntry{"猫", "Neko", {"cat"}}}; }
};

TEST_F(Translate, AMissAsksTheEngineStoresTheRawTextAndAppliesTheGlossary) {
    RawHttpServer server([](const RawRequest&) { return google_reply("Hello cat"); });
    Config config = default_config();
    config.source_language = "ja";
    config.target_language = "en";
    start({.config = std::move(config),
           .engine = google_at(server.base_url()),
           .cache = true,
           .glossary = neko_glossary()});

    StderrCapture capture;
    // The engine returns "Hello cat", and the glossary turns it into the reply "Hello Neko".
    EXPECT_EQ(call("translate", text_args("猫です")), Reply(json_string("Hello Neko")));
    // The counts are UTF-8 bytes: the input's three characters take 3 bytes each, giving 9. The
    // done count is the engine's raw "Hello cat", also 9, not the 10 bytes of the reply after the
    // glossary.
    EXPECT_EQ(capture.finish(),
              "[commands] translating 9 chars via Google\n"
              "[commands] translation done: 9 chars\n");
    ASSERT_EQ(server.requests().size(), 1u);
    // The languages come from the configuration, and the text is sent form encoded as the last
    // parameter.
    EXPECT_EQ(server.requests()[0].target,
              "/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=%E7%8C%AB%E3%81%A7%E3%81%99");
    // The cache keeps the engine's raw text, not the text after the glossary.
    EXPECT_EQ(cache_lookup(*m_state->cache, "猫です"), "Hello cat");
}

TEST_F(Translate, CharsAreUtf8Bytes) {
    RawHttpServer server([](const RawRequest&) { return google_reply("Привет мир"); });
    start({.engine = google_at(server.base_url())});
    StderrCapture capture;
    // Ten kana.
    EXPECT_EQ(call("translate", text_args("こんにちはせかいです")),
              Reply(json_string("Привет мир")));
    EXPECT_EQ(capture.finish(),
              "[commands] translating 30 chars via Google\n"
              "[commands] translation done: 19 chars\n");
}

TEST_F(Translate, AHitAnswersFromTheCacheWithoutARequest) {
    RawHttpServer server([](const RawRequest&) { return google_reply("from the server"); });
    start({.engine = google_at(server.base_url()), .cache = true, .glossary = neko_glossary()});
    // A row stored ahead of time, so the first call is a hit.
    cache_store(*m_state->cache, "猫", "ネコ cat");

    StderrCapture capture;
    EXPECT_EQ(call("translate", text_args("猫")), Reply(json_string("ネコ Neko")));
    // The hit counts the stored raw text: the two katakana at 3 bytes each, one blank and "cat"
    // make 10.
    EXPECT_EQ(capture.finish(), "[commands] cache hit: 10 chars\n");
    EXPECT_TRUE(server.requests().empty());
    // The row keeps the raw text.
    EXPECT_EQ(cache_lookup(*m_state->cache, "猫"), "ネコ cat");
}

// The answer does not wait for the cache's writes: with another process holding the
// file's write lock, a hit is still answered from the cache, and a miss is answered and
// then found again from memory, while their writes wait for the lock.
TEST_F(Translate, AnotherProcesssWriteLockHoldsUpNoAnswer) {
    RawHttpServer server([](const RawRequest&) { return google_reply("a cat"); });
    start({.engine = google_at(server.base_url()), .cache = true, .glossary = neko_glossary()});
    cache_store(*m_state->cache, "seen", "ネコ cat");
    // A second SQLite connection to the same cache file. BEGIN EXCLUSIVE takes its write lock
    // until the COMMIT below.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.path() / "cache" / "cache_google.db").c_str(), &other),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    StderrCapture capture;
    // A hit needs only a read, and is answered even though the write lock is held.
    EXPECT_EQ(call("translate", text_args("seen")), Reply(json_string("ネコ Neko")));
    EXPECT_EQ(call("translate", text_args("new")), Reply(json_string("a Neko")));
    // The second "new" is logged as a hit of 5 chars and causes no second request. The write of
    // the first is still blocked by the lock, so this hit is found in memory.
    EXPECT_EQ(call("translate", text_args("new")), Reply(json_string("a Neko")));
    EXPECT_EQ(capture.finish(),
              "[commands] cache hit: 10 chars\n"
              "[commands] translating 3 chars via Google\n"
              "[commands] translation done: 5 chars\n"
              "[commands] cache hit: 5 chars\n");
    EXPECT_EQ(server.requests().size(), 1u);
    // Releases the lock so the cache's delayed writes can finish.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

TEST_F(Translate, AMissThenAHit) {
    RawHttpServer server([](const RawRequest&) { return google_reply("a cat"); });
    start({.engine = google_at(server.base_url()), .cache = true, .glossary = neko_glossary()});
    StderrCapture capture;
    EXPECT_EQ(call("translate", text_args("x")), Reply(json_string("a Neko")));
    EXPECT_EQ(call("translate", text_args("x")), Reply(json_string("a Neko")));
    // Both counts come from the raw "a cat", 5 bytes. The hit sends no request.
    EXPECT_EQ(capture.finish(),
              "[commands] translating 1 chars via Google\n"
              "[commands] translation done: 5 chars\n"
              "[commands] cache hit: 5 chars\n");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Translate, AnEngineFailureStoresNothingAndAnswersTheDisplayText) {
    struct Case {
        const char* name;
        RawReply reply;
        std::string display;
    };
    // Each engine failure has its own display text. For 429 the body is replaced by a fixed
    // rate-limit message, while for 500 the body is shown as it came.
    const Case cases[] = {
        {"500 with a body", simple_reply(500, "Internal Server Error", "boom"), "HTTP 500: boom"},
        {"429", simple_reply(429, "Too Many Requests", R"({"error":"slow down"})"),
         "HTTP 429: Rate limited \u2014 too many requests"},
        {"200 without segments", simple_reply(200, "OK", "[]"),
         "Parse error: missing translation segments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](const RawRequest&) { return c.reply; });
        start({.engine = google_at(server.base_url()), .cache = true, .glossary = neko_glossary()});
        StderrCapture capture;
        // The reply error and the log line both carry the same display text.
        EXPECT_EQ(call("translate", text_args("cat")), error(c.display));
        EXPECT_EQ(capture.finish(),
                  "[commands] translating 3 chars via Google\n"
                  "[commands] translation error: " +
                      c.display + "\n");
        // A failure stores nothing, so the next call for the same text asks the engine again.
        EXPECT_EQ(cache_lookup(*m_state->cache, "cat"), std::nullopt);
        // Nothing was stored, so the engine is asked again.
        EXPECT_EQ(call("translate", text_args("cat")), error(c.display));
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(Translate, ANetworkFailureAnswersANetworkErrorText) {
    // Nothing listens at this address, so the engine fails before any HTTP reply arrives.
    start({.engine = google_at(k_unused_base)});
    StderrCapture capture;
    const Reply reply = call("translate", text_args("a"));
    const std::string log = capture.finish();
    ASSERT_FALSE(reply.has_value());
    // Only the prefix is fixed, because the rest depends on the system's connection error. The log
    // must repeat the whole text.
    EXPECT_EQ(reply.error().rfind("Network error: ", 0), 0u) << reply.error();
    EXPECT_EQ(log,
              "[commands] translating 1 chars via Google\n"
              "[commands] translation error: " +
                  reply.error() + "\n");
}

TEST_F(Translate, WithoutACacheEveryCallAsksTheEngine) {
    RawHttpServer server([](const RawRequest&) { return google_reply("b"); });
    // No cache, so every call for the same text sends its own request.
    start({.engine = google_at(server.base_url())});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("translate", text_args("a")), Reply(json_string("b")));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Translate, AMissingOrNonStringTextIsTheShellsInvalidArgsError) {
    RawHttpServer server([](const RawRequest&) { return google_reply("never"); });
    start({.engine = google_at(server.base_url()), .cache = true});
    const std::string prefix = "invalid args `text` for command `translate`: ";
    // The key is case-sensitive, so "Text" counts as missing. A wrong type gives the shell's
    // "invalid type" text after the argument prefix.
    const std::pair<Value, std::string> cases[] = {
        {object({}), prefix + "command translate missing required key text"},
        {object({{"Text", Value("a")}}), prefix + "command translate missing required key text"},
        {object({{"text", Value(5)}}), prefix + "invalid type: integer `5`, expected a string"},
        {object({{"text", Value()}}), prefix + "invalid type: null, expected a string"},
        {object({{"text", Value(Array{Value("a")})}}),
         prefix + "invalid type: sequence, expected a string"},
        {object({{"text", Value(true)}}),
         prefix + "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(expected);
        StderrCapture capture;
        EXPECT_EQ(call("translate", args), error(expected));
        EXPECT_EQ(capture.finish(), "");
    }
    // No invalid call reached the engine.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Translate, LanguagesComeFromTheLiveCellsAndAreNotPartOfTheCacheKey) {
    // The server answers with the request target itself, so each reply shows the languages that
    // request used.
    RawHttpServer server([](const RawRequest& request) { return google_reply(request.target); });
    start({.engine = google_at(server.base_url()), .cache = true});
    const Reply first = call("translate", text_args("a"));

    // What save_config does to the cells when a language changes (its new engine would
    // go to the real endpoint, so the cells are set directly here).
    m_state->source_language->set("ko");
    m_state->target_language->set("ja");
    // Same text after the languages changed, and still a hit: the cache key is the text alone.
    EXPECT_EQ(call("translate", text_args("a")), first);  // from the cache
    ASSERT_EQ(server.requests().size(), 1u);
    // A new text is requested with the languages now in the cells.
    EXPECT_EQ(call("translate", text_args("b")),
              Reply(json_string("/translate_a/single?client=gtx&sl=ko&tl=ja&dt=t&q=b")));
    EXPECT_EQ(first, Reply(json_string("/translate_a/single?client=gtx&sl=ja&tl=en&dt=t&q=a")));
}

TEST_F(Translate, TranslatesWhilePaused) {
    RawHttpServer server([](const RawRequest&) { return google_reply("done"); });
    start({.engine = google_at(server.base_url())});
    EXPECT_EQ(call("toggle_pause"), Reply("true"));
    // Pausing does not stop translate from working.
    EXPECT_EQ(call("translate", text_args("a")), Reply(json_string("done")));
    EXPECT_EQ(call("get_paused"), Reply("true"));
}

TEST_F(Translate, TheEmptyTextGoesToTheEngineLikeAnyOther) {
    RawHttpServer server([](const RawRequest&) { return google_reply("nothing"); });
    start({.engine = google_at(server.base_url()), .cache = true});
    StderrCapture capture;
    // The empty text is sent like any other text and logged as 0 chars.
    EXPECT_EQ(call("translate", text_args("")), Reply(json_string("nothing")));
    EXPECT_EQ(capture.finish(),
              "[commands] translating 0 chars via Google\n"
              "[commands] translation done: 7 chars\n");
    // The reply is stored under the empty key.
    EXPECT_EQ(cache_lookup(*m_state->cache, ""), "nothing");
}

// ---------------------------------------------------------------------------------------
// translate alongside other commands

TEST_F(Translate, ARequestStartedBeforeTheEngineWasSwappedFinishesOnTheOldEngine) {
    GatedServer held([](const RawRequest&) { return google_reply("old engine"); });
    start({.engine = google_at(held.server().base_url())});
    // A weak pointer watches the old engine's lifetime without keeping it alive.
    std::weak_ptr<TranslationEngine> old_engine = m_state->engine.get();

    auto translation = begin("translate", text_args("a"));
    // Waits until the request is held at the server, so the save below happens in the middle of
    // it.
    ASSERT_TRUE(held.gate().wait_arrived(1));

    // Switch engine and languages while the request waits at the server. The new
    // engine is never asked here (it would go to the real endpoint).
    Config next = default_config();
    next.engine = "deepl";
    next.target_language = "ja";
    EXPECT_EQ(call("save_config", save_args(next)), Reply("null"));
    EXPECT_EQ(m_state->engine.get()->name(), "DeepL");
    // The engine was replaced in the state, but the running request still holds the old one.
    EXPECT_FALSE(old_engine.expired());  // the request keeps it alive
    EXPECT_FALSE(translation->reply().has_value());

    held.gate().open();
    // The held request finishes on the old engine with the old target language, tl=en, and not the
    // new "ja".
    EXPECT_EQ(std::optional<Reply>(translation->wait(20s)), Reply(json_string("old engine")));
    ASSERT_EQ(held.server().requests().size(), 1u);
    EXPECT_NE(held.server().requests()[0].target.find("&tl=en&"), std::string::npos);

    // Released by the task once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!old_engine.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(old_engine.expired());
}

TEST_F(Translate, NoLockIsHeldAcrossTheRequest) {
    GatedServer held([](const RawRequest&) { return google_reply("slow"); });
    start({.engine = google_at(held.server().base_url()),
           .cache = true,
           .glossary = neko_glossary()});
    // A stored row so that one of the other commands is a hit that uses both the cache and the
    // glossary.
    cache_store(*m_state->cache, "seen", "a cat");

    // Waits at the gate until open() is called. The default open_at of 0 means no count of waiters
    // releases it.
    auto slow = begin("translate", text_args("new text"));
    ASSERT_TRUE(held.gate().wait_arrived(1));

    // Every other command, on another thread so that a lock held by the request would
    // fail the checks below instead of hanging the test.
    auto others = std::async(std::launch::async, [&] {
        std::vector<Reply> replies;
        replies.push_back(call("get_config"));
        replies.push_back(call("toggle_pause"));
        replies.push_back(call("get_paused"));
        replies.push_back(call("translate", text_args("seen")));  // a hit: cache and glossary
        Config next = default_config();
        next.source_language = "ko";  // takes the engine and both language locks
        replies.push_back(call("save_config", save_args(next)));
        return replies;
    });
    // Thirty seconds leaves room for call's own 20 s wait on each command.
    ASSERT_EQ(others.wait_for(30s), std::future_status::ready);
    // All of them answered while the server still held the translation.
    EXPECT_FALSE(held.gate().is_open());
    // The slow translation is still unanswered, so every reply above came while its request was in
    // progress.
    EXPECT_FALSE(slow->reply().has_value());
    const std::vector<Reply> replies = others.get();
    // get_config ran before the save, so it still reports the default configuration.
    EXPECT_EQ(replies[0], Reply(config_to_json(default_config())));
    EXPECT_EQ(replies[1], Reply("true"));
    EXPECT_EQ(replies[2], Reply("true"));
    EXPECT_EQ(replies[3], Reply(json_string("a Neko")));
    EXPECT_EQ(replies[4], Reply("null"));

    held.gate().open();
    EXPECT_EQ(std::optional<Reply>(slow->wait(20s)), Reply(json_string("slow")));
}

TEST_F(Translate, ManyCallsRunAtOnce) {
    constexpr int calls = 24;
    // The server answers only once every call waits at it at the same time.
    GatedServer held(
        [](const RawRequest& request) { return google_reply("T" + query_text(request)); }, calls);
    start({.engine = google_at(held.server().base_url()), .cache = true});

    std::vector<std::shared_ptr<shell::testing::Call>> pending;
    for (int i = 0; i < calls; ++i)
        pending.push_back(begin("translate", text_args("t" + std::to_string(i))));
    // Each call gets the answer to its own text: "t5" comes back as "Tt5".
    for (int i = 0; i < calls; ++i)
        EXPECT_EQ(std::optional<Reply>(pending[i]->wait(30s)),
                  Reply(json_string("Tt" + std::to_string(i))));
    // The peak of waiters equals the number of calls, so all 24 were in flight at once.
    EXPECT_EQ(held.gate().max_waiting(), calls);
    EXPECT_EQ(held.server().requests().size(), std::size_t(calls));
}

}  // namespace
