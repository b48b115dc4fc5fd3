// The whole program beside a bare web view, in one run, interleaved, on one X display:
//
//   scripts/with-display build/desk_bench [--quick] [--idle-seconds S] [--rounds N]
//                                         [--no-translate-bench]
//
// The reference is bare_window: the program's page in a bare GTK 3 + WebKitGTK 4.1
// window with the program's window settings and a minimal bridge. Measured:
// - the cache-hit `translate` round trip through the real shell and page (desk_program,
//   the program with a driver script in its page) against the bare window's no-op
//   command, with the cache on ext4 (TMPDIR) and on tmpfs (/dev/shm), and, for
//   reference, a no-op command of the program's own shell: batches of calls taken from
//   each in turn, each batch's median compared;
// - start to page loaded and configured, desk_program against bare_window, one after
//   the other, a few times;
// - idle CPU of the whole process tree (the process and every process below it, summed
//   over all their threads from /proc/<pid>/task/<tid>/schedstat) and its PSS (from
//   smaps_rollup), the real program (tuvel-ruzavodizi) and the bare window running side
//   by side, sampled at the same moments: first with nothing on the clipboard, then
//   with a text held by xclip;
// - the translate_bench rows (misses against a bare libcurl GET, 32 concurrent calls,
//   the in-process hit and the pool), run as a child with its rounds.
// Every row prints min / median / max of the ratio program / reference. Every process
// runs in a network namespace of its own when one can be made, so no request can leave
// the machine; each has its own XDG folders in a scratch folder, removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used as the folder name under the home's config folder that holds config.json; see make_home.
constexpr std::string_view k_app_id = "com.tuvel-ruzavodizi.app";
// A passage of a typical length, stored in the cache before the program starts.
constexpr std::string_view k_hit_text =
    "「おはよう、今日もいい天気だね」と彼女は窓を開けながら言った。";
// The translation stored for k_hit_text when a program home is seeded, so the translate calls in
// hit_rows are answered from the cache.
constexpr std::string_view k_hit_translation =
    "\"Good morning, it's nice weather again today,\" she said as she opened the window.";
// Each of these two timeouts bounds a single read_line. If one runs out, wait_ready or batch calls
// fail, which ends the whole run with exit status 1.
constexpr auto k_ready_timeout = 60s;
constexpr auto k_batch_timeout = 120s;

// Run sizes: rounds of hit batches, calls per batch, start rounds, idle windows that split
// idle_seconds, the settle wait before idle sampling, and the rounds passed to translate_bench.
// --quick lowers all of these except batch.
struct Options {
    int rounds = 15;
    int batch = 200;
    int start_rounds = 7;
    int idle_windows = 6;
    double idle_seconds = 60;
    double settle_seconds = 10;
    int translate_rounds = 15;
    bool translate_bench = true;
};

// Takes its own copy, so sorting leaves the caller's vector alone. For example, {3, 1, 2} gives 2
// and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. An empty input gives NAN.
double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
    double min = NAN, median = NAN, max = NAN;
};

// With an empty input all three fields stay NAN, which fixed prints as "nan" rather than failing.
Spread spread(const std::vector<double>& v) {
    if (v.empty())
        return {};
    return {*std::min_element(v.begin(), v.end()), median(v),
            *std::max_element(v.begin(), v.end())};
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// For example, {0.9, 1.02, 1.3} with 2 decimals prints as "0.90 / 1.02 / 1.30".
std::string three(const Spread& s, int decimals) {
    return fixed(s.min, decimals) + " / " + fixed(s.median, decimals) + " / " +
           fixed(s.max, decimals);
}

// Returns none only when the file cannot be opened; a readable empty file gives "".
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the process tree, from /proc

std::map<pid_t, pid_t> parents() {
    // One snapshot of every process's parent pid, keyed by pid. tree_of walks this map, so
    // processes born after the snapshot are not seen.
    std::map<pid_t, pid_t> out;
    DIR* dir = opendir("/proc");
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries whose names are not all digits, such as "self", as well as any pid below
        // 1.
        if (*end || pid <= 0)
            continue;
        auto stat = read_text(fs::path("/proc") / entry->d_name / "stat");
        if (!stat)
            continue;
        // Searches from the right because the command name in parentheses may itself contain ')'
        // or spaces. The state and the parent pid are the first two fields after the last ')'.
        const auto paren = stat->rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // A process that exits between readdir and the read of its stat file simply drops out.
        if (std::sscanf(stat->c_str() + paren + 1, " %c %d", &state, &ppid) == 2)
            out[static_cast<pid_t>(pid)] = ppid;
    }
    closedir(dir);
    return out;
}

