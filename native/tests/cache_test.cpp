#include "cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::StderrCapture;
using test_support::TempDir;

namespace {

// A second, independent connection through the C API, to look at the file the
// cache wrote and to hold locks against it.
class RawDb {
  public:
    explicit RawDb(const fs::path& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(m_db); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
    }

    struct Row {
        std::string translation;
        std::int64_t created_at;
        std::int64_t hit_count;
    };
    std::optional<Row> row(const std::string& key) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db,
                                     "SELECT translation, created_at, hit_count FROM translations "
                                     "WHERE source_hash = ?1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<Row> out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            out = Row{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
        }
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t count(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        std::int64_t n = -1;
        if (sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* m_db = nullptr;
};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens the cache for a configuration file in `dir`, dropping the log line.
std::optional<TranslationCache> open_quietly(const fs::path& dir,
                                             std::string_view engine = "google") {
    StderrCapture capture;
    auto cache = open_cache(dir / "config.json", engine);
    capture.finish();
    return cache;
}

// Changes the working folder for the life of the object.
class WorkingDir {
  public:
    explicit WorkingDir(const fs::path& dir) : m_saved(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDir() { fs::current_path(m_saved); }

  private:
    fs::path m_saved;
};

TEST(CacheKey, IsFnv1a64OfTheBytesInSixteenLowerCaseHexDigits) {
    struct Case {
        std::string text;
        std::string key;
    };
    const Case cases[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"aa", "089c4307b54596b7"},  // leading zero kept
        {"foobar", "85944171f73967e8"},
        {"hello", "a430d84680aabd0b"},
        {"hello ", "a9bcaacca21f7011"},   // a trailing blank is part of the text
        {"hello\n", "a9bc80cca21f28b3"},  // so is a line break
        {"こんにちは", "350b421dd8fc91ad"},
        {std::string("a\0b", 3), cache_key(std::string("a\0b", 3))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache_key(c.text), c.key) << c.text;
    EXPECT_NE(cache_key(std::string("a\0b", 3)), cache_key("a"));
}

TEST(CacheFilePath, EngineNamesTheFileInTheCacheFolderBesideTheConfiguration) {
    struct Case {
        fs::path config;
        std::string engine;
        fs::path want;
    };
    const Case cases[] = {
        {"/home/u/.config/app/config.json", "google", "/home/u/.config/app/cache/cache_google.db"},
        {"/c/config.json", "deepl", "/c/cache/cache_deepl.db"},
        {"/c/config.json", "gpt", "/c/cache/cache_gpt.db"},
        {"/c/config.json", "Google", "/c/cache/cache_Google.db"},
        {"/c/config.json", "local", "/c/cache/cache_local.db"},
        {"/c/config.json", "", "/c/cache/cache_.db"},
        {"/c/config.json", "..", "/c/cache/cache_...db"},
        {"/c/config.json", "a b.c", "/c/cache/cache_a b.c.db"},
        {"/c/config.json", "x?mode=memory", "/c/cache/cache_x?mode=memory.db"},
        // Values that would otherwise leave the folder.
        {"/c/config.json", "../../etc/passwd", "/c/cache/cache_.._.._etc_passwd.db"},
        {"/c/config.json", "/abs", "/c/cache/cache__abs.db"},
        {"/c/config.json", "..\\..\\x", "/c/cache/cache_.._.._x.db"},
        {"/c/config.json", std::string("go\0gle", 6), "/c/cache/cache_go_gle.db"},
        {"/c/config.json", "../", "/c/cache/cache_.._.db"},
        // No parent folder: the relative folder "cache".
        {"config.json", "google", "cache/cache_google.db"},
        {"rel/config.json", "google", "rel/cache/cache_google.db"},
    };
    for (const auto& c : cases) {
        const fs::path got = cache_file_path(c.config, c.engine);
        EXPECT_EQ(got, c.want) << c.engine;
        EXPECT_EQ(got.parent_path().filename(), "cache") << c.engine;
        EXPECT_EQ(got.parent_path().parent_path(), c.config.parent_path()) << c.engine;
    }
}

TEST(OpenCache, CreatesFolderAndTableAndLogsThePath) {
    TempDir tmp;
    const fs::path db = tmp.path() / "cache" / "cache_google.db";
    StderrCapture capture;
    auto cache = open_cache(tmp.path() / "config.json", "google");
    EXPECT_EQ(capture.finish(), "[cache] opened " + db.string() + "\n");
    ASSERT_TRUE(cache.has_value());
    ASSERT_TRUE(fs::is_regular_file(db));

    // SQLite keeps the statement's text (less "IF NOT EXISTS"): the columns as written.
    RawDb raw(db);
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'translations'"),
              "CREATE TABLE translations (\n"
              "                source_hash TEXT PRIMARY KEY,\n"
              "                translation TEXT NOT NULL,\n"
              "                created_at  INTEGER NOT NULL,\n"
              "                hit_count   INTEGER DEFAULT 1\n"
              "            )");
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master"), 2);  // the table and its key index
}

TEST(OpenCache, ConfigurationInTheCurrentFolderGivesTheRelativeCacheFolder) {
    TempDir tmp;
    WorkingDir cwd(tmp.path());
    StderrCapture capture;
    auto cache = open_cache("config.json", "google");
    EXPECT_EQ(capture.finish(), "[cache] opened cache/cache_google.db\n");
    ASSERT_TRUE(cache.has_value());
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "cache" / "cache_google.db"));
}

