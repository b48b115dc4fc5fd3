/*
 * Starts the program and prepares it for the shell's event loop. run() registers the clipboard
 * plug-in, setup_app and the command handler on a shell::Builder. It then builds the application
 * descriptor on a thread with its own large stack, hands both to the event loop, and ends the
 * process with the loop's status. setup_app loads the configuration and creates and registers the
 * shared AppState. It then starts the clipboard watcher, which reads its settings through the same
 * objects the state holds.
 */
#include "app_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app_descriptor.h"
#include "clipboard.h"
#include "commands.h"
#include "config.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "search_folders.h"
#include "shell/builder.h"
#include "shell/page_table.h"
#include "support/log.h"

namespace {

constexpr std::string_view k_log_tag = "lib";
constexpr std::size_t k_descriptor_stack = 8 * 1024 * 1024;
// The single exit status for every start failure: thread creation, a missing descriptor or an
// event loop that reports an error.
constexpr int k_start_failure = 101;

// Logs the message and ends the process, so callers never continue past it.
[[noreturn]] void fail_start(std::string_view message) {
    support::log_line(k_log_tag, message);
    std::exit(k_start_failure);
}

// Builds the descriptor on a thread of its own with an 8 MiB stack and waits for it.
shell::AppDescriptor build_descriptor(shell::PageTable pages) {
    // Stays empty when create_context throws: the exception is logged on the descriptor thread and
    // never crosses to this one, and the empty optional then ends the process below.
    std::optional<shell::AppDescriptor> descriptor;
    // The by-reference capture of `descriptor` and `pages` relies on run_on_thread returning only
    // after the body has finished.
    auto started = platform::run_on_thread("gen-app-context", k_descriptor_stack, [&] {
        try {
            descriptor = create_context(std::move(pages));
        } catch (const std::exception& error) {
            support::log(k_log_tag, "thread 'gen-app-context' failed: {}", error.what());
        } catch (...) {
            support::log_line(k_log_tag, "thread 'gen-app-context' failed");
        }
    });
    if (!started) {
        fail_start(support::format("unable to create thread with 8MiB stack: {}",
                                   started.error().message()));
    }
    if (!descriptor)
        fail_start("failed to create the generated application descriptor");
    return std::move(*descriptor);
}

}  // namespace

void run() {
    shell::Builder builder;
    // Registered before run: the shell calls setup_app once the window exists, and handle_invoke
    // serves page commands.
    builder.plugin(shell::clipboard_plugin()).setup(&setup_app).invoke_handler(&handle_invoke);

    shell::AppDescriptor descriptor = build_descriptor(shell::PageTable::embedded());

    auto status =
        builder.run(std::move(descriptor), [](const shell::AppHandle&, shell::RunEvent) {});
    if (!status)
        fail_start("error while running the application: " + status.error());
    // Other threads (capture, translations) may still be running: end the process at once
    // with the status asked for, without running exit handlers under their feet. The log
    // writes straight to the descriptor, so nothing is left in a buffer.
    std::fflush(nullptr);
    std::_Exit(*status);
}

std::optional<std::filesystem::path> locate_era_filter_file(const shell::App& app) {
    constexpr std::string_view file_name = "era_filter.txt";
    const SearchFolders folders =
        SearchFolders::of_process(app.resource_dir(), platform::executable_path());
    std::vector<std::filesystem::path> candidates;
    for (const auto& folder : {folders.resource_dir, folders.executable_dir, folders.current_dir}) {
        if (folder)
            candidates.push_back(*folder / file_name);
    }
    // Searched last, and only when the current folder is known.
    if (folders.current_dir)
        candidates.push_back(*folders.current_dir / ".." / file_name);
    // Any entry counts, a folder included: reading it fails later and gives no blocks.
    if (auto found = first_existing(std::move(candidates)))
        return found;
    support::log_line(k_log_tag, "era_filter.txt not found — text-art removal disabled");
    return std::nullopt;
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
    std::filesystem::path path = config_path();
    Config config = load_config(path);
    // The poll interval is taken from the freshly loaded configuration, since it is not among the
    // state's shared settings.
    const std::uint64_t poll_interval_ms = config.clipboard.poll_interval_ms;
    std::shared_ptr<AppState> state = AppState::create(clone_config(config), std::move(path), *app);
    app->manage(state);

    // These members are handles into the state, so the capture task reads what later saves write
    // there.
    WatcherSettings settings{
        .filter_path = locate_era_filter_file(*app),
        .process_filter = state->process_filter,
        .paused = state->paused,
        .length_limit = state->length_limit,
        .length_limit_jp_only = state->length_limit_jp_only,
        .era_filter_enabled = state->era_filter_enabled,
        .poll_interval_ms = poll_interval_ms,
    };
    WatcherSources sources;
    // Only find_state is supplied; start_watcher fills the clipboard reader, change waiter,
    // foreground lookup and player detection with platform defaults.
    sources.find_state = state_lookup<AppState>(app);
    start_watcher(app, std::move(settings), std::move(sources));
    return {};
}