// `root` and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
    const auto all = parents();
    std::vector<pid_t> tree{root};
    // The vector grows while it is walked, which makes this a breadth-first pass. For example,
    // root 100 with child 101 and grandchild 102: i=0 adds 101, then i=1 adds 102.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : all) {
            if (ppid == tree[i])
                tree.push_back(pid);
        }
    }
    return tree;
}

// Gives "?" when the process is gone or its comm file cannot be read.
std::string comm_of(pid_t pid) {
    auto text = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!text)
        return "?";
    while (!text->empty() && text->back() == '\n')
        text->pop_back();
    return *text;
}

// Time on a CPU of every thread of the tree, in nanoseconds, by thread id.
std::map<pid_t, std::uint64_t> cpu_by_thread(pid_t root) {
    std::map<pid_t, std::uint64_t> out;
    for (pid_t pid : tree_of(root)) {
        const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
        std::error_code error;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            auto text = read_text(task.path() / "schedstat");
            if (!text)
                continue;
            // The first number in a thread's schedstat is its time on a CPU in nanoseconds. Keying
            // by thread id lets two samples be matched thread by thread in cpu_between.
            out[static_cast<pid_t>(std::stol(task.path().filename().string()))] =
                std::strtoull(text->c_str(), nullptr, 10);
        }
    }
    return out;
}

// Nanoseconds on a CPU between two samples; threads that ended in between are lost.
double cpu_between(const std::map<pid_t, std::uint64_t>& before,
                   const std::map<pid_t, std::uint64_t>& after) {
    double sum = 0;
    for (const auto& [tid, ns] : after) {
        const auto old = before.find(tid);
        // A thread missing from `before` counts from zero, so a thread born between the samples
        // adds its whole CPU time.
        sum += static_cast<double>(ns - (old == before.end() ? 0 : old->second));
    }
    return sum;
}

// pss_kb sums the Pss of every process in the tree. pss_by_name merges processes that share a
// command name. threads counts the task entries of all of them.
struct Footprint {
    double pss_kb = 0;
    std::size_t threads = 0;
    std::map<std::string, double> pss_by_name;
};

Footprint footprint(pid_t root) {
    Footprint f;
    for (pid_t pid : tree_of(root)) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        auto rollup = read_text(proc / "smaps_rollup");
        if (rollup) {
            std::istringstream lines(*rollup);
            std::string line;
            while (std::getline(lines, line)) {
                // smaps_rollup reports Pss in kB. Only the first "Pss:" line is taken; a process
                // whose file cannot be read adds nothing.
                if (line.starts_with("Pss:")) {
                    const double kb = std::strtod(line.c_str() + 4, nullptr);
                    f.pss_kb += kb;
                    f.pss_by_name[comm_of(pid)] += kb;
                    break;
                }
            }
        }
        std::error_code error;
        // An error while listing the task folder ends the count for that process without failing.
        for (auto it = fs::directory_iterator(proc / "task", error); it != fs::directory_iterator();
             it.increment(error))
            ++f.threads;
    }
    return f;
}

// ---- child processes

bool g_isolate = false;

// Owns one started process, the parent's ends of its stdin and stdout pipes, and a buffer of
// output not yet returned as lines. The destructor calls stop, so leaving a Child's scope ends its
// whole process tree.
class Child {
  public:
    struct Spec {
        std::vector<std::string> argv;
        // home is left empty for xclip, and then the child keeps the parent's XDG variables.
        fs::path home;  // XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME below it
        fs::path log;
        // When piped is false, the child's stdin and stdout are /dev/null and m_to and m_from stay
        // -1, so read_line and write_line must not be used.
        bool piped = true;
    };

