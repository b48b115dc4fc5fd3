#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using Descriptor = support::Handle<int, ::close, -1>;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many descriptors this process has open.
std::ptrdiff_t open_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The id of a process that has ended.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A process that waits until it is killed; with `lock`, it first creates the file that
// `lock` names for its process id and holds an exclusive flock on it, as a save that is
// still writing does.
class Holder {
  public:
    explicit Holder(std::function<fs::path(pid_t)> lock = {}) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            if (lock) {
                const int fd = ::open(lock(::getpid()).c_str(), O_WRONLY | O_CREAT, 0600);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
                    ::_exit(1);
                }
            }
            (void)!::write(ready[1], "x", 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    ~Holder() { stop(); }
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
};

std::string temporary_name(pid_t pid, int number) {
    return ".config.json." + std::to_string(pid) + "." + std::to_string(number) + ".tmp";
}

TEST(ReadFile, OnlyRegularFilesAreRead) {
    TempDir dir;
    write_file(dir.path() / "text", "some bytes\n");
    write_file(dir.path() / "empty", "");
    fs::create_directory(dir.path() / "folder");
    // A named pipe without a writer: opening it to read would wait for one.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // And one with a writer that never writes: reading would wait for data.
    ASSERT_EQ(::mkfifo((dir.path() / "held").c_str(), 0600), 0);
    const int writer = ::open((dir.path() / "held").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(dir.path() / "text", dir.path() / "link");
    // Sparse: it takes no room on disk, but is larger than the memory of the machines the
    // tests run on.
    write_file(dir.path() / "huge", "");
    fs::resize_file(dir.path() / "huge", std::uintmax_t{1} << 40);

    const std::error_code not_regular = platform::FileError::NotRegularFile;
    const std::error_code too_large = platform::FileError::TooLarge;
    struct Case {
        fs::path path;
        std::expected<std::string, std::error_code> want;
    };
    const Case cases[] = {
        {dir.path() / "text", "some bytes\n"},
        {dir.path() / "empty", ""},
        {dir.path() / "link", "some bytes\n"},
        {dir.path() / "missing", std::unexpected(std::error_code(ENOENT, std::system_category()))},
        {dir.path() / "folder", std::unexpected(std::error_code(EISDIR, std::system_category()))},
        {dir.path() / "pipe", std::unexpected(not_regular)},
        {dir.path() / "held", std::unexpected(not_regular)},
        // Its open fails (ENXIO) before there is a descriptor to look at.
        {dir.path() / "socket", std::unexpected(not_regular)},
        {"/dev/zero", std::unexpected(not_regular)},
        {"/dev/null", std::unexpected(not_regular)},
        {dir.path() / "huge", std::unexpected(too_large)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::ptrdiff_t before = open_descriptors();
        EXPECT_EQ(platform::read_file(c.path), c.want);
        EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    }
    EXPECT_EQ(not_regular.message(), "not a regular file");
    EXPECT_EQ(too_large.message(), "too large to read into memory");
    ::close(writer);
    ::close(sock);
}

TEST(ReplaceFile, RemovesTheNewFilesOfDeadSavesOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    write_file(path, "old");
    const pid_t dead = dead_pid();
    // Saves cut off in processes that are gone.
    const std::string dead_files[] = {temporary_name(dead, 0), temporary_name(dead, 17)};
    for (const std::string& name : dead_files) {
        write_file(dir.path() / name, "part of a sav");
    }
    // A save still writing in another process: its process lives and holds the lock.
    Holder writing([&](pid_t self) { return dir.path() / temporary_name(self, 0); });
    // A save whose process lives and has just made its file, not yet locked it.
    Holder starting;
    write_file(dir.path() / temporary_name(starting.pid(), 3), "");
    // A dead process id whose file is locked: a writer that runs where its process id
    // means something else.
    Holder foreign([&](pid_t) { return dir.path() / temporary_name(dead, 5); });
    // This process's own (another thread may be writing it).
    write_file(dir.path() / temporary_name(::getpid(), 999999), "");
    // Names of another form, or of another file.
    const std::string others[] = {
        ".config.json." + std::to_string(dead) + ".tmp",
        ".config.json.x" + std::to_string(dead) + ".0.tmp",
        "config.json." + std::to_string(dead) + ".0.tmp",
        ".other.json." + std::to_string(dead) + ".0.tmp",
        ".config.json." + std::to_string(dead) + ".0.tmp.bak",
    };
    for (const std::string& name : others) {
        write_file(dir.path() / name, "");
    }

    std::set<std::string> kept = names_in(dir.path());
    for (const std::string& name : dead_files) {
        kept.erase(name);
    }
    ASSERT_TRUE(platform::replace_file(path, "new").has_value());
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(platform::read_file(path), "new");

    // Once the writer is killed, its file goes with the next save.
    const pid_t writer = writing.pid();
    writing.stop();
    ASSERT_EQ(kept.erase(temporary_name(writer, 0)), 1u);
    ASSERT_TRUE(platform::replace_file(path, "newer").has_value());
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(platform::read_file(path), "newer");
}

}  // namespace

namespace {

TEST(ReplaceFile, NamesOfAnEarlierProcessWithThisIdArePassedBy) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // Left by a process that had this process's id: the next names this process would
    // take (its counter is below this many in a test run).
    std::set<std::string> leftovers;
    for (int n = 0; n < 256; ++n) {
        leftovers.insert(temporary_name(::getpid(), n));
        write_file(dir.path() / temporary_name(::getpid(), n), "");
    }
    ASSERT_TRUE(platform::replace_file(path, "saved").has_value());
    EXPECT_EQ(platform::read_file(path), "saved");
    leftovers.insert("config.json");
    EXPECT_EQ(names_in(dir.path()), leftovers);
}

// A stop of a traced process at a system call: at its entry or at its exit.
struct SyscallStop {
    pid_t pid = 0;
    bool entry = false;
    long number = -1;         // the call's; at an exit, that of the entry before it
    std::int64_t result = 0;  // at an exit: the value returned, or -errno
};

// Runs `body` in a child process traced by this one and gives its exit status (body's
// return value), or -1 when it did not exit. The child stops at the entry to and the
// exit from each of its system calls; `at_stop` is called there, in this process, while
// the child waits, so that it can change the files the child works on at exactly that
// point. Signals sent to the child are delivered to it.
int run_traced(const std::function<int()>& body,
               const std::function<void(const SyscallStop&)>& at_stop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(253);
        ::raise(SIGSTOP);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ADD_FAILURE() << "the child did not start traced";
        if (pid > 0 && WIFSTOPPED(status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    long number = -1;
    int signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
        signal = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (!WIFSTOPPED(status))
            return -1;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
        SyscallStop stop{.pid = pid};
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            number = static_cast<long>(info.entry.nr);
            stop.entry = true;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            stop.result = info.exit.rval;
        } else {
            continue;
        }
        stop.number = number;
        at_stop(stop);
    }
}

bool is_open_call(long number) {
#ifdef SYS_open
    if (number == SYS_open)
        return true;
#endif
#ifdef SYS_openat2
    if (number == SYS_openat2)
        return true;
#endif
    return number == SYS_openat;
}

// The file that `stop`, the exit from a successful open, gave the traced process: the
// name it was opened by and what it is (which holds even once the name is gone).
struct Opened {
    fs::path name;
    struct stat info {};
};

std::optional<Opened> opened_file(const SyscallStop& stop) {
    if (stop.entry || !is_open_call(stop.number) || stop.result < 0)
        return std::nullopt;
    const fs::path link =
        "/proc/" + std::to_string(stop.pid) + "/fd/" + std::to_string(stop.result);
    Opened opened;
    std::error_code ec;
    opened.name = fs::read_symlink(link, ec);
    if (ec || ::stat(link.c_str(), &opened.info) != 0)
        return std::nullopt;
    return opened;
}

// The new file of a save of config.json by the traced process, when `stop` is the exit
// from the open that made it.
std::optional<fs::path> opened_new_file(const SyscallStop& stop) {
    const std::optional<Opened> file = opened_file(stop);
    const std::string prefix = ".config.json." + std::to_string(stop.pid) + ".";
    if (!file || !file->name.filename().string().starts_with(prefix))
        return std::nullopt;
    return file->name;
}

// What replace_file gives in the child: 0 when it succeeds, the operating system's error
// code otherwise (255 for another).
int exit_code_of(const std::expected<void, std::error_code>& result) {
    if (result)
        return 0;
    return result.error().category() == std::system_category() && result.error().value() < 255
               ? result.error().value()
               : 255;
}

// Another cleaner removes a cut-off save's file while this one is about to; then a save
// in a process that has the dead one's id again makes its new file under the same name
// and locks it. This cleaner, holding the lock of the file it opened, which no longer has
// a name, must not remove the new one.
TEST(ReplaceFile, LeavesALeftoverNameThatAnotherFileTookMeanwhile) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    write_file(path, "old");
    const fs::path leftover = dir.path() / temporary_name(dead_pid(), 0);
    write_file(leftover, "{\"engine\": \"goo");
    struct stat cut_off {};
    ASSERT_EQ(::stat(leftover.c_str(), &cut_off), 0);

    Descriptor live;
    const auto take_the_name = [&](const SyscallStop& stop) {
        const std::optional<Opened> file = opened_file(stop);
        if (live || !file || file->info.st_dev != cut_off.st_dev ||
            file->info.st_ino != cut_off.st_ino)
            return;
        ASSERT_EQ(::unlink(leftover.c_str()), 0);
        live.reset(::open(leftover.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(live);
        ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(::write(live.get(), "being written", 13), 13);
    };
    const int status = run_traced([&] { return exit_code_of(platform::replace_file(path, "new")); },
                                  take_the_name);
    EXPECT_TRUE(live) << "the cleaner never opened the cut-off save's file";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform::read_file(path), "new");
    EXPECT_EQ(content_of(leftover), "being written");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.json", leftover.filename()}));
}

void ignore_signal(int) {}

// A save's new file between its creation and the save's lock on it, which others may
// take or remove meanwhile, and the lock itself.
TEST(ReplaceFile, SavesOnlyUnderItsOwnLockOnAFileStillUnderItsName) {
    struct Case {
        const char* what;
        // Run in the saving process before it saves.
        std::function<void()> before;
        // At each stop of the saving process (see run_traced).
        std::function<void(const SyscallStop&)> at_stop;
        int want_status;  // as exit_code_of gives it
        std::string want_content;
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";

    // A cleaner that runs where the save's process id names no process (another PID
    // namespace) takes the file for a cut-off save's and removes it.
    bool removed = false;
    const auto remove_new_file = [&](const SyscallStop& stop) {
        if (const std::optional<fs::path> file = opened_new_file(stop); file && !removed) {
            ASSERT_EQ(::unlink(file->c_str()), 0);
            removed = true;
        }
    };

    // Such a cleaner has the lock when the save asks for it, and a signal cuts the save's
    // wait short. Nothing may be saved while the cleaner holds the lock; the cleaner lets
    // go when the save asks again.
    Descriptor cleaner;
    bool interrupted = false;
    const auto hold_lock = [&](const SyscallStop& stop) {
        if (cleaner && content_of(path) != "old") {
            ADD_FAILURE() << "saved while another held the lock of the new file";
            cleaner.reset();
        }
        if (const std::optional<fs::path> file = opened_new_file(stop); file && !interrupted) {
            cleaner.reset(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(cleaner);
            ASSERT_EQ(::flock(cleaner.get(), LOCK_EX | LOCK_NB), 0);
        } else if (cleaner && stop.entry && stop.number == SYS_flock) {
            if (!interrupted) {
                ASSERT_EQ(::kill(stop.pid, SIGUSR1), 0);
                interrupted = true;
            } else {
                cleaner.reset();
            }
        }
    };
    const auto interruptible = [] {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        ::sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: the wait ends with EINTR
    };

    // The file system gives no locks.
    const auto no_locks = [] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{.len = std::size(filter), .filter = filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(254);
    };

    const Case cases[] = {
        {"its new file is removed by name before it is locked", [] {}, remove_new_file, 0, "new"},
        {"a cleaner holds the lock and a signal cuts the wait for it short", interruptible,
         hold_lock, 0, "new"},
        {"no lock can be had", no_locks, [](const SyscallStop&) {}, ENOLCK, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, "old");
        const int status = run_traced(
            [&] {
                c.before();
                return exit_code_of(platform::replace_file(path, "new"));
            },
            c.at_stop);
        cleaner.reset();
        EXPECT_EQ(status, c.want_status);
        EXPECT_EQ(content_of(path), c.want_content);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
    }
    EXPECT_TRUE(removed);
    EXPECT_TRUE(interrupted);
}

}  // namespace
