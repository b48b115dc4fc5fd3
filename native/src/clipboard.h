#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config.h"
#include "player_character.h"
#include "process_detect.h"
#include "shell/app.h"
#include "support/locked.h"
#include "support/runtime.h"

// The clipboard watcher: a polling thread that reads the clipboard text at a fixed
// interval and queues each new text, and a capture task on the shared runtime that
// debounces the queue, filters the passage and emits "clipboard-change" to the page.
// Both live as long as the process.

// A value behind its own lock, shared by reference between AppState and the capture
// task: whoever holds the pointer sees every change at its next read.
template <typename T>
using SharedCell = support::Cell<T>;
// The pause flag: an atomic, read with one load and flipped in one step, no lock.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Start parameters of the watcher. The five cells are the same objects AppState holds;
// the capture task reads each afresh for every passage. None may be null.
struct WatcherSettings {
    // The era filter file found at start-up; none disables text-art block removal.
    std::optional<std::filesystem::path> filter_path;
    SharedCell<ProcessFilterConfig> process_filter;
    SharedFlag paused;
    SharedCell<std::uint32_t> length_limit;
    SharedCell<bool> length_limit_jp_only;
    SharedCell<bool> era_filter_enabled;
    // Pause before each clipboard read.
    std::uint64_t poll_interval_ms = 100;
    // Quiet time before a passage is processed.
    std::uint64_t debounce_ms = 200;
};

// The payload of "clipboard-change".
struct ClipboardChangePayload {
    std::uint64_t char_count = 0;
    std::string text;
    bool too_long = false;
    bool operator==(const ClipboardChangePayload&) const = default;
};

// {"char_count":N,"text":"...","too_long":B}: compact, keys in this order always.
std::string clipboard_change_json(const ClipboardChangePayload& payload);

// The capture task's view of AppState, for the one-time player detection.
struct StateAccess {
    // The live configuration's engine is exactly "local" or "gpt" (under its lock).
    std::function<bool()> uses_llm_engine;
    // auto_detect of the live configuration's player_character section (under its lock).
    std::function<bool()> auto_detect_enabled;
    // Replaces name and callname of the live configuration's player_character section
    // (under its lock); the configuration file is not written.
    std::function<void(const PlayerCharacter&)> set_player_names;
};

// Finds AppState in the shell's state store; absent when it is not there.
using StateLookup = std::function<std::optional<StateAccess>()>;

// A StateLookup over the shell's state store for a state type with the members
// uses_llm_engine(), auto_detect_enabled() and set_player_names(const PlayerCharacter&).
template <typename State>
StateLookup state_lookup(shell::AppHandle app) {
    return [app = std::move(app)]() -> std::optional<StateAccess> {
        std::shared_ptr<State> state = app->template state<State>();
        if (!state) {
            return std::nullopt;
        }
        return StateAccess{
            [state] { return state->uses_llm_engine(); },
            [state] { return state->auto_detect_enabled(); },
            [state](const PlayerCharacter& pc) { state->set_player_names(pc); },
        };
    };
}

// Reads the clipboard's text once; absent when no text can be had.
using ClipboardReader = std::function<std::optional<std::string>()>;
using SaveDetector = std::function<std::optional<PlayerCharacter>()>;
// Waits until the clipboard may hold something other than the last read gave, or until
// the deadline; true when it may (see platform::wait_clipboard_change). Lets the polling
// thread skip reads that could only repeat the last result. A waiter that knows the last
// result stands until a change it will see may wait past the deadline.
using ChangeWaiter = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

// Everything the watcher takes from outside beyond the settings. Empty members take the
// real ones: the platform's clipboard reader with its change waiter, the platform's
// foreground executable, and detect_from_save over that foreground source. A reader
// given without a waiter is read at every interval. An empty find_state means no AppState.
struct WatcherSources {
    StateLookup find_state;
    ClipboardReader read_clipboard;
    ChangeWaiter wait_for_change;
    ForegroundSource foreground;
    SaveDetector detect;
};

using TextQueue = support::runtime::BoundedQueue<std::string>;
inline constexpr std::size_t k_text_queue_capacity = 16;

// Starts the watcher: the queue of 16 texts, the polling thread (detached), the filter
// blocks (with a "[clipboard]" line when a filter file was given) and the capture task
// (detached, on the shared runtime). Called once, on the main thread, by the start-up
// step. Returns at once; the process ends if the thread cannot be started.
void start_watcher(shell::AppHandle app, WatcherSettings settings, WatcherSources sources = {});

// Longest stretch of reads the polling thread skips while the clipboard is known unchanged.
inline constexpr std::chrono::milliseconds k_idle_recheck{2000};

// The polling thread's body: sleeps for `interval`, reads the clipboard and queues the
// text (a blocking push) when it differs from the last text read; a failed read forgets
// the last text. With `wait_change`, the reads that could only repeat the last result
// (no change seen, for at most `idle_recheck`, or for as long as the waiter waits) are
// skipped; reads stay on the same interval grid, so the first read after a change is the
// one a plain loop would make (at once, after a wait that ran past the recheck).
// Runs until `stop` is requested (the watcher never requests it).
void poll_clipboard_loop(const std::shared_ptr<TextQueue>& queue,
                         std::chrono::milliseconds interval, const ClipboardReader& read,
                         std::stop_token stop = {}, const ChangeWaiter& wait_change = {},
                         std::chrono::milliseconds idle_recheck = k_idle_recheck);

// What the capture task holds; fixed at start but for the cells' contents.
struct CaptureTask {
    shell::AppHandle app;
    std::vector<std::string> blocks;
    std::chrono::milliseconds debounce{200};
    std::shared_ptr<TextQueue> queue;
    SharedCell<ProcessFilterConfig> process_filter;
    SharedFlag paused;
    SharedCell<std::uint32_t> length_limit;
    SharedCell<bool> length_limit_jp_only;
    SharedCell<bool> era_filter_enabled;
    StateLookup find_state;
    ForegroundSource foreground;
    SaveDetector detect;
};

// The capture task's body: waits for a text, lets it stand for the debounce time (a newer
// text restarts the wait), then drops it while paused or when the foreground program is
// not allowed, tries the player detection once per run, filters it and emits
// "clipboard-change". Returns when the queue is closed and empty (never, while the
// polling thread lives). Runs on one thread at a time.
void consume_clipboard_changes(CaptureTask task);
