#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

// The configuration record: 3 strings and 12 sections, members in declared order.
// Plain values owning all their data; a copy is deep.

struct GoogleConfig {
    std::uint64_t timeout_ms = 0;
    bool operator==(const GoogleConfig&) const = default;
};

struct DeepLConfig {
    std::uint64_t timeout_ms = 0;
    bool operator==(const DeepLConfig&) const = default;
};

struct GptPricing {
    double input = 0;
    double cached = 0;
    double output = 0;
    bool operator==(const GptPricing&) const = default;
};

struct GptConfig {
    std::string auth_mode;
    std::string api_key;
    std::string model;
    std::string reasoning_effort;
    std::map<std::string, GptPricing> pricing;
    bool operator==(const GptConfig&) const = default;
};

struct LocalLlmConfig {
    std::string model_path;
    std::string model_name;
    std::string device;
    std::int32_t n_gpu_layers = 0;
    std::uint32_t n_threads = 0;
    std::uint32_t context_size = 0;
    std::uint16_t sidecar_port = 0;
    bool operator==(const LocalLlmConfig&) const = default;
};

struct EraFilterConfig {
    bool enabled = false;
    std::string filter_file;
    std::uint32_t length_limit = 0;
    bool length_limit_jp_only = false;
    bool cjk_only = false;
    bool operator==(const EraFilterConfig&) const = default;
};

struct GlossaryConfig {
    bool enabled = false;
    std::string file;
    std::string setting;
    bool operator==(const GlossaryConfig&) const = default;
};

struct PlayerCharacterConfig {
    std::string name;
    std::string callname;
    std::string gender;
    bool auto_detect = false;
    bool operator==(const PlayerCharacterConfig&) const = default;
};

struct ContextConfig {
    std::uint32_t window_min = 0;
    std::uint32_t window_max = 0;
    std::uint32_t max_prefix_tokens = 0;
    bool operator==(const ContextConfig&) const = default;
};

struct CacheConfig {
    bool enabled = false;
    std::string directory;
    bool operator==(const CacheConfig&) const = default;
};

struct ProcessFilterConfig {
    bool enabled = false;
    std::vector<std::string> executable_names;
    bool use_regex = false;
    bool operator==(const ProcessFilterConfig&) const = default;
};

struct ClipboardConfig {
    std::uint64_t poll_interval_ms = 0;
    ProcessFilterConfig process_filter;
    bool operator==(const ClipboardConfig&) const = default;
};

struct WindowConfig {
    bool always_on_top = false;
    double opacity = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const WindowConfig&) const = default;
};

struct UiConfig {
    bool show_usage_cost = false;
    bool operator==(const UiConfig&) const = default;
};

struct Config {
    std::string engine;
    std::string source_language;
    std::string target_language;
    GoogleConfig google;
    DeepLConfig deepl;
    GptConfig gpt;
    LocalLlmConfig local_llm;
    EraFilterConfig era_filter;
    GlossaryConfig glossary;
    PlayerCharacterConfig player_character;
    ContextConfig context;
    CacheConfig cache;
    ClipboardConfig clipboard;
    WindowConfig window;
    UiConfig ui;
    bool operator==(const Config&) const = default;
};

// The default process filter: enabled, "Emuera*", "LazyLoading*", wildcard mode.
ProcessFilterConfig default_process_filter();

// Every default; a fresh record each call. Cannot fail.
Config default_config();

// A deep copy; the source is unchanged. Every member is a value (strings, a list, a map),
// so this is the record's own copy: the one name the system's callers use for it.
Config clone_config(const Config& config);

// A failed decoding. line and column are 0 when no position is known.
struct DecodeError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    // "{message} at line {line} column {column}", or the message alone when line is 0.
    std::string display() const;
    bool operator==(const DecodeError&) const = default;
};

// Strictly decodes the text of "config.json". No effects.
std::expected<Config, DecodeError> parse_config_text(std::string_view text);

// Where "config.json" lives: <config base>/com.tuvel-ruzavodizi.app/config.json,
// or ./config.json when the base folder cannot be resolved. Never fails, logs nothing.
std::filesystem::path config_path();

// The decoded file, or the defaults (with a log line) when it is missing, not
// UTF-8 or does not decode. Never fails, never writes.
Config load_config(const std::filesystem::path& path);

// Writes the pretty form to `path`. Returns the error text on failure.
std::expected<void, std::string> write_config(const std::filesystem::path& path,
                                              const Config& config);

// The pretty form of the file, and the compact form handed to the page.
std::string config_to_pretty_json(const Config& config);
std::string config_to_json(const Config& config);

// Strictly decodes a configuration the page sent, already parsed: an object of the 15
// members, or an array of them in declared order. The error has no position (line 0).
// No effects.
std::expected<Config, DecodeError> config_from_value(const support::json::Value& value);

// How a decoding message names a value that was found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const support::json::Value& value);
