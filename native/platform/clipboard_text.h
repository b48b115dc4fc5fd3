#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text of a clipboard block of UTF-16 units (the whole block, as the system hands it
// over): converted to UTF-8 with U+FFFD for each unpaired surrogate, then cut at the first
// NUL character. Used by the Windows reader; pure.
std::string clipboard_text_from_utf16(std::u16string_view units);

}  // namespace platform
