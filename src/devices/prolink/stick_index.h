// The metadata of every track on a stick, from its export database, by rekordbox id: what the
// virtual player looks up before it asks a player's database service.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "track_metadata.h"

namespace tavelo::prolink {

// Throws pdb::PdbError when the database cannot be read. Names whose id is not in their table
// are empty; a later row with the same id replaces an earlier one.
std::map<std::uint32_t, TrackMetadata> stick_index(std::vector<std::uint8_t> database);

}  // namespace tavelo::prolink
