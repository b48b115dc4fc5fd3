// The foreground executable on X11: the window manager's active window (or, without a
// live window manager, the input focus), its _NET_WM_PID, then /proc/PID/exe.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/handle.h"
#include "support/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Errors on our own connection (a window that vanished between two requests) are
// expected; Xlib's default handler would end the process. Errors on other connections
// (the shell's) go to the handler that was there before.
thread_local Display* t_display = nullptr;
thread_local bool t_error = false;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    if (display == t_display) {
        t_error = true;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

using DisplayHandle = support::Handle<Display*, XCloseDisplay>;
// Memory Xlib hands out (property data, window lists).
template <typename T>
using XData = support::Handle<T*, XFree>;

struct Connection {
    DisplayHandle display;
    Atom net_active_window = None;
    Atom net_wm_pid = None;
    Atom net_supporting_wm_check = None;
};

Connection* connection() {
    thread_local Connection conn;
    if (!conn.display) {
        static std::once_flag handler_once;
        std::call_once(handler_once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
        conn.display.reset(XOpenDisplay(nullptr));
        if (!conn.display) {
            return nullptr;
        }
        Display* d = conn.display.get();
        conn.net_active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        conn.net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
        conn.net_supporting_wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    }
    t_display = conn.display.get();
    return &conn;
}

// One 32-bit item of a window property; absent when the property is missing, of
// another type, or the window is gone.
std::optional<unsigned long> property_item(Display* d, Window w, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    XData<unsigned char> data;
    t_error = false;
    const int status = XGetWindowProperty(d, w, property, 0, 1, False, type, &actual_type,
                                          &actual_format, &count, &after, data.out());
    std::optional<unsigned long> result;
    if (status == Success && !t_error && actual_type == type && actual_format == 32 && count >= 1 &&
        data) {
        result = reinterpret_cast<unsigned long*>(data.get())[0];
    }
    return result;
}

// A window manager that died leaves its _NET_ACTIVE_WINDOW behind; its check window
// (which names itself) disappears with it.
bool window_manager_alive(const Connection& c, Window root) {
    Display* d = c.display.get();
    const auto check = property_item(d, root, c.net_supporting_wm_check, XA_WINDOW);
    if (!check || *check == None) {
        return false;
    }
    const auto self = property_item(d, *check, c.net_supporting_wm_check, XA_WINDOW);
    return self && *self == *check;
}

std::optional<Window> parent_of(Display* d, Window w, Window& root_out) {
    Window root = None;
    Window parent = None;
    XData<Window> children;
    unsigned int count = 0;
    t_error = false;
    const Status ok = XQueryTree(d, w, &root, &parent, children.out(), &count);
    if (!ok || t_error) {
        return std::nullopt;
    }
    root_out = root;
    return parent;
}

// The focus window and its ancestors up to (not including) the root, innermost first.
std::vector<Window> focus_chain(Display* d, Window root) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    std::vector<Window> chain;
    if (focus == None || focus == PointerRoot || focus == root) {
        return chain;
    }
    for (Window w = focus; w != None && w != root && chain.size() < 64;) {
        chain.push_back(w);
        Window r = None;
        const auto parent = parent_of(d, w, r);
        if (!parent) {
            return {};
        }
        w = *parent;
    }
    return chain;
}

std::optional<pid_t> foreground_pid() {
    Connection* c = connection();
    if (!c) {
        return std::nullopt;
    }
    Display* d = c->display.get();
    const Window root = DefaultRootWindow(d);

    std::vector<Window> candidates;
    if (window_manager_alive(*c, root)) {
        const auto active = property_item(d, root, c->net_active_window, XA_WINDOW);
        if (active) {
            if (*active == None) {
                return std::nullopt;
            }
            candidates.push_back(*active);
        }
    }
    if (candidates.empty()) {
        candidates = focus_chain(d, root);
    }
    for (Window w : candidates) {
        const auto pid = property_item(d, w, c->net_wm_pid, XA_CARDINAL);
        if (pid && *pid > 0 && *pid <= 0x7fffffff) {
            return static_cast<pid_t>(*pid);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::expected<std::string, std::error_code> data = read_file(path);
    if (!data) {
        return std::nullopt;
    }
    return std::move(*data);
}

std::vector<std::string> nul_separated(const std::string& data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) {
            end = data.size();
        }
        parts.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_wine_loader(std::string_view path) {
    const std::string_view name = base_name(path);
    return name == "wine" || name == "wine64" || name == "wine-preloader" ||
           name == "wine64-preloader";
}

std::optional<std::string> environment_value(pid_t pid, std::string_view key) {
    const auto data = read_small_file(fs::path("/proc") / std::to_string(pid) / "environ");
    if (!data) {
        return std::nullopt;
    }
    for (const std::string& entry : nul_separated(*data)) {
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
            entry[key.size()] == '=') {
            return entry.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// The entry of `folder` named `name` without regard to case (the names' upper-case
// forms equal), as Wine finds a file whose Windows path is spelled in another case; of
// several such entries the first in byte order. Absent when there is none.
std::optional<std::string> entry_ignoring_case(const fs::path& folder, const std::string& name) {
    if (!support::text::is_valid_utf8(name)) {
        return std::nullopt;
    }
    const std::string wanted = support::text::to_upper(name);
    std::optional<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (support::text::is_valid_utf8(entry) && support::text::to_upper(entry) == wanted &&
            (!found || entry < *found)) {
            found = std::move(entry);
        }
    }
    return found;
}

// `base` followed by the "/"-separated components of `rest`, each one as spelled when an
// entry of that name exists, else as the folder's entry that differs only in case.
std::optional<fs::path> follow_ignoring_case(fs::path base, const std::string& rest) {
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == "." || part == "..") {
            if (part == "..") {
                base /= part;
            }
            continue;
        }
        std::error_code ec;
        if (fs::exists(fs::symlink_status(base / part, ec))) {
            base /= part;
        } else if (auto entry = entry_ignoring_case(base, part)) {
            base /= *entry;
        } else {
            return std::nullopt;
        }
    }
    return base;
}

// "C:\games\era\Game.exe" as a path of this file system, through the Wine prefix's drive
// links; absent when the prefix, the drive or the file cannot be found. Windows paths
// ignore case, so each component is also found in another case.
std::optional<fs::path> wine_to_unix(pid_t pid, const std::string& windows_path) {
    if (windows_path.size() < 3 || windows_path[1] != ':' ||
        (windows_path[2] != '\\' && windows_path[2] != '/')) {
        return std::nullopt;
    }
    const char drive = static_cast<char>(windows_path[0] >= 'A' && windows_path[0] <= 'Z'
                                             ? windows_path[0] - 'A' + 'a'
                                             : windows_path[0]);
    if (drive < 'a' || drive > 'z') {
        return std::nullopt;
    }
    fs::path prefix;
    if (auto value = environment_value(pid, "WINEPREFIX"); value && !value->empty()) {
        prefix = *value;
    } else {
        struct stat st {};
        const std::string proc_dir = "/proc/" + std::to_string(pid);
        if (stat(proc_dir.c_str(), &st) != 0) {
            return std::nullopt;
        }
        std::array<char, 4096> buf{};
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found ||
            !found->pw_dir) {
            return std::nullopt;
        }
        prefix = fs::path(found->pw_dir) / ".wine";
    }
    std::string rest = windows_path.substr(3);
    for (char& ch : rest) {
        if (ch == '\\') {
            ch = '/';
        }
    }
    const auto unix_path =
        follow_ignoring_case(prefix / "dosdevices" / std::string{drive, ':'}, rest);
    if (!unix_path) {
        return std::nullopt;
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(*unix_path, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

// The program Wine runs: the first argument that is not one of Wine's own loaders.
std::optional<fs::path> wine_program(pid_t pid, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.empty() || is_wine_loader(arg)) {
            continue;
        }
        if (auto unix_path = wine_to_unix(pid, arg)) {
            return unix_path;
        }
        const bool windows_form =
            arg.find('\\') != std::string::npos || (arg.size() >= 2 && arg[1] == ':');
        if (arg.front() != '/' && !windows_form) {
            // A relative path given to Wine on the command line.
            std::error_code ec;
            const fs::path cwd =
                fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
            if (!ec) {
                return cwd / arg;
            }
        }
        return fs::path(arg);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> foreground_exe_path() {
    const std::optional<pid_t> pid = foreground_pid();
    if (!pid) {
        return std::nullopt;
    }
    const fs::path proc = fs::path("/proc") / std::to_string(*pid);
    std::error_code ec;
    std::optional<fs::path> exe;
    if (fs::path link = fs::read_symlink(proc / "exe", ec); !ec && !link.empty()) {
        exe = std::move(link);
    }
    const auto cmdline = read_small_file(proc / "cmdline");
    const std::vector<std::string> args =
        cmdline ? nul_separated(*cmdline) : std::vector<std::string>{};

    const bool under_wine =
        exe ? is_wine_loader(exe->native()) : (!args.empty() && is_wine_loader(args.front()));
    if (under_wine) {
        if (auto program = wine_program(*pid, args)) {
            return program;
        }
        return exe;
    }
    if (exe) {
        return exe;
    }
    // Another user's process: its executable link is closed to us, its command line is not.
    if (!args.empty() && !args.front().empty()) {
        return fs::path(args.front());
    }
    return std::nullopt;
}

}  // namespace platform
