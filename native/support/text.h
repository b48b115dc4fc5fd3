#pragma once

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

// Appends the UTF-8 bytes of one code point (at most U+10FFFF). A surrogate code point
// is encoded as it is, so callers hand over Unicode scalar values only.
void append_utf8(std::string& out, char32_t code_point);

// A path as UTF-8 text (its bytes on POSIX, converted from UTF-16 on Windows), with
// U+FFFD for anything that is not valid UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace support::text
