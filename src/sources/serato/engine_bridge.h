// Serato to the common library: reads master.sqlite once and builds a BridgedLibrary.
//
// Tracks on drives that are not attached are left out (counted as offline) unless that would
// leave nothing; play counts come from observed history unless Serato's own are trusted; the
// trusted crates are the curated ones unless told otherwise. Prints its notes to the console.
// Throws serato::NotFound / serato::SeratoError from opening, core::SqliteError from reading.
#pragma once
#include <optional>
#include <string>

#include "library/bridge_common.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::serato {

inline constexpr const char* DRIVES_NOT_ATTACHED_NOTE =
    "  (the drives holding your music aren't attached -- showing the whole library rather than "
    "nothing; plug them in to see what's actually playable)";
inline constexpr const char* NO_CONNECTED_DRIVE_NOTE =
    "  (couldn't identify any connected drive -- keeping the whole library rather than showing "
    "you an empty one)";

library::BridgedLibrary build(const std::optional<std::string>& path = std::nullopt,
                              bool connected_only = true, bool trust_serato_play_counts = false,
                              bool curated_crates_only = true);

}  // namespace tavelo::serato
