#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "process_detect.h"

// Reads the player character's names from the save files of the game in the foreground:
// the newest "*.sav" in the folder "sav" beside the game's executable (or "global.sav",
// then "autosave.sav"), searched for the UTF-16LE keys "NAME" and "CALLNAME".

struct PlayerCharacter {
    std::string name;
    std::string callname;
    bool operator==(const PlayerCharacter&) const = default;
};

// Absent when there is no foreground executable, no "sav" folder beside it, no save file,
// the chosen file cannot be read, or both names are empty. Reads files on the calling
// thread; keeps no state, takes no lock. Writes "[player_character]" log lines once a file
// is chosen and once it is read. The one-argument form takes the foreground executable
// from `foreground` instead of the platform.
std::optional<PlayerCharacter> detect_from_save();
std::optional<PlayerCharacter> detect_from_save(const ForegroundSource& foreground);

// The value stored after the first occurrence of `key` (ASCII, searched as UTF-16LE at
// any byte offset) that is followed by a length byte L (non-zero, even, within the data)
// and L bytes of UTF-16LE text; unpaired surrogates become U+FFFD. An occurrence directly
// preceded by `excluded_prefix` (as UTF-16LE; empty for none) is the tail of a longer key
// and passed over. Empty when there is no value, or the key ends the data.
std::string read_utf16_field(std::string_view data, std::string_view key,
                             std::string_view excluded_prefix);

// {"name":...,"callname":...}, compact.
std::string player_character_json(const PlayerCharacter& pc);
