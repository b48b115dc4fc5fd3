// The X11 clipboard reader against text that a Windows program under Wine put on the
// clipboard: Wine offers its clipboard to the X server. Needs the Windows layer's test
// program and Wine; the Windows build (native/platform/windows) runs this suite with
// WINE_TEST_PEER naming test_peer.exe and WINEPREFIX its Wine prefix, and without them
// it is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

// test_peer.exe offering `text` under Wine (through scripts/with-wine, which makes the
// prefix if it is missing). When the object goes, the peer's standard input is closed,
// which ends it, and Wine is waited for.
class WineOffer {
  public:
    WineOffer(const std::string& peer, const std::string& text) {
        const std::string with_wine = SOURCE_DIR "/scripts/with-wine";
        int input[2];
        if (pipe(input) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
            // Wine reads its command line in the locale's encoding.
            setenv("LC_ALL", "C.UTF-8", 1);
            execl(with_wine.c_str(), with_wine.c_str(), peer.c_str(), "offer-text", text.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        m_input = input[1];
    }
    ~WineOffer() {
        if (m_input >= 0)
            close(m_input);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    WineOffer(const WineOffer&) = delete;
    WineOffer& operator=(const WineOffer&) = delete;

  private:
    pid_t m_pid = -1;
    int m_input = -1;
};

std::optional<std::string> read_until(const std::string& want) {
    std::optional<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a first wineboot
    do {
        got = platform::read_clipboard_text();
        if (got == want)
            break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return got;
}

TEST(X11ClipboardFromWine, TextPutThereByAWindowsProgram) {
    const char* peer = std::getenv("WINE_TEST_PEER");
    if (peer == nullptr || std::getenv("WINEPREFIX") == nullptr)
        GTEST_SKIP() << "WINE_TEST_PEER and WINEPREFIX are set by the Windows build's tests";
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"ASCII", "from a Windows program", "from a Windows program"},
        {"Japanese", "「ウィンドウズ」から、こんにちは。", "「ウィンドウズ」から、こんにちは。"},
        // Wine gives X programs Unix line ends.
        {"lines", "一行目\r\n二行目", "一行目\n二行目"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WineOffer offer(peer, c.text);
        EXPECT_EQ(read_until(c.want), c.want);
    }
}

}  // namespace
