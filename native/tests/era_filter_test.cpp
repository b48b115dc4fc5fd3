/*
 * Tests the era text filter in three parts: the three character-class predicates, filter_era_text
 * on passages, and load_filter_blocks on block files read from disk. The filter tests cover block
 * removal, line-ending normalization, rejection of art runs, scene lines, blank-line trimming and
 * character counting against a limit. File tests write their input into a fresh TempDir. Read
 * failures are checked by capturing stderr and matching the exact message, which includes the
 * quoted path.
 */
#include "era_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system temp path, named from the run's random seed
// and the test name. Any leftover of that name is removed before it is created. The destructor
// removes it through an error_code overload, so a failure there cannot throw from a destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("era_filter_test_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Writes the bytes in binary mode, so there is no newline translation, and replaces any
    // earlier file of that name. The temporary stream is flushed and closed at the end of the
    // statement, before the path is returned.
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path p = path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST(EraFilterChars, Classes) {
    struct Case {
        char32_t c;
        bool cjk, art, japanese;
    };
    // The rows sit on range edges: 0x301F counts as Japanese but is not CJK, while 0x3020 is both.
    // 0x30FB and 0x30FC count as Japanese but are neither CJK nor art, and 0xFF5E is art while
    // 0xFF5F is not. In these rows every CJK character is also art.
    const Case cases[] = {
        {U'A', false, false, false},   {0x3000, false, false, true},  {0x3001, false, false, true},
        {0x301F, false, false, true},  {0x3020, true, true, true},    {0x3042, true, true, true},
        {0x30FB, false, false, true},  {0x30FC, false, false, true},  {0x30FD, true, true, true},
        {0x9FFF, true, true, true},    {0xA000, false, false, false}, {0xFF01, false, true, false},
        {0xFF5E, false, true, false},  {0xFF5F, false, false, false}, {0x2500, false, true, false},
        {0x259F, false, true, false},  {0x25A0, false, true, false},  {0x25A2, false, false, false},
        {0x25B2, false, true, false},  {0x25B3, false, false, false}, {0x25CF, false, true, false},
        {0x2605, false, true, false},  {0x2607, false, false, false}, {0xFFE3, false, true, false},
        {0x2026, false, false, false}, {0x24FF, false, false, false},
    };
    for (const Case& c : cases) {
        // Tags each failure with the code point in decimal, since gtest does not print the row.
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.c)));
        EXPECT_EQ(is_cjk_char(c.c), c.cjk);
        EXPECT_EQ(is_art_char(c.c), c.art);
        EXPECT_EQ(counts_as_japanese(c.c), c.japanese);
    }
}

TEST(EraFilter, KeptText) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> blocks;
        std::optional<std::string> text;  // absent: dropped
        // Defaults to 0, so most rows leave it out.
        std::size_t scene_lines = 0;
    };
    // Worked examples: "ああああ" is dropped while "ああい" passes, and "━━━" rejects while "━━" passes.
    // A run split by a line break ("あ━━\n━い") is not joined into one run. One rejecting run drops
    // the whole passage, even after a kept line. Full-width "！" counts as art, while ASCII "!",
    // ellipses, middle dots and prolonged sound marks do not.
    const Case cases[] = {
        {"plain japanese", "こんにちは", {}, "こんにちは"},
        {"three equal hiragana reject", "ああああ", {}, std::nullopt},
        {"two equal hiragana pass", "ああい", {}, "ああい"},
        {"prolonged sound marks are text", "あーーーーー", {}, "あーーーーー"},
        {"middle dots are text", "あ・・・・", {}, "あ・・・・"},
        {"ellipsis runs are text", "あ………", {}, "あ………"},
        {"ascii runs are text", "あ!!!!", {}, "あ!!!!"},
        {"box drawing run rejects", "あ━━━", {}, std::nullopt},
        {"two box drawing pass", "あ━━", {}, "あ━━"},
        {"black squares reject", "■■■あ", {}, std::nullopt},
        {"full-width exclamation rejects", "あ！！！", {}, std::nullopt},
        {"art split over lines passes", "あ━━\n━い", {}, "あ━━\n━い"},
        {"art after kept line rejects all", "あ\n\n★★★", {}, std::nullopt},
        {"english only drops", "Hello\nWorld", {}, std::nullopt, 2},
        {"empty after block removal", "[ART]", {"[ART]"}, std::nullopt},
        {"empty passage", "", {}, std::nullopt},
        {"blank between cjk kept", "あ\n\n  \nい", {}, "あ\n\n  \nい"},
        {"blank before first cjk dropped", "\n \nあ", {}, "あ"},
        {"blank after scene dropped", "あ\nscene\n\nい", {}, "あ\nい", 1},
        {"trailing blanks removed", "あ\n\n \n", {}, "あ"},
        {"ideographic spaces are blank", "あ\n\u3000\u3000\nx", {}, "あ", 1},
        {"ideographic line alone drops", "\u3000\u3000", {}, std::nullopt},
        {"punctuation is not cjk", "「」。", {}, std::nullopt, 1},
        {"crlf normalized", "あ\r\nい\rう", {}, "あ\nい\nう"},
        {"block removed twice", "XXあXX", {"XX"}, "あ"},
        {"blocks chained", "abcあ", {"b", "ac"}, "あ"},
        {"block is case-sensitive", "abあ", {"AB"}, "abあ", 0},
        {"empty block ignored", "あ", {""}, "あ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 0 disables the length check (see Counting), so too_long must be false on
        // every kept row.
        const auto got = filter_era_text(c.input, c.blocks, 0, LimitCount::AllCharacters);
        ASSERT_EQ(got.has_value(), c.text.has_value());
        // scene_lines and too_long are compared only for kept passages, so the count given on a
        // dropped row such as "english only drops" is not checked.
        if (got) {
            EXPECT_EQ(got->text, *c.text);
            EXPECT_EQ(got->scene_lines.size(), c.scene_lines);
            EXPECT_FALSE(got->too_long);
        }
    }
}

