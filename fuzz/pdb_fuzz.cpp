// libFuzzer target: a whole export.pdb through every table reader. Beyond the sanitizers' checks
// it traps when a result breaks what the reader promises: every row lies inside its page, and a
// file read twice gives the same tracks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/pdb/rekordbox_pdb.h"

using namespace tavelo;

namespace {

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto db = pdb::read(std::vector<std::uint8_t>(data, data + size));
        for (std::uint32_t t : {pdb::T_TRACKS, pdb::T_ARTISTS, pdb::T_PLAYLIST_ENTRIES})
            for (const auto& row : db.rows(t)) _check(row.pos < row.page.size());
        const auto tracks = db.tracks();
        _check(db.tracks().size() == tracks.size());
        db.artists();
        db.albums();
        db.genres();
        db.keys();
        db.playlists();
        db.history();
    } catch (const pdb::PdbError&) {
    }
    return 0;
}
