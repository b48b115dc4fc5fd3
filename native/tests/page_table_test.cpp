/*
 * Tests shell::PageTable, the table from embedded() that maps request paths to brotli-compressed
 * page files. get() results are compared with the source files under SOURCE_DIR/src. The tests
 * check key order, exact decompression, that each get() returns its own string, that only exact
 * keys match, and that a damaged stream yields no value instead of partial text.
 */
#include "shell/page_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads in binary mode so line endings stay as stored. A missing file fails the current test
// through EXPECT_TRUE and then returns an empty string.
std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PageTable, HoldsTheThreePageFilesInKeyOrder) {
    const auto entries = shell::PageTable::embedded().entries();
    std::vector<std::string> keys;
    for (const auto& entry : entries)
        keys.emplace_back(entry.path);
    // The expected keys are in sorted byte order, so "/app.js" comes before "/index.html".
    EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/styles.css"}));
}

TEST(PageTable, EachFileDecompressesByteForByte) {
    const shell::PageTable table = shell::PageTable::embedded();
    for (const char* name : {"app.js", "index.html", "styles.css"}) {
        SCOPED_TRACE(name);
        const std::string original = read_source_file(std::string("src/") + name);
        auto served = table.get(std::string("/") + name);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, original);
        // Stored compressed: the stream is not the text itself.
        for (const auto& entry : table.entries()) {
            if (entry.path == std::string("/") + name) {
                // A stored size below the original's shows that the entry holds compressed bytes,
                // not the page text.
                EXPECT_LT(entry.brotli.size(), original.size());
            }
        }
    }
}

TEST(PageTable, EveryLookupGivesAFreshBuffer) {
    const shell::PageTable table = shell::PageTable::embedded();
    auto first = table.get("/index.html");
    ASSERT_TRUE(first);
    // Overwriting the first result must leave the table's stored data alone, so a second lookup
    // still gives the file's text.
    first->assign("changed");
    EXPECT_EQ(table.get("/index.html"), read_source_file("src/index.html"));
}

TEST(PageTable, KeysMatchOnlyExactly) {
    const shell::PageTable table = shell::PageTable::embedded();
    for (const char* path :
         {"/", "", "index.html", "/INDEX.html", "/index.htm", "/index.html/", "/index.html ",
          "/App.js", "/app.js?x=1", "//app.js", "/styles.CSS", "/./styles.css", "/missing.js"}) {
        // Case changes, trailing slashes or spaces, query strings, doubled or dot segments, and a
        // bare "/" are all expected to miss.
        EXPECT_FALSE(table.get(path).has_value()) << '"' << path << '"';
    }
}

TEST(PageTable, DamagedStreamsAreMisses) {
    const shell::PageTable table = shell::PageTable::embedded();
    // The first entry's stream is copied into an owning vector so that damaged variants can be
    // built from it.
    const auto stored = table.entries()[0].brotli;
    const std::vector<unsigned char> whole(stored.begin(), stored.end());

    std::vector<unsigned char> truncated(whole.begin(), whole.begin() + whole.size() / 2);
    std::vector<unsigned char> trailing = whole;
    trailing.push_back(0x00);
    std::vector<unsigned char> garbage(64, 0xFF);
    std::vector<unsigned char> empty;

    // Each variant goes into a one-entry table built from a span. A half stream, a stream with one
    // extra byte, 64 bytes of 0xFF, and no bytes at all must each give no value.
    for (const auto* bytes : {&truncated, &trailing, &garbage, &empty}) {
        const shell::PageTable::Entry entry{"/x", *bytes};
        EXPECT_FALSE(shell::PageTable(std::span(&entry, 1)).get("/x").has_value())
            << bytes->size() << " bytes";
    }
    // The intact stream still decodes, so the misses above come from the damage and not from the
    // stream itself.
    EXPECT_TRUE(shell::brotli_decompress(whole).has_value());
}

}  // namespace