TEST(OpenCache, HostileEngineValueStaysInTheCacheFolder) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "conf");
    StderrCapture capture;
    auto cache = open_cache(tmp.path() / "conf" / "config.json", "../../escaped");
    const fs::path want = tmp.path() / "conf" / "cache" / "cache_.._.._escaped.db";
    EXPECT_EQ(capture.finish(), "[cache] opened " + want.string() + "\n");
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "x", "y");
    EXPECT_TRUE(fs::is_regular_file(want));
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped.db"));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escaped.db"));
}

// With URI names allowed, a name starting "file:" would be parsed as a URI whose
// path and parameters SQLite picks apart; the cache's file is always a plain name.
TEST(OpenCache, FolderNamedLikeAUriIsTakenAsAPlainName) {
    TempDir tmp;
    WorkingDir cwd(tmp.path());
    const fs::path config = "file:elsewhere.db?x=/config.json";
    StderrCapture capture;
    auto cache = open_cache(config, "google");
    EXPECT_EQ(capture.finish(), "[cache] opened file:elsewhere.db?x=/cache/cache_google.db\n");
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "text", "translation");
    EXPECT_TRUE(
        fs::is_regular_file(tmp.path() / "file:elsewhere.db?x=" / "cache" / "cache_google.db"));
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere.db"));
    EXPECT_EQ(cache_lookup(*cache, "text"), "translation");
}

TEST(OpenCache, FileNamedCacheBlocksTheFolder) {
    TempDir tmp;
    std::ofstream(tmp.path() / "cache") << "not a folder";
    std::error_code expected;
    fs::create_directories(tmp.path() / "cache", expected);
    ASSERT_TRUE(expected);
    StderrCapture capture;
    auto cache = open_cache(tmp.path() / "config.json", "google");
    EXPECT_EQ(capture.finish(), "[cache] failed to create cache dir: " + expected.message() + "\n");
    EXPECT_FALSE(cache.has_value());
}

TEST(OpenCache, FileThatIsNotADatabaseFailsAtTheSchema) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "cache");
    std::ofstream(tmp.path() / "cache" / "cache_google.db")
        << std::string(4096, 'x') << "plain text, not a database\n";
    StderrCapture capture;
    auto cache = open_cache(tmp.path() / "config.json", "google");
    EXPECT_EQ(capture.finish(),
              "[cache] failed to open: Failed to create cache table: file is not a database\n");
    EXPECT_FALSE(cache.has_value());
}

TEST(OpenCache, FolderInPlaceOfTheFileFailsToOpen) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "cache" / "cache_google.db");
    StderrCapture capture;
    auto cache = open_cache(tmp.path() / "config.json", "google");
    EXPECT_EQ(capture.finish(),
              "[cache] failed to open: Failed to open cache DB: unable to open database file\n");
    EXPECT_FALSE(cache.has_value());
}

