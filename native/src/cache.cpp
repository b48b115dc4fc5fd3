#include "cache.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "cache";

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS translations (\n"
    "                source_hash TEXT PRIMARY KEY,\n"
    "                translation TEXT NOT NULL,\n"
    "                created_at  INTEGER NOT NULL,\n"
    "                hit_count   INTEGER DEFAULT 1\n"
    "            );";
static_assert(kSchema.size() == 237);

constexpr std::string_view kSelect = "SELECT translation FROM translations WHERE source_hash = ?1";
constexpr std::string_view kCountHit =
    "UPDATE translations SET hit_count = hit_count + 1 WHERE source_hash = ?1";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO translations (source_hash, translation, created_at, hit_count)\n"
    "                 VALUES (?1, ?2, ?3, 1)";
static_assert(kInsert.size() == 125);

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// Commits append to the log and do not wait for the disk; only checkpoints sync. The
// journal mode is kept in the file; the synchronous mode is the connection's own.
constexpr std::string_view kWriteAheadLog = "PRAGMA journal_mode = WAL";
constexpr std::string_view kNormalSync = "PRAGMA synchronous = NORMAL";

std::int64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The engine value becomes part of a file name; a separator or NUL in it could
// otherwise reach outside the "cache" folder. Without separators a ".." can only
// be part of the one file name, which stays in the folder.
std::string file_name_part(std::string_view engine) {
    std::string out(engine);
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    }
    return out;
}

using support::sqlite::Connection;
using support::sqlite::OpenFlag;
using support::sqlite::Result;

