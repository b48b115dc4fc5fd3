/*
 * Finds the player character's names by taking the foreground game's executable, listing the save
 * files in the "sav" folder beside it, and reading the newest one. Candidates are "*.sav" names
 * with valid UTF-8, ranked by last write time; "global.sav" and "autosave.sav" are used only when
 * no other candidate exists. The chosen file is read whole into memory and scanned twice by
 * read_utf16_field, once for NAME and once for CALLNAME. Nothing is cached, so every call repeats
 * the listing and the read.
 */
#include "player_character.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_log_tag = "player_character";

// Each byte gets a zero high byte, so "NAME" becomes the eight bytes N,0,A,0,M,0,E,0; only ASCII
// keys come out as correct UTF-16LE this way.
std::string utf16le_bytes(std::string_view ascii) {
    std::string out;
    out.reserve(ascii.size() * 2);
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The time is a raw tick count, only ever compared with other counts from the same listing.
struct Candidate {
    fs::path path;
    std::int64_t time;
};

// The path's bytes as UTF-8 (unchanged on POSIX, converted from UTF-16 on Windows).
std::string utf8_bytes(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// The suffix test is exact bytes, so "Slot.SAV" is not a candidate; the two fallback names are
// kept out so they are tried only after every other save.
bool is_candidate_name(const std::string& name) {
    constexpr std::string_view suffix = ".sav";
    return support::text::is_valid_utf8(name) && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name != "global.sav" && name != "autosave.sav";
}

std::vector<Candidate> list_candidates(const fs::path& folder) {
    std::vector<Candidate> found;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list rather than an error.
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return found;
    }
    for (const fs::directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        std::error_code time_ec;
        if (is_candidate_name(utf8_bytes(entry.path().filename()))) {
            // A file whose time cannot be read is left out rather than ranked.
            const auto time = entry.last_write_time(time_ec);
            if (!time_ec) {
                found.push_back(
                    {entry.path(), static_cast<std::int64_t>(time.time_since_epoch().count())});
            }
        }
        // Stepping with an error code ends the listing at the first failure and keeps what was
        // gathered; plain ++ would throw instead.
        it.increment(ec);
        if (ec) {
            break;
        }
    }
    return found;
}

std::optional<fs::path> choose_save(const fs::path& folder) {
    std::vector<Candidate> candidates = list_candidates(folder);
    // Newest first; stable_sort keeps listing order among equal times, so a tie goes to the file
    // the directory yielded first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
    if (!candidates.empty()) {
        return candidates.front().path;
    }
    for (const char* fallback : {"global.sav", "autosave.sav"}) {
        std::error_code ec;
        const fs::path p = folder / fallback;
        // symlink_status does not follow links, so a dangling link still counts as present; the
        // error code keeps a failed query from throwing.
        if (fs::exists(fs::symlink_status(p, ec))) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string read_utf16_field(std::string_view data, std::string_view key,
                             std::string_view excluded_prefix) {
    const std::string k = utf16le_bytes(key);
    const std::string x = utf16le_bytes(excluded_prefix);
    // An empty key would match at every offset.
    if (k.empty()) {
        return {};
    }
    // Searching again one byte after each hit finds matches at odd offsets too.
    for (std::size_t i = data.find(k); i != std::string_view::npos; i = data.find(k, i + 1)) {
        // For key NAME with prefix CALL, the NAME inside CALLNAME sits right after C,0,A,0,L,0,L,0
        // and is skipped.
        if (!x.empty() && i >= x.size() && data.substr(i - x.size(), x.size()) == x) {
            continue;
        }
        const std::size_t length_at = i + k.size();
        // The key ends the data, so it has no length byte, and no later occurrence can fit either.
        if (length_at >= data.size()) {
            return {};
        }
        const std::size_t length = static_cast<unsigned char>(data[length_at]);
        // A length byte of 6 needs six more bytes and gives three UTF-16 units; 0, 5 or a length
        // running past the end moves on to the next occurrence.
        if (length == 0 || length % 2 != 0 || data.size() - (length_at + 1) < length) {
            continue;
        }
        std::u16string units(length / 2, u'\0');
        for (std::size_t u = 0; u < units.size(); ++u) {
            const auto lo = static_cast<unsigned char>(data[length_at + 1 + 2 * u]);
            const auto hi = static_cast<unsigned char>(data[length_at + 2 + 2 * u]);
            // Low byte first, as UTF-16LE stores it.
            units[u] = static_cast<char16_t>(lo | (hi << 8));
        }
        return support::text::utf16_to_utf8(units);
    }
    return {};
}

std::optional<PlayerCharacter> detect_from_save() {
    return detect_from_save([] { return foreground_exe_path(); });
}

std::optional<PlayerCharacter> detect_from_save(const ForegroundSource& foreground) {
    const std::optional<fs::path> exe = foreground();
    if (!exe) {
        return std::nullopt;
    }
    const fs::path folder = exe->parent_path();
    // A bare file name has an empty parent, leaving no folder to look in.
    if (folder.empty()) {
        return std::nullopt;
    }
    const fs::path save_folder = folder / "sav";
    std::error_code ec;
    if (!fs::is_directory(save_folder, ec)) {
        return std::nullopt;
    }
    const std::optional<fs::path> chosen = choose_save(save_folder);
    if (!chosen) {
        return std::nullopt;
    }
    support::log(k_log_tag, "reading save: {}", support::text::path_to_utf8(*chosen));
    const std::expected<std::string, std::error_code> data = platform::read_file(*chosen);
    if (!data) {
        return std::nullopt;
    }
    // The CALL prefix keeps the tail of CALLNAME from being read as NAME; CALLNAME itself needs no
    // exclusion.
    PlayerCharacter pc{read_utf16_field(*data, "NAME", "CALL"),
                       read_utf16_field(*data, "CALLNAME", "")};
    support::log(k_log_tag, "detected: name={} callname={}", support::text::quote(pc.name),
                 support::text::quote(pc.callname));
    // One non-empty name is enough for a result.
    if (pc.name.empty() && pc.callname.empty()) {
        return std::nullopt;
    }
    return pc;
}

std::string player_character_json(const PlayerCharacter& pc) {
    support::json::Writer w(support::json::Style::Compact);
    w.begin_object();
    w.key("name");
    w.string(pc.name);
    w.key("callname");
    w.string(pc.callname);
    w.end_object();
    return w.take();
}
