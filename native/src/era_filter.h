#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The era text filter: removes the text-art blocks of the filter file from a passage,
// rejects passages that hold drawn art, keeps the lines with Japanese text and counts
// what remains against the length limit. Pure functions; any thread.

// What a passage keeps after filtering.
struct FilteredText {
    // The kept lines joined with LF.
    std::string text;
    // The non-blank lines without any CJK character, in passage order.
    std::vector<std::string> scene_lines;
    // Characters of `text` that count against the limit (see LimitCount).
    std::uint64_t char_count = 0;
    // The limit is not 0 and char_count is above it.
    bool too_long = false;
    bool operator==(const FilteredText&) const = default;
};

// Which characters of the kept text count against the length limit.
enum class LimitCount {
    AllCharacters,  // every character, line feeds included
    JapaneseOnly,   // only U+3000..U+9FFF
};

// Character classes, on Unicode scalar values.
// U+3020..U+9FFF except U+30FB (middle dot) and U+30FC (prolonged sound mark).
bool is_cjk_char(char32_t c);
// A CJK character, full-width forms U+FF01..U+FF5E, box drawing and blocks U+2500..U+259F,
// a few geometric shapes and stars, and U+FFE3.
bool is_art_char(char32_t c);
// Counted under LimitCount::JapaneseOnly: U+3000..U+9FFF, all of it.
bool counts_as_japanese(char32_t c);

// Reads the filter file: blocks separated by lines that are "-" once Unicode white space
// is trimmed from both ends; each block is its lines joined with LF, without LFs at either
// end, never empty. A file that cannot be read or is not UTF-8 gives an empty list after
// one "[era_filter]" log line. Never fails.
std::vector<std::string> load_filter_blocks(const std::filesystem::path& path);

// Filters one passage (UTF-8; invalid bytes are taken as U+FFFD for the character tests
// and kept unchanged). Absent when the whole passage is dropped: it holds a run of three
// equal art characters on one line, or no line with a CJK character survives block removal.
// A length_limit of 0 means no limit.
std::optional<FilteredText> filter_era_text(std::string_view text,
                                            const std::vector<std::string>& blocks,
                                            std::uint32_t length_limit, LimitCount count);
