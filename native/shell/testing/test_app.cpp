/*
 * Implements the test backend. TestApp records emitted events, minimized labels and the exit
 * status under one mutex. m_changed wakes wait_for_emitted whenever an event is added. make_invoke
 * pairs each Invoke with a Call whose responder records the reply. call drives a command table
 * directly, while page_call goes through a Dispatcher. Both need the TestApp to be owned by a
 * shared_ptr, which create guarantees.
 */
#include "shell/testing/test_app.h"

#include <algorithm>

namespace shell::testing {

std::optional<Invoke::Reply> Call::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_replies.empty(); })) {
        return std::nullopt;
    }
    // Keeps the first reply even when more arrive; reply_count shows any extras.
    return m_replies.front();
}

std::optional<Invoke::Reply> Call::reply() const {
    std::lock_guard lock(m_mutex);
    if (m_replies.empty())
        return std::nullopt;
    return m_replies.front();
}

std::size_t Call::reply_count() const {
    std::lock_guard lock(m_mutex);
    return m_replies.size();
}

void Call::record(Invoke::Reply reply) {
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    // Notifies after releasing the lock, so a woken waiter does not block on the mutex at once.
    m_changed.notify_all();
}

std::shared_ptr<TestApp> TestApp::create(TestAppOptions options) {
    return std::shared_ptr<TestApp>(new TestApp(std::move(options)));
}

std::optional<std::filesystem::path> TestApp::app_config_dir() const {
    return m_options.config_dir;
}

std::optional<std::filesystem::path> TestApp::resource_dir() const {
    return m_options.resource_dir;
}

void TestApp::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(m_mutex);
        m_emitted.push_back(Emitted{std::string(event), std::move(payload_json)});
    }
    m_changed.notify_all();
}

bool TestApp::minimize_window(std::string_view label) {
    // m_options is only read after construction, so this check takes no lock.
    if (std::find(m_options.windows.begin(), m_options.windows.end(), label) ==
        m_options.windows.end()) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_minimized.emplace_back(label);
    return true;
}

void TestApp::exit(int status) {
    std::lock_guard lock(m_mutex);
    // Only the first status counts: after exit(1) then exit(0), exit_status() stays 1.
    if (!m_exit_status)
        m_exit_status = status;
}

std::vector<Emitted> TestApp::emitted() const {
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

std::vector<std::string> TestApp::minimized() const {
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

std::optional<int> TestApp::exit_status() const {
    std::lock_guard lock(m_mutex);
    return m_exit_status;
}

bool TestApp::wait_for_emitted(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_emitted.size() >= count; });
}

std::pair<Invoke, std::shared_ptr<Call>> TestApp::make_invoke(std::string command,
                                                              support::json::Value args) {
    if (args.is_null())
        args = support::json::Value(support::json::Object{});
    auto call = std::make_shared<Call>();
    Invoke invoke(std::move(command), std::move(args),
                  [call](Invoke::Reply reply) { call->record(std::move(reply)); });
    return {std::move(invoke), call};
}

TestApp::Result TestApp::call(const InvokeHandler& handler, std::string command,
                              support::json::Value args) {
    auto [invoke, call] = make_invoke(std::move(command), std::move(args));
    Result result;
    result.call = call;
    // shared_from_this is why TestApp can only be made through create.
    result.handled = handler(shared_from_this(), invoke);
    // As the shell does: a command the table does not know is answered as not found.
    if (!result.handled && !invoke.answered()) {
        invoke.reject("command " + std::string(invoke.command()) + " not found");
    }
    return result;
}

std::shared_ptr<Call> page_call(TestApp& app, const Dispatcher& dispatcher, CallingWindow& window,
                                std::string command, support::json::Value args) {
    auto [invoke, call] = app.make_invoke(std::move(command), std::move(args));
    // The dispatcher may answer on another thread; the caller reads the reply with wait on the
    // returned Call.
    dispatcher.dispatch(app.shared_from_this(), window, std::move(invoke));
    return call;
}

}  // namespace shell::testing
