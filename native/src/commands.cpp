/*
 * Answers the page's commands against the single AppState that the shell holds. handle_invoke
 * matches the command name. Most commands run at once through with_state, which rejects the call
 * when the shell holds no AppState, while translate moves onto the shared pool and is answered
 * there. translate either serves a cache hit or takes one snapshot of the engine and languages,
 * runs the engine with no lock held, caches the raw result and applies the glossary to every
 * reply. save_config pushes the capture settings live, rebuilds the engine only when the engine or
 * a language changed, then stores and writes the configuration.
 */
#include "commands.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "platform/platform.h"
#include "support/format.h"
#include "support/json.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "commands";
constexpr std::string_view k_main_window = "main";
// Rejection text for detect_player_character whenever the detector returns nothing; the page
// receives it as the call's error.
constexpr std::string_view k_no_save_found =
    "No save file found or foreground process not detected. Set names manually.";

using support::json::Value;

// Exact, case-sensitive match, so "Local" or "gpt " count as other engines. AppState::create and
// uses_llm_engine both go through it, so start-up detection and the capture task's check agree.
bool is_llm_engine(std::string_view engine) {
    return engine == "local" || engine == "gpt";
}

// The `text` argument of a call: a JSON string, copied.
std::expected<std::string, std::string> text_argument(const shell::Invoke& invoke) {
    constexpr std::string_view key = "text";
    // A missing key and a value of the wrong kind get different messages, both wrapped with the
    // key and command names; a number 5 yields "invalid type: integer `5`, expected a string".
    const Value* value = invoke.args().find(key);
    if (!value) {
        return std::unexpected(shell::invalid_args_text(
            key, invoke.command(), shell::missing_key_text(invoke.command(), key)));
    }
    if (const std::string* text = value->as_string())
        return *text;
    return std::unexpected(shell::invalid_args_text(
        key, invoke.command(),
        support::format("invalid type: {}, expected a string", describe_json_value(*value))));
}

// The `newConfig` argument of a call, decoded.
std::expected<Config, std::string> config_argument(const shell::Invoke& invoke) {
    constexpr std::string_view key = "newConfig";
    const Value* value = invoke.args().find(key);
    if (!value) {
        return std::unexpected(shell::invalid_args_text(
            key, invoke.command(), shell::missing_key_text(invoke.command(), key)));
    }
    // Decoding a parsed value carries no position, so display() gives the bare message, such as
    // "missing field `engine`" for an object without that key.
    std::expected<Config, DecodeError> config = config_from_value(*value);
    if (!config) {
        return std::unexpected(
            shell::invalid_args_text(key, invoke.command(), config.error().display()));
    }
    return std::move(*config);
}

// One translate call, on a worker of the shared pool.
void translate(const shell::AppHandle& app, shell::Invoke invoke) {
    // Looked up again on the worker thread; the shared_ptr keeps the state alive for the whole
    // call, even a slow engine request.
    std::shared_ptr<AppState> state = app->state<AppState>();
    if (!state)
        return invoke.reject(shell::missing_state_text(invoke.command()));
    std::expected<std::string, std::string> text = text_argument(invoke);
    if (!text)
        return invoke.reject(std::move(text.error()));

    // The cache's writes (a hit's count, a store) are made in memory before the answer
    // and reach the file after it, so no disk write holds up the answer.
    if (state->cache) {
        // The cache holds raw engine output, so the glossary is applied to hits too, and a
        // glossary change also reaches passages cached earlier.
        if (std::optional<std::string> cached = cache_find(*state->cache, *text)) {
            support::log(k_log_tag, "cache hit: {} chars", cached->size());
            std::string reply = state->glossary.with(
                [&](const Glossary& glossary) { return apply_glossary(glossary, *cached); });
            invoke.resolve(Value(std::move(reply)));
            // Returning here skips the engine entirely; the pending cache writes are flushed only
            // after the page already has its answer.
            return cache_write_pending(*state->cache);
        }
    }

    // One snapshot of the engine and its languages, copied so that no lock is held while
    // the engine works.
    auto [engine, source, target] = support::with_all(
        [](const auto& e, const auto& s, const auto& t) { return std::tuple(e, s, t); },
        state->engine, *state->source_language, *state->target_language);
    // The request is built from copies, so a save_config that swaps the engine or the languages
    // mid-call leaves this request as it was.
    const TranslationRequest request{*text, source, target};

    support::log(k_log_tag, "translating {} chars via {}", text->size(), engine->name());
    // The snapshot's shared_ptr keeps this engine alive even if save_config swaps a new one in
    // while it works.
    TranslateResult result = engine->translate(request);
    // A failed translation is neither cached nor glossed; the page receives the error's display
    // text.
    if (!result) {
        std::string message = result.error().display();
        support::log(k_log_tag, "translation error: {}", message);
        return invoke.reject(std::move(message));
    }

    support::log(k_log_tag, "translation done: {} chars", result->size());
    if (state->cache)
        cache_put(*state->cache, *text, *result);
    std::string reply = state->glossary.with(
        [&](const Glossary& glossary) { return apply_glossary(glossary, *result); });
    invoke.resolve(Value(std::move(reply)));
    if (state->cache)
        cache_write_pending(*state->cache);
}