    static std::optional<Child> start(const Spec& spec) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (spec.piped && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
            return std::nullopt;
        // The log is opened before fork so the child inherits it as stderr. O_APPEND lets several
        // children of the same kind share one log file, and their runs follow each other in it. If
        // the open fails, the child's stderr goes to /dev/null instead.
        const int log = ::open(spec.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        std::vector<std::string> args;
        // When a network namespace can be made, every child is run as "unshare -n <argv...>".
        if (g_isolate)
            args = {"unshare", "-n"};
        args.insert(args.end(), spec.argv.begin(), spec.argv.end());
        // The pointers point into `args`, which the forked child still holds in its copy of memory
        // when it calls execvp.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Child child;
        // The start time is taken before fork, so wait_ready's figure includes fork and exec.
        child.m_started = Clock::now();
        child.m_pid = fork();
        if (child.m_pid == 0) {
            // The child gets a process group of its own.
            setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            // With piped set, the child's stdin and stdout are the pipe ends; otherwise both are
            // /dev/null.
            dup2(spec.piped ? in[0] : null, 0);
            dup2(spec.piped ? out[1] : null, 1);
            dup2(log >= 0 ? log : null, 2);
            if (!spec.home.empty()) {
                setenv("XDG_CONFIG_HOME", (spec.home / "config").c_str(), 1);
                setenv("XDG_DATA_HOME", (spec.home / "data").c_str(), 1);
                setenv("XDG_CACHE_HOME", (spec.home / "cache").c_str(), 1);
            }
            // On exec failure the child exits with 127. The parent's read_line then sees end of
            // output, and wait_ready fails.
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (log >= 0)
            ::close(log);
        // The parent closes the child's pipe ends so that reading m_from sees end of file once the
        // child and all its heirs have closed it.
        if (spec.piped) {
            ::close(in[0]);
            ::close(out[1]);
            child.m_to = in[1];
            child.m_from = out[0];
        }
        if (child.m_pid < 0)
            return std::nullopt;
        return child;
    }

    Child() = default;
    Child(Child&& other) noexcept { *this = std::move(other); }
    // Swapping leaves `other` holding this object's old process, which is stopped when `other` is
    // destroyed. A freshly constructed target starts at -1, so the moved-from source stops
    // nothing.
    Child& operator=(Child&& other) noexcept {
        std::swap(m_pid, other.m_pid);
        std::swap(m_to, other.m_to);
        std::swap(m_from, other.m_from);
        std::swap(m_buffer, other.m_buffer);
        m_started = other.m_started;
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return m_pid; }
    Clock::time_point started() const { return m_started; }

    // The next line of its standard output, without the newline; none on a timeout or
    // when the output ended.
    std::optional<std::string> read_line(Clock::duration timeout) {
        // The deadline is fixed once on entry, so several partial reads share a single timeout.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Lines already in the buffer are returned first, without polling the pipe.
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{m_from, POLLIN, 0};
            // A poll that returns 0, or -1 (for example on a signal), goes back to the deadline
            // check.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[65536];
            const ssize_t got = ::read(m_from, buf, sizeof buf);
            // End of file or a read error gives none, even when a partial line is buffered.
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(buf, static_cast<std::size_t>(got));
        }
    }

    bool write_line(const std::string& line) {
        const std::string text = line + "\n";
        // A single write with no retry; a short write is reported as false.
        return ::write(m_to, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closing the child's stdin gives it end of file. idle_rows relies on this so xclip ends its
    // read of the text.
    void close_input() {
        if (m_to >= 0)
            ::close(m_to);
        m_to = -1;
    }

    // Ends the process and everything below it and waits until they are gone.
    void stop() {
        // A pid of -1 covers a Child that was never started, was moved from, or was already
        // stopped.
        if (m_pid <= 0)
            return;
        // The tree is read before any signal. Once the direct child has exited, its children get a
        // new parent and would no longer show up below m_pid.
        const std::vector<pid_t> tree = tree_of(m_pid);
        for (pid_t pid : tree)
            ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // A single 5 s deadline is shared by all descendants; any still alive after it get
        // SIGKILL.
        const auto deadline = Clock::now() + 5s;
        for (pid_t pid : tree) {
            while (pid != m_pid && ::kill(pid, 0) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            if (pid != m_pid && ::kill(pid, 0) == 0)
                ::kill(pid, SIGKILL);
        }
        if (m_to >= 0)
            ::close(m_to);
        if (m_from >= 0)
            ::close(m_from);
        m_pid = -1;
        m_to = m_from = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
    Clock::time_point m_started;
};

// Ends the whole program with status 1 after a message on stderr.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "desk_bench: %s\n", message.c_str());
    std::exit(1);
}

// ---- the setting

struct Setting {
    // build_dir is where the sibling programs are looked up; source_dir holds the page and the
    // driver script.
    fs::path build_dir;
    fs::path source_dir = SOURCE_DIR;
    fs::path ext4;   // scratch folder under TMPDIR
    fs::path tmpfs;  // scratch folder under /dev/shm
    // config_reply is a JSON file of the default configuration, passed to every bare_window run.
    fs::path config_reply;
    // A counter that numbers the homes, so each make_home call gets a fresh folder.
    int homes = 0;
};

std::string fs_type(const fs::path& path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0)
        return "?";
    // Maps the statfs magic number to the name returned in each case. An unknown type is printed
    // in hex, so row names show what the scratch folder really is.
    switch (st.f_type) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x794c7630:
            return "overlayfs";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "fs 0x%lx", static_cast<unsigned long>(st.f_type));
            return buf;
        }
    }
}