TEST(OpenCache, ExistingTableIsUsedUnchanged) {
    TempDir tmp;
    {
        auto cache = open_quietly(tmp.path());
        ASSERT_TRUE(cache.has_value());
        cache_store(*cache, "kept", "across runs");
    }
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache_lookup(*cache, "kept"), "across runs");
}

TEST(CacheLookup, MissLeavesTheTableEmpty) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    StderrCapture capture;
    EXPECT_EQ(cache_lookup(*cache, "never stored"), std::nullopt);
    EXPECT_EQ(capture.finish(), "");  // lookups and stores never log
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 0);
}

TEST(CacheStore, TwoStoresThenTwoLookupsLeaveOneRowWithHitCountThree) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    const std::int64_t before = now_seconds();
    cache_store(*cache, "こんにちは", "Hello");
    cache_store(*cache, "こんにちは", "Hello");
    const std::int64_t after = now_seconds();
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    auto row = raw.row(cache_key("こんにちは"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->hit_count, 1);
    EXPECT_GE(row->created_at, before);
    EXPECT_LE(row->created_at, after);

    EXPECT_EQ(cache_lookup(*cache, "こんにちは"), "Hello");
    EXPECT_EQ(cache_lookup(*cache, "こんにちは"), "Hello");
    row = raw.row(cache_key("こんにちは"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->hit_count, 3);
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 1);
}

TEST(CacheStore, StoringAgainReplacesTheWholeRow) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    cache_store(*cache, "text", "first");
    raw.exec("UPDATE translations SET created_at = 5");
    EXPECT_EQ(cache_lookup(*cache, "text"), "first");
    EXPECT_EQ(raw.row(cache_key("text"))->hit_count, 2);

    cache_store(*cache, "text", "second");
    auto row = raw.row(cache_key("text"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->translation, "second");
    EXPECT_EQ(row->hit_count, 1);
    EXPECT_GT(row->created_at, 5);
    EXPECT_EQ(cache_lookup(*cache, "text"), "second");
}

TEST(CacheStore, TextsDifferingInABlankOrLineBreakAreSeparateRows) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    const std::string texts[] = {"", "text", "text ", "text\n", "text\r\n", " text"};
    for (const auto& t : texts)
        cache_store(*cache, t, "[" + t + "]");
    for (const auto& t : texts)
        EXPECT_EQ(cache_lookup(*cache, t), "[" + t + "]") << t;
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 6);
    ASSERT_TRUE(raw.row("cbf29ce484222325").has_value());  // the empty text
    EXPECT_EQ(raw.row("cbf29ce484222325")->translation, "[]");
}

TEST(CacheStore, TranslationIsKeptByteForByte) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    const std::string translations[] = {"",
                                        "  padded  ",
                                        "line\nbreak",
                                        "quote ' and \" ; --",
                                        "日本語 — ok",
                                        std::string(100000, 'z')};
    for (std::size_t i = 0; i < std::size(translations); ++i) {
        const std::string source = "source " + std::to_string(i);
        cache_store(*cache, source, translations[i]);
        EXPECT_EQ(cache_lookup(*cache, source), translations[i]) << i;
    }
}

// A table made elsewhere is used as it stands; with an untyped column it can hold
// values that are not text, which a lookup treats as a miss.
TEST(CacheLookup, ValueThatIsNotValidTextIsAMiss) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "cache");
    const fs::path db = tmp.path() / "cache" / "cache_google.db";
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(handle,
                               "CREATE TABLE translations (source_hash TEXT PRIMARY KEY, "
                               "translation, created_at INTEGER, hit_count INTEGER DEFAULT 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(handle);
    }
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    RawDb raw(db);
    const struct {
        std::string source;
        std::string value_sql;
    } cases[] = {
        {"integer", "42"},
        {"real", "1.5"},
        {"blob", "x'6869'"},
        {"invalid utf-8", "CAST(x'ff41' AS TEXT)"},
    };
    for (const auto& c : cases) {
        raw.exec("INSERT INTO translations VALUES ('" + cache_key(c.source) + "', " + c.value_sql +
                 ", 0, 1)");
        EXPECT_EQ(cache_lookup(*cache, c.source), std::nullopt) << c.source;
        EXPECT_EQ(raw.count("SELECT hit_count FROM translations WHERE source_hash = '" +
                            cache_key(c.source) + "'"),
                  1)
            << c.source;
    }
    cache_store(*cache, "text", "is fine");
    EXPECT_EQ(cache_lookup(*cache, "text"), "is fine");
}

