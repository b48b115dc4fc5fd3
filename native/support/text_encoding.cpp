// The encodings of support/text.h: UTF-8 decoding and checks, UTF-8 to and from UTF-16. Unlike
// the rest (text.cpp, ICU), this needs no library, so every build has it.
#include <string>

#include "support/text.h"

namespace support::text {

namespace detail {

// Returns the code point and byte length of the sequence at pos. Only the second byte has a
// narrowed range; every later byte must be 80..BF. For example, C3 A9 gives (0x03 << 6) | 0x29 =
// U+00E9 with length 2.
Decoded decode_one(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // C0 and C1 are excluded because they could only start overlong two-byte forms; they, F5..FF
    // and bare continuation bytes all fall through to the one-byte error.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }

    // On failure the length is the number of bytes accepted before the bad one. E0 80 80 yields
    // length 1, because 80 is below A0, and each following 80 then becomes its own U+FFFD. A
    // truncated F0 9F 98 at the end yields length 3 and a single U+FFFD.
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size())
            return {kReplacement, i - pos, false};
        const unsigned char b = byte(i);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (b < lo || b > hi)
            return {kReplacement, i - pos, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace detail

namespace {

using detail::decode_one;
using detail::Decoded;
using detail::kReplacement;

}  // namespace

// The shortest form is picked by range: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[pos]);
        // ASCII bytes skip the decoder call; only a byte of 0x80 or more goes through decode_one.
        if (b < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode_one(bytes, pos);
        if (!d.valid)
            return false;
        pos += d.length;
    }
    return true;
}

// The reservation is exact for valid input. Each invalid subpart of 1 to 3 bytes becomes the 3
// bytes EF BF BD, so the output can outgrow it.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_one(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            append_utf8(out, kReplacement);
        }
        pos += d.length;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    // Three bytes per unit is the worst case: a single unit needs at most 3, and a surrogate pair
    // needs 4 for its two units.
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        // A high surrogate followed by a low one combines, so D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600, and both units are consumed.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            const char32_t cp =
                0x10000 + ((char32_t(unit) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decode_one(utf8, pos);
        // An invalid sequence decodes to U+FFFD, which is below 0x10000, so it takes the
        // single-unit branch without a separate validity check.
        if (d.code_point >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((d.code_point - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((d.code_point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.code_point);
        }
        pos += d.length;
    }
    return out;
}

std::string path_to_utf8(const std::filesystem::path& path) {
    // u8string yields char8_t bytes; they are reread as char and then repaired by utf8_lossy.
    const std::u8string u8 = path.u8string();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace support::text
