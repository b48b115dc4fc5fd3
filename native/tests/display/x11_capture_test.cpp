// The X11 clipboard reader and foreground lookup against a real X server: the display
// that scripts/with-display provides (with openbox), and private Xvfb servers started
// here for window-manager states that cannot be arranged on the shared one.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard_watch.h"
#include "platform/platform.h"
#include "support/x_selection_reply.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A copy of this binary stands in for Wine's loader: started with this variable set it
// only waits, under whatever command line it was given.
const bool g_idle_child = [] {
    if (std::getenv("X11_CAPTURE_TEST_IDLE") != nullptr) {
        for (;;) {
            pause();
        }
    }
    return false;
}();

// Runs `argv` with `stdin_text` on its standard input and extra environment entries;
// returns its pid. Its output goes nowhere.
pid_t spawn(const std::vector<std::string>& argv, const std::string& exe = "",
            const std::string& stdin_text = "", const std::vector<std::string>& env_extra = {}) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[0], 0);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        for (const std::string& e : env_extra) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const std::string& file = exe.empty() ? argv[0] : exe;
        execvp(file.c_str(), args.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    std::size_t off = 0;
    while (off < stdin_text.size()) {
        const ssize_t n = write(pipe_fds[1], stdin_text.data() + off, stdin_text.size() - off);
        if (n <= 0) {
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    close(pipe_fds[1]);
    return pid;
}

int run_command(const std::vector<std::string>& argv, const std::string& stdin_text = "") {
    const pid_t pid = spawn(argv, "", stdin_text);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `sleep 30`, once it has replaced the forked copy of this program.
pid_t spawn_sleeper() {
    const pid_t pid = spawn({"sleep", "30"});
    const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (fs::read_symlink(link, ec) != self && !ec) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Sets the clipboard with xclip (which stays in the background as its owner).
void xclip_set(const std::string& text, const std::string& type = "") {
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-i"};
    if (!type.empty()) {
        argv.insert(argv.end(), {"-t", type});
    }
    ASSERT_EQ(run_command(argv, text), 0);
}

// Polls the reader until it gives `expected` or a few seconds pass; the last result.
std::optional<std::string> read_until(const std::optional<std::string>& expected) {
    std::optional<std::string> got;
    for (int i = 0; i < 60; ++i) {
        got = platform::read_clipboard_text();
        if (got == expected) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return got;
}

fs::path self_exe() {
    return fs::read_symlink("/proc/self/exe");
}

// A selection owner of our own on its own connection, answering as the test wishes.
class TestOwner {
  public:
    enum class Mode { Serve, Silent };
    // One answer: sent `delay` after the request arrives, with these bytes.
    struct Answer {
        std::chrono::milliseconds delay;
        std::string bytes;
    };
    TestOwner(Mode mode, std::string type, std::string bytes)
        : TestOwner(mode, std::move(type), std::vector<Answer>{{0ms, std::move(bytes)}}) {}
    // Answers the n-th request with answers[n] (the last one repeats).
    TestOwner(Mode mode, std::string type, std::vector<Answer> answers)
        : m_mode(mode), m_type_name(std::move(type)), m_answers(std::move(answers)) {
        start();
    }
    // One target the owner offers: a request for it is answered with `bytes` of property
    // type `type`. With offers, requests for any other target are refused, and TARGETS
    // lists the offered ones.
    struct Offer {
        std::string target;
        std::string type;
        std::string bytes;
    };
    explicit TestOwner(std::vector<Offer> offers)
        : m_mode(Mode::Serve), m_answers{{0ms, ""}}, m_offers(std::move(offers)) {
        start();
    }
    ~TestOwner() {
        m_stop = true;
        m_thread.join();
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    int requests() const { return m_requests; }
    // The targets asked for, in order.
    std::vector<std::string> targets_asked() {
        std::lock_guard lock(m_copy_mutex);
        return m_asked;
    }

    // A new copy in the same program: the same window claims the selection again and
    // from then on answers with `bytes` of `type`. Returns once the claim is made.
    void copy_again(std::string type, std::string bytes) {
        std::unique_lock lock(m_copy_mutex);
        m_copy = Copy{std::move(type), std::move(bytes)};
        m_copy_done.wait(lock, [&] { return !m_copy; });
    }

  private:
    void start() {
        m_display = XOpenDisplay(nullptr);
        m_window =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_type = XInternAtom(m_display, m_type_name.c_str(), False);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
        m_thread = std::thread([this] { loop(); });
    }

    struct Copy {
        std::string type;
        std::string bytes;
    };

    // On the loop's thread, which alone uses the connection.
    void apply_copy() {
        std::lock_guard lock(m_copy_mutex);
        if (!m_copy) {
            return;
        }
        m_type = XInternAtom(m_display, m_copy->type.c_str(), False);
        m_answers = {{0ms, std::move(m_copy->bytes)}};
        m_requests = 0;
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
        m_copy.reset();
        m_copy_done.notify_all();
    }

    void loop() {
        while (!m_stop) {
            apply_copy();
            while (XPending(m_display) > 0) {
                XEvent ev;
                XNextEvent(m_display, &ev);
                if (ev.type != SelectionRequest) {
                    continue;
                }
                const std::size_t n = m_requests++;
                if (m_mode == Mode::Silent) {
                    continue;
                }
                const Answer& answer = m_answers[std::min(n, m_answers.size() - 1)];
                std::this_thread::sleep_for(answer.delay);
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                Atom property = req.property;
                if (m_offers.empty()) {
                    XChangeProperty(m_display, req.requestor, req.property, m_type, 8,
                                    PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(answer.bytes.data()),
                                    static_cast<int>(answer.bytes.size()));
                } else {
                    property = answer_offer(req);
                }
                test_support::answer_selection_request(m_display, req, property);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Answers `req` from the offers; the property written, or None for a refusal.
    Atom answer_offer(const XSelectionRequestEvent& req) {
        char* name = XGetAtomName(m_display, req.target);
        const std::string target = name ? name : "";
        if (name) {
            XFree(name);
        }
        {
            std::lock_guard lock(m_copy_mutex);
            m_asked.push_back(target);
        }
        if (target == "TARGETS") {
            std::vector<Atom> atoms;
            for (const Offer& offer : m_offers) {
                atoms.push_back(XInternAtom(m_display, offer.target.c_str(), False));
            }
            XChangeProperty(m_display, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()),
                            static_cast<int>(atoms.size()));
            return req.property;
        }
        for (const Offer& offer : m_offers) {
            if (offer.target == target) {
                XChangeProperty(m_display, req.requestor, req.property,
                                XInternAtom(m_display, offer.type.c_str(), False), 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offer.bytes.data()),
                                static_cast<int>(offer.bytes.size()));
                return req.property;
            }
        }
        return None;
    }

    Mode m_mode;
    std::string m_type_name;
    std::vector<Answer> m_answers;
    Display* m_display = nullptr;
    Window m_window = None;
    Atom m_clipboard = None;
    Atom m_type = None;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::mutex m_copy_mutex;
    std::condition_variable m_copy_done;
    std::optional<Copy> m_copy;
    std::vector<Offer> m_offers;
    std::vector<std::string> m_asked;
    std::thread m_thread;
};

TEST(X11Clipboard, TextSetByXclip) {
    const std::string text = "こんにちは、世界\nsecond line\r\nthird";
    xclip_set(text);
    EXPECT_EQ(read_until(text), text);
    // A new copy from another owner is seen at once although the reader reuses results
    // while the owner stays.
    xclip_set("second copy");
    EXPECT_EQ(read_until("second copy"), "second copy");
}

TEST(X11Clipboard, LatinTextSetByXclip) {
    // xclip -t STRING answers every target with its bytes, typed STRING.
    xclip_set("caf\xE9 \xAB cr\xE8me \xBB", "STRING");
    EXPECT_EQ(read_until("café « crème »"), "café « crème »");
}

TEST(X11Clipboard, ImageOnlyIsNoText) {
    // A few bytes of PNG header: xclip answers every target with them, typed image/png.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    xclip_set(png, "image/png");
    EXPECT_EQ(read_until(std::nullopt), std::nullopt);
    xclip_set("after the image");
    EXPECT_EQ(read_until("after the image"), "after the image");
}

TEST(X11Clipboard, LargeTextThroughIncr) {
    std::string big;
    const std::string line = "大きなテキストの行です。ABCDEFGHIJ 0123456789\n";
    while (big.size() < 20u * 1024 * 1024) {
        big += line;
    }
    xclip_set(big);
    const auto got = read_until(big);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), big.size());
    EXPECT_TRUE(*got == big);
}

TEST(X11Clipboard, NoOwner) {
    {
        TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING", "held");
        EXPECT_EQ(read_until("held"), "held");
    }
    // The owner's window is gone: the selection has no owner.
    EXPECT_EQ(read_until(std::nullopt), std::nullopt);
}

TEST(X11Clipboard, OwnerThatNeverAnswersEndsAtDeadline) {
    TestOwner owner(TestOwner::Mode::Silent, "UTF8_STRING", "");
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    EXPECT_GE(owner.requests(), 1);
    // An unanswered request is not taken as the clipboard's state: the next read asks again.
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    EXPECT_GE(owner.requests(), 2);
}

TEST(X11Clipboard, LateAnswerIsNotTakenForTheNextReply) {
    // The first request is answered long after the reader gave up; the second at once.
    TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING",
                    std::vector<TestOwner::Answer>{{700ms, "stale"}, {100ms, "fresh"}});
    EXPECT_EQ(platform::read_clipboard_text(), std::nullopt);
    EXPECT_EQ(platform::read_clipboard_text(), "fresh");
}

TEST(X11Clipboard, ReplyCutAtNulAndMadeValid) {
    TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING", std::string("ab\xFF\0cd", 5));
    EXPECT_EQ(read_until("ab\xEF\xBF\xBD"), "ab\xEF\xBF\xBD");
}

TEST(X11Clipboard, ReplyIsTakenByItsType) {
    // An owner that answers every target with its one type.
    struct Case {
        std::string type;
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"STRING", "caf\xE9 cr\xE8me \xA9", "café crème ©"},
        {"UTF8_STRING", "café", "café"},
        {"image/png", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt},
        {"COMPOUND_TEXT", "text", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TestOwner owner(TestOwner::Mode::Serve, c.type, c.bytes);
        EXPECT_EQ(read_until(c.text), c.text);
        EXPECT_GE(owner.requests(), 1);
    }
}

TEST(X11Clipboard, OwnerWithoutUtf8IsAskedForStringThenText) {
    using Offers = std::vector<TestOwner::Offer>;
    struct Case {
        const char* what;
        Offers offers;
        std::optional<std::string> text;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"STRING only, as Latin-1",
         Offers{{"STRING", "STRING",
                 "\xC0 la fran\xE7"
                 "aise"}},
         "À la française",
         {"UTF8_STRING", "STRING"}},
        {"TEXT only, answered as STRING",
         Offers{{"TEXT", "STRING", "na\xEFve"}},
         "naïve",
         {"UTF8_STRING", "STRING", "TEXT"}},
        {"TEXT only, answered as UTF8_STRING",
         Offers{{"TEXT", "UTF8_STRING", "日本語"}},
         "日本語",
         {"UTF8_STRING", "STRING", "TEXT"}},
        {"TEXT only, answered in another encoding",
         Offers{{"TEXT", "COMPOUND_TEXT", "text"}},
         std::nullopt,
         {"UTF8_STRING", "STRING", "TEXT"}},
        {"both: UTF8_STRING wins",
         Offers{{"STRING", "STRING", "latin"}, {"UTF8_STRING", "UTF8_STRING", "ユニコード"}},
         "ユニコード",
         {"UTF8_STRING"}},
        {"an image only",
         Offers{{"image/png", "image/png", "\x89PNG"}},
         std::nullopt,
         {"UTF8_STRING", "STRING", "TEXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestOwner owner(c.offers);
        EXPECT_EQ(read_until(c.text), c.text);
        const std::vector<std::string> asked = owner.targets_asked();
        ASSERT_GE(asked.size(), c.asked.size());
        // The first read's requests (later reads ask the same again).
        EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + c.asked.size()), c.asked);
    }
}

TEST(X11Clipboard, EachThreadHasItsOwnConnection) {
    xclip_set("from threads");
    ASSERT_EQ(read_until("from threads"), "from threads");
    std::vector<std::optional<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&r] { r = platform::read_clipboard_text(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r, "from threads");
    }
}

TEST(X11Clipboard, ChangeWaitEndsOnANewOwner) {
    xclip_set("before the wait");
    ASSERT_EQ(read_until("before the wait"), "before the wait");
    // An owner change that arrived while that read was converting may still be reported
    // once; after the read that follows it, nothing changes and the wait runs to its end.
    if (platform::wait_clipboard_change(Clock::now() + 200ms)) {
        EXPECT_EQ(platform::read_clipboard_text(), "before the wait");
    }
    EXPECT_FALSE(platform::wait_clipboard_change(Clock::now() + 200ms));
    std::thread setter([] {
        std::this_thread::sleep_for(100ms);
        xclip_set("during the wait");
    });
    const auto start = Clock::now();
    EXPECT_TRUE(platform::wait_clipboard_change(start + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    setter.join();
    EXPECT_EQ(read_until("during the wait"), "during the wait");
    // An owner change seen by a wait is not lost for the read after it.
    EXPECT_FALSE(platform::wait_clipboard_change(Clock::now() + 50ms));
}

// An owner that changes its text without claiming the clipboard again is asked again
// once the reader's reuse (two seconds) and the wait for a change have run out.
TEST(X11Clipboard, TextChangedWithoutAClaimIsReadAfterTheWait) {
    TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING",
                    std::vector<TestOwner::Answer>{{0ms, "as copied"}, {0ms, "changed in place"}});
    ASSERT_EQ(read_until("as copied"), "as copied");
    const auto start = Clock::now();
    std::optional<std::string> got;
    while (got != "changed in place" && Clock::now() - start < 6s) {
        (void)platform::wait_clipboard_change(start + 2s);
        got = platform::read_clipboard_text();
    }
    const auto waited = Clock::now() - start;
    EXPECT_EQ(got, "changed in place");
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
}

// With nothing on the clipboard there is nobody to ask again: the wait ignores its
// deadline and lasts until something claims the clipboard.
TEST(X11Clipboard, ChangeWaitWithoutAnOwnerLastsUntilAClaim) {
    {
        TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING", "held");
        ASSERT_EQ(read_until("held"), "held");
    }
    ASSERT_EQ(read_until(std::nullopt), std::nullopt);
    std::thread setter([] {
        std::this_thread::sleep_for(600ms);
        xclip_set("after a long wait");
    });
    // A change seen during the last read may be reported once more before the claim.
    const auto start = Clock::now();
    std::optional<std::string> got;
    int waits = 0;
    bool deadline_passed = false;
    while (!got && waits < 3 && Clock::now() - start < 10s) {
        ++waits;
        deadline_passed = !platform::wait_clipboard_change(Clock::now() + 50ms);
        if (deadline_passed) {
            break;
        }
        got = platform::read_clipboard_text();
    }
    const auto waited = Clock::now() - start;
    setter.join();
    EXPECT_FALSE(deadline_passed);
    EXPECT_EQ(got, "after a long wait");
    EXPECT_GE(waited, 500ms);
    EXPECT_LE(waits, 2);
}

// With XFIXES the reader reuses a result while the owner stays and the polling thread
// waits for an owner change. A program that copies again claims the selection again,
// even from the window that already owns it: that claim must end the wait, and the
// next read must ask the owner instead of reusing what it gave before.
TEST(X11Clipboard, NewCopyBySameOwnerIsSeenAtOnce) {
    TestOwner owner(TestOwner::Mode::Serve, "UTF8_STRING", "first copy");
    ASSERT_EQ(read_until("first copy"), "first copy");
    struct Step {
        const char* type;
        std::string bytes;
        std::optional<std::string> read;
    };
    const Step steps[] = {
        {"UTF8_STRING", "second copy", "second copy"},
        {"UTF8_STRING", "second copy", "second copy"},  // the same text copied again
        {"image/png", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt},
        {"UTF8_STRING", "second copy", "second copy"},  // text again after the image
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type + (" " + step.bytes));
        // Settle: a change seen during the last read may still be reported once.
        if (platform::wait_clipboard_change(Clock::now() + 100ms)) {
            (void)platform::read_clipboard_text();
        }
        ASSERT_FALSE(platform::wait_clipboard_change(Clock::now() + 100ms));
        std::thread copier([&] {
            std::this_thread::sleep_for(50ms);
            owner.copy_again(step.type, step.bytes);
        });
        const auto start = Clock::now();
        EXPECT_TRUE(platform::wait_clipboard_change(start + 10s));
        EXPECT_LT(Clock::now() - start, 5s);
        copier.join();
        EXPECT_EQ(platform::read_clipboard_text(), step.read);
        EXPECT_EQ(owner.requests(), 1);
    }
}

// ---- foreground lookup ----

// A top-level window with _NET_WM_PID set to `pid`, on its own connection.
struct TestWindow {
    Display* display;
    Window window;
    TestWindow(pid_t pid, const char* name) {
        display = XOpenDisplay(nullptr);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0,
                                     0xffffff);
        XStoreName(display, window, name);
        const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
        const unsigned long value = static_cast<unsigned long>(pid);
        XChangeProperty(display, window, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~TestWindow() {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
};

std::optional<fs::path> foreground_until(const std::optional<fs::path>& expected) {
    std::optional<fs::path> got;
    for (int i = 0; i < 60; ++i) {
        got = platform::foreground_exe_path();
        if (got == expected) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return got;
}

TEST(X11Foreground, ActiveWindowUnderOpenbox) {
    const pid_t sleeper = spawn_sleeper();
    TestWindow mine(getpid(), "mine");
    TestWindow other(sleeper, "other");
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", std::to_string(mine.window)}), 0);
    EXPECT_EQ(foreground_until(self_exe()), self_exe());
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", std::to_string(other.window)}),
              0);
    const fs::path sleep_exe = fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe");
    EXPECT_EQ(foreground_until(sleep_exe), sleep_exe);
    stop(sleeper);
}

// A private X server for one test; the lookups run on a fresh thread that connects to it.
class PrivateServer {
  public:
    PrivateServer() {
        for (int n = 700 + (getpid() % 200); n < 1000; ++n) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                m_name = ":" + std::to_string(n);
                break;
            }
        }
        m_pid = spawn({"Xvfb", m_name, "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        for (int i = 0; i < 100 && !m_display; ++i) {
            std::this_thread::sleep_for(50ms);
            m_display = XOpenDisplay(m_name.c_str());
        }
    }
    ~PrivateServer() {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        stop(m_pid);
    }
    Display* display() const { return m_display; }

    // Runs `fn` on a new thread whose connections go to this server.
    template <typename Fn>
    auto on_server(Fn fn) {
        const char* old = std::getenv("DISPLAY");
        const std::string saved = old ? old : "";
        setenv("DISPLAY", m_name.c_str(), 1);
        decltype(fn()) result;
        std::thread t([&] { result = fn(); });
        t.join();
        setenv("DISPLAY", saved.c_str(), 1);
        return result;
    }

    Window window_with_pid(pid_t pid) {
        const Window w =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 50, 50, 0, 0, 0);
        const unsigned long value = static_cast<unsigned long>(pid);
        XChangeProperty(m_display, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return w;
    }
    void set_window_property(Window on, const char* name, Window value) {
        const unsigned long v = value;
        XChangeProperty(m_display, on, atom(name), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&v), 1);
        XSync(m_display, False);
    }
    void focus(Window w) {
        XSetInputFocus(m_display, w, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
    }
    Window root() const { return DefaultRootWindow(m_display); }

  private:
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }
    std::string m_name;
    pid_t m_pid = -1;
    Display* m_display = nullptr;
};

TEST(X11Foreground, WithoutWindowManagerTheFocusCounts) {
    PrivateServer server;
    ASSERT_NE(server.display(), nullptr);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), std::nullopt);

    const Window top = server.window_with_pid(getpid());
    // The focus on a child window without a pid of its own: the top-level's pid counts.
    const Window child = XCreateSimpleWindow(server.display(), top, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(server.display(), child);
    server.focus(child);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), self_exe());
}

