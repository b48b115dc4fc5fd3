/*
 * Tests the player-character reader. read_utf16_field scans raw save bytes for a key written in
 * UTF-16LE, followed by a length byte and the value, and returns the value as UTF-8.
 * detect_from_save picks a save in the sav folder beside the foreground executable, reads NAME and
 * CALLNAME from it, and logs what it does to standard error. The SaveFolder fixture builds that
 * folder fresh for each test, writes saves with chosen ages, and captures the log, so tests
 * compare both the returned PlayerCharacter and the exact log text. u16 and field build the byte
 * layouts by hand.
 */
#include "player_character.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends a zero high byte after each char, so "NA" becomes N,0,A,0. This is correct only for
// ASCII, since each byte is taken as one unit.
std::string u16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// key as UTF-16LE, a length byte, then the value's UTF-16LE units.
std::string field(std::string_view key, std::u16string_view value) {
    std::string out = u16(key);
    // The length byte counts bytes, not units: "Bob" writes 6. One byte holds values up to 127
    // units, as LongestValue uses.
    out += static_cast<char>(value.size() * 2);
    for (char16_t u : value) {
        // Low byte first, then high byte, which is little-endian order. A surrogate pair goes out
        // as two separate units.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

TEST(ReadUtf16Field, Table) {
    struct Case {
        const char* name;
        std::string data;
        const char* key;
        const char* prefix;
        std::string value;
    };
    const std::string junk("\x01\x02\x03", 3);
    // Per these cases, a key hit directly preceded by prefix is passed over, so NAME inside
    // CALLNAME is skipped. Hits with a zero, odd or overrunning length are also skipped and the
    // search goes on. A key at the very end ends the search, and lone surrogates become U+FFFD.
    const Case cases[] = {
        {"plain", junk + field("NAME", u"あなた") + junk, "NAME", "CALL", "あなた"},
        {"odd offset", "x" + field("NAME", u"Bob"), "NAME", "", "Bob"},
        {"callname before name skipped",
         field("CALLNAME", u"ご主人") + junk + field("NAME", u"太郎"), "NAME", "CALL", "太郎"},
        {"callname itself", field("CALLNAME", u"ご主人"), "CALLNAME", "", "ご主人"},
        {"only callname gives no name", field("CALLNAME", u"ご主人"), "NAME", "CALL", ""},
        {"zero length skipped", u16("NAME") + std::string(1, '\0') + field("NAME", u"B"), "NAME",
         "", "B"},
        {"odd length skipped", u16("NAME") + "\x03" + "abc" + field("NAME", u"C"), "NAME", "", "C"},
        {"length past end", u16("NAME") + "\x08" + "ab", "NAME", "", ""},
        {"length past end then valid", u16("NAME") + "\x40" + field("NAME", u"D"), "NAME", "", "D"},
        {"key at end", junk + u16("NAME"), "NAME", "", ""},
        {"key at end stops search", u16("NAME"), "NAME", "", ""},
        {"lone high surrogate",
         field("NAME",
               u"a\xD800"
               "b"),
         "NAME", "", "a\uFFFDb"},
        {"lone low surrogate", field("NAME", u"\xDC00"), "NAME", "", "\uFFFD"},
        {"pair kept", field("NAME", u"\U0001F600"), "NAME", "", "\U0001F600"},
        {"no key", junk, "NAME", "", ""},
        {"empty data", "", "NAME", "", ""},
        {"ascii key not utf16", "NAME\x02xx", "NAME", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_utf16_field(c.data, c.key, c.prefix), c.value);
    }
}

TEST(ReadUtf16Field, LongestValue) {
    const std::u16string value(127, u'x');
    // 127 units is 254 bytes, the largest even length one byte can hold.
    EXPECT_EQ(read_utf16_field(field("NAME", value), "NAME", ""), std::string(127, 'x'));
    // 255 is odd: passed over.
    std::string data = u16("NAME") + "\xFF" + std::string(255, 'a');
    EXPECT_EQ(read_utf16_field(data, "NAME", ""), "");
}

TEST(ReadUtf16Field, KeyStraddlingTheEnd) {
    // Seven of the key's eight bytes, so its last unit lacks its high byte and must not count as a
    // hit.
    const std::string data = u16("NAME").substr(0, 7);
    EXPECT_EQ(read_utf16_field(data, "NAME", ""), "");
}

// Gives each test its own root named after the test, with saves in game/sav and the executable
// path game/Emuera1824.exe. detect_from_save is expected to look in the sav folder beside that
// path.
class SaveFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("player_character_test_" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears leftovers from an earlier run that did not reach TearDown.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "game" / "sav");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(m_root, ec);
    }
    fs::path save(const std::string& name, const std::string& bytes, int age_seconds) {
        const fs::path p = m_root / "game" / "sav" / name;
        std::ofstream(p, std::ios::binary) << bytes;
        // Backdates the modification time by age_seconds, so a larger age makes a save older and
        // tests control which one is newest.
        fs::last_write_time(p,
                            fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
        return p;
    }
    ForegroundSource game() const {
        const fs::path exe = m_root / "game" / "Emuera1824.exe";
        // The executable never exists; only its path is used.
        return [exe] { return std::optional<fs::path>(exe); };
    }
    struct Result {
        std::optional<PlayerCharacter> pc;
        std::string log;
    };
    // The capture wraps only detect_from_save, so log holds just that call's output.
    Result detect() {
        testing::internal::CaptureStderr();
        auto pc = detect_from_save(game());
        return {pc, testing::internal::GetCapturedStderr()};
    }
    std::string reading(const std::string& name) const {
        return "[player_character] reading save: " + (m_root / "game" / "sav" / name).string() +
               "\n";
    }
    fs::path m_root;
};

std::string names(const char16_t* name, const char16_t* callname) {
    // Puts CALLNAME ahead of NAME with filler bytes around them, so reading NAME must skip the
    // NAME inside CALLNAME.
    return "\x10\x20" + field("CALLNAME", callname) + "\x00\x01" + field("NAME", name);
}

// global.sav and autosave.sav are newer, yet the newest other .sav file is read. The log holds the
// reading line, then the detected line.
TEST_F(SaveFolder, NewestNumberedSaveWinsOverGlobal) {
    save("save01.sav", names(u"古い", u"a"), 300);
    save("save02.sav", names(u"新しい", u"ご主人様"), 100);
    save("global.sav", names(u"global", u"g"), 0);
    save("autosave.sav", names(u"auto", u"g"), 0);
    const auto r = detect();
    ASSERT_TRUE(r.pc);
    EXPECT_EQ(*r.pc, (PlayerCharacter{"新しい", "ご主人様"}));
    EXPECT_EQ(r.log, reading("save02.sav") +
                         "[player_character] detected: name=\"新しい\" callname=\"ご主人様\"\n");
}

// Upper-case SAVE01.SAV and notes.txt are ignored, so global.sav is used first, then autosave.sav.
// When neither is left, there is no result and nothing is logged.
TEST_F(SaveFolder, Fallbacks) {
    save("global.sav", names(u"G", u"g"), 10);
    save("autosave.sav", names(u"A", u"a"), 0);
    save("SAVE01.SAV", names(u"upper", u"u"), 0);  // the suffix test is case-sensitive
    save("notes.txt", names(u"txt", u"t"), 0);
    EXPECT_EQ(detect().pc->name, "G");
    fs::remove(m_root / "game" / "sav" / "global.sav");
    EXPECT_EQ(detect().pc->name, "A");
    fs::remove(m_root / "game" / "sav" / "autosave.sav");
    const auto r = detect();
    EXPECT_FALSE(r.pc);
    EXPECT_EQ(r.log, "");
}

// When modification times tie, the first file in directory listing order is read. The test
// therefore asks directory_iterator for that order instead of assuming alphabetical order.
TEST_F(SaveFolder, EqualTimesKeepListingOrder) {
    const auto when = fs::file_time_type::clock::now() - 50s;
    for (const char* n : {"a.sav", "b.sav", "c.sav"}) {
        const fs::path p = m_root / "game" / "sav" / n;
        std::ofstream(p, std::ios::binary) << names(u"x", u"y");
        fs::last_write_time(p, when);
    }
    fs::path first_listed;
    for (const auto& e : fs::directory_iterator(m_root / "game" / "sav")) {
        first_listed = e.path();
        break;
    }
    const auto r = detect();
    // Only the first log line is compared, since which file was read shows in the reading line
    // alone.
    EXPECT_EQ(r.log.substr(0, r.log.find('\n') + 1),
              "[player_character] reading save: " + first_listed.string() + "\n");
}

// The newest entry is chosen before its type is known. Reading a directory fails with no fallback
// to save01.sav and no detected line.
TEST_F(SaveFolder, NewestFolderNamedSavFailsQuietly) {
    save("save01.sav", names(u"N", u"C"), 100);
    fs::create_directory(m_root / "game" / "sav" / "old.sav");
    fs::last_write_time(m_root / "game" / "sav" / "old.sav", fs::file_time_type::clock::now());
    const auto r = detect();
    EXPECT_FALSE(r.pc);
    EXPECT_EQ(r.log, reading("old.sav"));
}

TEST_F(SaveFolder, NewestNamedPipeFailsQuietly) {
    save("save01.sav", names(u"N", u"C"), 100);
    // A named pipe that no one writes to: reading it would wait for ever.
    ASSERT_EQ(::mkfifo((m_root / "game" / "sav" / "save02.sav").c_str(), 0600), 0);
    // The test finishing at all shows the pipe is not read in a way that blocks. As with the
    // folder, nothing else is tried.
    const auto r = detect();
    EXPECT_FALSE(r.pc);
    EXPECT_EQ(r.log, reading("save02.sav"));
}

TEST_F(SaveFolder, EmptyNamesGiveNoneAfterTheLine) {
    // A NAME with length zero leaves both fields empty. The detected line is still logged, but the
    // result is none.
    save("save01.sav", u16("NAME") + std::string(1, '\0') + "junk", 0);
    const auto r = detect();
    EXPECT_FALSE(r.pc);
    EXPECT_EQ(r.log,
              reading("save01.sav") + "[player_character] detected: name=\"\" callname=\"\"\n");
}

TEST_F(SaveFolder, OnlyCallname) {
    // A callname alone is enough for a result. In the log, its quotes are escaped with
    // backslashes.
    save("save01.sav", field("CALLNAME", u"お\"兄\"ちゃん"), 0);
    const auto r = detect();
    ASSERT_TRUE(r.pc);
    EXPECT_EQ(*r.pc, (PlayerCharacter{"", "お\"兄\"ちゃん"}));
    EXPECT_EQ(r.log,
              reading("save01.sav") +
                  "[player_character] detected: name=\"\" callname=\"お\\\"兄\\\"ちゃん\"\n");
}

TEST_F(SaveFolder, BadFiles) {
    // Zero bytes, then random bytes: no crash, none unless a field happens to appear.
    save("save01.sav", "", 0);
    auto r = detect();
    EXPECT_FALSE(r.pc);
    EXPECT_EQ(r.log,
              reading("save01.sav") + "[player_character] detected: name=\"\" callname=\"\"\n");
    // The fixed seed keeps the 64 KiB of noise the same on every run, so the EXPECT_FALSE below
    // can be repeated.
    std::mt19937 gen(7);
    std::string noise(1 << 16, '\0');
    for (char& c : noise) {
        c = static_cast<char>(gen());
    }
    save("save01.sav", noise, 0);
    r = detect();
    EXPECT_FALSE(r.pc);
}

// A missing folder, no foreground, a bare executable name, and a sav that is a file all give none.
// The shared capture shows that none of these cases writes to standard error.
TEST_F(SaveFolder, NoFolderOrNoForeground) {
    fs::remove_all(m_root / "game" / "sav");
    EXPECT_FALSE(detect().pc);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(detect_from_save([] { return std::optional<fs::path>(); }));
    EXPECT_FALSE(detect_from_save([] { return std::optional<fs::path>("Emuera.exe"); }));
    // A "sav" that is a file, not a folder.
    std::ofstream(m_root / "game" / "sav") << "x";
    EXPECT_FALSE(detect_from_save(game()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Expects compact JSON with name before callname and embedded quotes escaped.
TEST(PlayerCharacterJson, CompactInOrder) {
    EXPECT_EQ(player_character_json({"太\"郎", "ご主人"}),
              "{\"name\":\"太\\\"郎\",\"callname\":\"ご主人\"}");
}

}  // namespace
