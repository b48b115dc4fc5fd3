#include "clipboard.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "era_filter.h"
#include "platform/clipboard_watch.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "clipboard";
constexpr std::string_view k_event = "clipboard-change";

using Clock = std::chrono::steady_clock;

// Intervals from the configuration are unsigned 64-bit milliseconds; beyond a year they
// would overflow the clock's arithmetic (and, above 2^63, turn negative: a spinning
// thread), so they are held to a year, which no one waits out anyway.
std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
    constexpr std::uint64_t k_year_ms = 365ULL * 24 * 60 * 60 * 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, k_year_ms)));
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::uint64_t count_chars(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

void emit_change(const shell::AppHandle& app, const ClipboardChangePayload& payload) {
    app->emit(k_event, clipboard_change_json(payload));
}

// The one-time player detection of the first passage that gets this far.
void try_detection(const CaptureTask& task) {
    if (!task.find_state) {
        return;
    }
    const std::optional<StateAccess> state = task.find_state();
    if (!state || !state->uses_llm_engine() || !state->auto_detect_enabled()) {
        return;
    }
    const std::optional<PlayerCharacter> pc = task.detect();
    if (!pc) {
        return;
    }
    support::log(k_log_tag, "player character detected: name={} callname={}",
                 support::text::quote(pc->name), support::text::quote(pc->callname));
    state->set_player_names(*pc);
}

void process_passage(const CaptureTask& task, const std::string& passage, bool& detection_tried) {
    if (task.paused->load()) {
        support::log_line(k_log_tag, "paused — dropping change");
        return;
    }
    // The four settings of one passage come from one save: they are read together, in the
    // order save_config writes them.
    ProcessFilterConfig filter;
    std::uint32_t limit = 0;
    bool jp_only = false;
    bool era_filter_enabled = false;
    support::with_all(
        [&](const ProcessFilterConfig& f, std::uint32_t l, bool j, bool e) {
            filter = f;
            limit = l;
            jp_only = j;
            era_filter_enabled = e;
        },
        *task.process_filter, *task.length_limit, *task.length_limit_jp_only,
        *task.era_filter_enabled);
    if (!is_process_allowed(filter, task.foreground)) {
        return;
    }
    if (!detection_tried) {
        detection_tried = true;
        try_detection(task);
    }
    if (!era_filter_enabled) {
        support::log(k_log_tag, "era filter disabled — emitting raw: {} chars", passage.size());
        emit_change(task.app, {count_chars(passage), passage, false});
        return;
    }
    const LimitCount count = jp_only ? LimitCount::JapaneseOnly : LimitCount::AllCharacters;
    std::optional<FilteredText> filtered = filter_era_text(passage, task.blocks, limit, count);
    if (!filtered) {
        support::log(k_log_tag, "skipping (no CJK after filter): {} chars", passage.size());
        return;
    }
    support::log(k_log_tag, "emitting: {} chars, {} scene lines, too_long={}", filtered->char_count,
                 filtered->scene_lines.size(), filtered->too_long);
    emit_change(task.app, {filtered->char_count, std::move(filtered->text), filtered->too_long});
}

}  // namespace

std::string clipboard_change_json(const ClipboardChangePayload& payload) {
    support::json::Writer w(support::json::Style::Compact);
    w.begin_object();
    w.key("char_count");
    w.number(payload.char_count);
    w.key("text");
    w.string(payload.text);
    w.key("too_long");
    w.boolean(payload.too_long);
    w.end_object();
    return w.take();
}

