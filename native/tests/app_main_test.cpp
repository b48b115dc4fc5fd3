/*
 * Tests the start-up code of the application: finding era_filter.txt, building AppState from a
 * configuration, and running setup_app end to end. Helper classes hold the environment in RAII
 * form. WorkingDir switches the working directory, ExecutableDirLock serializes use of the folder
 * beside the test binary across processes, and Placed creates a file or folder that is removed at
 * scope exit. Log output is checked by capturing stderr around each call. The setup_app test runs
 * in a child process because it starts a watcher that outlives the call.
 */
#include "app_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "engines/deepl.h"
#include "engines/google.h"
#include "platform/platform.h"
#include "shell/testing/test_app.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

// Options are filled by name, the rest left at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using shell::testing::TestApp;
using test_support::StderrCapture;
using test_support::TempDir;

// This is the only line locate_era_filter_file writes in these tests, and it appears only when
// nothing is found.
constexpr std::string_view k_not_found_line =
    "[lib] era_filter.txt not found \u2014 text-art removal disabled\n";

// Runs the test in `dir` and goes back to the previous working directory afterwards.
class WorkingDir {
  public:
    // m_saved is initialized before the body changes the directory, so it holds the previous one.
    explicit WorkingDir(const fs::path& dir) : m_saved(fs::current_path()) {
        fs::current_path(dir);
    }
    // Restoring in the destructor also happens when an ASSERT returns early from the test.
    ~WorkingDir() { fs::current_path(m_saved); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    fs::path m_saved;
};

// The test executable's folder is one of the candidates, and other test processes may
// run at the same time from the same folder: whoever looks at (or puts a file into)
// that folder holds this lock, taken on a file beside the executable.
class ExecutableDirLock {
  public:
    ExecutableDirLock() {
        // Without an executable path, dir stays empty and no lock is taken; the first test asserts
        // that dir is not empty.
        const std::optional<fs::path> exe = platform::executable_path();
        if (!exe)
            return;
        dir = exe->parent_path();
        // flock blocks until other processes holding the same lock file close it. If open fails,
        // the test goes on without the lock.
        m_fd = ::open((dir / "app_main_test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~ExecutableDirLock() {
        if (m_fd >= 0)
            ::close(m_fd);  // releases the lock
    }
    ExecutableDirLock(const ExecutableDirLock&) = delete;
    ExecutableDirLock& operator=(const ExecutableDirLock&) = delete;

    // Public so that tests can place files beside the executable.
    fs::path dir;

  private:
    int m_fd = -1;
};

// A file (or folder) that is removed again when the test ends, pass or fail.
class Placed {
  public:
    enum class Kind { File, Folder };
    // Every placed file gets the same small contents.
    Placed(fs::path path, Kind kind) : m_path(std::move(path)) {
        if (kind == Kind::Folder)
            fs::create_directories(m_path);
        else
            std::ofstream(m_path) << "[logo]\n-\n";
    }
    ~Placed() {
        std::error_code error;
        // The error_code overload is used so that a failed removal cannot throw from a destructor.
        fs::remove_all(m_path, error);
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

  private:
    fs::path m_path;
};

// ---------------------------------------------------------------------------------------
// locate_era_filter_file

enum Where { Resources = 1, Executable = 2, Current = 4, Parent = 8 };

TEST(LocateEraFilterFile, FirstFolderThatHoldsAnyEntryWins) {
    struct Case {
        const char* name;
        int placed;           // where a file named era_filter.txt is put
        bool folder = false;  // the entry in the resource folder is a folder
        bool resources_known = true;
        std::optional<Where> found;
    };
    // placed ORs Where flags to put a file in several folders at once. The expected winner follows
    // the order resources, executable folder, current folder, parent. An unknown resource folder
    // is skipped even when it holds a file, and a folder named era_filter.txt counts like a file.
    const Case cases[] = {
        {"everywhere", Resources | Executable | Current | Parent, false, true, Resources},
        {"beside the executable and below", Executable | Current | Parent, false, true, Executable},
        {"current folder and its parent", Current | Parent, false, true, Current},
        {"only the parent", Parent, false, true, Parent},
        {"a folder of that name in the resources", Resources | Executable, true, true, Resources},
        {"resource folder unknown", Resources | Current, false, false, Current},
        {"nowhere", 0, false, true, std::nullopt},
    };
    // The lock is held across every case, since cases place files beside the executable and other
    // processes must not see them.
    ExecutableDirLock exe_lock;
    ASSERT_FALSE(exe_lock.dir.empty());
    // A leftover file there would win every case that has nothing in the resource folder.
    ASSERT_FALSE(fs::exists(exe_lock.dir / "era_filter.txt"))
        << "a stray era_filter.txt beside the test executable";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path resources = dir.path() / "resources";
        const fs::path parent = dir.path() / "work";
        const fs::path current = parent / "current";
        fs::create_directories(resources);
        fs::create_directories(current);
        // Declared after dir, so the working directory is restored before the temporary folder is
        // removed.
        WorkingDir in(current);
        // The working directory as the process reads it back.
        const fs::path cwd = fs::current_path();

        // The Placed objects are destroyed at the end of each iteration, so every case starts with
        // no file placed.
        std::vector<std::unique_ptr<Placed>> placed;
        const auto place = [&](Where where, const fs::path& folder, Placed::Kind kind) {
            if (c.placed & where)
                placed.push_back(std::make_unique<Placed>(folder / "era_filter.txt", kind));
        };
        place(Resources, resources, c.folder ? Placed::Kind::Folder : Placed::Kind::File);
        place(Executable, exe_lock.dir, Placed::Kind::File);
        place(Current, current, Placed::Kind::File);
        place(Parent, parent, Placed::Kind::File);

        auto app = TestApp::create(
            {.resource_dir = c.resources_known ? std::optional(resources) : std::nullopt});
        // The capture starts after setup, so log holds only what the lookup writes.
        StderrCapture capture;
        const std::optional<fs::path> got = locate_era_filter_file(*app);
        const std::string log = capture.finish();

        std::optional<fs::path> expected;
        if (c.found == Resources)
            expected = resources / "era_filter.txt";
        if (c.found == Executable)
            expected = exe_lock.dir / "era_filter.txt";
        // The current and parent paths are built from cwd as read back, since the returned path is
        // compared as a path value.
        if (c.found == Current)
            expected = cwd / "era_filter.txt";
        // The parent is expected as cwd/../era_filter.txt, with .. kept rather than resolved.
        if (c.found == Parent)
            expected = cwd / ".." / "era_filter.txt";
        EXPECT_EQ(got, expected);
        // A found file means an empty log; nothing found means exactly the one not-found line.
        EXPECT_EQ(log, c.found ? "" : std::string(k_not_found_line));
    }
}

TEST(LocateEraFilterFile, TheParentFormKeepsDotDotAsAComponent) {
    ExecutableDirLock exe_lock;
    TempDir dir;
    fs::create_directories(dir.path() / "game");
    WorkingDir in(dir.path() / "game");
    Placed file(dir.path() / "era_filter.txt", Placed::Kind::File);
    auto app = TestApp::create({});

    const std::optional<fs::path> got = locate_era_filter_file(*app);
    ASSERT_TRUE(got.has_value());
    // Compared as a string joined with a forward slash, which fixes the exact spelling of the
    // returned path.
    EXPECT_EQ(got->string(), (fs::current_path() / "..").string() + "/era_filter.txt");
    std::vector<std::string> tail;
    for (const fs::path& part : *got)
        tail.push_back(part.string());
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "..");
    EXPECT_EQ(tail.back(), "era_filter.txt");
}

TEST(LocateEraFilterFile, OnlyTheLiteralNameIsLookedFor) {
    ExecutableDirLock exe_lock;
    TempDir dir;
    fs::create_directories(dir.path() / "current");
    WorkingDir in(dir.path() / "current");
    // Names that are close but not the one.
    Placed a(dir.path() / "current" / "Era_Filter.txt", Placed::Kind::File);
    Placed b(dir.path() / "current" / "era_filter.txt.bak", Placed::Kind::File);
    Placed c(dir.path() / "current" / "era_filter", Placed::Kind::File);
    // The resource folder does not exist, and the current folder holds only near-miss names.
    auto app = TestApp::create({.resource_dir = dir.path() / "no such folder"});

    StderrCapture capture;
    // Case and suffix variants are not matched, so the lookup reports that nothing was found.
    EXPECT_EQ(locate_era_filter_file(*app), std::nullopt);
    EXPECT_EQ(capture.finish(), k_not_found_line);
}

// ---------------------------------------------------------------------------------------
// AppState::create

class CreateState : public ::testing::Test {
  protected:
    // m_dir is declared before m_in, so the folder exists when the working directory moves into
    // it, and it outlives the restore.
    CreateState() : m_in(m_dir.path()) {}

