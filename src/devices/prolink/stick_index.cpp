/*
 * Turns a stick's export database into a lookup table from rekordbox id to track metadata,
 * resolving each track's artist, album, genre and key ids through the database's own name tables.
 */
#include "stick_index.h"

#include <cmath>

#include "devices/pdb/rekordbox_pdb.h"

namespace tavelo::prolink {
std::map<std::uint32_t, TrackMetadata> stick_index(std::vector<std::uint8_t> database) {
    const pdb::PDB db = pdb::read(std::move(database));
    const auto artists = db.artists();
    const auto albums = db.albums();
    const auto genres = db.genres();
    const auto keys = db.keys();
    std::map<std::uint32_t, TrackMetadata> out;
    for (const auto& t : db.tracks()) {
        TrackMetadata md{.title = std::string(t.title),
                         .artist = std::string(artists.name(t.artist_id)),
                         .album = std::string(albums.name(t.album_id)),
                         .genre = std::string(genres.name(t.genre_id)),
                         .key = std::string(keys.name(t.key_id))};
        // Both bounds are tested before llround, whose result is unspecified for values that do
        // not fit; NaN fails them too. 215.6 becomes 216, while 0 leaves the duration unset.
        if (t.duration_s && *t.duration_s > 0 && *t.duration_s < 1e9)
            md.duration_s = std::int64_t(std::llround(*t.duration_s));
        if (t.bpm && *t.bpm > 0 && std::isfinite(*t.bpm)) md.bpm = t.bpm;
        out[t.id] = std::move(md);
    }
    return out;
}

}  // namespace tavelo::prolink
