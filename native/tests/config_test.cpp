/*
 * Checks the configuration module end to end: the default record and its copies, the pretty and
 * compact JSON writers, writing to disk with owner-only permissions, loading with a logged
 * fall-back to defaults, finding the file's path, and two decoders. One decoder reads text and
 * reports faults with a line and column; the other reads an already parsed JSON value. Most inputs
 * are the default fixture with one substring replaced, so each case differs from a known-good text
 * in one place. Writers and the loader print to stderr, so those calls are wrapped in
 * StderrCapture. A seeded fuzz loop feeds random and mutated text to both decoders.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "support/json.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

// GoogleTest prints values through a PrintTo overload for their type; this one makes failed
// comparisons of DecodeError show its display() text in quotes instead of raw bytes.
void PrintTo(const DecodeError& e, std::ostream* os) {
    *os << '"' << e.display() << '"';
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using support::json::Value;
using test_support::StderrCapture;
using test_support::TempDir;

// Reads the whole file in binary mode, so CR bytes and invalid UTF-8 come back unchanged; a file
// that can't be opened yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes the bytes exactly, with no newline translation, so
// cases can plant byte-order marks, CRs or invalid UTF-8.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string& default_text() {
    // FIXTURES_DIR must expand to a string literal, since it is pasted onto the file name; the
    // static means the fixture is read once, on first use, and then shared by every test.
    static const std::string text = read_file(FIXTURES_DIR "/default_config.json");
    return text;
}

// The default file with the first occurrence of `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
    std::string text = default_text();
    const auto at = text.find(from);
    // An absent `from` records a non-fatal failure naming it and the unedited defaults are
    // returned, so the case then fails on its own expectation. Only the first match changes:
    // edited(": 10000", ...) hits the first record's timeout, which comes before the second
    // record's 15000.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------------------
// Record and defaults

TEST(ConfigDefaults, HoldEveryValue) {
    // Pins the default values that the fixture edits and position checks elsewhere in this file
    // rely on.
    const Config c = default_config();
    EXPECT_EQ(c.engine, "google");
    EXPECT_EQ(c.google.timeout_ms, 10000u);
    EXPECT_EQ(c.deepl.timeout_ms, 15000u);
    EXPECT_EQ(c.local_llm.n_gpu_layers, -1);
    EXPECT_EQ(c.local_llm.sidecar_port, 14366);
    EXPECT_EQ(c.window.x, -1);
    EXPECT_EQ(c.window.y, -1);
    EXPECT_EQ(c.window.opacity, 0.85);
    // The setting member is text, so size() here is its length in bytes, not a count of entries.
    EXPECT_EQ(c.glossary.setting.size(), 52u);
    ASSERT_EQ(c.gpt.pricing.size(), 3u);
    // Prices compare positionally; the array forms below show the order is input, cached, output,
    // so {2.0, 0.2, 12.0} means input 2.0, cached 0.2 and output 12.0.
    EXPECT_EQ(c.gpt.pricing.at("gpt-5.6-terra"), (GptPricing{2.0, 0.2, 12.0}));
    // The filter must equal default_process_filter(), so the two sources of defaults cannot drift
    // apart.
    EXPECT_EQ(c.clipboard.process_filter, default_process_filter());
    EXPECT_EQ(c.clipboard.process_filter.executable_names,
              (std::vector<std::string>{"Emuera*", "LazyLoading*"}));
}

TEST(ConfigDefaults, CopiesAreIndependent) {
    // Two calls must give equal records, and later changes to `a` must leave `b` and the clone
    // untouched, which holds only if the vector and map members are copied rather than shared.
    Config a = default_config();
    Config b = default_config();
    ASSERT_EQ(a, b);
    Config copy = clone_config(a);
    a.engine = "deepl";
    a.clipboard.process_filter.executable_names[0] = "Other*";
    // operator[] on a key that already exists edits that entry in place, while erase removes
    // another entry, so both a changed value and a missing key would show up in the comparisons
    // below.
    a.gpt.pricing["gpt-5.6-luna"].input = 9;
    a.gpt.pricing.erase("gpt-5.6-sol");
    EXPECT_EQ(b, default_config());
    EXPECT_EQ(copy, default_config());

    // Cloning is also checked on empty containers and, after the loop, on a map grown to 100
    // entries named m0 to m99.
    Config empty = default_config();
    empty.gpt.pricing.clear();
    empty.clipboard.process_filter.executable_names.clear();
    EXPECT_EQ(clone_config(empty), empty);
    for (int i = 0; i < 100; ++i)
        empty.gpt.pricing["m" + std::to_string(i)] = {1.0 * i, 2, 3};
    EXPECT_EQ(clone_config(empty), empty);
}

// ---------------------------------------------------------------------------
// Writing

TEST(ConfigWrite, PrettyDefaultMatchesFixture) {
    // Byte-for-byte equality: indentation, key order and number formatting must all match the
    // fixture file exactly.
    EXPECT_EQ(config_to_pretty_json(default_config()), default_text());
}

TEST(ConfigWrite, EmptyContainersStayOnTheirKeyLine) {
    Config c = default_config();
    c.gpt.pricing.clear();
    c.clipboard.process_filter.executable_names.clear();
    const std::string pretty = config_to_pretty_json(c);
    // Empty containers are written as {} and [] right after their key instead of spreading over
    // several lines; pricing, the last member of its record, is followed by that record's closing
    // brace, and executable_names by a comma.
    EXPECT_NE(pretty.find("\n    \"pricing\": {}\n  },\n"), std::string::npos);
    EXPECT_NE(pretty.find("\n      \"executable_names\": [],\n"), std::string::npos);
    // The compact form writes the empty map the same way, with no blanks.
    EXPECT_NE(config_to_json(c).find(R"("pricing":{})"), std::string::npos);
}

// Whether `json` has a blank, tab, CR or LF outside its strings.
bool has_blank_outside_strings(std::string_view json) {
    // Tracks whether the scan is inside a string; there a backslash skips the following byte, so
    // an escaped quote does not end the string.
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // One blank outside a string is enough, so the scan stops at the first.
            return true;
        }
    }
    return false;
}

TEST(ConfigWrite, CompactFormHasNoBlankAndDeclaredOrder) {
    Config c = default_config();
    // The engine text holds a space, a tab and a newline; the helper must ignore them inside the
    // string, and the expected prefix below shows the tab and newline written as escapes.
    c.engine = "a b\tc\nd";
    const std::string compact = config_to_json(c);
    EXPECT_FALSE(has_blank_outside_strings(compact)) << compact;
    // Checks the helper itself, so a false result above can't come from a helper that never finds
    // anything.
    EXPECT_TRUE(has_blank_outside_strings("{\"a\": 1}"));
    // rfind with a start of 0 can only match at position 0, so this checks that the compact text
    // begins with this prefix.
    EXPECT_EQ(
        compact.rfind(R"({"engine":"a b\tc\nd","source_language":"ja","target_language":"en",)", 0),
        0u);

    const char* keys[] = {
        "engine",  "source_language", "target_language", "google",   "deepl",
        "gpt",     "local_llm",       "era_filter",      "glossary", "player_character",
        "context", "cache",           "clipboard",       "window",   "ui"};
    // For each declared key, the position of its object opener or, for string members, its string
    // opener is found; npos is the largest size_t, so min keeps whichever exists. Positions must
    // strictly rise: engine, just after the opening brace, is at 1, which beats the starting 0.
    std::size_t last = 0;
    for (const char* key : keys) {
        const auto at = compact.find("\""s + key + "\":{", 0);
        const auto at_string = compact.find("\""s + key + "\":\"", 0);
        const auto pos = std::min(at, at_string);
        ASSERT_NE(pos, std::string::npos) << key;
        EXPECT_GT(pos, last) << key;
        last = pos;
    }
    // The compact form reads back as the same configuration.
    auto back = parse_config_text(compact);
    // GoogleTest builds the streamed message only when the assertion fails, so error() is read
    // only when there is an error.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c);
}

TEST(ConfigWrite, RoundTripThroughTheFile) {
    std::string controls;
    // All 32 control bytes from 0x00 to 0x1F, starting with NUL, which std::string stores like any
    // other byte.
    for (char c = 0; c < 0x20; ++c)
        controls += c;
    // Texts that stress escaping: quotes, backslashes including a trailing one, every control
    // byte, DEL with U+2028, multibyte UTF-8, and the empty string.
    const std::string texts[] = {
        R"(say "hi")",
        R"(C:\games\era\)",
        controls,
        "\x7f/\u2028",
        "日本語のテキスト「こんにちは」",
        "",
    };
    // Reals that stress shortest round-trip formatting: the smallest subnormal, the largest finite
    // double, negative zero, and 0.1 + 0.2, which is not exactly 0.3.
    const double reals[] = {0.85, 0.02, 1.2,      1e16, 1.5e-7, 5e-324, 1.7976931348623157e308,
                            -0.0, -2.5, 0.1 + 0.2};
    // One temporary folder holds the single file that every round trip overwrites.
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const std::string& text : texts) {
        for (double real : reals) {
            Config c = default_config();
            c.engine = text;
            c.gpt.api_key = text + text;
            c.player_character.name = text;
            c.clipboard.process_filter.executable_names = {text, "x" + text};
            // The text also becomes a pricing key, so the empty key and keys that need escapes are
            // written and read back; cached gets the negated value.
            c.gpt.pricing[text] = {real, -real, real * 0.5};
            c.window.opacity = real;
            // Both write_config and load_config log to stderr; the capture keeps those lines out
            // of the test output.
            StderrCapture capture;
            // An ASSERT here ends the whole test at the first failed write instead of running the
            // remaining pairs.
            ASSERT_TRUE(write_config(path, c).has_value());
            const Config loaded = load_config(path);
            capture.finish();
            // For doubles -0.0 == 0.0, so a record comparison can't catch a lost sign; signbit
            // checks it directly.
            EXPECT_EQ(loaded, c) << testing::PrintToString(text) << " " << real;
            EXPECT_EQ(std::signbit(loaded.window.opacity), std::signbit(real));
        }
    }
    // Non-ASCII text is stored as its UTF-8 bytes.
    Config japanese = default_config();
    japanese.engine = texts[4];
    StderrCapture capture;
    ASSERT_TRUE(write_config(path, japanese).has_value());
    capture.finish();
    const std::string file = read_file(path);
    EXPECT_NE(file.find("日本語のテキスト"), std::string::npos);
    EXPECT_EQ(file.find("\\u65e5"), std::string::npos);
}

// Sets the process's file mode creation mask for the guard's lifetime.
class UmaskGuard {
  public:
    // umask installs the new mask and returns the old one, which the destructor puts back; copying
    // is deleted so the old mask is restored exactly once.
    explicit UmaskGuard(mode_t mask) : m_saved(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_saved); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    // The mask that was in effect before the guard was made.
    mode_t m_saved;
};

TEST(ConfigWrite, ReplacesTheFileWholeAndOwnerOnly) {
    // With no mask, the mode a file is made with is the mode it gets: a mask of 077 would
    // make any new file owner-only.
    const UmaskGuard no_mask(0);
    TempDir dir;
    // Two parent folders that don't exist yet, which write_config has to create.
    const fs::path path = dir.path() / "nested" / "deeper" / "config.json";
    Config c = default_config();
    StderrCapture capture;
    auto ok = write_config(path, c);
    // The only output on success is one line naming the path; it is checked before the assertion
    // so a failed write still shows what was logged.
    EXPECT_EQ(capture.finish(), "[config] saved to " + path.string() + "\n");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(read_file(path), default_text());

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // With the mask at 0, a 0600 result can only come from the mode the writer itself asks for.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An existing file readable by others is replaced by an owner-only one.
    ::chmod(path.c_str(), 0644);
    c.engine = "deepl";
    StderrCapture again;
    ASSERT_TRUE(write_config(path, c).has_value());
    again.finish();
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Still 0600 after the rewrite, so the writer does not keep the old file's permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The content is the pretty form of the changed record, so the old text was replaced
    // completely.
    EXPECT_EQ(read_file(path), config_to_pretty_json(c));
    // Nothing but the file itself stays in the folder.
    std::vector<std::string> names;
    // Lists the folder so any temporary or backup file left beside the result would be found.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(ConfigWrite, ReportsFileSystemErrors) {
    TempDir dir;
    // A regular file used as a folder in the path below makes creating the parent folders fail.
    write_file(dir.path() / "plain", "x");
    StderrCapture capture;
    auto no_dir = write_config(dir.path() / "plain" / "sub" / "config.json", default_config());
    ASSERT_FALSE(no_dir.has_value());
    // Errors are strings of the form context, then the system's message, then the error number in
    // parentheses; here 20 and 21 go with the not-a-directory and is-a-directory messages they
    // follow.
    EXPECT_EQ(no_dir.error(), "Failed to create config dir: Not a directory (os error 20)");

    // The path names a folder: nothing can be written there and no temporary file stays.
    fs::create_directory(dir.path() / "config.json");
    auto is_dir = write_config(dir.path() / "config.json", default_config());
    ASSERT_FALSE(is_dir.has_value());
    EXPECT_EQ(is_dir.error(), "Failed to write config: Is a directory (os error 21)");
    // Neither failure logs anything; only a successful save prints.
    EXPECT_EQ(capture.finish(), "");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    // Only the file named plain and the folder named config.json remain, so the failed write left
    // nothing behind.
    EXPECT_EQ(entries, 2u);
}

// ---------------------------------------------------------------------------
// Loading

TEST(ConfigLoad, LogsWhatHappened) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    const std::string p = path.string();
    Config custom = default_config();
    custom.engine = "deepl";
    custom.window.x = 12;
    // One row per outcome: an absent `file` means no file at the path, `log` is the exact stderr
    // text and `want` is the record load_config must return.
    struct Case {
        const char* what;
        std::optional<std::string> file;  // absent: no file
        std::string log;
        Config want;
    };
    // A file that is not valid UTF-8 gives the same no-config line as a missing file, while a
    // byte-order mark or a decode fault gives a failed-to-parse line with the decoder's message
    // and position; all of these return the defaults, never a partly decoded record.
    const Case cases[] = {
        {"no file", std::nullopt, "[config] no config at " + p + " — using defaults\n",
         default_config()},
        {"not UTF-8", edited("\"google\",", "\"goo\xffgle\","),
         "[config] no config at " + p + " — using defaults\n", default_config()},
        {"byte-order mark", "\xef\xbb\xbf" + default_text(),
         "[config] failed to parse " + p + ": expected value at line 1 column 1 — using defaults\n",
         default_config()},
        {"one key missing", edited(",\n    \"cjk_only\": true", ""),
         "[config] failed to parse " + p +
             ": missing field `cjk_only` at line 48 column 3 — using defaults\n",
         default_config()},
        {"one wrong type",
         config_to_pretty_json(custom).replace(config_to_pretty_json(custom).find("true"), 4, "1"),
         "[config] failed to parse " + p +
             ": invalid type: integer `1`, expected a boolean at line 44 column 16 — using "
             "defaults\n",
         default_config()},
        {"good file", config_to_pretty_json(custom), "[config] loaded from " + p + "\n", custom},
    };
    // The path is removed before every row so a file left by the previous row can't be loaded in a
    // no-file row. In the wrong-type row the pretty text is produced twice; both calls give the
    // same text, so the index found in one is valid in the other, and the first true becomes 1.
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.file)
            write_file(path, *c.file);
        StderrCapture capture;
        const Config got = load_config(path);
        EXPECT_EQ(capture.finish(), c.log) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
        // Loading never creates or rewrites the file.
        EXPECT_EQ(fs::exists(path), c.file.has_value()) << c.what;
        if (c.file) {
            EXPECT_EQ(read_file(path), *c.file) << c.what;
        }
    }
}

TEST(ConfigLoad, WhatIsNotARegularFileGivesTheDefaults) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // A named pipe that no one writes to: reading it would wait for ever.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    StderrCapture capture;
    // Returning at all shows load_config turns the FIFO down before reading it; it is reported as
    // no config, like a missing file.
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_EQ(capture.finish(), "[config] no config at " + path.string() + " — using defaults\n");
}

TEST(ConfigLoad, ExtraKeysDecodeAndAreDroppedOnWrite) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // Adds an undeclared top-level array holding a nested null, and an undeclared member inside
    // ui.
    write_file(path,
               edited("\"ui\": {", "\"extra\": [1, {\"a\": null}],\n  \"ui\": {\"more\": true,"));
    StderrCapture capture;
    const Config c = load_config(path);
    ASSERT_TRUE(write_config(path, c).has_value());
    capture.finish();
    EXPECT_EQ(c, default_config());
    // The rewrite is byte-equal to the fixture, so undeclared members are not kept anywhere in the
    // record.
    EXPECT_EQ(read_file(path), default_text());
}

TEST(ConfigPath, JoinsTheApplicationFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied now because a later setenv may invalidate the pointer getenv returned.
    const std::string saved_value = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    // An absolute XDG_CONFIG_HOME is the base folder, with the application folder and config.json
    // joined under it.
    EXPECT_EQ(config_path(), fs::path("/tmp/xdg-test/com.tuvel-ruzavodizi.app/config.json"));
    // A relative value is ignored: the home folder's .config is used.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    // Only checked when HOME is an absolute path, since the expected value is built from it.
    if (home && *home == '/') {
        EXPECT_EQ(config_path(),
                  fs::path(home) / ".config" / "com.tuvel-ruzavodizi.app" / "config.json");
    }
    // Restores the original value, or its absence; EXPECT failures don't leave the test early, so
    // this always runs.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// ---------------------------------------------------------------------------
// Decoding text

struct TextCase {
    std::string text;
    std::string message;  // empty: decodes
    // Expected fault position: lines count from 1 and advance only at LF bytes; the column counts
    // the bytes already consumed on that line, so it is 0 right after a newline.
    std::size_t line = 0;
    std::size_t column = 0;
};

void check_text_cases(const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        auto got = parse_config_text(c.text);
        // A 10 MB text would flood the failure output, so long texts are identified by their
        // expected message instead.
        const std::string where = c.text.size() < 200 ? c.text : c.message;
        if (c.message.empty()) {
            // got.error() is evaluated only when this expectation fails, that is, when there is an
            // error to read.
            EXPECT_TRUE(got.has_value()) << where << ": " << got.error().display();
        } else if (!got.has_value()) {
            // DecodeError equality covers the message, line and column together.
            EXPECT_EQ(got.error(), (DecodeError{c.message, c.line, c.column})) << where;
        } else {
            // A case meant to fail that decodes anyway is a failure of its own.
            ADD_FAILURE() << "decoded: " << where;
        }
    }
}

TEST(ConfigText, TopLevelShapes) {
    const std::string ok = default_text();
    check_text_cases({
        {"", "EOF while parsing a value", 1, 0},
        {" \n\t\r\n ", "EOF while parsing a value", 3, 1},
        {"\xef\xbb\xbf" + ok, "expected value", 1, 1},
        {"{}", "missing field `engine`", 1, 2},
        {"[]", "invalid length 0, expected struct Config with 15 elements", 1, 2},
        {edited(",\n  \"ui\": {\n    \"show_usage_cost\": false\n  }", ""), "missing field `ui`",
         89, 1},
        {ok + "\n \t\r\n", ""},
        {ok + " \n x", "trailing characters", 93, 2},
        {ok + "}", "trailing characters", 92, 2},
        {"5", "invalid type: integer `5`, expected struct Config", 1, 1},
        {" -7 ", "invalid type: integer `-7`, expected struct Config", 1, 3},
        {"2.50", "invalid type: floating point `2.5`, expected struct Config", 1, 4},
        {"null", "invalid type: null, expected struct Config", 1, 4},
        {"false", "invalid type: boolean `false`, expected struct Config", 1, 5},
        {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Config", 1, 6},
        {"x", "expected value", 1, 1},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"engine\"", "EOF while parsing an object", 1, 9},
        {"{\"engine\" \"a\"", "expected `:`", 1, 11},
        {"{\"engine\":", "EOF while parsing a value", 1, 10},
        {"{\"engine\":\"a\"", "EOF while parsing an object", 1, 13},
        {"{\"engine\":\"a\",", "EOF while parsing a value", 1, 14},
        {"{\"engine\":\"a\",}", "trailing comma", 1, 15},
        {"{\"engine\":\"a\" 1}", "expected `,` or `}`", 1, 15},
        {"{\"engine\":\"a", "EOF while parsing a string", 1, 12},
        {"{,}", "key must be a string", 1, 2},
        {"{engine:1}", "key must be a string", 1, 2},
        {"{\"engine\":\"a\",1:2}", "key must be a string", 1, 15},
        {"[1]", "invalid type: integer `1`, expected a string", 1, 2},
        {"[\"a\" \"b\"]", "expected `,` or `]`", 1, 6},
        {"[\"a\",", "EOF while parsing a value", 1, 5},
        {"[\"a\"", "EOF while parsing a list", 1, 4},
        {"[", "EOF while parsing a list", 1, 1},
        {"[,", "expected value", 1, 2},
        {"[\"a\",]", "trailing comma", 1, 6},
        {"[\"a\"]", "invalid length 1, expected struct Config with 15 elements", 1, 5},
    });
}

// Every record as an array in declared order, mixed with object forms at every level.
const std::string kArrayForm =
    R"(["google","ja","en",[10000],{"timeout_ms":15000},)"
    R"(["api_key","","gpt-5.6-luna","none",{"gpt-5.6-luna":[0.2,0.02,1.2],)"
    R"("gpt-5.6-sol":{"output":30.0,"input":5,"cached":0.5},"gpt-5.6-terra":[2,0.2,12]}],)"
    R"(["","","auto",-1,4,2048,14366],[true,"era_filter.txt",1000,true,true],)"
    R"({"setting":"Text from a Touhou Project fan game set in Gensokyo.","file":"glossary.txt","enabled":true},)"
    R"(["","","male",true],[5,20,1024],[true,"cache"],[100,[true,["Emuera*","LazyLoading*"],false]],)"
    R"([true,0.85,-1,-1,296,400],[false])";

TEST(ConfigText, ArrayFormsMixWithObjectForms) {
    // Closing the shared prefix gives every record member in declared order, with records written
    // as arrays or objects at random.
    const std::string full = kArrayForm + "]";
    auto decoded = parse_config_text(full);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, default_config());

    // Drops the last member, the ui record, and closes the array, leaving 14 elements; the fault
    // is reported at that closing bracket, the text's last byte.
    const std::string fourteen = kArrayForm.substr(0, kArrayForm.rfind(",[false]")) + "]";
    // After the fifteenth element the decoder wants the closing bracket, so any further element,
    // even a valid one, is trailing characters rather than an extra element; only a comma followed
    // directly by ] is a trailing comma.
    check_text_cases({
        {fourteen, "invalid length 14, expected struct Config with 15 elements", 1,
         fourteen.size()},
        {kArrayForm + ",1]", "trailing characters", 1, kArrayForm.size() + 2},
        {kArrayForm + ", {}]", "trailing characters", 1, kArrayForm.size() + 3},
        {kArrayForm + ",]", "trailing comma", 1, kArrayForm.size() + 2},
        {kArrayForm + ",", "trailing characters", 1, kArrayForm.size() + 1},
        {kArrayForm + " x", "trailing characters", 1, kArrayForm.size() + 2},
        {kArrayForm, "EOF while parsing a list", 1, kArrayForm.size()},
    });
}

TEST(ConfigText, MembersInAnyOrderWithUndeclaredOnesAtEveryLevel) {
    const std::string reordered =
        R"({"ui":{"show_usage_cost":false,"ui":1},"Engine":"deepl","window":{"h":400,"w":296,"y":-1,"x":-1,)"
        R"("opacity":0.85,"always_on_top":true,"extra":{"deep":[[[{}]]]},"extra":"again"},)"
        R"("clipboard":{"process_filter":{"use_regex":false,"executable_names":["Emuera*","LazyLoading*"],)"
        R"("enabled":true},"poll_interval_ms":100},"cache":{"directory":"cache","enabled":true},)"
        R"("context":[5,20,1024],"player_character":{"auto_detect":true,"gender":"male","callname":"","name":""},)"
        R"("glossary":{"setting":"Text from a Touhou Project fan game set in Gensokyo.","file":"glossary.txt","enabled":true},)"
        R"("era_filter":{"cjk_only":true,"length_limit_jp_only":true,"length_limit":1000,"filter_file":"era_filter.txt","enabled":true},)"
        R"("local_llm":{"sidecar_port":14366,"context_size":2048,"n_threads":4,"n_gpu_layers":-1,"device":"auto","model_name":"","model_path":""},)"
        R"("gpt":{"pricing":{"gpt-5.6-terra":{"output":12,"cached":0.2,"input":2,"note":"x"},)"
        R"("gpt-5.6-sol":[5,0.5,30],"gpt-5.6-luna":{"input":0.2,"cached":0.02,"output":1.2}},)"
        R"("reasoning_effort":"none","model":"gpt-5.6-luna","api_key":"","auth_mode":"api_key"},)"
        R"("deepl":{"timeout_ms":15000},"google":{"timeout_ms":10000},"target_language":"en",)"
        R"("source_language":"ja","\u0065ngine":"google","unused":[true,false,null,-1.5e3,"\u00e9\ud800"]})";
    auto decoded = parse_config_text(reordered);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Every value equals the default, so a member read from the wrong key shows up as a
    // difference.
    EXPECT_EQ(*decoded, default_config());
}

// What a decoded member holds, not only that the text decodes.
TEST(ConfigText, DecodedMembersHoldTheWrittenValues) {
    // Defaults with an empty pricing map, written out below to give the empty-map case its text.
    Config no_prices = default_config();
    no_prices.gpt.pricing.clear();
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Config&)> change;  // applied to the defaults for the expected record
    };
    // In the first case a model gets a second entry after the others and its later prices win; in
    // the second the extra entry comes first, so the default entry that follows replaces it and
    // the record equals the defaults.
    const Case cases[] = {
        {"a model named again keeps its later prices",
         edited("\"output\": 12.0\n      }",
                "\"output\": 12.0\n      },\"gpt-5.6-sol\": [9, 8, 7]"),
         [](Config& c) {
             // Array form of a price: input 9, cached 8, output 7.
             c.gpt.pricing["gpt-5.6-sol"] = {9, 8, 7};
         }},
        {"an earlier duplicate is replaced by the later one",
         edited("\"pricing\": {", "\"pricing\": {\"gpt-5.6-sol\": [9, 8, 7],"), [](Config&) {}},
        {"an empty pricing object", config_to_pretty_json(no_prices),
         [](Config& c) { c.gpt.pricing.clear(); }},
        {"an integer for a real", edited(": 0.85", ": 1"),
         [](Config& c) { c.window.opacity = 1.0; }},
        {"the largest u64", edited(": 10000", ": 18446744073709551615"),
         [](Config& c) { c.google.timeout_ms = std::numeric_limits<std::uint64_t>::max(); }},
        {"the smallest i32", edited("\"x\": -1", "\"x\": -2147483648"),
         [](Config& c) { c.window.x = std::numeric_limits<std::int32_t>::min(); }},
        {"escapes and a surrogate pair",
         edited("\"engine\": \"google\"", R"("engine": "\u00e9\uD83D\uDE00\/\"\t")"),
         [](Config& c) { c.engine = "\u00e9\U0001F600/\"\t"; }},
    };
    for (const auto& c : cases) {
        Config want = default_config();
        // Each case's expected record is the defaults with its change applied.
        c.change(want);
        auto got = parse_config_text(c.text);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
        EXPECT_EQ(*got, want) << c.what;
    }
}

// On the first timeout line a value starts after 18 bytes (four spaces, the quoted key, colon and
// space), so -1 ends at column 20 and 1.0 at 21, while an array or object there is reported at 18,
// before its opening bracket. A number above the u64 range or below the i64 range is read as a
// float, hence the floating point messages; -0 also counts as a float.
TEST(ConfigText, MemberFaultsWithPositions) {
    check_text_cases({
        // u64
        {edited(": 10000", ": 18446744073709551615"), ""},
        {edited(": 10000", ": -1"), "invalid value: integer `-1`, expected u64", 6, 20},
        {edited(": 10000", ": 1.0"), "invalid type: floating point `1.0`, expected u64", 6, 21},
        {edited(": 10000", ": 1e3"), "invalid type: floating point `1000.0`, expected u64", 6, 21},
        {edited(": 10000", ": -0"), "invalid type: floating point `-0.0`, expected u64", 6, 20},
        {edited(": 10000", ": 18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64", 6, 38},
        {edited(": 10000", ": -9223372036854775809"),
         "invalid type: floating point `-9.223372036854776e+18`, expected u64", 6, 38},
        {edited(": 10000", ": \"1\""), "invalid type: string \"1\", expected u64", 6, 21},
        {edited(": 10000", ": [1]"), "invalid type: sequence, expected u64", 6, 18},
        {edited(": 10000", ": {}"), "invalid type: map, expected u64", 6, 18},
        {edited(": 10000", ": 1.5e400"), "number out of range", 6, 25},
        // u32, u16, i32
        {edited(": 1000,", ": 4294967295,"), ""},
        {edited(": 1000,", ": 4294967296,"), "invalid value: integer `4294967296`, expected u32",
         46, 30},
        {edited(": 1000,", ": 007,"), "invalid number", 46, 22},
        {edited(": 1000,", ": 1.,"), "invalid number", 46, 23},
        {edited(": 1000,", ": -,"), "invalid number", 46, 22},
        {edited(": 14366", ": 65535"), ""},
        {edited(": 14366", ": 65536"), "invalid value: integer `65536`, expected u16", 41, 25},
        {edited("\"x\": -1", "\"x\": -2147483648"), ""},
        {edited("\"x\": -1", "\"x\": 2147483647"), ""},
        {edited("\"x\": -1", "\"x\": 2147483648"),
         "invalid value: integer `2147483648`, expected i32", 84, 19},
        {edited("\"x\": -1", "\"x\": -2147483649"),
         "invalid value: integer `-2147483649`, expected i32", 84, 20},
        {edited("\"x\": -1", "\"x\": -1.5"), "invalid type: floating point `-1.5`, expected i32",
         84, 13},
        // f64
        {edited(": 0.85", ": 1"), ""},
        {edited(": 0.85", ": -18446744073709551616000"), ""},
        {edited(": 0.85", ": 1e400"), "number out of range", 83, 20},
        {edited(": 0.85", ": null"), "invalid type: null, expected f64", 83, 19},
        {edited(": 0.85", ": .5"), "expected value", 83, 16},
        // boolean
        {edited("\"enabled\": true", "\"enabled\": 1"),
         "invalid type: integer `1`, expected a boolean", 44, 16},
        {edited("\"enabled\": true", "\"enabled\": \"true\""),
         "invalid type: string \"true\", expected a boolean", 44, 21},
        {edited("\"enabled\": true", "\"enabled\": tru,"), "expected ident", 44, 19},
        {edited("\"enabled\": true", "\"enabled\": nul"), "expected ident", 44, 19},
        // string
        {edited("\"engine\": \"google\"", "\"engine\": null"),
         "invalid type: null, expected a string", 2, 16},
        {edited("\"engine\": \"google\"", "\"engine\": \"\""), ""},
        {edited("\"engine\": \"google\"", "\"engine\": \"goo\ngle\""),
         "control character (\\u0000-\\u001F) found while parsing a string", 3, 0},
        {edited("\"engine\": \"google\"", "\"engine\": \"goo\\xgle\""), "invalid escape", 2, 18},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\u00e9\\uD83D\\uDE00\""), ""},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\ud83d\""),
         "unexpected end of hex escape", 2, 20},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\ud83dx\""),
         "unexpected end of hex escape", 2, 20},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\ud83d\\u0041\""),
         "lone leading surrogate in hex escape", 2, 25},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\ude00\""),
         "lone leading surrogate in hex escape", 2, 19},
        {edited("\"engine\": \"google\"", "\"engine\": \"\\u12x4\""), "invalid escape", 2, 19},
        // columns count bytes, not characters
        {edited("\"engine\": \"google\"", "\"engine\": \"abc\" x"), "expected `,` or `}`", 2, 19},
        {edited("\"engine\": \"google\"", "\"engine\": \"日本語\" x"), "expected `,` or `}`", 2,
         25},
        {edited("\"engine\": \"google\"", "\"engine\": \"日本語\", \"\xe3\x81\x82\": 1, x"),
         "key must be a string", 2, 36},
        // list of strings
        {edited("[\n        \"Emuera*\",\n        \"LazyLoading*\"\n      ]", "\"Emuera*\""),
         "invalid type: string \"Emuera*\", expected a sequence", 74, 35},
        {edited("[\n        \"Emuera*\",\n        \"LazyLoading*\"\n      ]", "[]"), ""},
        {edited("[\n        \"Emuera*\",\n        \"LazyLoading*\"\n      ]", "[1]"),
         "invalid type: integer `1`, expected a string", 74, 28},
        {edited("[\n        \"Emuera*\",\n        \"LazyLoading*\"\n      ]", "[\"a\",]"),
         "trailing comma", 74, 32},
        {edited("[\n        \"Emuera*\",\n        \"LazyLoading*\"\n      ]", "[\"a\" \"b\"]"),
         "expected `,` or `]`", 74, 32},
        // map of prices
        {edited("\"pricing\": {", "\"pricing\": ["), "invalid type: sequence, expected a map", 16,
         15},
        {edited("\"pricing\": {", "\"pricing\": 7, \"x\": {"),
         "invalid type: integer `7`, expected a map", 16, 16},
        {edited("\"pricing\": {", "\"pricing\": {\"m\": [1, 2],"),
         "invalid length 2, expected struct GptPricing with 3 elements", 16, 27},
        {edited("\"pricing\": {", "\"pricing\": {\"m\": {\"input\": 1},"), "missing field `cached`",
         16, 33},
        {edited("\"pricing\": {", "\"pricing\": {,"), "key must be a string", 16, 17},
        {edited("\"output\": 1.2\n      }", "\"output\": 1.2\n      },"), "key must be a string",
         21, 9},
        {edited("\"output\": 12.0\n      }", "\"output\": 12.0\n      },"), "trailing comma", 32,
         5},
        // records
        {edited("{\n    \"timeout_ms\": 10000\n  }", "5"),
         "invalid type: integer `5`, expected struct GoogleConfig", 5, 13},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "\"fast\""),
         "invalid type: string \"fast\", expected struct GoogleConfig", 5, 18},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "[10000]"), ""},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "[]"),
         "invalid length 0, expected struct GoogleConfig with 1 element", 5, 14},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "[10000, 1]"), "trailing characters", 5, 21},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "[10000,]"), "trailing comma", 5, 20},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "[10000 1]"), "trailing characters", 5, 20},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{}"), "missing field `timeout_ms`", 5, 14},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"Timeout_ms\": 1}"),
         "missing field `timeout_ms`", 5, 29},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"time\\u006fut_ms\": 7}"), ""},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"timeout_ms\": 1, \"timeout_ms\": 2}"),
         "duplicate field `timeout_ms`", 5, 42},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"timeout_ms\": 1, \"timeout_ms\"  \n  :"),
         "duplicate field `timeout_ms`", 6, 2},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"timeout_ms\": 1,}"), "trailing comma", 5,
         30},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"timeout_ms\": 1 \"x\": 2}"),
         "expected `,` or `}`", 5, 30},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"timeout_ms\" 1}"), "expected `:`", 5, 27},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{timeout_ms: 1}"), "key must be a string", 5,
         14},
        {edited("{\n    \"timeout_ms\": 10000\n  }",
                "{\"x\": {\"a\": [1, {\"b\": null}], \"c\": \"\\udc00\"}, \"x\": 2, "
                "\"timeout_ms\": 1}"),
         ""},
        {edited("{\n    \"timeout_ms\": 10000\n  }",
                "{\"extra\": {\"a\": [1,]}, \"timeout_ms\": 1}"),
         "expected value", 5, 32},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"extra\": {\"a\": 1,}, \"timeout_ms\": 1}"),
         "key must be a string", 5, 31},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"extra\": 1e400, \"timeout_ms\": 1}"), ""},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"extra\": 01, \"timeout_ms\": 1}"),
         "invalid number", 5, 24},
        {edited("{\n    \"timeout_ms\": 10000\n  }", "{\"extra\": \"a\nb\", \"timeout_ms\": 1}"),
         "control character (\\u0000-\\u001F) found while parsing a string", 6, 0},
        {edited("\"show_usage_cost\": false\n  }",
                "\"show_usage_cost\": false,\n    \"x\": [[[[[["),
         "expected value", 92, 1},
        {default_text().substr(0, default_text().size() - 1), "EOF while parsing an object", 92, 0},
        {edited("\"show_usage_cost\": false\n  }\n}",
                "\"show_usage_cost\": false, \"x\": [[{\"a\": [[["),
         "EOF while parsing a list", 90, 46},
        // the first fault is reported, whatever follows
        {edited("\"engine\": \"google\"", "\"engine\": 5") + "}}}",
         "invalid type: integer `5`, expected a string", 2, 13},
    });
}

// A second engine key is reported as soon as it is read, even when the text ends there or its
// value would fail too; in the last case the repeated x is accepted, being undeclared, and the
// engine key ends at byte 40.
TEST(ConfigText, DuplicateKeyReportedEvenWhenCutOff) {
    check_text_cases({
        {edited("\"engine\": \"google\",", "\"engine\": \"google\", \"engine\": \"x\","),
         "duplicate field `engine`", 2, 30},
        {"{\"engine\": \"a\", \"engine\"", "duplicate field `engine`", 1, 24},
        {"{\"engine\": \"a\", \"engine\"  ", "duplicate field `engine`", 1, 26},
        {"{\"engine\": \"a\", \"x\": 1, \"x\": 2, \"engine\": 5", "duplicate field `engine`", 1,
         40},
    });
}

TEST(ConfigText, CarriageReturnsAreOrdinaryBytes) {
    // Puts a CR before every LF, turning the fixture into CRLF text.
    std::string crlf;
    for (char c : default_text()) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    auto decoded = parse_config_text(crlf);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, default_config());

    std::string bad = crlf;
    bad.replace(bad.find("\"google\","), 8, "null");
    check_text_cases({
        {bad, "invalid type: null, expected a string", 2, 16},
        {"{\r\n}", "missing field `engine`", 2, 1},
        {"{\"engine\": \"a\"\rx", "expected `,` or `}`", 1, 16},
        {"{\r\n  \"engine\": \"a\"\r\n  x", "expected `,` or `}`", 3, 3},
        {"{\r\n  \"engine\": \"a\",\r\n", "EOF while parsing a value", 3, 0},
    });
}

// 10 MB with an undeclared member nested 100,000 levels deep: decodes, and when cut
// off fails with its message; nothing overflows the stack.
TEST(ConfigText, DeeplyNestedUndeclaredMember) {
    constexpr std::size_t depth = 100'000;
    std::string deep = "{\n  \"deep\": ";
    // Even levels open an object with key k and odd levels an array; the reverse loop below closes
    // them innermost first with the matching bracket.
    for (std::size_t i = 0; i < depth; ++i)
        deep += i % 2 ? "[" : "{\"k\":";
    deep += '"';
    deep.append(10'000'000, 'x');
    deep += '"';
    for (std::size_t i = depth; i-- > 0;)
        deep += i % 2 ? "]" : "}";
    // The fixture without its opening brace follows a comma, so deep becomes the first member of
    // an otherwise default record.
    const std::string text = deep + "," + default_text().substr(1);
    ASSERT_GE(text.size(), 10'000'000u);
    auto decoded = parse_config_text(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, default_config());

    // Cuts off the last 50,000 closers. The kept ones run down to the closer of level 50,000, an
    // object, so the innermost open container is level 49,999, an array, hence EOF while parsing a
    // list. The only LF is the text's second byte, so the column is the length minus 2.
    const std::string cut = text.substr(0, deep.size() - depth / 2);
    auto failed = parse_config_text(cut);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (DecodeError{"EOF while parsing a list", 2, cut.size() - 2}));
}

// ---------------------------------------------------------------------------
// Decoding the page's value

// The decoder's message for the page's value `value_json`, or "" when it decodes (to
// the defaults).
std::string from_value(const std::string& value_json) {
    // The page's value arrives already parsed, so the text goes through the support parser first;
    // a text it rejects fails the case and returns unparsed.
    auto value = support::json::parse(value_json, 128);
    EXPECT_TRUE(value.has_value()) << value_json;
    if (!value)
        return "unparsed";
    auto got = config_from_value(*value);
    if (!got) {
        // Errors from a parsed value have no text position, so their line is 0.
        EXPECT_EQ(got.error().line, 0u) << value_json;
        return got.error().display();
    }
    // Every case that decodes here must give exactly the defaults.
    EXPECT_EQ(*got, default_config()) << value_json;
    return "";
}

// The default configuration's compact form with each `from` in turn replaced by its `to`.
std::string compact_edited(
    std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
    // Edits apply one after another, each to the text the previous one left, and only at the first
    // match.
    std::string text = config_to_json(default_config());
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
    }
    return text;
}

std::string compact_edited(std::string_view from, std::string_view to) {
    return compact_edited({{from, to}});
}

TEST(ConfigValue, MessagesOfTheDecoder) {
    struct Case {
        std::string value;
        std::string message;  // empty: decodes to the defaults
    };
    // Unlike the text decoder, an array longer than the record reports invalid length with fewer
    // elements expected instead of trailing characters, and numbers are shown in the parsed
    // value's own form, so 1e21 appears as 1e+21.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct Config"},
        {"5", "invalid type: integer `5`, expected struct Config"},
        {"true", "invalid type: boolean `true`, expected struct Config"},
        {"\"cfg\\n\"", "invalid type: string \"cfg\\n\", expected struct Config"},
        {"{}", "missing field `engine`"},
        {compact_edited(",\"ui\":{\"show_usage_cost\":false}", ""), "missing field `ui`"},
        {"[]", "invalid length 0, expected struct Config with 15 elements"},
        {kArrayForm + "]", ""},
        {kArrayForm.substr(0, kArrayForm.rfind(",[false]")) + "]",
         "invalid length 14, expected struct Config with 15 elements"},
        {kArrayForm + ",{\"any\":1}]", "invalid length 16, expected fewer elements in array"},
        {compact_edited("{\"timeout_ms\":10000}", "[10000]"), ""},
        {compact_edited("{\"timeout_ms\":10000}", "[10000,1]"),
         "invalid length 2, expected fewer elements in array"},
        {compact_edited("{\"show_usage_cost\":false}", "[false]"), ""},
        {compact_edited("{\"show_usage_cost\":false}", "[]"),
         "invalid length 0, expected struct UiConfig with 1 element"},
        {compact_edited("{\"show_usage_cost\":false}", "[false,true]"),
         "invalid length 2, expected fewer elements in array"},
        {compact_edited("{\"show_usage_cost\":false}", "[0]"),
         "invalid type: integer `0`, expected a boolean"},
        {compact_edited(",\"cjk_only\":true", ""), "missing field `cjk_only`"},
        // Keys are visited in ascending byte order: "cache" before "engine"; absent
        // members are looked for only after every member was visited.
        {compact_edited(
             {{"\"engine\":\"google\"", "\"engine\":5"},
              {"\"cache\":{\"enabled\":true,\"directory\":\"cache\"}", "\"cache\":\"x\""}}),
         "invalid type: string \"x\", expected struct CacheConfig"},
        {compact_edited({{"\"engine\":\"google\"", "\"engine\":5"},
                         {",\"window\":{\"always_on_top\":true,\"opacity\":0.85,\"x\":-1,"
                          "\"y\":-1,\"w\":296,\"h\":400}",
                          ""}}),
         "invalid type: integer `5`, expected a string"},
        {compact_edited("\"engine\":\"google\"", "\"Engine\":\"google\""),
         "missing field `engine`"},
        {compact_edited("\"length_limit\":1000", "\"length_limit\":-5"),
         "invalid value: integer `-5`, expected u32"},
        {compact_edited("\"length_limit\":1000", "\"length_limit\":4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {compact_edited("\"length_limit\":1000", "\"length_limit\":1000.5"),
         "invalid type: floating point `1000.5`, expected u32"},
        {compact_edited("\"length_limit\":1000", "\"length_limit\":1e21"),
         "invalid type: floating point `1e+21`, expected u32"},
        {compact_edited("\"length_limit\":1000", "\"length_limit\":\"1000\""),
         "invalid type: string \"1000\", expected u32"},
        {compact_edited("\"timeout_ms\":10000", "\"timeout_ms\":-1"),
         "invalid value: integer `-1`, expected u64"},
        {compact_edited("\"opacity\":0.85", "\"opacity\":null"),
         "invalid type: null, expected f64"},
        {compact_edited("\"sidecar_port\":14366", "\"sidecar_port\":65536"),
         "invalid value: integer `65536`, expected u16"},
        {compact_edited("\"x\":-1", "\"x\":-2147483649"),
         "invalid value: integer `-2147483649`, expected i32"},
        {compact_edited("\"x\":-1", "\"x\":2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {compact_edited("\"x\":-1", "\"x\":true"), "invalid type: boolean `true`, expected i32"},
        {compact_edited("\"pricing\":{", "\"pricing\":{\"m\":{\"input\":1},"),
         "missing field `cached`"},
        {compact_edited("\"pricing\":{", "\"pricing\":[],\"x\":{"),
         "invalid type: sequence, expected a map"},
        {compact_edited("\"executable_names\":[\"Emuera*\",\"LazyLoading*\"]",
                        "\"executable_names\":\"x\""),
         "invalid type: string \"x\", expected a sequence"},
        {compact_edited("\"executable_names\":[", "\"executable_names\":[1,"),
         "invalid type: integer `1`, expected a string"},
        // Extra members at any level are never looked at.
        {compact_edited("\"ui\":{", "\"zz\":[{\"deep\":[1e300,null]}],\"ui\":{\"more\":{},"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(from_value(c.value), c.message) << c.value;
}

TEST(ConfigValue, DecodesEdgeValues) {
    // value_or lets a failed parse reach the decoder with a default Value instead of throwing; the
    // EXPECT has already recorded the failure.
    const auto decode = [](const std::string& config) {
        auto value = support::json::parse(config, 128);
        EXPECT_TRUE(value.has_value());
        return config_from_value(value.value_or(Value()));
    };
    auto big =
        decode(compact_edited("\"timeout_ms\":10000", "\"timeout_ms\":18446744073709551615"));
    ASSERT_TRUE(big.has_value()) << big.error().display();
    EXPECT_EQ(big->google.timeout_ms, 18446744073709551615ull);

    auto whole = decode(compact_edited("\"opacity\":0.85", "\"opacity\":1"));
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_EQ(whole->window.opacity, 1.0);

    Config empty_lists = default_config();
    empty_lists.gpt.pricing.clear();
    empty_lists.clipboard.process_filter.executable_names.clear();
    // An empty map and an empty list in compact form must decode back to empty containers.
    auto empty = decode(config_to_json(empty_lists));
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_EQ(*empty, empty_lists);

    auto min_x = decode(compact_edited("\"x\":-1", "\"x\":-2147483648"));
    ASSERT_TRUE(min_x.has_value());
    EXPECT_EQ(min_x->window.x, -2147483648);

    // The compact form the page receives decodes back to the same configuration.
    Config custom = default_config();
    custom.engine = "日本\"\\";
    // A very small opacity and an engine text with a quote and a backslash must survive compact
    // writing and value decoding.
    custom.window.opacity = 1e-300;
    auto back = decode(config_to_json(custom));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, custom);
}

// ---------------------------------------------------------------------------
// Hostile input

TEST(ConfigFuzz, RandomAndMutatedTextNeverCrashes) {
    // Mutations start from the compact default, so most texts stay close to valid JSON and reach
    // deeper decoder paths; the pieces open containers, start escapes, break numbers or break
    // UTF-8.
    const std::string base = config_to_json(default_config());
    const std::string pieces[] = {"{",    "}",   "[",       "]",     ",", ":", "\"",
                                  "\\",   "\\u", "\\ud800", "1e400", "-", "0", "true",
                                  "null", " ",   "\n",      "\xff",  "日"};
    for (unsigned seed = 0; seed < 2000; ++seed) {
        // A fresh generator per seed makes each iteration reproducible on its own from its seed.
        std::mt19937 rng(seed);
        std::string text;
        // Every fourth seed is up to 199 random bytes; the others apply one to four edits to the
        // base text.
        if (seed % 4 == 0) {
            const std::size_t size = rng() % 200;
            for (std::size_t i = 0; i < size; ++i)
                text += static_cast<char>(rng() & 0xFF);
        } else {
            text = base;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                // The position may equal the size, so inserts can append; erase stops at the end
                // of the text, and the overwrite checks that the position is in range.
                const std::size_t at = rng() % (text.size() + 1);
                switch (rng() % 3) {
                    case 0:
                        text.insert(at, pieces[rng() % std::size(pieces)]);
                        break;
                    case 1:
                        // Removes up to seven bytes.
                        text.erase(at, rng() % 8);
                        break;
                    default:
                        if (at < text.size())
                            text[at] = static_cast<char>(rng() & 0xFF);
                }
            }
        }
        auto decoded = parse_config_text(text);
        if (decoded) {
            // Whatever decodes writes back to a text that decodes to the same record.
            auto again = parse_config_text(config_to_json(*decoded));
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(*again, *decoded);
        } else {
            // A failure must name a position inside the text: a line from 1 and a column no
            // greater than the text's length.
            EXPECT_GE(decoded.error().line, 1u);
            EXPECT_LE(decoded.error().column, text.size());
        }
        // Texts the support parser accepts also go through the value decoder, whose failures must
        // carry a message and no line.
        if (auto value = support::json::parse(text, 128)) {
            auto from_page = config_from_value(*value);
            if (!from_page) {
                EXPECT_FALSE(from_page.error().message.empty());
                EXPECT_EQ(from_page.error().line, 0u);
            }
        }
    }
}

}  // namespace
