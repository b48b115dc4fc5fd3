#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The translation cache: every translation an engine returned, in an SQLite file
// "cache/cache_<engine>.db" beside the configuration file, table `translations`.
// Once open, its failures are silent: a failed lookup is a miss, a failed store is lost.

// The open cache: one connection behind the cache's own lock. Every call below may
// come from any thread; calls run one after another. Movable so it can sit in an
// optional, but must not be moved while a call on it runs. Nothing closes it early:
// it lives as long as its owner (AppState, for the whole process).
class TranslationCache {
  public:
    TranslationCache(TranslationCache&&) noexcept;
    TranslationCache& operator=(TranslationCache&&) noexcept;
    ~TranslationCache();

  private:
    struct Shared;  // the connection and its lock, kept at a stable address
    explicit TranslationCache(std::unique_ptr<Shared> shared);

    friend std::optional<TranslationCache> open_cache(const std::filesystem::path&,
                                                      std::string_view);
    friend std::optional<std::string> cache_lookup(const TranslationCache&, std::string_view);
    friend void cache_store(const TranslationCache&, std::string_view, std::string_view);

    std::unique_ptr<Shared> m_shared;
};

// The 64-bit FNV-1a hash of the text's bytes as exactly 16 lower-case hex digits
// ("cbf29ce484222325" for the empty text). The text is used as given, untrimmed.
std::string cache_key(std::string_view text);

// The database file for `config_path` and the configured `engine`:
// <parent of config_path>/cache/cache_<engine>.db ("cache/..." when the path has no parent).
// `engine` is used as written, except that '/', '\\' and NUL become '_', so the
// file always lies directly in the "cache" folder.
std::filesystem::path cache_file_path(const std::filesystem::path& config_path,
                                      std::string_view engine);

// Creates the "cache" folder when missing, opens (or creates) the database and runs
// the schema. Logs "[cache] opened <path>" on success; on failure logs one line
// ("[cache] failed to create cache dir: ..." or "[cache] failed to open: ...") and
// gives nothing. Called once at start-up.
std::optional<TranslationCache> open_cache(const std::filesystem::path& config_path,
                                           std::string_view engine);

// The stored translation for `text`, and one more hit counted on its row; nothing on
// a miss or any failure (a failure to count the hit still gives the translation).
std::optional<std::string> cache_lookup(const TranslationCache& cache, std::string_view text);

// Stores `translation` (as the engine returned it) for `text`, replacing any earlier
// row for the same key: new translation, the current time, hit count 1. Failures are dropped.
void cache_store(const TranslationCache& cache, std::string_view text,
                 std::string_view translation);
