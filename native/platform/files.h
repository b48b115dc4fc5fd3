#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Whole-file reading and replacement, one backend per platform (platform/linux,
// platform/windows).
namespace platform {

// Errors of our own beside the operating system's.
enum class FileError {
    // The path names something other than a regular file or a folder (a FIFO, a socket,
    // a device).
    NotRegularFile = 1,
    // The file holds more bytes than the process can hold in memory at once.
    TooLarge = 2,
};

// The category of FileError; its message for NotRegularFile is "not a regular file", for
// TooLarge "too large to read into memory".
inline const std::error_category& file_error_category() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "file"; }
        std::string message(int value) const override {
            switch (static_cast<FileError>(value)) {
                case FileError::NotRegularFile:
                    return "not a regular file";
                case FileError::TooLarge:
                    return "too large to read into memory";
            }
            return "unknown file error";
        }
    };
    static const Category category;
    return category;
}

inline std::error_code make_error_code(FileError error) {
    return {static_cast<int>(error), file_error_category()};
}

// The whole content of the file at `path`, or the error when it cannot be opened or read
// to its end: the operating system's (a folder gives "is a directory"),
// FileError::NotRegularFile for anything else that is not a regular file (also when it
// cannot even be opened, as a UNIX socket on Linux), or FileError::TooLarge when the file
// is larger than what the process can hold (the machine's memory, the process's limits)
// or memory runs out while it is read. The check is made on the opened file before any
// read, and the open itself does not wait (a FIFO without a writer), so the call never
// blocks on such a file. Nothing stays open when it returns.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` as a whole: the bytes go to a new file in
// the same folder, which is flushed to disk and then renamed over `path`, so the file
// holds either its old or its new content, never a part of either. The new file is
// readable and writable by its owner only (POSIX mode 0600). The folder must exist.
// On failure returns the operating system's error; `path` is then unchanged and the
// new file is removed. On Linux the new file is locked (flock) while it is written; where
// no lock can be had, that is the failure. Two calls for the same path at once are safe:
// the later rename wins.
// New files left beside `path` by earlier calls that never finished (their process was
// killed) are removed; a new file that a call still running, in this process or another,
// is writing is left alone.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::FileError> : std::true_type {};