TEST(EraFilter, LfBlockLeavesEmptyLineThenDropped) {
    // The removed art leaves its line end behind; that blank line precedes the first CJK
    // line and is dropped.
    const auto got = filter_era_text("┏┓\r\n┗┛\r\nあ", {"┏┓\n┗┛"}, 0, LimitCount::AllCharacters);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "あ");
}

TEST(EraFilter, SceneLinesInOrder) {
    // Non-CJK lines between CJK lines are taken out of the text and become scene lines in input
    // order, keeping their surrounding spaces.
    const auto got = filter_era_text("first\nあ\n  second  \nい", {}, 0, LimitCount::AllCharacters);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->scene_lines, (std::vector<std::string>{"first", "  second  "}));
    EXPECT_EQ(got->text, "あ\nい");
}

TEST(EraFilter, Counting) {
    struct Case {
        const char* name;
        std::string input;
        std::uint32_t limit;
        LimitCount count;
        std::uint64_t char_count;
        bool too_long;
    };
    // Traced: "あい\nうえ" counts 5 under AllCharacters because the LF counts, and 4 under
    // JapaneseOnly, which skips LF and Latin. JapaneseOnly still counts the ideographic space,
    // brackets, middle dot and prolonged sound mark, giving 8. too_long needs the count to exceed
    // the limit: 3 of 3 is fine and 4 of 3 is not.
    const Case cases[] = {
        {"all counts lf", "あい\nうえ", 0, LimitCount::AllCharacters, 5, false},
        {"jp only skips lf and latin", "あいabc\nうえ", 0, LimitCount::JapaneseOnly, 4, false},
        {"jp only counts punctuation and spaces", "あ、\u3000「い」・ー", 0,
         LimitCount::JapaneseOnly, 8, false},
        {"all counts latin", "あabc", 0, LimitCount::AllCharacters, 4, false},
        {"limit equal is not too long", "あいう", 3, LimitCount::AllCharacters, 3, false},
        {"limit exceeded", "あいうえ", 3, LimitCount::AllCharacters, 4, true},
        {"limit zero never too long", std::string(3000, 'x') + "あ", 0, LimitCount::AllCharacters,
         3001, false},
        {"jp only under limit despite latin", "あい" + std::string(100, 'x'), 3,
         LimitCount::JapaneseOnly, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = filter_era_text(c.input, {}, c.limit, c.count);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->char_count, c.char_count);
        EXPECT_EQ(got->too_long, c.too_long);
    }
}

