/*
 * Gathers the program's search folders from the process and picks the first existing candidate,
 * using the error_code overloads of std::filesystem so that a failed query leaves a folder absent
 * or moves on to the next candidate instead of throwing.
 */
#include "search_folders.h"

#include <system_error>
#include <utility>

namespace fs = std::filesystem;

SearchFolders SearchFolders::of_process(std::optional<fs::path> resource_dir,
                                        const std::optional<fs::path>& executable_path) {
    SearchFolders folders;
    folders.resource_dir = std::move(resource_dir);
    if (executable_path && executable_path->has_parent_path()) {
        folders.executable_dir = executable_path->parent_path();
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec)
        folders.current_dir = std::move(cwd);
    return folders;
}

std::optional<fs::path> first_existing(std::vector<fs::path> candidates) {
    for (fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec))
            return std::move(candidate);
    }
    return std::nullopt;
}
