// cache_lookup and cache_store against a real database file holding 100,000 rows,
// in a fresh folder under the system's temporary folder (a real disk: every write
// is a transaction of its own and waits for the file to reach storage).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cache.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100'000;

std::string source_text(int i) {
    return "「こんにちは、" + std::to_string(i) + "番目のセリフです」";
}

struct Fixture {
    fs::path dir;
    std::optional<TranslationCache> cache;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "era-cache-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        // open_cache logs one line; keep the benchmark's output clean.
        const int saved = ::dup(STDERR_FILENO);
        std::FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), STDERR_FILENO);
        cache = open_cache(dir / "config.json", "google");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::fclose(null);
        if (!cache)
            std::abort();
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
        const fs::path path = dir / "cache" / "cache_google.db";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            std::abort();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO translations VALUES (?1, ?2, 1700000000, 1)", -1, &st,
                           nullptr);
        for (int i = 0; i < kRows; ++i) {
            const std::string key = cache_key(source_text(i));
            const std::string translation =
                "\"Hello, this is line number " + std::to_string(i) + "\"";
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, translation.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A hit: the select and the hit-count update (a write).
void BM_CacheLookupHit(benchmark::State& state) {
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        auto got = cache_lookup(*f.cache, source_text(i));
        if (!got)
            state.SkipWithError("expected a hit");
        benchmark::DoNotOptimize(got);
        i = (i + 7919) % kRows;
    }
}
BENCHMARK(BM_CacheLookupHit);

// A miss: the select only.
void BM_CacheLookupMiss(benchmark::State& state) {
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        auto got = cache_lookup(*f.cache, "never stored " + std::to_string(i++));
        if (got)
            state.SkipWithError("expected a miss");
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_CacheLookupMiss);

// Replacing an existing row.
void BM_CacheStoreReplace(benchmark::State& state) {
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        cache_store(*f.cache, source_text(i), "\"Hello again\"");
        i = (i + 7919) % kRows;
    }
}
BENCHMARK(BM_CacheStoreReplace);

// Adding a new row (the table grows past 100,000 as this runs).
void BM_CacheStoreNew(benchmark::State& state) {
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state)
        cache_store(*f.cache, "new passage " + std::to_string(i++), "\"A new line\"");
}
BENCHMARK(BM_CacheStoreNew);

}  // namespace