std::string get_config(AppState& state) {
    // The copy is taken under the lock and serialized after it is released, so JSON writing never
    // holds up translate or save_config.
    Config copy = state.config.with([](const Config& config) { return clone_config(config); });
    return config_to_json(copy);
}

std::expected<void, std::string> save_config(AppState& state, Config new_config) {
    // The capture task reads these four together, in this order.
    support::with_all(
        [&](ProcessFilterConfig& filter, std::uint32_t& limit, bool& jp_only, bool& enabled) {
            // The new values come from the decoded configuration rather than the live one, so the
            // capture task sees them before `config` itself is replaced below.
            filter = new_config.clipboard.process_filter;
            limit = new_config.era_filter.length_limit;
            jp_only = new_config.era_filter.length_limit_jp_only;
            enabled = new_config.era_filter.enabled;
        },
        *state.process_filter, *state.length_limit, *state.length_limit_jp_only,
        *state.era_filter_enabled);

    // Compared under the config lock against the live configuration. When engine, source and
    // target all match, the engine and anything it holds are kept; a save that only changes
    // era_filter.length_limit rebuilds nothing.
    state.config.with([&](const Config& live) {
        if (live.engine == new_config.engine &&
            live.source_language == new_config.source_language &&
            live.target_language == new_config.target_language) {
            return;
        }
        // Swapped in as one, so that translate never pairs this engine with the old
        // languages; the old engine is let go after the locks.
        std::shared_ptr<TranslationEngine> engine = build_engine(new_config);
        support::with_all(
            [&](std::shared_ptr<TranslationEngine>& e, std::string& source, std::string& target) {
                e.swap(engine);
                source = new_config.source_language;
                target = new_config.target_language;
            },
            state.engine, *state.source_language, *state.target_language);
        support::log(k_log_tag, "engine rebuilt for engine={}", new_config.engine);
    });

    // The live configuration is replaced only after the cells and the engine, and the file is
    // written from a copy, so no lock is held during the disk write.
    state.config.set(std::move(new_config));
    Config copy = state.config.with([](const Config& config) { return clone_config(config); });
    // A failed write leaves every in-memory change in force; only the error message reaches the
    // page.
    if (auto written = write_config(state.config_path, copy); !written) {
        return std::unexpected(std::move(written.error()));
    }
    support::log_line(k_log_tag, "config saved and process filter updated live");
    return {};
}

bool toggle_pause(AppState& state) {
    // One atomic step, so two toggles sent close together leave the flag where it was.
    bool was = state.paused->load();
    // On failure compare_exchange_weak reloads `was` with the current value, and the weak form may
    // also fail spuriously, so it retries until its own flip lands. Starting from resumed, two
    // toggles return true and then false, never the same value twice.
    while (!state.paused->compare_exchange_weak(was, !was)) {
    }
    const bool paused = !was;
    support::log(k_log_tag, "pause toggled → {}", paused ? "paused" : "resumed");
    return paused;
}

std::expected<PlayerCharacter, std::string> detect_player_character(AppState& state) {
    // Unlike the start-up detection, this runs whatever the engine or the auto_detect setting
    // says.
    std::optional<PlayerCharacter> found = state.detect_player();
    if (!found) {
        support::log_line(k_log_tag, "player character detection failed");
        return std::unexpected(std::string(k_no_save_found));
    }
    // The names go into the live configuration first, and the file is then written from a copy
    // taken after that.
    state.set_player_names(*found);
    Config copy = state.config.with([](const Config& config) { return clone_config(config); });
    // The names are in force either way; a failed write is not reported here.
    (void)write_config(state.config_path, copy);
    support::log(k_log_tag, "player character re-detected: name={} callname={}",
                 support::text::quote(found->name), support::text::quote(found->callname));
    return std::move(*found);
}

// Runs a synchronous command that needs the state, answering the call.
template <typename Body>
void with_state(const shell::AppHandle& app, shell::Invoke& invoke, Body&& body) {
    // The body runs on the calling thread before with_state returns, so the invoke reference that
    // it captures stays valid throughout.
    std::shared_ptr<AppState> state = app->state<AppState>();
    if (!state)
        return invoke.reject(shell::missing_state_text(invoke.command()));
    body(*state);
}

}  // namespace

