// The entry rows of playlists and of history lists, grouped by list and put in entry order:
// what the export database reader builds its playlists and history from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelo::pdb {

// One entry row: for a list, an entry index and a track.
struct EntryRow {
    std::uint32_t list = 0;
    std::uint32_t index = 0;
    std::uint32_t track = 0;
};

// A list's track ids at [begin, begin + size) of the ids group_entries wrote.
struct ListEntries {
    std::uint32_t list = 0;
    std::size_t begin = 0;
    std::size_t size = 0;
};

// Groups entry rows (in file order) by list id, ascending, and appends each list's track ids
// to `ids` ordered by entry index, equal indexes by track id.
std::vector<ListEntries> group_entries(const std::vector<EntryRow>& entries,
                                       std::vector<std::uint32_t>& ids);

}  // namespace tavelo::pdb