    // Builds the state from `config` with its file in the test's folder, counting the
    // calls of the player detector.
    std::shared_ptr<AppState> create(Config config, std::optional<PlayerCharacter> detected = {}) {
        auto app = TestApp::create({.config_dir = m_dir.path()});
        StderrCapture capture;
        // The detector lambda counts its calls in the fixture and returns the value copied in at
        // this call.
        auto state = AppState::create(std::move(config), config_file(), *app, [this, detected] {
            ++detector_calls;
            return detected;
        });
        // log keeps only what AppState::create wrote, and each call to create replaces it.
        log = capture.finish();
        return state;
    }
    fs::path config_file() const { return m_dir.path() / "config.json"; }

    // Turns off the three features that touch the disk or call the detector, so each test enables
    // only what it checks.
    static Config quiet_config() {
        Config config = default_config();
        config.cache.enabled = false;
        config.glossary.enabled = false;
        config.player_character.auto_detect = false;
        return config;
    }

    TempDir m_dir;
    WorkingDir m_in;  // the working directory is also searched for the glossary
    std::string log;
    int detector_calls = 0;
};

TEST_F(CreateState, CellsAndEngineComeFromTheConfiguration) {
    Config config = quiet_config();
    config.engine = "deepl";
    config.deepl.timeout_ms = 777;
    config.source_language = "zh";
    config.target_language = "ko";
    config.clipboard.process_filter = {true, {"game.exe", "x*"}, true};
    config.era_filter.length_limit = 321;
    config.era_filter.length_limit_jp_only = false;
    config.era_filter.enabled = false;
    auto state = create(config);

    // Nothing is logged for a known engine with the cache and glossary off.
    EXPECT_EQ(log, "");
    EXPECT_FALSE(state->paused->load());
    EXPECT_EQ(state->process_filter->get(), config.clipboard.process_filter);
    EXPECT_EQ(state->length_limit->get(), 321u);
    EXPECT_FALSE(state->length_limit_jp_only->get());
    EXPECT_FALSE(state->era_filter_enabled->get());
    EXPECT_EQ(state->source_language->get(), "zh");
    EXPECT_EQ(state->target_language->get(), "ko");
    const auto engine = state->engine.get();
    auto* deepl = dynamic_cast<DeepLEngine*>(engine.get());
    ASSERT_NE(deepl, nullptr);
    EXPECT_EQ(deepl->timeout_ms(), 777u);
    EXPECT_EQ(state->config_path, config_file());
    EXPECT_EQ(state->config.get(), config);
    EXPECT_FALSE(state->cache.has_value());
    EXPECT_TRUE(state->glossary.get().empty());
    // create does not write the configuration file.
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(CreateState, CacheAndGlossaryOnlyWhenEnabled) {
    // One entry with an alternate after the bar; the expected Glossary below shows how it parses,
    // as term, translation and a list of alternates.
    std::ofstream(m_dir.path() / "terms.txt") << "猫 = cat | neko\n";
    struct Case {
        bool cache;
        bool glossary;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "cache " << c.cache << " glossary " << c.glossary);
        Config config = quiet_config();
        config.cache.enabled = c.cache;
        config.glossary.enabled = c.glossary;
        config.glossary.file = "terms.txt";
        auto state = create(std::move(config));

        // The cache database is expected under the config folder, in a file named for the engine
        // of this configuration.
        const fs::path db = m_dir.path() / "cache" / "cache_google.db";
        const fs::path glossary = m_dir.path() / "terms.txt";
        std::string expected;
        if (c.cache)
            expected += "[cache] opened " + db.string() + "\n";
        if (c.glossary)
            expected += "[glossary] loaded 1 entries from " + glossary.string() + "\n";
        EXPECT_EQ(log, expected);
        EXPECT_EQ(state->cache.has_value(), c.cache);
        const Glossary expected_glossary =
            c.glossary ? Glossary{GlossaryEntry{"猫", "cat", {"neko"}}} : Glossary{};
        EXPECT_EQ(state->glossary.get(), expected_glossary);
        if (!c.cache) {
            EXPECT_FALSE(fs::exists(m_dir.path() / "cache"));
        }
        // The cache folder is removed so that the next case starts without one, which the !c.cache
        // check relies on.
        fs::remove_all(m_dir.path() / "cache");
    }
}

TEST_F(CreateState, StartUpLinesComeInTheirOrderAndFailuresLeaveDefaults) {
    // "gpt" falls back to Google; a file named "cache" blocks the cache folder; the
    // glossary file is nowhere.
    std::ofstream(m_dir.path() / "cache") << "not a folder";
    Config config = quiet_config();
    config.engine = "gpt";
    // The plain file named cache, written above, makes creating the cache folder fail.
    config.cache.enabled = true;
    config.glossary.enabled = true;
    config.glossary.file = "app_main_test_no_such_glossary.txt";
    auto state = create(std::move(config));

    // The engine line must come first, at position 0. The cache failure line ends in an error
    // text, so only its prefix is searched for.
    ASSERT_EQ(log.find("[commands] unknown engine \"gpt\", falling back to Google\n"), 0u) << log;
    const std::size_t cache_line = log.find("[cache] failed to create cache dir: ");
    const std::size_t glossary_line = log.find(
        "[glossary] app_main_test_no_such_glossary.txt not found \u2014 glossary disabled\n");
    EXPECT_NE(cache_line, std::string::npos) << log;
    EXPECT_NE(glossary_line, std::string::npos) << log;
    EXPECT_LT(cache_line, glossary_line);
    // Exactly three lines are logged, so these failures produce no other output.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;

    EXPECT_EQ(state->engine.get()->name(), "Google");
    EXPECT_FALSE(state->cache.has_value());
    EXPECT_TRUE(state->glossary.get().empty());
}

TEST_F(CreateState, PlayerDetectionOnlyForLocalOrGptWithAutoDetect) {
    struct Case {
        const char* engine;
        bool auto_detect;
        bool detects;
    };
    // Only the exact lowercase strings gpt and local, with auto_detect on, call the detector.
    // Different case, surrounding spaces and the empty string do not match.
    const Case cases[] = {
        {"gpt", true, true},     {"local", true, true},   {"google", true, false},
        {"deepl", true, false},  {"GPT", true, false},    {"Local", true, false},
        {"gpt ", true, false},   {" local", true, false}, {"", true, false},
        {"local", false, false}, {"gpt", false, false},
    };
    const PlayerCharacter found{"検出", "ケン"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.engine << "\" auto_detect " << c.auto_detect);
        detector_calls = 0;
        Config config = quiet_config();
        config.engine = c.engine;
        config.player_character.auto_detect = c.auto_detect;
        config.player_character.name = "Configured";
        config.player_character.callname = "Conf";
        auto state = create(config, found);

        EXPECT_EQ(detector_calls, c.detects ? 1 : 0);
        const Config live = state->config.get();
        EXPECT_EQ(live.player_character.name, c.detects ? found.name : "Configured");
        EXPECT_EQ(live.player_character.callname, c.detects ? found.callname : "Conf");
        // The rest of the configuration is as given, and the file is not written.
        Config expected = config;
        // Only the player names may change; everything else must equal the input.
        expected.player_character = live.player_character;
        EXPECT_EQ(live, expected);
        EXPECT_FALSE(fs::exists(config_file()));
        // uses_llm_engine follows the configured string rather than the engine that was built,
        // since local falls back to Google yet still counts.
        EXPECT_EQ(state->uses_llm_engine(),
                  std::string_view(c.engine) == "gpt" || std::string_view(c.engine) == "local");
        EXPECT_EQ(state->auto_detect_enabled(), c.auto_detect);
    }
}

TEST_F(CreateState, NothingDetectedKeepsTheConfiguredNames) {
    Config config = quiet_config();
    config.engine = "local";
    config.player_character.auto_detect = true;
    config.player_character.name = "Configured";
    // The detector is called once, but because it returns nothing the configuration stays as
    // given.
    auto state = create(config, std::nullopt);
    EXPECT_EQ(detector_calls, 1);
    EXPECT_EQ(state->config.get(), config);
    // local has no engine of its own here and falls back to Google, yet detection still ran.
    EXPECT_EQ(log, "[commands] unknown engine \"local\", falling back to Google\n");
}

TEST_F(CreateState, TheDetectorIsKeptForTheCommand) {
    Config config = quiet_config();
    auto state = create(std::move(config), PlayerCharacter{"A", "B"});
    // With auto_detect off, the detector is not called at creation, but it is stored as
    // detect_player for later calls.
    EXPECT_EQ(detector_calls, 0);
    ASSERT_TRUE(state->detect_player);
    EXPECT_EQ(state->detect_player(), (PlayerCharacter{"A", "B"}));
    EXPECT_EQ(detector_calls, 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// setup_app

// setup_app starts the clipboard watcher, whose thread and task live as long as the
// process, so it runs in a child process of its own; the child checks what it can see
// and reports through its exit status and its log.
TEST(SetupApp, LoadsTheFileBuildsTheStateStoresItAndStartsCapture) {
    // The fast style forks the child at EXPECT_EXIT instead of re-running the test binary.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Held for the whole test, since setup_app also looks for era_filter.txt beside the
    // executable.
    ExecutableDirLock exe_lock;
    TempDir dir;
    fs::create_directories(dir.path() / "work" / "current");
    // The config file sits under the folder that becomes XDG_CONFIG_HOME, inside the application's
    // identifier folder, which is where setup_app is expected to load it from.
    const fs::path file = dir.path() / "settings" / "com.tuvel-ruzavodizi.app" / "config.json";
    Config config = default_config();
    config.engine = "deepl";
    config.target_language = "de";
    config.cache.enabled = false;
    config.glossary.enabled = false;
    config.clipboard.process_filter.executable_names = {"only.exe"};
    ASSERT_TRUE(write_config(file, config).has_value());
    // This is the expected content of the file after the run, so setup_app must leave the file
    // exactly as this text.
    const std::string written = config_to_pretty_json(config);

    // Runs only in the forked child, so the environment variable and the working directory change
    // only there.
    const auto child = [&] {
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "settings").c_str(), 1);
        WorkingDir in(dir.path() / "work" / "current");
        auto app = TestApp::create({});
        const bool ran = setup_app(app).has_value();
        // setup_app must have stored the state in the app; a null pointer is reported as store.
        const std::shared_ptr<AppState> state = app->state<AppState>();
        std::string wrong;
        if (!ran)
            wrong += " result";
        if (!state) {
            wrong += " store";
        } else {
            if (state->config_path != file)
                wrong += " path";
            if (state->config.get() != config)
                wrong += " config";
            if (state->engine.get()->name() != "DeepL")
                wrong += " engine";
            if (state->target_language->get() != "de")
                wrong += " language";
            if (state->process_filter->get() != config.clipboard.process_filter)
                wrong += " filter";
            if (state->paused->load())
                wrong += " paused";
        }
        std::ifstream in_file(file);
        const std::string now((std::istreambuf_iterator<char>(in_file)), {});
        if (now != written)
            wrong += " file";
        // Each failed check adds a word, so the log names what differed. stderr is flushed because
        // _Exit does not flush stdio streams.
        std::fprintf(stderr, "checked:%s\n", wrong.empty() ? " all" : wrong.c_str());
        std::fflush(stderr);
        // _Exit runs no destructors, so the child does not tear down the watcher, the app or its
        // copy of the temporary folder; the parent removes that folder.
        std::_Exit(wrong.empty() ? 0 : 1);
    };
    // The child passes only with exit code 0 and a log of the config line, then the not-found
    // line, then anything, ending in checked: all.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "\\[config\\] loaded from [^\n]*config.json\n"
                "\\[lib\\] era_filter.txt not found \u2014 text-art removal disabled\n"
                "(.|\n)*checked: all");
}