// A fresh home under `base` with the default configuration and, for the program, the
// hit text already in its cache.
fs::path make_home(Setting& s, const fs::path& base, bool seed_cache) {
    // Numbering through s.homes gives home1, home2 and so on across both bases. A home is never
    // reused between runs.
    const fs::path home = base / ("home" + std::to_string(++s.homes));
    const fs::path app = home / "config" / k_app_id;
    fs::create_directories(app);
    fs::create_directories(home / "data");
    fs::create_directories(home / "cache");
    const Config config = default_config();
    const fs::path config_file = app / "config.json";
    // Every home starts from default_config written as config.json.
    std::ofstream(config_file) << config_to_pretty_json(config);
    if (seed_cache) {
        // The cache's log line goes to the scratch folder's log, not between the rows.
        std::fflush(stderr);
        // stderr is saved, pointed at seed.log while the cache opens, then restored. The fflush
        // before this sends anything pending to the real stderr first.
        const int saved = ::dup(2);
        const int log = ::open((base / "seed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 2);
        ::close(log);
        std::optional<TranslationCache> cache = open_cache(config_file, config.engine);
        ::dup2(saved, 2);
        ::close(saved);
        if (!cache)
            fail("cannot open the cache under " + home.string());
        cache_store(*cache, k_hit_text, k_hit_translation);
    }
    return home;
}

// A driven bare window gets the driver script and pipes, so it can answer batches. An undriven
// one, used for idle sampling, has /dev/null for stdin and stdout.
Child::Spec bare_spec(Setting& s, bool driven) {
    Child::Spec spec;
    spec.argv = {(s.build_dir / "bare_window").string(), "--page-dir",
                 (s.source_dir / "src").string(), "--config-reply", s.config_reply.string()};
    if (driven) {
        spec.argv.push_back("--driver-script");
        spec.argv.push_back((s.source_dir / "bench/desk/page_driver.js").string());
    }
    // The bare window's home is always on ext4 and never seeded.
    spec.home = make_home(s, s.ext4, false);
    spec.log = s.ext4 / "bare.log";
    spec.piped = driven;
    return spec;
}

// `base` picks the filesystem of the home, and with it the cache under XDG_CACHE_HOME. The home is
// always seeded with the hit text.
Child::Spec program_spec(Setting& s, const fs::path& base) {
    Child::Spec spec;
    spec.argv = {(s.build_dir / "desk_program").string(), "--driver-script",
                 (s.source_dir / "bench/desk/page_driver.js").string()};
    spec.home = make_home(s, base, true);
    spec.log = base / "program.log";
    return spec;
}

Child start_or_fail(const Child::Spec& spec) {
    auto child = Child::start(spec);
    if (!child)
        fail("cannot start " + spec.argv.front());
    return std::move(*child);
}

// Waits for the first "times" line: the page has loaded and taken its configuration.
double wait_ready(Child& child, const std::string& name) {
    // The returned seconds run from just before fork to when the first "times" line is read.
    auto line = child.read_line(k_ready_timeout);
    if (!line || !line->starts_with("times"))
        fail(name + " did not get ready (see its log)");
    return std::chrono::duration<double>(Clock::now() - child.started()).count();
}

// One batch: the order, then the microseconds of each call.
std::vector<double> batch(Child& child, const std::string& name, const std::string& order) {
    if (!child.write_line(order))
        fail("cannot write to " + name);
    auto line = child.read_line(k_batch_timeout);
    // Any reply not starting with "times" is printed as the failure's reason.
    if (!line || !line->starts_with("times"))
        fail(name + ": " + (line ? *line : std::string("no answer")));
    std::vector<double> times;
    // Skips the word "times"; the rest is whitespace-separated numbers, one per call.
    std::istringstream in(line->substr(5));
    for (double t; in >> t;)
        times.push_back(t);
    return times;
}

// Builds the compact JSON line for one batch, an object with command, args and count. For example,
// the noop order carries command "noop", empty args and count 200.
std::string order(std::string_view command, support::json::Object args, int count) {
    support::json::Object o;
    o.emplace("command", support::json::Value(std::string(command)));
    o.emplace("args", support::json::Value(std::move(args)));
    o.emplace("count", support::json::Value(static_cast<std::uint64_t>(count)));
    return support::json::to_compact(support::json::Value(std::move(o)));
}

// ---- the rows

struct Row {
    std::string name;
    std::string program;
    std::string reference;
    Spread ratio;
    std::string goal;
    int decimals = 2;
};

std::vector<Row> g_rows;
std::vector<std::string> g_notes;

void hit_rows(Setting& s, const Options& o) {
    std::printf("== cache hits: %d rounds of %d calls ==\n", o.rounds, o.batch);
    std::fflush(stdout);
    // All three are started before any is waited on, so their pages load at the same time.
    Child bare = start_or_fail(bare_spec(s, true));
    Child on_disk = start_or_fail(program_spec(s, s.ext4));
    Child in_memory = start_or_fail(program_spec(s, s.tmpfs));
    wait_ready(bare, "bare_window");
    wait_ready(on_disk, "desk_program (ext4)");
    wait_ready(in_memory, "desk_program (tmpfs)");

    support::json::Object hit_args;
    hit_args.emplace("text", support::json::Value(std::string(k_hit_text)));
    const std::string noop = order("noop", {}, o.batch);
    const std::string hit = order("translate", hit_args, o.batch);
    const std::string shell_noop = order("bench_noop", {}, o.batch);
    struct Side {
        Child* child;
        const char* name;
        const std::string* order;
        std::vector<double> medians;
    };
    // in_memory serves two sides, the cached translate and the shell's own no-op, so its batches
    // measure both through one process.
    Side sides[] = {{&bare, "bare_window", &noop, {}},
                    {&on_disk, "desk_program (ext4)", &hit, {}},
                    {&in_memory, "desk_program (tmpfs)", &hit, {}},
                    {&in_memory, "desk_program (no-op)", &shell_noop, {}}};
    // One discarded batch per side before measuring.
    for (Side& side : sides)
        (void)batch(*side.child, side.name, *side.order);  // warm-up
    for (int r = 0; r < o.rounds; ++r) {
        for (int k = 0; k < 4; ++k) {
            // Rotates which side goes first each round. Round 0 runs bare, ext4, tmpfs, no-op;
            // round 1 runs ext4, tmpfs, no-op, bare. Over four rounds each side takes each
            // position once.
            Side& side = sides[(r + k) % 4];
            side.medians.push_back(median(batch(*side.child, side.name, *side.order)));
        }
    }
    // Each ratio pairs a side's batch median with the bare window's median from the same round.
    for (int which : {1, 2}) {
        std::vector<double> ratios;
        for (int r = 0; r < o.rounds; ++r)
            ratios.push_back(sides[which].medians[r] / sides[0].medians[r]);
        const Spread p = spread(sides[which].medians);
        const Spread b = spread(sides[0].medians);
        // Times are in microseconds, so dividing by 1000 gives ms. The row name uses the
        // filesystem type measured, not the one assumed.
        g_rows.push_back({std::string("cache-hit translate vs no-op, cache on ") +
                              (which == 1 ? fs_type(s.ext4) : fs_type(s.tmpfs)),
                          fixed(p.min / 1000, 3) + "–" + fixed(p.max / 1000, 3) + " ms",
                          fixed(b.min / 1000, 3) + "–" + fixed(b.max / 1000, 3) + " ms",
                          spread(ratios), "≤ 1.2"});
    }
    std::vector<double> ratios;
    for (int r = 0; r < o.rounds; ++r)
        ratios.push_back(sides[3].medians[r] / sides[0].medians[r]);
    const Spread p = spread(sides[3].medians);
    const Spread b = spread(sides[0].medians);
    g_rows.push_back({"no-op through the program's shell vs the bare bridge",
                      fixed(p.min / 1000, 3) + "–" + fixed(p.max / 1000, 3) + " ms",
                      fixed(b.min / 1000, 3) + "–" + fixed(b.max / 1000, 3) + " ms", spread(ratios),
                      "(for reference)"});
}

void start_rows(Setting& s, const Options& o) {
    std::printf("== start to page loaded: %d rounds ==\n", o.start_rounds);
    std::fflush(stdout);
    std::vector<double> program, bare, ratios;
    for (int r = 0; r < o.start_rounds; ++r) {
        double p = 0, b = 0;
        for (int k = 0; k < 2; ++k) {
            // Even rounds start the program first and odd rounds start the bare window first.
            if ((r + k) % 2 == 0) {
                // Each Child is stopped at the end of its block, before the other kind starts, so
                // the two never run at once.
                Child child = start_or_fail(program_spec(s, s.ext4));
                p = wait_ready(child, "desk_program");
            } else {
                Child child = start_or_fail(bare_spec(s, true));
                b = wait_ready(child, "bare_window");
            }
        }
        program.push_back(p);
        bare.push_back(b);
        // For example, a program start of 1.10 s against 1.00 s for the bare window gives a ratio
        // of 1.10.
        ratios.push_back(p / b);
    }
    g_rows.push_back({"start to page loaded and configured", fixed(median(program), 3) + " s",
                      fixed(median(bare), 3) + " s", spread(ratios), "≤ 1.10"});
}

// For example, {"a": 2048 kB} with 5 threads gives "a 2.0 MB; 5 threads".
std::string breakdown(const Footprint& f) {
    std::string out;
    for (const auto& [name, kb] : f.pss_by_name)
        out += (out.empty() ? "" : ", ") + name + " " + fixed(kb / 1024, 1) + " MB";
    return out + "; " + std::to_string(f.threads) + " threads";
}

void idle_rows(Setting& s, const Options& o, bool with_owner) {
    const char* what = with_owner ? "a text on the clipboard" : "nothing on the clipboard";
    std::printf("== idle, %s: %.0f s after %.0f s ==\n", what, o.idle_seconds, o.settle_seconds);
    std::fflush(stdout);
    std::optional<Child> owner;
    if (with_owner) {
        Child::Spec spec;
        // -quiet keeps xclip in the foreground, holding the selection until it is stopped.
        spec.argv = {"xclip", "-selection", "clipboard", "-quiet"};
        spec.log = s.ext4 / "xclip.log";
        owner = start_or_fail(spec);
        (void)owner->write_line(std::string(k_hit_text));
        // xclip takes the text only after reading end of file on its stdin; the 300 ms sleep
        // leaves it time to claim the clipboard.
        owner->close_input();
        std::this_thread::sleep_for(300ms);
    }
    Child::Spec program;
    // The real program runs with no driver script and no pipes.
    program.argv = {(s.build_dir / "tuvel-ruzavodizi").string()};
    program.home = make_home(s, s.ext4, false);
    program.log = s.ext4 / "tuvel-ruzavodizi.log";
    program.piped = false;
    Child app = start_or_fail(program);
    Child bare = start_or_fail(bare_spec(s, false));
    // Both processes settle before any sample is taken, so start-up work is left out.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_seconds));

    std::vector<double> cpu_ratios, pss_ratios, app_cpu, bare_cpu, app_pss, bare_pss;
    int empty_windows = 0;
    // Samples both trees now and records their PSS and the ratio. It also returns both footprints
    // for the breakdown notes.
    auto sample_pss = [&] {
        const Footprint a = footprint(app.pid());
        const Footprint b = footprint(bare.pid());
        app_pss.push_back(a.pss_kb);
        bare_pss.push_back(b.pss_kb);
        pss_ratios.push_back(a.pss_kb / b.pss_kb);
        return std::pair(a, b);
    };
    // The first PSS sample is taken before the CPU baselines, so its own /proc reads fall outside
    // the measured windows.
    auto [first_app, first_bare] = sample_pss();
    auto app_before = cpu_by_thread(app.pid());
    auto bare_before = cpu_by_thread(bare.pid());
    const auto app_start = app_before;
    const auto bare_start = bare_before;
    // For example, 60 s over 6 windows gives 10 s per window.
    const auto window = std::chrono::duration<double>(o.idle_seconds / o.idle_windows);
    for (int w = 0; w < o.idle_windows; ++w) {
        std::this_thread::sleep_for(window);
        auto app_now = cpu_by_thread(app.pid());
        auto bare_now = cpu_by_thread(bare.pid());
        const double a = cpu_between(app_before, app_now);
        const double b = cpu_between(bare_before, bare_now);
        app_cpu.push_back(a);
        bare_cpu.push_back(b);
        // A window in which the bare window took no CPU would divide by zero, so it is counted and
        // left out of the ratios.
        if (b > 0)
            cpu_ratios.push_back(a / b);
        else
            ++empty_windows;
        app_before = std::move(app_now);
        bare_before = std::move(bare_now);
        // With the clipboard owner running, PSS is sampled only once and no PSS row is made.
        if (!with_owner)
            (void)sample_pss();
    }
    // Whole-run totals, from the first baseline to the last sample.
    const double total_a = cpu_between(app_start, app_before);
    const double total_b = cpu_between(bare_start, bare_before);
    // For example, 0.6e9 ns of CPU over 60 s gives 100 × 0.6e9 / 60e9 = 1 % of a core.
    const double ns = o.idle_seconds * 1e9;
    g_rows.push_back({std::string("idle CPU of the tree, ") + what,
                      fixed(100 * total_a / ns, 3) + " % of a core",
                      fixed(100 * total_b / ns, 3) + " %", spread(cpu_ratios), "≤ 1.05"});
    g_notes.push_back(std::string("idle, ") + what + ": whole-run ratio " +
                      fixed(total_a / total_b, 3) + ", over " + std::to_string(o.idle_windows) +
                      " windows" +
                      (empty_windows ? " (" + std::to_string(empty_windows) +
                                           " left out: the bare window took no CPU in them)"
                                     : std::string()));
    if (!with_owner) {
        // The PSS row uses 3 decimals for its ratio; its columns are medians of all samples, in
        // MB.
        g_rows.push_back({"PSS of the tree, loaded, idle", fixed(median(app_pss) / 1024, 1) + " MB",
                          fixed(median(bare_pss) / 1024, 1) + " MB", spread(pss_ratios), "≤ 1.00",
                          3});
        g_notes.push_back("PSS program after " + fixed(o.settle_seconds, 0) +
                          " s: " + breakdown(first_app));
        g_notes.push_back("PSS bare window after " + fixed(o.settle_seconds, 0) +
                          " s: " + breakdown(first_bare));
    }
}

// translate_bench prints one plain line a row (bench/side_by_side.h), "#" lines being
// comments: <row> <min> <median> <max> <program_median_us> <reference_median_us>.
void translate_bench_rows(Setting& s, const Options& o) {
    std::printf("== translate_bench: %d rounds ==\n", o.translate_rounds);
    std::fflush(stdout);
    const fs::path out = s.ext4 / "translate_bench.txt";
    const fs::path log = s.ext4 / "translate_bench.log";
    // Runs through the shell so stdout and stderr can be redirected to files in the scratch
    // folder.
    const std::string command = (s.build_dir / "translate_bench").string() + " --rounds " +
                                std::to_string(o.translate_rounds) + " > " + out.string() + " 2> " +
                                log.string();
    const int status = std::system(command.c_str());
    auto text = read_text(out);
    // A non-zero status or a missing output file adds a note carrying the log text instead of
    // rows.
    if (status != 0 || !text) {
        const auto why = read_text(log);
        g_notes.push_back("translate_bench failed: " + (why ? *why : std::string("no output")));
        return;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with("#"))
            continue;
        std::istringstream fields(line);
        std::string name;
        Spread ratio;
        double program_us = NAN, reference_us = NAN;
        // Lines that do not hold a name and five numbers are skipped.
        if (!(fields >> name >> ratio.min >> ratio.median >> ratio.max >> program_us >>
              reference_us))
            continue;
        // The ratios come from translate_bench as they are; the row has no goal.
        g_rows.push_back({"translate_bench " + name, fixed(program_us, 1) + " µs",
                          fixed(reference_us, 1) + " µs", ratio, "", 3});
    }
}

void print_rows() {
    // Fixed-width columns; the notes follow, indented, after all rows.
    std::printf("\n%-58s %-22s %-16s %-24s %s\n", "measure", "program", "reference",
                "ratio min / median / max", "goal");
    for (const Row& row : g_rows) {
        std::printf("%-58s %-22s %-16s %-24s %s\n", row.name.c_str(), row.program.c_str(),
                    row.reference.c_str(), three(row.ratio, row.decimals).c_str(),
                    row.goal.c_str());
    }
    for (const std::string& note : g_notes)
        std::printf("  %s\n", note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Flags apply in order. "--quick --rounds 9" gives 9 rounds, but "--rounds 9 --quick"
        // gives 5.
        if (flag == "--quick") {
            o.rounds = 5;
            o.start_rounds = 3;
            o.idle_seconds = 20;
            o.idle_windows = 4;
            o.settle_seconds = 6;
            o.translate_rounds = 3;
        } else if (flag == "--idle-seconds" && i + 1 < argc) {
            // atof and atoi give 0 for text that is not a number.
            o.idle_seconds = std::atof(argv[++i]);
        } else if (flag == "--rounds" && i + 1 < argc) {
            o.rounds = std::atoi(argv[++i]);
        } else if (flag == "--no-translate-bench") {
            o.translate_bench = false;
        } else {
            // Any other flag, or a value flag given without its value, prints usage and exits with
            // 2.
            std::fprintf(stderr,
                         "usage: desk_bench [--quick] [--idle-seconds S] [--rounds N] "
                         "[--no-translate-bench]\n");
            return 2;
        }
    }
    if (!std::getenv("DISPLAY"))
        fail("no DISPLAY: run it under scripts/with-display");
    // One trial run of unshare -n decides whether every child is wrapped in it. It must be set
    // before the first child starts.
    g_isolate = std::system("unshare -n true >/dev/null 2>&1") == 0;

    Setting s;
    // The sibling programs are looked up in the folder of this executable.
    s.build_dir = fs::canonical("/proc/self/exe").parent_path();
    std::string ext4 = (fs::temp_directory_path() / "desk-bench-XXXXXX").string();
    std::string tmpfs = "/dev/shm/desk-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the strings hold the real paths afterwards.
    if (!mkdtemp(ext4.data()) || !mkdtemp(tmpfs.data()))
        fail("cannot make the scratch folders");
    s.ext4 = ext4;
    s.tmpfs = tmpfs;
    s.config_reply = s.ext4 / "config_reply.json";
    std::ofstream(s.config_reply) << config_to_json(default_config());
    std::printf("scratch: %s (%s), %s (%s); network namespace: %s\n", s.ext4.c_str(),
                fs_type(s.ext4).c_str(), s.tmpfs.c_str(), fs_type(s.tmpfs).c_str(),
                g_isolate ? "yes" : "no");

    // The sections run one after another, and every Child of a section is stopped before the next
    // section starts.
    hit_rows(s, o);
    start_rows(s, o);
    idle_rows(s, o, false);
    idle_rows(s, o, true);
    if (o.translate_bench)
        translate_bench_rows(s, o);
    print_rows();

    std::error_code error;
    // Removal errors are ignored.
    fs::remove_all(s.ext4, error);
    fs::remove_all(s.tmpfs, error);
    return 0;
}
