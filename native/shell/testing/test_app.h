#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/dispatch.h"
#include "support/json.h"

// The shell's test backend: an App that records what is emitted, minimized and exited
// instead of showing anything, and calls whose replies tests can read. No UI thread:
// everything runs on the caller's thread, and replies may come from any thread.
//
//   auto app = shell::testing::TestApp::create({.config_dir = dir});
//   auto result = app->call(&handle_invoke, "get_paused");
//   ASSERT_TRUE(result.handled);
//   auto reply = result.call->wait();          // the JSON text, or the error text
//   EXPECT_EQ(*reply, shell::Invoke::Reply("false"));
//   EXPECT_EQ(app->emitted().size(), 0u);
namespace shell::testing {

// One event sent through App::emit.
struct Emitted {
    std::string event;
    std::string payload_json;
    bool operator==(const Emitted&) const = default;
};

// The reply side of one call. Thread-safe.
class Call {
  public:
    // The first reply, waiting up to `timeout` for it; absent when none came in time.
    std::optional<Invoke::Reply> wait(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The first reply if one has come, without waiting.
    std::optional<Invoke::Reply> reply() const;
    // How many times the responder ran (an Invoke answers once, so 0 or 1).
    std::size_t reply_count() const;

    // Records `reply`; used by the responder.
    void record(Invoke::Reply reply);

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Invoke::Reply> m_replies;
};

struct TestAppOptions {
    std::optional<std::filesystem::path> config_dir;    // what app_config_dir answers
    std::optional<std::filesystem::path> resource_dir;  // what resource_dir answers
    std::vector<std::string> windows = {"main"};        // labels minimize_window knows
};

class TestApp final : public App, public std::enable_shared_from_this<TestApp> {
  public:
    static std::shared_ptr<TestApp> create(TestAppOptions options = {});

    std::optional<std::filesystem::path> app_config_dir() const override;
    std::optional<std::filesystem::path> resource_dir() const override;
    // Records the event (any thread).
    void emit(std::string_view event, std::string payload_json) override;
    // Records the label; false (and nothing recorded) for a label not in the options.
    bool minimize_window(std::string_view label) override;
    // Records the status; nothing ends.
    void exit(int status) override;

    // What was recorded, in order.
    std::vector<Emitted> emitted() const;
    std::vector<std::string> minimized() const;
    std::optional<int> exit_status() const;  // the first status asked for
    // Waits until at least `count` events were emitted; false on time-out.
    bool wait_for_emitted(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // A new Invoke for `command` whose reply lands in the returned Call. `args` must be
    // an object (the shell always hands one over); the default is {}.
    std::pair<Invoke, std::shared_ptr<Call>> make_invoke(std::string command,
                                                         support::json::Value args = {});

    // Calls the command table as the shell does, on this thread: an unknown command
    // (false, unanswered) is rejected with "command NAME not found".
    struct Result {
        bool handled = false;  // what the table returned
        std::shared_ptr<Call> call;
    };
    Result call(const InvokeHandler& handler, std::string command, support::json::Value args = {});

  private:
    explicit TestApp(TestAppOptions options) : m_options(std::move(options)) {}

    TestAppOptions m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Emitted> m_emitted;
    std::vector<std::string> m_minimized;
    std::optional<int> m_exit_status;
};

// A window for Dispatcher tests: fixed label and origin, records what was asked of it.
class TestWindow final : public CallingWindow {
  public:
    explicit TestWindow(std::string label = "main", PageOrigin origin = PageOrigin::PageTable)
        : m_label(std::move(label)), m_origin(origin) {}

    std::string_view label() const override { return m_label; }
    PageOrigin origin() const override { return m_origin; }
    void minimize() override { ++minimized; }
    void close() override { ++closed; }
    // Succeeds while `button_held` is set.
    bool start_dragging() override {
        ++drags;
        return button_held;
    }

    int minimized = 0;
    int closed = 0;
    int drags = 0;
    bool button_held = true;

  private:
    std::string m_label;
    PageOrigin m_origin;
};

// Routes one page call through `dispatcher` from `window`, as the shell does for the
// page's messages (grant check, shell modules, then the command table).
std::shared_ptr<Call> page_call(TestApp& app, const Dispatcher& dispatcher, CallingWindow& window,
                                std::string command, support::json::Value args = {});

}  // namespace shell::testing