TEST(CacheLookup, ManyThreadsShareTheOneConnection) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    std::vector<std::thread> threads;
    std::vector<int> hits(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string source = std::to_string(t) + ":" + std::to_string(i);
                cache_store(*cache, source, "T" + source);
                if (cache_lookup(*cache, source) == "T" + source)
                    ++hits[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(hits[static_cast<size_t>(t)], 50) << t;
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 400);
    EXPECT_EQ(raw.count("SELECT sum(hit_count) FROM translations"), 800);
}

TEST(OpenCache, KeepsTheFileInWriteAheadLogModeWithTheTableUnchanged) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "text", "translation");
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.row(cache_key("text"))->translation, "translation");
}

// A hit and a store take effect in memory at once and reach the file, in the order
// they were made, at the next write.
TEST(CachePending, HitsAndStoresAreFoundAtOnceAndWrittenTogetherLater) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    cache_store(*cache, "old", "in the file");

    EXPECT_EQ(cache_find(*cache, "old"), "in the file");
    cache_put(*cache, "new", "first");
    EXPECT_EQ(cache_find(*cache, "new"), "first");
    cache_put(*cache, "new", "second");  // the newest store is the one found
    EXPECT_EQ(cache_find(*cache, "new"), "second");
    EXPECT_EQ(cache_find(*cache, "new"), "second");
    EXPECT_EQ(cache_find(*cache, "never"), std::nullopt);
    // Nothing of it in the file yet.
    EXPECT_EQ(raw.row(cache_key("old"))->hit_count, 1);
    EXPECT_FALSE(raw.row(cache_key("new")).has_value());

    cache_write_pending(*cache);
    EXPECT_EQ(raw.row(cache_key("old"))->hit_count, 2);
    ASSERT_TRUE(raw.row(cache_key("new")).has_value());
    EXPECT_EQ(raw.row(cache_key("new"))->translation, "second");
    EXPECT_EQ(raw.row(cache_key("new"))->hit_count, 3);  // stored, then two hits
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 2);

    cache_write_pending(*cache);  // nothing left: the file stays as it is
    EXPECT_EQ(raw.row(cache_key("new"))->hit_count, 3);
    EXPECT_EQ(cache_find(*cache, "new"), "second");  // now from the file
}

// Stores from many threads, each answered from memory and written by whichever
// thread's write comes first: every row and every hit reaches the file once.
TEST(CachePending, ConcurrentWritersLoseAndRepeatNothing) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    std::vector<std::thread> threads;
    std::vector<int> found(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string source = std::to_string(t) + ":" + std::to_string(i);
                cache_put(*cache, source, "T" + source);
                if (cache_find(*cache, source) == "T" + source)
                    ++found[static_cast<size_t>(t)];
                cache_write_pending(*cache);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(found[static_cast<size_t>(t)], 50) << t;
    RawDb raw(tmp.path() / "cache" / "cache_google.db");
    EXPECT_EQ(raw.count("SELECT count(*) FROM translations"), 400);
    EXPECT_EQ(raw.count("SELECT sum(hit_count) FROM translations"), 800);
}

