#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Whole-file reading and replacement, one backend per platform (platform/linux,
// platform/windows).
namespace platform {

// The whole content of the file at `path`, or the operating system's error when it
// cannot be opened or read to its end (a folder gives "is a directory").
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` as a whole: the bytes go to a new file in
// the same folder, which is flushed to disk and then renamed over `path`, so the file
// holds either its old or its new content, never a part of either. The new file is
// readable and writable by its owner only (POSIX mode 0600). The folder must exist.
// On failure returns the operating system's error; `path` is then unchanged and the
// new file is removed. Two calls for the same path at once are safe: the later rename wins.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace platform