TEST(EraFilterBlocks, FileStructure) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> blocks;
    };
    // A line holding only "-", with ASCII or ideographic blanks around it, separates blocks. A CR
    // before LF is removed, but a lone CR stays. Empty lines at a block's edges are trimmed, while
    // blank-only lines inside a block stay. A BOM stays part of the first line, so the BOM
    // followed by "-" is not a separator.
    const Case cases[] = {
        {"no separator is one block", "a\nb\n", {"a\nb"}},
        {"separators only", "-\n-\n - \n", {}},
        {"empty file", "", {}},
        {"two blocks", "a\n-\nb", {"a", "b"}},
        {"crlf file", "a\r\nb\r\n-\r\nc\r\n", {"a\nb", "c"}},
        {"dash with blanks", "a\n  -\t\nb", {"a", "b"}},
        {"dash with ideographic spaces", "a\n\u3000-\u3000\nb", {"a", "b"}},
        {"two dashes is a line", "a\n--\nb", {"a\n--\nb"}},
        {"surrounding empty lines removed", "\n\na\n\nb\n\n\n-\n\nc\n\n", {"a\n\nb", "c"}},
        {"blank-only line stays", "a\n   \nb", {"a\n   \nb"}},
        {"leading blanks of a line stay", "  a  \n-", {"  a  "}},
        {"bom kept in first line", "\xEF\xBB\xBF-\na", {"\xEF\xBB\xBF-\na"}},
        {"bom line then separator", "\xEF\xBB\xBFx\n-\na", {"\xEF\xBB\xBFx", "a"}},
        {"lone cr stays in line", "a\rb\n-", {"a\rb"}},
        {"cr of a last line without lf stays", "a\n-\nb\r", {"a", "b\r"}},
        {"cr lf of a last line removed", "a\n-\nb\r\n", {"a", "b"}},
        {"trailing empty block dropped", "a\n-\n\n\n", {"a"}},
    };
    // One directory serves all rows; each row overwrites the same file name before loading it.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const auto got = load_filter_blocks(dir.write("era_filter.txt", c.file));
        // A readable file must load without writing anything to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(got, c.blocks);
    }
}

TEST(EraFilterBlocks, ReadFailures) {
    TempDir dir;
    fs::create_directory(dir.path / "folder.txt");
    // Its second line holds bytes that are not valid UTF-8, so decoding fails after the first
    // line.
    const auto bad = dir.write("bad.txt", "a\n\xFF\xFE\n");
    // A named pipe that no one writes to: reading it would wait for ever.
    ASSERT_EQ(::mkfifo((dir.path / "pipe.txt").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string message;
    };
    // Each failure gives no blocks and one stderr line. Open failures end in "(os error N)"
    // (ENOENT is 2, EISDIR is 21), invalid bytes give the UTF-8 message, and the FIFO must be
    // rejected as not a regular file before any read.
    const Case cases[] = {
        {dir.path / "missing.txt", "No such file or directory (os error 2)"},
        {dir.path / "folder.txt", "Is a directory (os error 21)"},
        {bad, "stream did not contain valid UTF-8"},
        {dir.path / "pipe.txt", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_filter_blocks(c.path).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[era_filter] failed to read filter file \"" + c.path.string() +
                      "\": " + c.message + "\n");
    }
}

TEST(EraFilterBlocks, PathIsQuotedAndEscaped) {
    TempDir dir;
    const fs::path p = dir.path / "a\"b.txt";
    testing::internal::CaptureStderr();
    load_filter_blocks(p);
    const std::string err = testing::internal::GetCapturedStderr();
    // The quote in the file name is printed as backslash-quote inside the quoted path. The file
    // does not exist, so the reason is the not-found one.
    EXPECT_NE(err.find("a\\\"b.txt\": No such file"), std::string::npos) << err;
}

TEST(EraFilterBlocks, LoadedBlocksRemoveArt) {
    TempDir dir;
    const auto blocks =
        load_filter_blocks(dir.write("f.txt", "╔═╗\r\n║x║\r\n╚═╝\r\n-\r\n【END】\r\n"));
    ASSERT_EQ(blocks.size(), 2u);
    // The CRLF file yields LF blocks, so the three-line frame still matches the LF text. Removing
    // the frame leaves a newline before the greeting, which is dropped as a blank before the first
    // CJK line.
    const auto got =
        filter_era_text("╔═╗\n║x║\n╚═╝\nこんにちは【END】", blocks, 0, LimitCount::AllCharacters);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "こんにちは");
}

}  // namespace