// A process killed at any moment while it writes leaves a valid database holding
// every row whose store had returned. The child stores rows large enough that the
// log is checkpointed every few hundred of them, and reports each stored row.
TEST(CacheCrash, KillAtAnyMomentLeavesAValidDatabaseWithEveryStoredRow) {
    TempDir tmp;
    const fs::path db = tmp.path() / "cache" / "cache_google.db";
    const std::string big(20000, 'x');
    int stored_before = 0;
    for (const int kill_after : {0, 1, 5, 40, 150, 400}) {
        SCOPED_TRACE(kill_after);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            auto cache = open_quietly(tmp.path());
            if (!cache)
                ::_exit(2);
            for (int i = 0;; ++i) {
                cache_put(*cache, "row " + std::to_string(kill_after) + ":" + std::to_string(i),
                          big);
                cache_put(*cache, "also " + std::to_string(kill_after) + ":" + std::to_string(i),
                          big);
                cache_write_pending(*cache);
                if (::write(fds[1], &i, sizeof i) != sizeof i)
                    ::_exit(3);
            }
        }
        ::close(fds[1]);
        int acknowledged = -1;
        for (int got = 0; acknowledged < kill_after; acknowledged = got) {
            ASSERT_EQ(::read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
        }
        // Somewhere inside a later write: the next one takes about as long.
        std::this_thread::sleep_for(std::chrono::microseconds(137 * (kill_after % 7)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        int last = acknowledged;
        while (::read(fds[0], &last, sizeof last) == static_cast<ssize_t>(sizeof last)) {
        }
        ::close(fds[0]);

        RawDb raw(db);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        const std::int64_t rows = raw.count("SELECT count(*) FROM translations") - stored_before;
        EXPECT_GE(rows, 2 * (last + 1));
        EXPECT_LE(rows, 2 * (last + 2));  // the write under way went in whole or not at all
        for (int i = 0; i <= last; ++i) {
            const auto row =
                raw.row(cache_key("also " + std::to_string(kill_after) + ":" + std::to_string(i)));
            ASSERT_TRUE(row.has_value()) << i;
            EXPECT_EQ(row->translation.size(), big.size());
        }
        stored_before += static_cast<int>(rows);
    }
    // And it opens and works as before.
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "after", "the kills");
    EXPECT_EQ(cache_lookup(*cache, "after"), "the kills");
}

// Another process's write lock: in write-ahead-log mode it holds up no read, so the
// lookup still gives the hit; writing its count and the store waits out the 5 s busy
// timeout and fails silently, so the count and the new row are lost.
TEST(CacheLocked, WriteLockOfAnotherConnectionLosesTheWritesButNotTheHit) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "stored", "before the lock");
    RawDb other(tmp.path() / "cache" / "cache_google.db");
    other.exec("BEGIN EXCLUSIVE");

    StderrCapture capture;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cache_find(*cache, "stored"), "before the lock");  // the answer: no wait
    cache_write_pending(*cache);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    start = std::chrono::steady_clock::now();
    cache_store(*cache, "new", "lost");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(capture.finish(), "");

    other.exec("COMMIT");
    EXPECT_EQ(other.row(cache_key("stored"))->hit_count, 1);
    EXPECT_EQ(cache_lookup(*cache, "stored"), "before the lock");
    EXPECT_EQ(other.row(cache_key("stored"))->hit_count, 2);
    EXPECT_EQ(cache_lookup(*cache, "new"), std::nullopt);
}

// A reader elsewhere holds up neither the lookup nor its count.
TEST(CacheLocked, ReadLockOfAnotherConnectionHoldsUpNothing) {
    TempDir tmp;
    auto cache = open_quietly(tmp.path());
    ASSERT_TRUE(cache.has_value());
    cache_store(*cache, "stored", "value");
    RawDb other(tmp.path() / "cache" / "cache_google.db");
    other.exec("BEGIN");
    EXPECT_EQ(other.count("SELECT count(*) FROM translations"), 1);  // opens its snapshot

    EXPECT_EQ(cache_lookup(*cache, "stored"), "value");
    cache_store(*cache, "more", "rows");
    EXPECT_EQ(other.row(cache_key("stored"))->hit_count, 1);  // its snapshot is unchanged
    other.exec("COMMIT");
    EXPECT_EQ(other.row(cache_key("stored"))->hit_count, 2);
    EXPECT_EQ(other.row(cache_key("more"))->translation, "rows");
}

}  // namespace
