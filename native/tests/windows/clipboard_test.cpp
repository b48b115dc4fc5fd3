// The Win32 clipboard reader under Wine, whose clipboard is joined to the X server's:
// text put there from the X side (xclip), from this process and from another Wine
// program that keeps the clipboard open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "windows/wine_support.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using wine_test::wait_until;

// A 1x1 PNG image.
constexpr std::string_view k_png =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
    "\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53"
    "\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x10\x50\x30\x00"
    "\x00\x00\xa4\x00\x61\x34\x66\x7d\x72\x00\x00\x00\x00\x49\x45\x4e"
    "\x44\xae\x42\x60\x82"sv;

// Offers `bytes` as the X clipboard's content of type `target`, from xclip.
void set_x_clipboard(std::string_view bytes, std::string_view target) {
    const std::string script = "printf '" + wine_test::printf_escaped(bytes) +
                               "' | xclip -selection clipboard -t " + std::string(target) +
                               " -i 2>/dev/null";
    ASSERT_TRUE(wine_test::run_host_shell(script));
}

// A hidden window of this process that owns what it puts on the clipboard.
class Owner {
  public:
    Owner()
        : m_window(::CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     nullptr, nullptr)) {}
    ~Owner() { ::DestroyWindow(m_window); }

    // Makes the clipboard hold exactly `block` as `format` (nothing when `format` is 0).
    bool put(UINT format, std::string_view block) {
        if (!wait_until([&] { return ::OpenClipboard(m_window) != FALSE; }))
            return false;
        bool ok = ::EmptyClipboard() != FALSE;
        if (ok && format != 0) {
            HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, block.size());
            ok = memory != nullptr;
            if (ok) {
                std::memcpy(::GlobalLock(memory), block.data(), block.size());
                ::GlobalUnlock(memory);
                ok = ::SetClipboardData(format, memory) != nullptr;
                if (!ok)
                    ::GlobalFree(memory);
            }
        }
        ::CloseClipboard();
        return ok;
    }

  private:
    HWND m_window;
};

// UTF-16 units as the bytes of a clipboard block.
std::string block_of(std::u16string_view units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// A bitmap block (CF_DIB) of one pixel.
std::string one_pixel_dib() {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 1;
    header.biHeight = 1;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    std::string block(reinterpret_cast<const char*>(&header), sizeof header);
    block += "\x10\x20\x30\x00"s;
    return block;
}

bool clipboard_offers(UINT format) {
    return ::IsClipboardFormatAvailable(format) != FALSE;
}

TEST(WindowsClipboard, TextFromTheXServer) {
    struct Case {
        const char* what;
        std::string_view utf8;
        std::string want;
    };
    const Case cases[] = {
        {"ASCII", "copied line"sv, "copied line"},
        {"Japanese", "「今日は、世界。」と彼は言った。"sv, "「今日は、世界。」と彼は言った。"},
        // Wine hands X text to Windows programs with Windows line ends.
        {"lines", "一行目\n二行目"sv, "一行目\r\n二行目"},
        {"NUL inside", "before\0after"sv, "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_x_clipboard(c.utf8, "UTF8_STRING");
        EXPECT_TRUE(wait_until([&] { return platform::read_clipboard_text() == c.want; }))
            << "last read: " << platform::read_clipboard_text().value_or("(absent)");
    }
}

TEST(WindowsClipboard, TextFromThisProcess) {
    struct Case {
        const char* what;
        std::u16string block;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"Japanese", u"日本語のテキスト\0"s, "日本語のテキスト"},
        {"NUL inside", u"前\0後\0"s, "前"},
        {"unpaired surrogate", u"a\xD800z\0"s, "a\uFFFDz"},
        {"empty text", u"\0"s, ""},
    };
    Owner owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(owner.put(CF_UNICODETEXT, block_of(c.block)));
        EXPECT_EQ(platform::read_clipboard_text(), c.want);
    }
}

TEST(WindowsClipboard, NoTextIsAbsent) {
    Owner owner;
    // Nothing at all.
    ASSERT_TRUE(owner.put(0, {}));
    EXPECT_EQ(::CountClipboardFormats(), 0);
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    // An image only, from this process.
    ASSERT_TRUE(owner.put(CF_DIB, one_pixel_dib()));
    ASSERT_TRUE(clipboard_offers(CF_DIB));
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    // An image only, from the X side.
    ASSERT_TRUE(owner.put(0, {}));
    set_x_clipboard(k_png, "image/png");
    ASSERT_TRUE(wait_until([] { return ::CountClipboardFormats() > 0; }))
        << "the X server's image never reached Wine's clipboard";
    EXPECT_FALSE(clipboard_offers(CF_UNICODETEXT));
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
}

TEST(WindowsClipboard, OwnerHoldingItOpen) {
    wine_test::NamedEvent held, release;
    ASSERT_TRUE(held.handle && release.handle);
    auto peer = wine_test::start_peer(L"hold-clipboard " + held.name + L" " + release.name +
                                      L" \"テキスト held\"");
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(::WaitForSingleObject(held.handle.get(), 15000), WAIT_OBJECT_0)
        << "the peer did not open the clipboard";
    // While the other program keeps it open, a read gives up after its retries.
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    ::SetEvent(release.handle.get());
    EXPECT_EQ(peer->wait(), 0ul);
    // Once it is closed, the text the peer left is read.
    EXPECT_EQ(platform::read_clipboard_text(), "テキスト held");
}

}  // namespace