AppState::AppState(Config config_value, std::filesystem::path path,
                   std::shared_ptr<TranslationEngine> engine_value,
                   std::optional<TranslationCache> cache_value, Glossary glossary_value,
                   PlayerDetector detector)
    : paused(std::make_shared<std::atomic<bool>>(false)),
      process_filter(support::make_cell(config_value.clipboard.process_filter)),
      length_limit(support::make_cell(config_value.era_filter.length_limit)),
      length_limit_jp_only(support::make_cell(config_value.era_filter.length_limit_jp_only)),
      era_filter_enabled(support::make_cell(config_value.era_filter.enabled)),
      engine(std::move(engine_value)),
      source_language(support::make_cell(config_value.source_language)),
      target_language(support::make_cell(config_value.target_language)),
      cache(std::move(cache_value)),
      glossary(std::move(glossary_value)),
      config_path(std::move(path)),
      detect_player(std::move(detector)) {
    config.set(std::move(config_value));
}

std::shared_ptr<AppState> AppState::create(Config config, std::filesystem::path config_path,
                                           const shell::App& app, PlayerDetector detector) {
    // Built first and in every case, whatever the cache or glossary settings say.
    std::shared_ptr<TranslationEngine> engine = build_engine(config);

    std::optional<TranslationCache> cache;
    // When the cache section is disabled the optional stays empty, and translate skips every cache
    // step.
    if (config.cache.enabled)
        cache = open_cache(config_path, config.engine);

    Glossary glossary;
    if (config.glossary.enabled) {
        // The glossary file is looked for in folders derived from the resource folder and this
        // executable's path; when none is found the glossary stays empty.
        const SearchFolders folders =
            SearchFolders::of_process(app.resource_dir(), platform::executable_path());
        if (auto file = locate_glossary_file(folders, config_path, config.glossary.file)) {
            glossary = load_glossary(*file);
        }
    }

    // The same detector serves start-up here and detect_player_character later, so a detector
    // handed in by a test replaces both.
    if (!detector)
        detector = [] { return detect_from_save(); };
    // The detected names overwrite the configured ones before construction, so the live
    // configuration starts with them, while the file keeps its own names.
    if (config.player_character.auto_detect && is_llm_engine(config.engine)) {
        if (std::optional<PlayerCharacter> found = detector()) {
            config.player_character.name = found->name;
            config.player_character.callname = found->callname;
        }
    }

    return std::make_shared<AppState>(std::move(config), std::move(config_path), std::move(engine),
                                      std::move(cache), std::move(glossary), std::move(detector));
}

bool AppState::auto_detect_enabled() const {
    // Read under the config lock, so it sees the result of the latest save_config.
    return config.with([](const Config& live) { return live.player_character.auto_detect; });
}

bool AppState::uses_llm_engine() const {
    return config.with([](const Config& live) { return is_llm_engine(live.engine); });
}

void AppState::set_player_names(const PlayerCharacter& found) {
    // Only name and callname change; gender and auto_detect stay as configured.
    config.with([&](Config& live) {
        live.player_character.name = found.name;
        live.player_character.callname = found.callname;
    });
}

bool handle_invoke(const shell::AppHandle& app, shell::Invoke& invoke) {
    const std::string_view command = invoke.command();

    if (command == "translate") {
        // The call moves into the task, which answers it whenever its engine finishes.
        auto call = std::make_shared<shell::Invoke>(std::move(invoke));
        const bool spawned = support::runtime::shared_pool().spawn(
            [app, call] { translate(app, std::move(*call)); });
        if (!spawned)
            call->reject("translation runtime stopped");
        // True even on rejection: the command was recognized and has been answered.
        return true;
    }
    if (command == "get_config") {
        with_state(app, invoke, [&](AppState& state) { invoke.resolve_json(get_config(state)); });
        return true;
    }
    if (command == "save_config") {
        with_state(app, invoke, [&](AppState& state) {
            std::expected<Config, std::string> decoded = config_argument(invoke);
            if (!decoded)
                return invoke.reject(std::move(decoded.error()));
            if (auto saved = save_config(state, std::move(*decoded)); !saved) {
                return invoke.reject(std::move(saved.error()));
            }
            invoke.resolve(Value());
        });
        return true;
    }
    if (command == "get_paused") {
        with_state(app, invoke,
                   [&](AppState& state) { invoke.resolve(Value(state.paused->load())); });
        return true;
    }
    if (command == "toggle_pause") {
        with_state(app, invoke,
                   [&](AppState& state) { invoke.resolve(Value(toggle_pause(state))); });
        return true;
    }
    if (command == "minimize_window") {
        // A missing window, or a refused request, is no error for the page.
        (void)app->minimize_window(k_main_window);
        invoke.resolve(Value());
        return true;
    }
    if (command == "close_window") {
        support::log_line(k_log_tag, "close_window — exiting");
        app->exit(0);
        invoke.resolve(Value());
        return true;
    }
    if (command == "detect_player_character") {
        with_state(app, invoke, [&](AppState& state) {
            std::expected<PlayerCharacter, std::string> found = detect_player_character(state);
            if (!found)
                return invoke.reject(std::move(found.error()));
            invoke.resolve_json(player_character_json(*found));
        });
        return true;
    }
    return false;
}
