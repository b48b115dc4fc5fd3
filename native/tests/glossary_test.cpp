/*
 * Tests the glossary feature end to end. parse_glossary turns text into an ordered list of
 * entries. load_glossary reads a file and writes either the entry count or the failure reason to
 * stderr. glossary_candidates and locate_glossary_file decide whose copy of the file is used.
 * apply_glossary rewrites a translation by replacing each entry's variants with its translation.
 * Each call that logs is wrapped in a StderrCapture, and the whole captured text is compared. Each
 * test or case builds its folders under a fresh TempDir, so nothing carries over between them.
 */
#include "glossary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::StderrCapture;
using test_support::TempDir;

namespace {

// Creates the parent folders first so callers can name files in folders that do not exist yet. The
// temporary ofstream is closed at the end of the statement, so the bytes are on disk before any
// later read.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds an expected entry with key, translation and variants in the same order as the fields of
// GlossaryEntry.
GlossaryEntry entry(std::string key, std::string translation, std::vector<std::string> variants) {
    return GlossaryEntry{std::move(key), std::move(translation), std::move(variants)};
}

// Each line is parsed on its own, so each case shows one rule. Whitespace, including tab and the
// ideographic space U+3000, is trimmed from every piece, and empty variants are dropped. Only the
// first "=" splits the key from the rest. A line gives nothing if it is blank, has no "=", has an
// empty key or translation, or starts with "#" once trimmed.
TEST(GlossaryFormat, EachLineGivesAnEntryOrNothing) {
    struct Case {
        std::string line;
        std::optional<GlossaryEntry> want;
    };
    const Case cases[] = {
        {"key=value", entry("key", "value", {})},
        {"猫=cat|ネコ|ねこ", entry("猫", "cat", {"ネコ", "ねこ"})},
        {"  key  =  translation  |  v1  |  v2  ", entry("key", "translation", {"v1", "v2"})},
        {"k = t | a || b |", entry("k", "t", {"a", "b"})},
        {"k=t|", entry("k", "t", {})},
        {"k=t| | \t |", entry("k", "t", {})},
        {"a=b=c|d=e", entry("a", "b=c", {"d=e"})},  // later "=" belong to the pieces
        {"k#1 = t#2 | v#3", entry("k#1", "t#2", {"v#3"})},
        {"\t\u3000key\u3000=\u3000訳\u3000|\u3000変\u3000", entry("key", "訳", {"変"})},
        {"k = two words | a b", entry("k", "two words", {"a b"})},
        {"k=t\rx|v", entry("k", "t\rx", {"v"})},  // a carriage return inside a line is text
        {"Key=Value|value", entry("Key", "Value", {"value"})},
        {"\xEF\xBB\xBFk=t|v", entry("\xEF\xBB\xBFk", "t", {"v"})},  // a byte-order mark is text
        {"\xEF\xBB\xBF# c=x", entry("\xEF\xBB\xBF# c", "x", {})},
        // Lines that give nothing.
        {"", std::nullopt},
        {" \t\u3000 ", std::nullopt},
        {"# comment", std::nullopt},
        {"   # indented = comment | x", std::nullopt},
        {"#k=t|v", std::nullopt},
        {"no equals sign | v", std::nullopt},
        {"=t|v", std::nullopt},
        {"  = t | v", std::nullopt},
        {"k=", std::nullopt},
        {"k=   ", std::nullopt},
        {"k=|v", std::nullopt},
        {"k= | v", std::nullopt},
        {"\xEF\xBB\xBF# comment", std::nullopt},  // no "=": skipped for that reason alone
    };
    // A line that should give an entry must give exactly one. ASSERT ends the case before got[0]
    // could be read from an empty result.
    for (const auto& c : cases) {
        const Glossary got = parse_glossary(c.line);
        if (c.want) {
            ASSERT_EQ(got.size(), 1u) << c.line;
            EXPECT_EQ(got[0], *c.want) << c.line;
        } else {
            EXPECT_TRUE(got.empty()) << c.line;
        }
    }
}

// The same lines are joined with LF and with CRLF, then tried again without the final line end;
// all four inputs must give the same three entries in file order. Two entries with the same key
// are both kept, not merged.
TEST(GlossaryFormat, LinesKeepFileOrderAndLineEndsDoNotMatter) {
    const std::string lines[] = {
        "# a glossary", "", "猫 = cat | ネコ", "猫 = kitty | ねこ", "skipped", "犬=dog|イヌ|いぬ",
    };
    const Glossary want = {entry("猫", "cat", {"ネコ"}), entry("猫", "kitty", {"ねこ"}),
                           entry("犬", "dog", {"イヌ", "いぬ"})};
    std::string lf, crlf;
    for (const auto& l : lines) {
        lf += l + "\n";
        crlf += l + "\r\n";
    }
    EXPECT_EQ(parse_glossary(lf), want);
    EXPECT_EQ(parse_glossary(crlf), want);
    EXPECT_EQ(parse_glossary(lf.substr(0, lf.size() - 1)), want);  // no line end at the end
    EXPECT_EQ(parse_glossary(crlf.substr(0, crlf.size() - 2)), want);
    // A doubled carriage return before the line feed still leaves the translation as plain b. A
    // carriage return in the middle of a line, as in the earlier case, stays in the text.
    EXPECT_EQ(parse_glossary("a=b\r\r\nc=d"), (Glossary{entry("a", "b", {}), entry("c", "d", {})}));
}

// Of the four lines only one gives an entry. The first starts with a byte-order mark, so it is not
// a comment, but it has no "=". Then "=x" has an empty key and "nope" has no "=". The log counts
// only the kept entry.
TEST(LoadGlossary, ReadsTheFileAndLogsTheCount) {
    TempDir tmp;
    const fs::path path = tmp.path() / "glossary.txt";
    write_file(path, "\xEF\xBB\xBF# terms\r\nキャラ = character | キャラ\r\n=x\r\nnope\r\n");
    StderrCapture capture;
    const Glossary got = load_glossary(path);
    EXPECT_EQ(capture.finish(), "[glossary] loaded 1 entries from " + path.string() + "\n");
    EXPECT_EQ(got, (Glossary{entry("キャラ", "character", {"キャラ"})}));
}

// An empty file is a successful load of zero entries, logged with the same count message rather
// than as a failure.
TEST(LoadGlossary, EmptyFileGivesNoEntries) {
    TempDir tmp;
    const fs::path path = tmp.path() / "empty.txt";
    write_file(path, "");
    StderrCapture capture;
    EXPECT_TRUE(load_glossary(path).empty());
    EXPECT_EQ(capture.finish(), "[glossary] loaded 0 entries from " + path.string() + "\n");
}

// Each case is a path that load_glossary must refuse, paired with the reason text that follows the
// path in the log. The first two reasons match the standard strerror text for ENOENT and EISDIR;
// the others are load_glossary's own wording.
TEST(LoadGlossary, UnreadableFileLogsWhyAndGivesNothing) {
    TempDir tmp;
    write_file(tmp.path() / "latin1.txt", "caf\xE9=coffee|caf\xE9\n");
    fs::create_directories(tmp.path() / "folder.txt");
    // A named pipe that no one writes to: reading it would wait for ever.
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe.txt").c_str(), 0600), 0);
    // Sparse, 1 TiB: no room on disk, more than the memory of the machines the tests run on.
    write_file(tmp.path() / "huge.txt", "");
    // resize_file only changes the file's length and writes no data, so the test uses no disk
    // space. load_glossary has to refuse the file because of its size.
    fs::resize_file(tmp.path() / "huge.txt", std::uintmax_t{1} << 40);
    struct Case {
        fs::path path;
        std::string reason;
    };
    // The pipe and /dev/null are both refused as not regular files without being read, which is
    // why the pipe case does not hang the test.
    const Case cases[] = {
        {tmp.path() / "missing.txt", "No such file or directory"},
        {tmp.path() / "folder.txt", "Is a directory"},
        {tmp.path() / "pipe.txt", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {tmp.path() / "huge.txt", "too large to read into memory"},
        {tmp.path() / "latin1.txt", "the file is not valid UTF-8 text"},
    };
    // A fresh capture for each case keeps each log line separate. Every failure returns an empty
    // glossary to the caller instead of an error.
    for (const auto& c : cases) {
        StderrCapture capture;
        EXPECT_TRUE(load_glossary(c.path).empty()) << c.path;
        EXPECT_EQ(capture.finish(),
                  "[glossary] failed to load " + c.path.string() + ": " + c.reason + "\n");
    }
}

// The candidate folders of one search, each holding a copy of the file or not.
struct SearchSetup {
    // Lays out one folder per role under root. cwd sits inside parent, so cwd/.. is parent. parent
    // is not in the loop, but it still exists because create_directories makes it as an ancestor
    // of cwd.
    explicit SearchSetup(const fs::path& root)
        : resource(root / "res"),
          config(root / "conf"),
          exe(root / "bin"),
          parent(root / "up"),
          cwd(root / "up" / "work") {
        for (const auto& dir : {resource, config, exe, cwd})
            fs::create_directories(dir);
    }
    // Only the resource, executable and working folders go into SearchFolders. The config folder
    // is reached through config_path(), and the parent through the working folder's "..".
    SearchFolders folders() const { return {resource, exe, cwd}; }
    fs::path config_path() const { return config / "config.json"; }

    fs::path resource, config, exe, parent, cwd;
};

// Each case puts copies in some roles and expects the earliest role in the order resource, config,
// executable, working folder, then parent. For example, copies in config and cwd give the config
// copy even though config is not part of folders().
TEST(LocateGlossary, FirstFolderHoldingTheFileWins) {
    struct Case {
        std::vector<std::string> copies;  // folders with a copy, by role
        std::string want;                 // the role of the folder found
    };
    const Case cases[] = {
        {{"resource", "config", "exe", "cwd", "parent"}, "resource"},
        {{"config", "exe", "cwd", "parent"}, "config"},
        {{"resource", "config"}, "resource"},
        {{"config", "cwd"}, "config"},
        {{"exe", "cwd", "parent"}, "exe"},
        {{"cwd", "parent"}, "cwd"},
        {{"parent"}, "parent"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        SearchSetup s(tmp.path());
        // Maps a role to the path of its copy. parent is this lambda's fallback, so any unlisted
        // role name maps to it.
        const auto folder = [&](const std::string& role) {
            if (role == "resource")
                return s.resource / "glossary.txt";
            if (role == "config")
                return s.config / "glossary.txt";
            if (role == "exe")
                return s.exe / "glossary.txt";
            if (role == "cwd")
                return s.cwd / "glossary.txt";
            return s.cwd / ".." / "glossary.txt";  // ".." stays a component
        };
        // Each copy holds a different one-line glossary, but only the path that is found gets
        // checked.
        for (const auto& role : c.copies)
            write_file(folder(role), "k=" + role);
        StderrCapture capture;
        const auto found = locate_glossary_file(s.folders(), s.config_path(), "glossary.txt");
        // A successful search writes nothing to stderr.
        EXPECT_EQ(capture.finish(), "");
        ASSERT_TRUE(found.has_value()) << c.want;
        // native() strings are compared so that the exact spelling must match, including the ".."
        // component, rather than two paths that name the same file.
        EXPECT_EQ(found->native(), folder(c.want).native());
    }
}

// With no copy anywhere the search returns nullopt and logs the name exactly as the caller passed
// it, space included, not a path joined to a folder.
TEST(LocateGlossary, NothingFoundLogsTheNameAsWritten) {
    TempDir tmp;
    SearchSetup s(tmp.path());
    write_file(s.resource / "other.txt", "k=v");
    StderrCapture capture;
    EXPECT_EQ(locate_glossary_file(s.folders(), s.config_path(), "my glossary.txt"), std::nullopt);
    EXPECT_EQ(capture.finish(), "[glossary] my glossary.txt not found — glossary disabled\n");
}

// A folder given as nullopt adds no candidate, and neither does a config path with no parent
// folder. With no folders at all the candidate list is empty, and the search logs the usual
// not-found line.
TEST(LocateGlossary, UnknownFoldersAreLeftOut) {
    TempDir tmp;
    SearchSetup s(tmp.path());
    write_file(s.exe / "glossary.txt", "k=v");
    // Without a resource directory and with a configuration path that has no parent,
    // the executable's folder is the first candidate.
    EXPECT_EQ(glossary_candidates({std::nullopt, s.exe, std::nullopt}, "config.json", "g.txt"),
              std::vector<fs::path>{s.exe / "g.txt"});
    // The executable's copy is found because it is the first candidate that exists, ahead of the
    // working folder.
    EXPECT_EQ(locate_glossary_file({std::nullopt, s.exe, s.cwd}, "config.json", "glossary.txt"),
              s.exe / "glossary.txt");
    EXPECT_EQ(glossary_candidates({}, "config.json", "g.txt"), std::vector<fs::path>{});
    StderrCapture capture;
    EXPECT_EQ(locate_glossary_file({}, "config.json", "glossary.txt"), std::nullopt);
    EXPECT_EQ(capture.finish(), "[glossary] glossary.txt not found — glossary disabled\n");
}

// An absolute name is never joined to a folder. Every candidate equals the name itself, so the
// copy in the resource folder is ignored. The search only succeeds once the file exists at that
// exact path.
TEST(LocateGlossary, AbsoluteNameIsEveryCandidate) {
    TempDir tmp;
    SearchSetup s(tmp.path());
    const fs::path absolute = tmp.path() / "elsewhere" / "terms.txt";
    write_file(s.resource / "terms.txt", "k=v");  // not looked at
    for (const auto& candidate :
         glossary_candidates(s.folders(), s.config_path(), absolute.string())) {
        EXPECT_EQ(candidate, absolute);
    }
    StderrCapture capture;
    EXPECT_EQ(locate_glossary_file(s.folders(), s.config_path(), absolute.string()), std::nullopt);
    EXPECT_EQ(capture.finish(),
              "[glossary] " + absolute.string() + " not found — glossary disabled\n");
    write_file(absolute, "k=v");
    EXPECT_EQ(locate_glossary_file(s.folders(), s.config_path(), absolute.string()), absolute);
}

// A relative name with a folder part is joined whole to each folder. Only the working folder holds
// terms/ja.txt, so that candidate wins.
TEST(LocateGlossary, NameWithAFolderPartIsJoinedToEachFolder) {
    TempDir tmp;
    SearchSetup s(tmp.path());
    write_file(s.cwd / "terms" / "ja.txt", "k=v");
    EXPECT_EQ(locate_glossary_file(s.folders(), s.config_path(), "terms/ja.txt"),
              s.cwd / "terms" / "ja.txt");
}

// A folder that merely has the file's name counts as found. It stops the search before the working
// folder's real file, and the problem only shows up when load_glossary reports Is a directory.
TEST(LocateGlossary, FolderAsTheNameIsFoundAndThenFailsToLoad) {
    TempDir tmp;
    SearchSetup s(tmp.path());
    // create_directories makes a folder under the glossary's name, so the name exists but is not a
    // file.
    fs::create_directories(s.config / "glossary.txt");
    write_file(s.cwd / "glossary.txt", "k=v|x");  // later candidate, not reached
    const auto found = locate_glossary_file(s.folders(), s.config_path(), "glossary.txt");
    ASSERT_EQ(found, s.config / "glossary.txt");
    StderrCapture capture;
    EXPECT_TRUE(load_glossary(*found).empty());
    EXPECT_EQ(capture.finish(),
              "[glossary] failed to load " + found->string() + ": Is a directory\n");
}

// of_process keeps the resource folder as given and takes the parent of the executable path. An
// executable path with no folder part, or no path at all, gives no executable folder. The working
// folder is the process's current path.
TEST(SearchFoldersOfProcess, TakesTheExecutablesParentAndTheWorkingDirectory) {
    const auto folders = SearchFolders::of_process(fs::path("/res"), fs::path("/opt/app/run"));
    EXPECT_EQ(folders.resource_dir, fs::path("/res"));
    EXPECT_EQ(folders.executable_dir, fs::path("/opt/app"));
    EXPECT_EQ(folders.current_dir, fs::current_path());
    const auto bare = SearchFolders::of_process(std::nullopt, fs::path("run"));
    EXPECT_EQ(bare.resource_dir, std::nullopt);
    EXPECT_EQ(bare.executable_dir, std::nullopt);
    EXPECT_EQ(SearchFolders::of_process(std::nullopt, std::nullopt).executable_dir, std::nullopt);
}

// Each variant of each entry is replaced in one left-to-right pass over the current text, and each
// pass works on the output of the pass before. Example: "aaa" with aa becoming b matches at 0,
// gives b and resumes at 2, where one a is left, so the result is ba.
TEST(ApplyGlossary, ReplacesVariantsInOrderWithoutOverlap) {
    struct Case {
        Glossary glossary;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {{}, "unchanged", "unchanged"},
        {{entry("k", "x", {"a"})}, "", ""},
        {{entry("猫", "cat", {"ネコ", "ねこ"})}, "ネコとねこ", "catとcat"},
        // An entry without variants changes nothing; its key is not used.
        {{entry("Alice", "Bob", {})}, "Alice met Alice", "Alice met Alice"},
        // Exact, case-sensitive, no word boundaries.
        {{entry("k", "dog", {"Cat"})}, "cat Cat CAT concatenate", "cat dog CAT concatenate"},
        {{entry("k", "X", {"cat"})}, "concatenate", "conXenate"},
        // Matches do not overlap and scanning resumes after each match.
        {{entry("k", "b", {"aa"})}, "aaa", "ba"},
        {{entry("k", "b", {"aa"})}, "aaaa", "bb"},
        // Inserted text is not scanned again by the same variant.
        {{entry("k", "aa", {"a"})}, "aba", "aabaa"},
        // A variant inside its own translation also matches a correct occurrence.
        {{entry("k", "catalog", {"cat"})}, "a catalog", "a catalogalog"},
        // Later variants and entries work on the result so far.
        {{entry("k", "X", {"ab", "b"})}, "ab b", "X X"},
        {{entry("k", "bc", {"a", "b"})}, "a", "bcc"},
        {{entry("k1", "B", {"A"}), entry("k2", "C", {"B"})}, "A B", "C C"},
        {{entry("k2", "C", {"B"}), entry("k1", "B", {"A"})}, "A B", "B C"},
    };
    // Order matters: for variants a and b of translation bc on "a", the a pass gives bc, then the
    // b pass turns that b into bc, giving bcc. Swapping the two entries in the last pair of cases
    // likewise turns "A B" into "B C" instead of "C C".
    for (const auto& c : cases)
        EXPECT_EQ(apply_glossary(c.glossary, c.text), c.want) << c.text;
}

// Loads a file with CRLF endings and a comment line, then applies it. Both variants of the first
// entry become its translation, and the lowercase variant changes only the lowercase word. The
// input is checked again afterwards to show that apply_glossary returns a new string and leaves
// its argument unchanged.
TEST(ApplyGlossary, LoadedFileAppliesAsWritten) {
    TempDir tmp;
    const fs::path path = tmp.path() / "glossary.txt";
    write_file(path, "美咲 = Misaki | ミサキ | Misaky\r\n# old\r\nmaid = Maid | maid\r\n");
    StderrCapture capture;
    const Glossary glossary = load_glossary(path);
    // The load log is not checked here; finish() ends the capture before apply_glossary runs.
    capture.finish();
    const std::string translation = "ミサキ the maid said Misaky.";
    EXPECT_EQ(apply_glossary(glossary, translation), "Misaki the Maid said Misaki.");
    EXPECT_EQ(translation, "ミサキ the maid said Misaky.");
}

}  // namespace