TEST(X11Foreground, LiveWindowManagerActiveWindowWins) {
    PrivateServer server;
    ASSERT_NE(server.display(), nullptr);
    const pid_t sleeper = spawn_sleeper();
    const fs::path sleep_exe = fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe");
    const Window active = server.window_with_pid(sleeper);
    const Window focused = server.window_with_pid(getpid());
    server.focus(focused);
    const Window check = XCreateSimpleWindow(server.display(), server.root(), 0, 0, 1, 1, 0, 0, 0);
    server.set_window_property(check, "_NET_SUPPORTING_WM_CHECK", check);
    server.set_window_property(server.root(), "_NET_SUPPORTING_WM_CHECK", check);
    server.set_window_property(server.root(), "_NET_ACTIVE_WINDOW", active);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), sleep_exe);

    // The window manager leaves no active window: nothing is in the foreground.
    server.set_window_property(server.root(), "_NET_ACTIVE_WINDOW", None);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), std::nullopt);

    // It dies: its check window goes, the stale active window is no longer trusted.
    server.set_window_property(server.root(), "_NET_ACTIVE_WINDOW", active);
    XDestroyWindow(server.display(), check);
    XSync(server.display(), False);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), self_exe());

    // An active window that vanished gives none rather than an error.
    const Window check2 = XCreateSimpleWindow(server.display(), server.root(), 0, 0, 1, 1, 0, 0, 0);
    server.set_window_property(check2, "_NET_SUPPORTING_WM_CHECK", check2);
    server.set_window_property(server.root(), "_NET_SUPPORTING_WM_CHECK", check2);
    XDestroyWindow(server.display(), active);
    XSync(server.display(), False);
    EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), std::nullopt);
    stop(sleeper);
}

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("x11_capture_test_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(X11Foreground, WineProgramIsTheWindowsExecutable) {
    PrivateServer server;
    ASSERT_NE(server.display(), nullptr);
    TempDir dir;
    // Wine's loader, as far as /proc/PID/exe shows: a binary named wine64-preloader.
    const fs::path loader = dir.path / "wine64-preloader";
    fs::copy_file(self_exe(), loader);
    fs::permissions(loader, fs::perms::owner_all);
    const fs::path prefix = dir.path / "prefix";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(dir.path / "drive_c" / "games" / "era");
    std::ofstream(dir.path / "drive_c" / "games" / "era" / "Emuera1824.exe") << "MZ";
    // Two folders that differ only in case: the exact spelling wins.
    fs::create_directories(dir.path / "drive_c" / "Tools");
    fs::create_directories(dir.path / "drive_c" / "tools");
    std::ofstream(dir.path / "drive_c" / "Tools" / "Run.exe") << "MZ";
    std::ofstream(dir.path / "drive_c" / "tools" / "Run.exe") << "MZ";
    fs::create_directory_symlink(dir.path / "drive_c", prefix / "dosdevices" / "c:");

    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::optional<fs::path> expected;
    };
    const std::string prefix_env = "WINEPREFIX=" + prefix.string();
    const Case cases[] = {
        // Wine rewrites the loader's command line to the Windows program's.
        {{"C:\\games\\era\\Emuera1824.exe"},
         {prefix_env},
         dir.path / "drive_c" / "games" / "era" / "Emuera1824.exe"},
        // Windows paths ignore case: each component is found in the case it has on disk.
        {{"C:\\GAMES\\ERA\\EMUERA1824.EXE"},
         {prefix_env},
         dir.path / "drive_c" / "games" / "era" / "Emuera1824.exe"},
        {{"c:/Games/eRa/emuera1824.exe"},
         {prefix_env},
         dir.path / "drive_c" / "games" / "era" / "Emuera1824.exe"},
        {{"C:\\tools\\Run.exe"}, {prefix_env}, dir.path / "drive_c" / "tools" / "Run.exe"},
        {{"C:\\Tools\\Run.exe"}, {prefix_env}, dir.path / "drive_c" / "Tools" / "Run.exe"},
        {{"C:\\TOOLS\\RUN.EXE"}, {prefix_env}, dir.path / "drive_c" / "Tools" / "Run.exe"},
        // A file that is not there in any case: the Windows path itself.
        {{"C:\\games\\era\\Missing.exe"}, {prefix_env}, fs::path("C:\\games\\era\\Missing.exe")},
        // Without the drive in a known prefix, the Windows path itself.
        {{"D:\\other\\Emuera1824.exe"}, {prefix_env}, fs::path("D:\\other\\Emuera1824.exe")},
        // An older loader keeps its own names in front.
        {{"wine64-preloader", "/usr/lib/wine/wine64", "C:\\games\\era\\Emuera1824.exe"},
         {prefix_env},
         dir.path / "drive_c" / "games" / "era" / "Emuera1824.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.front());
        std::vector<std::string> env = c.env;
        env.push_back("X11_CAPTURE_TEST_IDLE=1");
        const pid_t child = spawn(c.argv, loader.string(), "", env);
        std::this_thread::sleep_for(100ms);
        const Window w = server.window_with_pid(child);
        server.focus(w);
        EXPECT_EQ(server.on_server([] { return platform::foreground_exe_path(); }), c.expected);
        XDestroyWindow(server.display(), w);
        stop(child);
    }
}

}  // namespace
