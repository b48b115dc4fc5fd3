#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search_folders.h"

// The glossary: term replacements applied to every translation the system returns.
// Read once at start-up from a UTF-8 text file, one entry a line:
//   key = translation | variant | variant ...
// Lines are trimmed of Unicode white space; empty lines and lines starting with "#"
// are skipped, as are lines without "=" and lines whose key or translation is empty.

// One line of the file. `key` and `translation` are never empty, nor is any variant.
struct GlossaryEntry {
    std::string key;  // left of the first "="; not used when applying
    std::string translation;
    std::vector<std::string> variants;  // in file order; may be empty
    bool operator==(const GlossaryEntry&) const = default;
};

// The entries in file order; two lines with the same key give two entries.
using Glossary = std::vector<GlossaryEntry>;

// Where the file is looked for, in this order: the resource directory, the
// configuration file's folder (left out when `config_path` has no parent), the
// executable's folder, the current directory, and the current directory joined with
// ".." ; each joined with `file_name` (an absolute name replaces the folder).
std::vector<std::filesystem::path> glossary_candidates(const SearchFolders& folders,
                                                       const std::filesystem::path& config_path,
                                                       std::string_view file_name);

// The first candidate at which anything exists (a file or a folder). When there is
// none, logs "[glossary] <file_name> not found — glossary disabled" and gives nothing.
std::optional<std::filesystem::path> locate_glossary_file(const SearchFolders& folders,
                                                          const std::filesystem::path& config_path,
                                                          std::string_view file_name);

// The entries of a glossary file's text (see the format above). A byte-order mark is
// not removed: it belongs to the first line.
Glossary parse_glossary(std::string_view text);

// Reads and parses the file at `path` and logs "[glossary] loaded <n> entries from
// <path>". When the file cannot be read as UTF-8 text, logs "[glossary] failed to load
// <path>: <reason>" and gives an empty glossary.
Glossary load_glossary(const std::filesystem::path& path);

// `translation` with the glossary applied: for each entry in order, for each of its
// variants in order, every occurrence of the variant in the current text is replaced
// by the entry's translation. Matches are exact (case-sensitive bytes), searched from
// the start without overlapping; text put in is not searched again by the same
// variant, but later variants and entries see it. Pure: safe from any thread; the
// caller guards a glossary that others may change.
std::string apply_glossary(const Glossary& glossary, std::string_view translation);
