/*
 * Finds, reads and applies a glossary of replacements. glossary_candidates lists the places to
 * look, and locate_glossary_file takes what first_existing returns for that list, logging when
 * nothing comes back. load_glossary reads the file as UTF-8, and parse_glossary turns each "key =
 * translation | variant | ..." line into an entry. apply_glossary rewrites a translation by
 * replacing each variant with its entry's translation. An unreadable or non-UTF-8 file gives an
 * empty glossary and a log line, never an error.
 */
#include "glossary.h"

#include <cerrno>
#include <expected>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "support/log.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_log_tag = "glossary";

// An empty error code still gets a reason, so the log line never ends with an empty message;
// system-category codes take their text from the generic category by value.
std::string error_message(const std::error_code& error) {
    if (!error)
        return "the file could not be read";
    if (error.category() == std::system_category())
        return std::generic_category().message(error.value());
    return error.message();
}

// The whole file, or the reason it cannot be had as UTF-8 text.
std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
    std::expected<std::string, std::error_code> data = platform::read_file(path);
    if (!data)
        return std::unexpected(error_message(data.error()));
    if (!support::text::is_valid_utf8(*data)) {
        return std::unexpected(std::string("the file is not valid UTF-8 text"));
    }
    return std::move(*data);
}

// Example: " name = Name | nm | | NM " gives key "name", translation "Name" and variants "nm" and
// "NM". The empty piece between the bars is skipped. Only the first "=" splits the line, so later
// ones stay in the translation or the variants.
std::optional<GlossaryEntry> parse_line(std::string_view raw) {
    const std::string_view line = support::text::trim(raw);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;

    GlossaryEntry entry;
    entry.key = support::text::trim(line.substr(0, equals));
    std::string_view rest = support::text::trim(line.substr(equals + 1));
    bool first = true;
    for (;;) {
        const std::size_t bar = rest.find('|');
        const std::string_view piece = support::text::trim(rest.substr(0, bar));
        if (first) {
            entry.translation = piece;
            first = false;
        } else if (!piece.empty()) {
            entry.variants.emplace_back(piece);
        }
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    // A line with an empty key or an empty first piece is dropped whole, as with "= X" or "a = |
    // b".
    if (entry.key.empty() || entry.translation.empty())
        return std::nullopt;
    return entry;
}

// Replaces every non-overlapping occurrence of `from`, scanning left to right and
// resuming after each match, so the inserted text is not scanned by this pass.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    // Example: "aaa" with "aa" replaced by "b" gives "ba". Without a match, the text comes back as
    // an unchanged copy.
    std::size_t match = text.find(from);
    if (match == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (match != std::string::npos) {
        out.append(text, done, match - done);
        out.append(to);
        done = match + from.size();
        match = text.find(from, done);
    }
    out.append(text, done, std::string::npos);
    return out;
}

}  // namespace

// Candidates come in this order, each folder only when it is known: the resource folder, the
// config file's folder, the executable's folder, then the current folder and its parent.
std::vector<fs::path> glossary_candidates(const SearchFolders& folders, const fs::path& config_path,
                                          std::string_view file_name) {
    const fs::path name{std::u8string(file_name.begin(), file_name.end())};
    std::vector<fs::path> candidates;
    if (folders.resource_dir)
        candidates.push_back(*folders.resource_dir / name);
    if (config_path.has_parent_path())
        candidates.push_back(config_path.parent_path() / name);
    if (folders.executable_dir)
        candidates.push_back(*folders.executable_dir / name);
    if (folders.current_dir) {
        candidates.push_back(*folders.current_dir / name);
        candidates.push_back(*folders.current_dir / ".." / name);
    }
    return candidates;
}

std::optional<fs::path> locate_glossary_file(const SearchFolders& folders,
                                             const fs::path& config_path,
                                             std::string_view file_name) {
    if (auto found = first_existing(glossary_candidates(folders, config_path, file_name))) {
        return found;
    }
    support::log(k_log_tag, "{} not found — glossary disabled", file_name);
    return std::nullopt;
}

Glossary parse_glossary(std::string_view text) {
    Glossary glossary;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // One CR before the LF is removed, so CRLF files parse like LF files. A final LF ends the
        // loop without adding an empty line.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto entry = parse_line(line))
            glossary.push_back(std::move(*entry));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return glossary;
}

Glossary load_glossary(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) {
        support::log(k_log_tag, "failed to load {}: {}", path, text.error());
        return {};
    }
    Glossary glossary = parse_glossary(*text);
    support::log(k_log_tag, "loaded {} entries from {}", glossary.size(), path);
    return glossary;
}

std::string apply_glossary(const Glossary& glossary, std::string_view translation) {
    std::string text(translation);
    // Entries apply in file order, each to the text left by the ones before, so a later variant
    // can match a translation that an earlier entry inserted. The key itself is never searched
    // for; only the variants are.
    for (const GlossaryEntry& entry : glossary) {
        for (const std::string& variant : entry.variants) {
            // An empty variant would match everywhere; a loaded glossary holds none.
            if (variant.empty())
                continue;
            text = replace_all(text, variant, entry.translation);
        }
    }
    return text;
}
