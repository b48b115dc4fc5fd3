// The translation cache against a real database file holding 100,000 rows, in a fresh
// folder under the system's temporary folder (TMPDIR), side by side with a plain read.
//
// Usage: cache_bench [--rounds N]   (default 15 rounds; about 1 s a round)
//
// The reference of every row is the floor of reading one row: a SELECT by key through
// a second, plain connection to the same file with its statement kept prepared. Each
// round measures each road in a block of 500 calls right after its reference (the order
// alternating from round to round). Output, on standard output, is the plain form of
// bench/side_by_side.h:
//
//   <row> <min> <median> <max> <program_median_us> <reference_median_us>
//
// The rows, in this order:
//
//   find_hit_vs_plain_select     cache_find on a stored row: what a hit's answer waits for
//   lookup_hit_vs_plain_select   cache_lookup on a stored row: the find and the hit count
//                                written to the file
//   find_miss_vs_plain_select    cache_find of a text never stored
//   put_vs_plain_select          cache_put of a new row: what a store's answer waits for
//   store_new_vs_plain_select    cache_store of a new row: the put and the row written
//   store_replace_vs_plain_select  cache_store over an existing row
//
// A failed call ends the program with status 1 and a line on standard error.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cache.h"
#include "side_by_side.h"

namespace fs = std::filesystem;

namespace {

constexpr int k_rows = 100'000;
constexpr int k_block = 500;

[[noreturn]] void fail(std::string_view what) {
    side_by_side::fail("cache_bench", what);
}

std::string source_text(int i) {
    return "「こんにちは、" + std::to_string(i) + "番目のセリフです」";
}

struct Fixture {
    fs::path dir;
    fs::path db_path;
    std::optional<TranslationCache> cache;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "era-cache-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            fail("cannot create a scratch folder");
        dir = pattern;
        db_path = dir / "cache" / "cache_google.db";
        // open_cache logs one line; keep the benchmark's output clean.
        const int saved = ::dup(STDERR_FILENO);
        std::FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), STDERR_FILENO);
        cache = open_cache(dir / "config.json", "google");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::fclose(null);
        if (!cache)
            fail("cannot open the cache");
        fill();
    }
    ~Fixture() {
        cache.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // One transaction for the 100,000 rows, so the set-up takes a second, not an hour.
    void fill() {
        sqlite3* db = nullptr;
        if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK)
            fail("cannot open the file to fill it");
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO translations VALUES (?1, ?2, 1700000000, 1)", -1, &st,
                           nullptr);
        for (int i = 0; i < k_rows; ++i) {
            const std::string key = cache_key(source_text(i));
            const std::string translation =
                "\"Hello, this is line number " + std::to_string(i) + "\"";
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, translation.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot fill the file");
        sqlite3_close(db);
    }
};

// The reference: one row read by key through a plain connection, statement kept.
class PlainSelect {
  public:
    explicit PlainSelect(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(m_db, "SELECT translation FROM translations WHERE source_hash = ?1",
                               -1, &m_st, nullptr) != SQLITE_OK)
            fail("cannot open the plain connection");
    }
    ~PlainSelect() {
        sqlite3_finalize(m_st);
        sqlite3_close_v2(m_db);
    }
    PlainSelect(const PlainSelect&) = delete;
    PlainSelect& operator=(const PlainSelect&) = delete;

    std::string get(const std::string& text) {
        const std::string key = cache_key(text);
        sqlite3_bind_text(m_st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        std::string out;
        if (sqlite3_step(m_st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(m_st, 0));
        sqlite3_reset(m_st);
        if (out.empty())
            fail("the plain select found nothing");
        return out;
    }

  private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = side_by_side::rounds_from("cache_bench", argc, argv, 15);
    Fixture f;
    PlainSelect plain(f.db_path);
    const TranslationCache& cache = *f.cache;

    int next_row = 0;  // rows read, spread over the table
    const auto some_row = [&] {
        next_row = (next_row + 7919) % k_rows;
        return source_text(next_row);
    };
    int serial = 0;  // texts never stored before
    const auto new_text = [&] { return "new passage " + std::to_string(serial++); };
    const auto reference = [&] {
        return side_by_side::mean_us(k_block, [&] { (void)plain.get(some_row()); });
    };
    const auto road = [&](auto body) {
        return [&, body] { return side_by_side::mean_us(k_block, body); };
    };

    struct Road {
        const char* name;
        std::function<double()> run;
    };
    const Road roads[] = {
        {"find_hit_vs_plain_select", road([&] {
             if (!cache_find(cache, some_row()))
                 fail("expected a hit");
         })},
        {"lookup_hit_vs_plain_select", road([&] {
             if (!cache_lookup(cache, some_row()))
                 fail("expected a hit");
         })},
        {"find_miss_vs_plain_select", road([&] {
             if (cache_find(cache, "never stored " + std::to_string(serial++)))
                 fail("expected a miss");
         })},
        {"put_vs_plain_select", road([&] { cache_put(cache, new_text(), "\"A new line\""); })},
        {"store_new_vs_plain_select",
         road([&] { cache_store(cache, new_text(), "\"A new line\""); })},
        {"store_replace_vs_plain_select",
         road([&] { cache_store(cache, some_row(), "\"Hello again\""); })},
    };
    std::vector<side_by_side::Row> rows;
    for (const Road& r : roads)
        rows.push_back({r.name, {}, {}});

    for (int round = 0; round < rounds; ++round) {
        const bool first = round % 2 == 0;
        for (std::size_t i = 0; i < std::size(roads); ++i) {
            rows[i].add(side_by_side::measure(first, roads[i].run, reference));
            // The puts' rows go to the file between blocks, outside the timing.
            cache_write_pending(cache);
        }
    }
    side_by_side::print("cache_bench", rounds, rows);
    return 0;
}
