#include "cache.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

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

std::optional<std::string> select_translation(Connection& db, const std::string& key) {
    auto statement = db.prepare(kSelect);
    if (!statement || !statement->bind_text(1, key))
        return std::nullopt;
    auto stepped = statement->step();
    if (!stepped || *stepped != support::sqlite::Step::Row)
        return std::nullopt;
    auto text = statement->column_text(0);
    if (!text || !support::text::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

void count_hit(Connection& db, const std::string& key) {
    auto statement = db.prepare(kCountHit);
    if (!statement || !statement->bind_text(1, key))
        return;
    (void)statement->run();
}

}  // namespace

struct TranslationCache::Shared {
    explicit Shared(Connection db) : connection(std::move(db)) {}
    std::mutex lock;
    Connection connection;  // used only while `lock` is held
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

    support::log(k_log_tag, "opened {}", path);
    return TranslationCache(std::make_unique<TranslationCache::Shared>(std::move(*connection)));
}

std::optional<std::string> cache_lookup(const TranslationCache& cache, std::string_view text) {
    const std::string key = cache_key(text);
    TranslationCache::Shared& shared = *cache.m_shared;
    std::lock_guard guard(shared.lock);
    auto translation = select_translation(shared.connection, key);
    if (translation)
        count_hit(shared.connection, key);
    return translation;
}

void cache_store(const TranslationCache& cache, std::string_view text,
                 std::string_view translation) {
    const std::string key = cache_key(text);
    const std::int64_t created_at = unix_seconds_now();
    TranslationCache::Shared& shared = *cache.m_shared;
    std::lock_guard guard(shared.lock);
    auto statement = shared.connection.prepare(kInsert);
    if (!statement || !statement->bind_text(1, key) || !statement->bind_text(2, translation) ||
        !statement->bind_int64(3, created_at)) {
        return;
    }
    (void)statement->run();
}
