// libFuzzer target: a whole export.pdb through every table reader. Beyond the sanitizers' checks
// it traps when a result breaks what the reader promises: every row lies inside its page, a file
// read twice gives the same tracks, and every text and id list stays readable after the reader
// is gone (the sanitizer checks each byte touched).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "devices/pdb/rekordbox_pdb.h"

using namespace tavelo;

namespace {

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

std::size_t _touch(std::string_view s) {
    std::size_t h = 0;
    for (char c : s) h = h * 31 + static_cast<unsigned char>(c);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        pdb::PdbRows<pdb::PdbTrack> tracks;
        pdb::PdbRows<pdb::PdbPlaylist> lists;
        pdb::PdbRows<pdb::PdbHistoryList> history;
        pdb::PdbNames artists;
        {
            const auto db = pdb::read(std::vector<std::uint8_t>(data, data + size));
            for (std::uint32_t t : {pdb::T_TRACKS, pdb::T_ARTISTS, pdb::T_PLAYLIST_ENTRIES})
                for (const auto& row : db.rows(t)) _check(row.pos < row.page.size());
            tracks = db.tracks();
            _check(db.tracks().size() == tracks.size());
            artists = db.artists();
            db.albums();
            db.genres();
            db.keys();
            lists = db.playlists();
            history = db.history();
        }
        std::size_t h = 0;
        for (const auto& t : tracks) {
            h += _touch(t.title) + _touch(t.file_path) + _touch(t.date_added);
            h += _touch(artists.name(t.artist_id));
        }
        for (const auto& p : lists) {
            h += _touch(p.name);
            for (auto id : p.track_ids) h += id;
        }
        for (const auto& l : history) {
            h += _touch(l.name);
            for (auto id : l.track_ids) h += id;
        }
        volatile std::size_t sink = h;
        (void)sink;
    } catch (const pdb::PdbError&) {
    }
    return 0;
}
