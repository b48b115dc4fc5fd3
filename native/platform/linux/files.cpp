#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/read_whole.h"
#include "support/handle.h"

namespace platform {

namespace {

using Descriptor = support::Handle<int, ::close, -1>;

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock, tried again when a signal cuts its wait short.
int lock(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// The new file of a replacement is named ".NAME.PID.N.tmp": the writer's process id and
// a counter of the process. While it writes, the writer holds an exclusive flock on it.
std::string temporary_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

std::filesystem::path temporary_beside(const std::filesystem::path& path, unsigned number) {
    std::string name = temporary_prefix(path);
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(number);
    name += ".tmp";
    return path.parent_path() / name;
}

// The writer's process id in a name of the form above (with `prefix` its start).
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view pid_text = name.substr(0, dot);
    const std::string_view number = name.substr(dot + 1);
    const auto all_digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!all_digits(pid_text) || !all_digits(number)) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the new files of earlier replacements of `path` that were cut off. A file
// goes only when its writer's process no longer exists and no one holds its lock: the
// lock keeps the file of a writer that runs where its process id means something else
// (another PID namespace), the process test covers the moment between a writer's
// create and its lock. A writer in another PID namespace whose file goes in that moment
// sees it once it has its lock and takes another name (replace_file). This process's own
// files are never touched: another thread may be writing one.
void remove_dead_temporaries(const std::filesystem::path& path) {
    const std::string prefix = temporary_prefix(path);
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return;
    }
    const pid_t self = ::getpid();
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::filesystem::path candidate = it->path();
        const std::string name = candidate.filename().string();
        const std::optional<pid_t> writer = temporary_writer(name, prefix);
        if (!writer || *writer == self || !process_gone(*writer)) {
            continue;
        }
        const Descriptor fd(
            ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        // The name must still be the file that is locked: another cleaner may have removed
        // that file meanwhile, and a writer with the dead one's process id made a new one
        // under the name. While the lock is held no other cleaner removes the file, and no
        // writer can take a name that is in use, so the name stays until the unlink.
        struct stat info {};
        struct stat named {};
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::lstat(candidate.c_str(), &named) == 0 &&
            same_file(info, named)) {
            ::unlink(candidate.c_str());
        }
    }
}

// The most bytes this process could hold at once: no more than the machine's memory and
// swap, nor than its own limits.
std::uint64_t memory_bound() {
    std::uint64_t bound = std::string().max_size();
    struct sysinfo machine {};
    if (::sysinfo(&machine) == 0) {
        const std::uint64_t unit = std::max<std::uint64_t>(machine.mem_unit, 1);
        const std::uint64_t units =
            static_cast<std::uint64_t>(machine.totalram) + machine.totalswap;
        if (units <= std::numeric_limits<std::uint64_t>::max() / unit)
            bound = std::min(bound, units * unit);
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bound = std::min<std::uint64_t>(bound, limit.rlim_cur);
    }
    return bound;
}

// The error of an open of `path` that failed with `error`. Some things that are not
// regular files cannot be opened at all (a UNIX socket gives ENXIO): what the path
// names tells them apart.
std::error_code open_error(const std::filesystem::path& path, std::error_code error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return make_error_code(FileError::NotRegularFile);
    return error;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise. Regular files ignore it.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(open_error(path, last_error()));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode))
            return std::unexpected(std::error_code(EISDIR, std::system_category()));
        return std::unexpected(make_error_code(FileError::NotRegularFile));
    }
    return detail::read_whole(
        static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), memory_bound(),
        [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::error_code> {
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer, capacity);
                if (n >= 0)
                    return static_cast<std::size_t>(n);
                if (errno != EINTR)
                    return std::unexpected(last_error());
            }
        });
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    remove_dead_temporaries(path);

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    Descriptor fd;
    const auto fail = [&](std::error_code error) {
        ::unlink(temporary.c_str());
        fd.reset();
        return std::unexpected(error);
    };
    for (;;) {
        temporary = temporary_beside(path, counter.fetch_add(1));
        fd.reset(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
        // A name taken by a file of an earlier process that had this process id is passed by.
        if (!fd && errno == EEXIST)
            continue;
        if (!fd)
            return std::unexpected(last_error());
        // Held until the file is renamed or removed: it tells other savers this one is
        // alive. Without it a cleaner could take the file for a cut-off save's.
        if (lock(fd.get(), LOCK_EX) != 0)
            return fail(last_error());
        // Before the lock, a cleaner that cannot see this process (another PID namespace)
        // may have taken the file for a cut-off save's and removed it by its name, which
        // another may hold by now: the file is given up, and the name left alone.
        struct stat info {};
        struct stat named {};
        if (::fstat(fd.get(), &info) != 0)
            return fail(last_error());
        const int named_result = ::stat(temporary.c_str(), &named);
        if (named_result == 0 && same_file(info, named))
            break;
        if (named_result != 0 && errno != ENOENT)
            return fail(last_error());
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file.
    if (::fsync(fd.get()) != 0)
        return fail(last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(last_error());
    // Closed only now, which drops the lock; the data is on disk already, so the file
    // is replaced whatever the close says.
    fd.reset();
    return {};
}

}  // namespace platform
