/*
 * Filters passages in three steps. filter_era_text makes line ends LF, cuts every block loaded by
 * load_filter_blocks out of the text, then classifies each line and keeps those with CJK
 * characters. A line with three equal art characters in a row drops the whole passage, as does a
 * passage with no CJK line left. Other non-blank lines come back as scene lines. next_char decodes
 * UTF-8 the same way for classifying and for counting the kept text against the limit.
 */
#include "era_filter.h"

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "era_filter";

// Decodes the UTF-8 sequence at `i`, advancing `i`. An invalid or truncated sequence
// counts as one U+FFFD per byte so that every byte belongs to exactly one character.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // Lead bytes C0, C1 and F5..FF, and stray continuation bytes, get no length and fall to the
    // one-byte U+FFFD below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    }
    // A sequence that would run past the end advances one byte only, so each of its remaining
    // bytes is then decoded on its own as U+FFFD.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, values above U+10FFFF and surrogates are rejected here; for example, E0 80
    // 80 decodes to 0, which is below the minimum 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

bool is_blank(std::string_view line) {
    return support::text::trim(line).empty();
}

// Lines split at LF; a final LF does not start another line, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// CRLF and a lone CR both become one LF: "a\r\nb\rc" gives "a\nb\nc".
std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos;
         cr = text.find('\r', from)) {
        out.append(text, from, cr - from);
        out += '\n';
        from = (cr + 1 < text.size() && text[cr + 1] == '\n') ? cr + 2 : cr + 1;
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

// Makes one pass over the text as it was: a match formed only by joining the text around a removed
// occurrence stays in.
void remove_all(std::string& text, std::string_view block) {
    std::size_t pos = text.find(block);
    if (pos == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (pos != std::string::npos) {
        out.append(text, from, pos - from);
        from = pos + block.size();
        pos = text.find(block, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

struct LineClass {
    bool art_run = false;  // a run of three equal art characters
    bool cjk = false;      // holds a CJK character
};

// One walk over the line for both tests; it stops at the first art run, which drops the
// whole passage anyway.
LineClass classify(std::string_view line) {
    LineClass result;
    char32_t previous = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < line.size();) {
        const char32_t c = next_char(line, i);
        // The run counts equal neighbours of any kind, and only the third or a later one is tested
        // for art. Every CJK character is also art, so three equal kana such as "あああ" drop the
        // passage too.
        run = (run > 0 && c == previous) ? run + 1 : 1;
        previous = c;
        if (run >= 3 && is_art_char(c)) {
            result.art_run = true;
            return result;
        }
        if (is_cjk_char(c)) {
            result.cjk = true;
        }
    }
    return result;
}

// A block of only LFs is dropped. Other white space is kept, so a line of spaces still makes a
// block.
void close_block(std::string& block, std::vector<std::string>& blocks) {
    const std::size_t first = block.find_first_not_of('\n');
    if (first != std::string::npos) {
        const std::size_t last = block.find_last_not_of('\n');
        blocks.push_back(block.substr(first, last - first + 1));
    }
    block.clear();
}

// The operating system's errors as "{message} (os error {code})"; others by their message.
std::string os_error_text(const std::error_code& error) {
    // Codes outside the system category, such as generic ones, are shown by their own message
    // without a code.
    if (error.category() != std::system_category())
        return error.message();
    return support::format("{} (os error {})", std::generic_category().message(error.value()),
                           error.value());
}

}  // namespace

bool is_cjk_char(char32_t c) {
    return c >= 0x3020 && c <= 0x9FFF && c != 0x30FB && c != 0x30FC;
}

bool is_art_char(char32_t c) {
    if (is_cjk_char(c) || (c >= 0xFF01 && c <= 0xFF5E) || (c >= 0x2500 && c <= 0x259F)) {
        return true;
    }
    switch (c) {
        case 0x25A0:
        case 0x25A1:
        case 0x25B2:
        case 0x25B6:
        case 0x25BC:
        case 0x25C0:
        case 0x25C6:
        case 0x25C7:
        case 0x25CB:
        case 0x25CF:
        case 0x2605:
        case 0x2606:
        case 0xFFE3:
            return true;
        default:
            return false;
    }
}

bool counts_as_japanese(char32_t c) {
    return c >= 0x3000 && c <= 0x9FFF;
}

std::vector<std::string> load_filter_blocks(const std::filesystem::path& path) {
    std::string error;
    std::optional<std::string> data;
    if (auto read = platform::read_file(path); !read) {
        error = os_error_text(read.error());
    } else if (!support::text::is_valid_utf8(*read)) {
        error = "stream did not contain valid UTF-8";
    } else {
        data = std::move(*read);
    }
    if (!data) {
        support::log(k_log_tag, "failed to read filter file {}: {}",
                     support::text::quote(support::text::path_to_utf8(path)), error);
        return {};
    }

    std::vector<std::string> blocks;
    std::string current;
    const std::vector<std::string_view> lines = split_lines(*data);
    // Example: the lines "", "■■", "", "-", "★" give the blocks "■■" and "★". An empty first line
    // adds nothing, because no LF is added while `current` is empty.
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        // Only a CR before the LF ends a line; the last line of a file without a final
        // LF keeps a CR it ends with.
        const bool ended_by_lf = n + 1 < lines.size() || data->ends_with('\n');
        if (ended_by_lf && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (support::text::trim(line) == "-") {
            close_block(current, blocks);
            continue;
        }
        if (!current.empty()) {
            current += '\n';
        }
        current += line;
    }
    close_block(current, blocks);
    return blocks;
}

std::optional<FilteredText> filter_era_text(std::string_view text,
                                            const std::vector<std::string>& blocks,
                                            std::uint32_t length_limit, LimitCount count) {
    // Blocks are removed before lines are split. After CRLF and CR become LF, a block of several
    // lines can match across line ends, as its lines were joined with LF.
    std::string work = normalize_line_ends(text);
    // An empty block would match at every position; load_filter_blocks never yields one, but a
    // list built elsewhere may.
    for (const std::string& block : blocks) {
        if (!block.empty()) {
            remove_all(work, block);
        }
    }

    FilteredText result;
    std::vector<std::string_view> kept;
    bool after_kept = false;
    for (std::string_view line : split_lines(work)) {
        const LineClass cls = classify(line);
        if (cls.art_run) {
            return std::nullopt;
        }
        // Blank lines are kept only directly after a kept line or such a blank, and a scene line
        // breaks that. Example: "あ", "", "scene", "", "い" keeps "あ", "", "い" and gives the text
        // "あ\n\nい".
        if (cls.cjk) {
            kept.push_back(line);
            after_kept = true;
        } else if (!is_blank(line)) {
            result.scene_lines.emplace_back(line);
            after_kept = false;
        } else if (after_kept) {
            kept.push_back(line);
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    // Trailing blank lines would otherwise end the text and count against the limit.
    while (!kept.empty() && is_blank(kept.back())) {
        kept.pop_back();
    }

    // One byte per line is reserved for its LF, which is one more than the joins need.
    std::size_t total = kept.size();
    for (std::string_view line : kept) {
        total += line.size();
    }
    result.text.reserve(total);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) {
            result.text += '\n';
        }
        result.text += kept[k];
    }
    for (std::size_t i = 0; i < result.text.size();) {
        const char32_t c = next_char(result.text, i);
        // Example: "あa\nい" counts 4 under AllCharacters and 2 under JapaneseOnly.
        if (count == LimitCount::AllCharacters || counts_as_japanese(c)) {
            ++result.char_count;
        }
    }
    // A limit of 0 turns the check off; otherwise a count equal to the limit still fits.
    result.too_long = length_limit != 0 && result.char_count > length_limit;
    return result;
}
