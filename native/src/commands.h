#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache.h"
#include "config.h"
#include "engines/engine.h"
#include "glossary.h"
#include "player_character.h"
#include "shell/app.h"
#include "support/locked.h"

// The one application state object: the live configuration, the engine with its two
// languages, the cache, the glossary, the pause flag and the live capture settings.
// Built once at start-up, kept by the shell's state store for the life of the process.
// Each changeable value has a lock of its own (the pause flag is atomic); the cells are
// shared with the capture task, which sees a change at its next passage. Values that must
// agree are read and written together (support::with_all), their locks taken in one
// order: `engine`, `source_language`, `target_language`; and `process_filter`,
// `length_limit`, `length_limit_jp_only`, `era_filter_enabled`. Only `save_config` nests
// them under another lock, `config`. No lock is held across a request or a file write.
struct AppState {
    // Finds the player character's names; absent when nothing is found.
    using PlayerDetector = std::function<std::optional<PlayerCharacter>()>;

    // Assembles a state from parts already built. The capture cells start from `config`.
    AppState(Config config, std::filesystem::path config_path,
             std::shared_ptr<TranslationEngine> engine, std::optional<TranslationCache> cache,
             Glossary glossary, PlayerDetector detect_player);

    // Start-up: the engine from `config`, then the cache and the glossary when their
    // sections are enabled, then the player-character detection when `auto_detect` is on
    // and `engine` is "local" or "gpt" (its names replace the configured ones in memory
    // only). Failures become log lines and defaults; it fails only when the engine's HTTP
    // client cannot be built, which ends the process. `app` gives the resource folder.
    // `detect_player` finds the names, at start-up and for detect_player_character;
    // empty means detect_from_save on the foreground game.
    static std::shared_ptr<AppState> create(Config config, std::filesystem::path config_path,
                                            const shell::App& app,
                                            PlayerDetector detect_player = {});

    // `player_character.auto_detect` of the live configuration.
    bool auto_detect_enabled() const;
    // Whether the live configuration's `engine` is exactly "local" or "gpt".
    bool uses_llm_engine() const;
    // Writes detected names into the live configuration (not into the file).
    void set_player_names(const PlayerCharacter& found);

    std::shared_ptr<std::atomic<bool>> paused;
    support::Locked<Config> config;
    support::Cell<ProcessFilterConfig> process_filter;
    support::Cell<std::uint32_t> length_limit;
    support::Cell<bool> length_limit_jp_only;
    support::Cell<bool> era_filter_enabled;
    support::Locked<std::shared_ptr<TranslationEngine>> engine;
    support::Cell<std::string> source_language;
    support::Cell<std::string> target_language;
    const std::optional<TranslationCache> cache;
    support::Locked<Glossary> glossary;
    const std::filesystem::path config_path;
    // detect_from_save on the foreground game; tests hand in their own.
    const PlayerDetector detect_player;
};

// The command table: `translate`, `get_config`, `save_config`, `get_paused`,
// `toggle_pause`, `minimize_window`, `close_window`, `detect_player_character`, matched
// exactly. Called by the shell on the UI thread; false for any other name (the shell
// answers it). `translate` moves the call into a detached task of the shared pool and
// answers from there; every other command answers before this returns.
bool handle_invoke(const shell::AppHandle& app, shell::Invoke& invoke);