Result<Connection> open_connection(const std::filesystem::path& path) {
    auto connection = Connection::open(
        path, OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Uri | OpenFlag::NoMutex);
    if (!connection)
        return connection;
    if (auto done = connection->enable_extended_result_codes(); !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (auto done = connection->set_busy_timeout(kBusyTimeout); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return connection;
}

std::optional<std::string> select_translation(support::sqlite::Statement& statement,
                                              const std::string& key) {
    if (!statement.bind_text(1, key))
        return std::nullopt;
    auto stepped = statement.step();
    if (!stepped || *stepped != support::sqlite::Step::Row)
        return std::nullopt;
    auto text = statement.column_text(0);
    if (!text || !support::text::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

// One write made in memory and not yet in the file.
struct PendingWrite {
    enum class Kind { Store, Hit };
    Kind kind = Kind::Hit;
    std::string key;
    std::string translation;      // Store only
    std::int64_t created_at = 0;  // Store only
};

void count_hit(Connection& db, const std::string& key) {
    auto statement = db.prepare(kCountHit);
    if (!statement || !statement->bind_text(1, key))
        return;
    (void)statement->run();
}

void store_row(Connection& db, const PendingWrite& write) {
    auto statement = db.prepare(kInsert);
    if (!statement || !statement->bind_text(1, write.key) ||
        !statement->bind_text(2, write.translation) ||
        !statement->bind_int64(3, write.created_at)) {
        return;
    }
    (void)statement->run();
}

// Runs each write; one that fails is dropped and the others still go in. False when
// the transaction itself could not be begun or committed, and nothing went in.
bool write_all(Connection& db, const std::vector<PendingWrite>& writes) {
    const bool batch = writes.size() > 1;
    if (batch && !db.execute_batch("BEGIN IMMEDIATE"))
        return false;
    for (const PendingWrite& write : writes) {
        if (write.kind == PendingWrite::Kind::Store) {
            store_row(db, write);
        } else {
            count_hit(db, write.key);
        }
    }
    if (batch && !db.execute_batch("COMMIT")) {
        (void)db.execute_batch("ROLLBACK");
        return false;
    }
    return true;
}

}  // namespace

// `pending_lock` is taken alone or inside `write_lock`; `read_lock` always alone.
struct TranslationCache::Shared {
    Shared(Connection read, Connection write) : reader(std::move(read)), writer(std::move(write)) {}
    std::mutex read_lock;
    Connection reader;  // used only while `read_lock` is held
    // The lookup's statement, kept on `reader` between calls (once it could be
    // prepared): preparing it afresh costs as much again as the lookup, 40 µs of a
    // cold one. Reset after each use, so it holds no read open.
    std::optional<support::sqlite::Statement> select;
    std::mutex write_lock;
    Connection writer;  // used only while `write_lock` is held
    std::mutex pending_lock;
    std::deque<PendingWrite> pending;  // in the order made; guarded by `pending_lock`

    void add(PendingWrite write) {
        std::lock_guard guard(pending_lock);
        pending.push_back(std::move(write));
    }
};

TranslationCache::TranslationCache(std::unique_ptr<Shared> shared) : m_shared(std::move(shared)) {}
TranslationCache::TranslationCache(TranslationCache&&) noexcept = default;
TranslationCache& TranslationCache::operator=(TranslationCache&&) noexcept = default;
TranslationCache::~TranslationCache() = default;

std::string cache_key(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key(16, '0');
    for (int i = 15; i >= 0; --i) {
        key[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
        hash >>= 4;
    }
    return key;
}

std::filesystem::path cache_file_path(const std::filesystem::path& config_path,
                                      std::string_view engine) {
    std::filesystem::path folder = config_path.parent_path();
    folder = folder.empty() ? std::filesystem::path("cache") : folder / "cache";
    return folder / ("cache_" + file_name_part(engine) + ".db");
}

std::optional<TranslationCache> open_cache(const std::filesystem::path& config_path,
                                           std::string_view engine) {
    const std::filesystem::path path = cache_file_path(config_path, engine);

    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        support::log(k_log_tag, "failed to create cache dir: {}", ec.message());
        return std::nullopt;
    }

    auto connection = open_connection(path);
    if (!connection) {
        support::log(k_log_tag, "failed to open: Failed to open cache DB: {}",
                     connection.error().message);
        return std::nullopt;
    }
    if (auto created = connection->execute_batch(kSchema); !created) {
        // `connection` closes as it goes out of scope.
        support::log(k_log_tag, "failed to open: Failed to create cache table: {}",
                     created.error().message);
        return std::nullopt;
    }

    // Both can fail only in ways that leave the cache working as before (another
    // process holding the file in rollback mode, a file system without shared memory).
    (void)connection->execute_batch(kWriteAheadLog);
    (void)connection->execute_batch(kNormalSync);
    auto reader = open_connection(path);
    if (!reader) {
        support::log(k_log_tag, "failed to open: Failed to open cache DB: {}",
                     reader.error().message);
        return std::nullopt;
    }
    (void)reader->execute_batch(kNormalSync);

    support::log(k_log_tag, "opened {}", path);
    return TranslationCache(
        std::make_unique<TranslationCache::Shared>(std::move(*reader), std::move(*connection)));
}

std::optional<std::string> cache_find(const TranslationCache& cache, std::string_view text) {
    std::string key = cache_key(text);
    TranslationCache::Shared& shared = *cache.m_shared;
    {
        // A store not yet written is the newest row for its key.
        std::lock_guard guard(shared.pending_lock);
        for (auto it = shared.pending.rbegin(); it != shared.pending.rend(); ++it) {
            if (it->kind == PendingWrite::Kind::Store && it->key == key) {
                std::string translation = it->translation;
                shared.pending.push_back({PendingWrite::Kind::Hit, std::move(key), {}, 0});
                return translation;
            }
        }
    }
    // A pending store that goes to the file meanwhile is committed before it leaves
    // the list, so the read below finds it.
    std::optional<std::string> translation;
    {
        std::lock_guard guard(shared.read_lock);
        if (!shared.select) {
            if (auto prepared = shared.reader.prepare(kSelect))
                shared.select.emplace(std::move(*prepared));
        }
        if (shared.select) {
            translation = select_translation(*shared.select, key);
            shared.select->reset();
        }
    }
    if (translation)
        shared.add({PendingWrite::Kind::Hit, std::move(key), {}, 0});
    return translation;
}

void cache_put(const TranslationCache& cache, std::string_view text, std::string_view translation) {
    cache.m_shared->add(
        {PendingWrite::Kind::Store, cache_key(text), std::string(translation), unix_seconds_now()});
}

void cache_write_pending(const TranslationCache& cache) {
    TranslationCache::Shared& shared = *cache.m_shared;
    std::lock_guard write_guard(shared.write_lock);
    std::vector<PendingWrite> writes;
    {
        // Copied, not taken: lookups keep finding the stores until they are committed.
        std::lock_guard guard(shared.pending_lock);
        writes.assign(shared.pending.begin(), shared.pending.end());
    }
    if (writes.empty())
        return;
    (void)write_all(shared.writer, writes);  // a failed write is dropped all the same
    // Only this call, holding the write lock, removes writes; new ones went to the back.
    std::lock_guard guard(shared.pending_lock);
    shared.pending.erase(shared.pending.begin(),
                         shared.pending.begin() + static_cast<std::ptrdiff_t>(writes.size()));
}

std::optional<std::string> cache_lookup(const TranslationCache& cache, std::string_view text) {
    std::optional<std::string> translation = cache_find(cache, text);
    cache_write_pending(cache);
    return translation;
}

void cache_store(const TranslationCache& cache, std::string_view text,
                 std::string_view translation) {
    cache_put(cache, text, translation);
    cache_write_pending(cache);
}
