#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <system_error>

#include "platform/files.h"

// The read loop of read_file, shared by the file backends (platform/linux,
// platform/windows); not for callers outside platform/.
namespace platform::detail {

// The whole content that `read_some(buffer, capacity)` gives, a piece at a time: the
// number of bytes it put in `buffer` (0 at the end of the file), or the error that ends
// the read. `size` is the file's size as its metadata tells it, and the file may still
// grow or shrink while it is read; `bound` is the most bytes the process could hold.
// More than `bound`, or memory running out, is FileError::TooLarge. Never throws.
template <typename ReadSome>
std::expected<std::string, std::error_code> read_whole(std::uint64_t size, std::uint64_t bound,
                                                       ReadSome read_some) {
    const std::error_code too_large = make_error_code(FileError::TooLarge);
    // Checked before the reserve: a sanitizer's allocator ends the process on a request
    // it cannot serve instead of throwing, and where memory is overcommitted a reserve
    // that succeeds would let the reading fill the machine.
    if (size > bound)
        return std::unexpected(too_large);
    try {
        std::string data;
        data.reserve(static_cast<std::size_t>(size));
        char buffer[65536];
        for (;;) {
            const std::expected<std::size_t, std::error_code> n = read_some(buffer, sizeof buffer);
            if (!n)
                return std::unexpected(n.error());
            if (*n == 0)
                return data;
            if (*n > bound - data.size())
                return std::unexpected(too_large);
            data.append(buffer, *n);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large);
    }
}

}  // namespace platform::detail
