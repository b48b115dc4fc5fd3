/*
 * Converts a clipboard block of UTF-16 units to UTF-8 text, cut at the first NUL character.
 */
#include "platform/clipboard_text.h"

#include "support/text.h"

namespace platform {

std::string clipboard_text_from_utf16(std::u16string_view units) {
    std::string text = support::text::utf16_to_utf8(units);
    // Without a NUL, the whole converted text is kept.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

}  // namespace platform
