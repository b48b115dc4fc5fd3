/*
 * Parses and prints semantic versions and checks a page's module call against the grant list.
 * parse_semver strips the build part, then the pre-release part, then reads three dot-separated
 * numbers. check_grant matches window labels with wildcard_match and words its refusal by how far
 * the best grant got.
 */
#include "shell/descriptor.h"

#include <charconv>

#include "support/format.h"

namespace shell {

namespace {

// A numeric identifier of a version: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Leading zeros are refused before conversion, so "07" fails while "0" and "70" pass.
    // from_chars reports values beyond 64 bits as an error, which also yields absent.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text) {
    if (text.empty())
        return false;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '.') {
            if (run == 0)
                return false;
            run = 0;
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   c == '-') {
            ++run;
        } else {
            return false;
        }
    }
    // A trailing dot leaves the count at zero, so "rc." fails just as "rc..1" does at its second
    // dot.
    return run != 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build part is cut at the first '+' before any '-' is looked for, so a hyphen inside the
    // build stays there: "1.0.0-rc.1+exp-2" gives build "exp-2" and pre-release "rc.1".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return version;
}

std::string to_string(const SemVer& version) {
    std::string out = support::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty())
        out += "-" + version.pre_release;
    if (!version.build.empty())
        out += "+" + version.build;
    return out;
}

// On a mismatch after a '*', matching restarts one text byte later, just past the star. For "*b"
// over "abb": 'a' fails and is absorbed, the first 'b' matches, but the pattern ends with text
// left, so the star absorbs that byte too and the last 'b' matches.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<void, std::string> check_grant(std::span<const CommandGrant> grants,
                                             std::string_view module, std::string_view command,
                                             std::string_view label, PageOrigin origin) {
    bool named = false;
    bool label_matched = false;
    for (const CommandGrant& grant : grants) {
        if (grant.module != module || grant.command != command)
            continue;
        named = true;
        if (!wildcard_match(grant.window_pattern, label))
            continue;
        label_matched = true;
        if (grant.origin == origin)
            return {};
    }
    // The refusal reflects the furthest stage any grant reached: no grant names the command, or
    // none has a pattern that fits the label, or only the origin differed.
    if (!named) {
        return std::unexpected(support::format(
            "command {}|{} not allowed: it is not granted to the page", module, command));
    }
    if (!label_matched) {
        return std::unexpected(
            support::format("command {}|{} not allowed on window `{}`", module, command, label));
    }
    return std::unexpected(support::format(
        "command {}|{} not allowed: the page was not served by the application", module, command));
}

}  // namespace shell
