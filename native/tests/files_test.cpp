#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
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

}  // namespace
