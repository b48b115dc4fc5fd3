#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The translation cache: every translation an engine returned, in an SQLite file
// "cache/cache_<engine>.db" beside the configuration file, table `translations`.
// Once open, its failures are silent: a failed lookup is a miss, a failed store is lost.
//
// The file is kept in write-ahead-log mode with normal synchronous writes: a commit
// appends to the log without waiting for the disk, and only a checkpoint (on the
// writing connection, every 1000 log pages) syncs. A killed process leaves a valid
// database; committed rows survive it. Readers never wait for writers.
//
// Lookups read through one connection, writes go through another. A hit and a store
// first take effect in memory (a stored row is found at once) and reach the file at
// the next cache_write_pending, all of them in one transaction, so the caller can
// answer first and write afterwards.

// The open cache: a reading and a writing connection, each behind its own lock, and
// the writes not yet made. Every call below may come from any thread. Movable so it
// can sit in an optional, but must not be moved while a call on it runs. Nothing
// closes it early: it lives as long as its owner (AppState, for the whole process).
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
    friend std::optional<std::string> cache_find(const TranslationCache&, std::string_view);
    friend void cache_put(const TranslationCache&, std::string_view, std::string_view);
    friend void cache_write_pending(const TranslationCache&);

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
// the schema, then switches the file to write-ahead logging (left as it is when that
// fails) and opens the reading connection. Logs "[cache] opened <path>" on success; on
// failure logs one line ("[cache] failed to create cache dir: ..." or "[cache] failed
// to open: ...") and gives nothing. Called once at start-up.
std::optional<TranslationCache> open_cache(const std::filesystem::path& config_path,
                                           std::string_view engine);

// The stored translation for `text`: a store not yet written, else the file's row;
// nothing on a miss or any failure. A hit counts one more on the row, as a pending
// write. Never writes or syncs; it waits only for another lookup's read (or, in a file
// another process keeps in rollback mode, for that process's write lock).
std::optional<std::string> cache_find(const TranslationCache& cache, std::string_view text);

// Stores `translation` (as the engine returned it) for `text` as a pending write: found
// by lookups at once, written by the next cache_write_pending, replacing any earlier
// row for the same key (new translation, the current time, hit count 1).
void cache_put(const TranslationCache& cache, std::string_view text, std::string_view translation);

// Writes every pending store and hit count, in the order they were made, in one
// transaction, and returns once they are committed. Writes that fail (another
// process's lock held past the busy timeout) are dropped. Concurrent calls take turns;
// a call finds nothing left when another has just written its writes.
void cache_write_pending(const TranslationCache& cache);

// cache_find, then cache_write_pending: the hit is counted on the file when it returns
// (a failure to count it still gives the translation).
std::optional<std::string> cache_lookup(const TranslationCache& cache, std::string_view text);

// cache_put, then cache_write_pending: the row is in the file when it returns, unless
// the write failed. Failures are dropped.
void cache_store(const TranslationCache& cache, std::string_view text,
                 std::string_view translation);