void poll_clipboard_loop(const std::shared_ptr<TextQueue>& queue,
                         std::chrono::milliseconds interval, const ClipboardReader& read,
                         std::stop_token stop, const ChangeWaiter& wait_change,
                         std::chrono::milliseconds idle_recheck) {
    // Reads on the interval grid, the waiter stands in for the sleep before every read it
    // lets go by, up to the last one before the recheck.
    const std::int64_t skippable =
        (wait_change && interval.count() > 0) ? idle_recheck / interval - 1 : 0;
    std::optional<std::string> last;
    auto next_read = Clock::now() + interval;
    while (!stop.stop_requested()) {
        std::this_thread::sleep_until(next_read);
        std::optional<std::string> text = read();
        if (!text) {
            last.reset();
        } else {
            if (!last || *last != *text) {
                // A closed queue (the capture task is gone) drops the copy; polling goes on.
                (void)queue->push(*text);
            }
            last = std::move(text);
        }

        const auto read_end = Clock::now();
        next_read = read_end + interval;
        if (skippable > 0) {
            const auto recheck = read_end + (skippable + 1) * interval;
            if (wait_change(recheck)) {
                // The next point of the grid; at once when the wait ran past the recheck
                // (a waiter that knows nothing can change waits for the change itself).
                const auto now = Clock::now();
                next_read = std::min(read_end + ((now - read_end) / interval + 1) * interval,
                                     std::max(recheck, now));
            } else {
                next_read = recheck;
            }
        }
    }
}

void consume_clipboard_changes(CaptureTask task) {
    bool detection_tried = false;
    std::optional<std::string> pending;
    for (;;) {
        if (!pending) {
            pending = task.queue->pop();
            if (!pending) {
                return;
            }
        }
        std::string passage = std::move(*pending);
        pending.reset();

        // Each newer text restarts the full wait. Once the queue reports closed only the
        // running timer is left to wait for.
        auto deadline = Clock::now() + task.debounce;
        for (;;) {
            auto next = task.queue->pop_for(task.debounce);
            if (next) {
                passage = std::move(*next);
                deadline = Clock::now() + task.debounce;
                continue;
            }
            if (next.error() == support::runtime::PopError::Closed) {
                std::this_thread::sleep_until(deadline);
            }
            break;
        }
        process_passage(task, passage, detection_tried);
    }
}

void start_watcher(shell::AppHandle app, WatcherSettings settings, WatcherSources sources) {
    if (!sources.read_clipboard) {
        sources.read_clipboard = [] { return platform::read_clipboard_text(); };
        if (!sources.wait_for_change) {
            sources.wait_for_change = [](Clock::time_point deadline) {
                return platform::wait_clipboard_change(deadline);
            };
        }
    }
    if (!sources.foreground) {
        sources.foreground = [] { return platform::foreground_exe_path(); };
    }
    if (!sources.detect) {
        sources.detect = [foreground = sources.foreground] { return detect_from_save(foreground); };
    }

    auto queue = std::make_shared<TextQueue>(k_text_queue_capacity);
    try {
        std::thread([queue, interval = bounded_ms(settings.poll_interval_ms),
                     read = std::move(sources.read_clipboard),
                     wait = std::move(sources.wait_for_change)] {
            poll_clipboard_loop(queue, interval, read, {}, wait);
        }).detach();
    } catch (const std::system_error&) {
        std::abort();
    }

    std::vector<std::string> blocks;
    if (settings.filter_path) {
        blocks = load_filter_blocks(*settings.filter_path);
        support::log(k_log_tag, "loaded {} text-art filter blocks from {}", blocks.size(),
                     support::text::quote(support::text::path_to_utf8(*settings.filter_path)));
    }

    CaptureTask task{
        std::move(app),
        std::move(blocks),
        bounded_ms(settings.debounce_ms),
        std::move(queue),
        std::move(settings.process_filter),
        std::move(settings.paused),
        std::move(settings.length_limit),
        std::move(settings.length_limit_jp_only),
        std::move(settings.era_filter_enabled),
        std::move(sources.find_state),
        std::move(sources.foreground),
        std::move(sources.detect),
    };
    (void)support::runtime::shared_pool().spawn(
        [task = std::move(task)]() mutable { consume_clipboard_changes(std::move(task)); });
}
