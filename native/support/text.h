#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Unicode text services over UTF-8 strings.
namespace support::text {

// A log argument as a string literal: in double quotes, a backslash before " and \,
// the escapes \t \r \n \0, and \u{hex} (lower case) for any other control or
// unprintable character; everything else unchanged.
std::string quote(std::string_view utf8);

// Full Unicode case mapping (one character may map to several).
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 to UTF-8, replacing each unpaired surrogate with U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

// UTF-8 to UTF-16, replacing each invalid sequence (its maximal subpart) with U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF). A surrogate code point
// is encoded as it is, so callers hand over Unicode scalar values only.
void append_utf8(std::string& out, char32_t code_point);

// A path as UTF-8 text (its bytes on POSIX, converted from UTF-16 on Windows), with
// U+FFFD for anything that is not valid UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

// Shared by the two halves of this module (text.cpp, text_encoding.cpp); not for callers.
namespace detail {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding. `length` is the number of bytes taken: for a valid
// sequence its whole length, for an invalid one its maximal subpart (at least 1), so
// that each invalid subpart becomes exactly one U+FFFD. `pos` must be inside `s`.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Decoded decode_one(std::string_view s, std::size_t pos);

}  // namespace detail

}  // namespace support::text
