#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// The folders in which the program looks for its optional data files (the glossary,
// the text-art filter file). Each is absent when it cannot be determined; its
// candidates are then left out.
struct SearchFolders {
    std::optional<std::filesystem::path> resource_dir;    // the shell's resource directory
    std::optional<std::filesystem::path> executable_dir;  // the running executable's folder
    std::optional<std::filesystem::path> current_dir;     // the working directory

    // The folders of this process: `resource_dir` as the shell gives it, the parent of
    // `executable_path` (absent when the path is absent or has no parent), and the
    // current working directory (absent when it cannot be read).
    static SearchFolders of_process(std::optional<std::filesystem::path> resource_dir,
                                    const std::optional<std::filesystem::path>& executable_path);
};

// The first candidate at which the file system reports any entry (a file or a folder,
// a symbolic link counting by its target); the later ones are not tested.
std::optional<std::filesystem::path> first_existing(std::vector<std::filesystem::path> candidates);
