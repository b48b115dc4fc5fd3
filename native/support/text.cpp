#include "support/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "support/handle.h"

namespace support::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding. `length` is the number of bytes taken: for a valid
// sequence its whole length, for an invalid one its maximal subpart (at least 1), so
// that each invalid subpart becomes exactly one U+FFFD.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

Decoded decode_one(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t cp;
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

// Characters a log reader could not see or that would break the line: controls,
// format characters, surrogates, private use, unassigned code points, and every
// separator but the plain blank.
bool is_unprintable(char32_t cp) {
    if (cp == U' ')
        return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

bool is_white_space(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

using CaseMap = support::Handle<UCaseMap*, ucasemap_close>;

enum class CaseDirection { Lower, Upper };

std::string map_case(std::string_view utf8, CaseDirection direction) {
    // ICU copies ill-formed input unchanged; making it well-formed first keeps the
    // result valid UTF-8 whatever arrives.
    std::string valid;
    if (!is_valid_utf8(utf8)) {
        valid = utf8_lossy(utf8);
        utf8 = valid;
    }
    if (utf8.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: language-neutral full case mapping.
    CaseMap map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status))
        return std::string(utf8);

    const auto run = [&](char* dest, std::int32_t capacity, UErrorCode* err) {
        const auto length = static_cast<std::int32_t>(utf8.size());
        return direction == CaseDirection::Lower
                   ? ucasemap_utf8ToLower(map.get(), dest, capacity, utf8.data(), length, err)
                   : ucasemap_utf8ToUpper(map.get(), dest, capacity, utf8.data(), length, err);
    };
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    status = U_ZERO_ERROR;
    std::int32_t needed = run(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        needed = run(out.data(), needed, &status);
    }
    if (U_FAILURE(status))
        return std::string(utf8);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

}  // namespace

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

std::string quote(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decode_one(utf8, pos);
        const char32_t cp = d.code_point;
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(cp)) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    char digits[8];
                    int n = 0;
                    char32_t rest = cp;
                    do {
                        digits[n++] = kHex[rest & 0xF];
                        rest >>= 4;
                    } while (rest != 0);
                    out += "\\u{";
                    while (n > 0)
                        out += digits[--n];
                    out += '}';
                } else if (d.valid) {
                    out.append(utf8.substr(pos, d.length));
                } else {
                    append_utf8(out, kReplacement);
                }
        }
        pos += d.length;
    }
    out += '"';
    return out;
}

std::string to_lower(std::string_view utf8) {
    return map_case(utf8, CaseDirection::Lower);
}

std::string to_upper(std::string_view utf8) {
    return map_case(utf8, CaseDirection::Upper);
}

std::string_view trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Decoded d = decode_one(utf8, begin);
        if (!d.valid || !is_white_space(d.code_point))
            break;
        begin += d.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last sequence: at most three continuation bytes.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode_one(utf8, start);
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point))
            break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[pos]);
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
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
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

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace support::text
