/*
 * Decides whether clipboard capture may go on for the foreground program. The filter's switch and
 * pattern list are checked first, then the foreground executable's path is cut down to its file
 * name and tested against the patterns. Patterns are either regular expressions, where any one hit
 * allows, or wildcards compared after lower-casing both sides. Each decision is logged with its
 * reason, and the foreground source can be passed in so that callers supply their own path.
 */
#include "process_detect.h"

#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "process_detect";

// Builds the quoted ["a", "b"] list shown when nothing matches.
std::string pattern_list(const std::vector<std::string>& patterns) {
    std::string out = "[";
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += support::text::quote(patterns[i]);
    }
    out += ']';
    return out;
}

bool any_regex_matches(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& pattern : patterns) {
        // A pattern that does not compile gives no answer, counted as no match, so the remaining
        // patterns are still tried.
        if (regex_search(pattern, name).value_or(false)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> foreground_exe_path() {
    return platform::foreground_exe_path();
}

std::optional<std::string> exe_file_name(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    const std::string_view text(reinterpret_cast<const char*>(u8.data()), u8.size());
    std::string_view last;
    std::size_t start = 0;
    // The loop runs while start <= size, so a trailing empty part is looked at too; empty parts
    // and "." are skipped, so "C:\Games\game.exe\." still gives game.exe.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\\/", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            last = part;
        }
        start = end + 1;
    }
    // A path of only separators leaves last empty; ".." names a parent, not a file.
    if (last.empty() || last == "..") {
        return std::nullopt;
    }
    // A bare drive ("C:") is a prefix, not a file name.
    if (last.size() == 2 && last[1] == ':' && last.data() == text.data()) {
        return std::nullopt;
    }
    return support::text::utf8_lossy(last);
}

// Keeps one backtrack point: after a mismatch, the latest '*' takes one more text byte and
// matching resumes just after it. For "*.exe" on "a.exe", '.' fails against 'a', the star takes
// 'a', then ".exe" matches.
bool glob_match(std::string_view p, std::string_view t) {
    std::size_t i = 0;
    std::size_t j = 0;
    std::optional<std::pair<std::size_t, std::size_t>> star;
    while (j < t.size()) {
        if (i < p.size() && (p[i] == '?' || p[i] == t[j])) {
            ++i;
            ++j;
        } else if (i < p.size() && p[i] == '*') {
            star = {i, j};
            ++i;
        } else if (star) {
            star->second += 1;
            j = star->second;
            i = star->first + 1;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "game*" matches "game".
    while (i < p.size() && p[i] == '*') {
        ++i;
    }
    return i == p.size();
}

bool is_process_allowed(const ProcessFilterConfig& filter) {
    return is_process_allowed(filter, [] { return platform::foreground_exe_path(); });
}

bool is_process_allowed(const ProcessFilterConfig& filter, const ForegroundSource& foreground) {
    // A disabled filter or an empty list allows everything, before the foreground is asked for at
    // all.
    if (!filter.enabled) {
        support::log_line(k_log_tag, "filter disabled — allowing");
        return true;
    }
    if (filter.executable_names.empty()) {
        support::log_line(k_log_tag, "no patterns — allowing");
        return true;
    }
    const std::optional<std::filesystem::path> path = foreground();
    // With no path or no file name the answer is to block, the opposite of the disabled cases.
    if (!path) {
        support::log_line(k_log_tag, "can't determine foreground — blocking");
        return false;
    }
    const std::optional<std::string> name = exe_file_name(*path);
    support::log(k_log_tag, "foreground exe={}",
                 name ? "Some(" + support::text::quote(*name) + ")" : std::string("None"));
    if (!name) {
        support::log_line(k_log_tag, "can't determine foreground — blocking");
        return false;
    }

    // Regex mode tests the name as it is, leaving case to the pattern's own flags.
    if (filter.use_regex) {
        if (any_regex_matches(filter.executable_names, *name)) {
            return true;
        }
        support::log(k_log_tag, "no regex match: {} vs {}", *name,
                     pattern_list(filter.executable_names));
        return false;
    }

    for (const std::string& pattern : filter.executable_names) {
        // For example, the pattern "Game.EXE" matches the name "game.exe" here.
        if (glob_match(support::text::to_lower(pattern), support::text::to_lower(*name))) {
            support::log(k_log_tag, "glob match: {} matched {}", *name, pattern);
            return true;
        }
    }
    support::log(k_log_tag, "no glob match: {} vs {}", *name,
                 pattern_list(filter.executable_names));
    return false;
}
