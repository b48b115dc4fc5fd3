#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The page files carried inside the program, each stored as a Brotli stream and
// keyed by its whole request path ("/index.html"). Read-only for the life of the process.
namespace shell {

class PageTable {
  public:
    struct Entry {
        std::string_view path;                  // begins with "/"; compared byte for byte
        std::span<const unsigned char> brotli;  // the stored stream
    };

    // `entries` must outlive the table (the generated table is static data).
    explicit PageTable(std::span<const Entry> entries) : m_entries(entries) {}

    // The three page files built into the program ("/app.js", "/index.html",
    // "/styles.css"); defined by the generated source of the build.
    static PageTable embedded();

    // The file at exactly `path`, decompressed into a fresh buffer on every call.
    // Absent when no key equals `path` or its stream does not decompress.
    // Safe from any thread.
    std::optional<std::string> get(std::string_view path) const;

    std::span<const Entry> entries() const { return m_entries; }

  private:
    std::span<const Entry> m_entries;
};

// Decompresses one whole Brotli stream; absent on a corrupt or truncated stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace shell
