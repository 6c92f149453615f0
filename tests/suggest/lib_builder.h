// Small hand-built libraries for the engine's tests.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/bridge_common.h"

namespace tavelo::suggest::testing {

struct T {
    library::TrackKey id;
    std::string artist;
    std::string title;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;
    std::int64_t play_count = 0;
    std::optional<std::int64_t> duration_s = 300;
};

inline library::TrackPtr track(const T& t) {
    auto p = std::make_shared<library::EngineTrack>();
    p->id = t.id;
    p->artist = t.artist;
    p->title = t.title.empty() ? "Title " + t.id.text() : t.title;
    p->genre = t.genre;
    p->bpm = t.bpm;
    p->camelot = t.camelot;
    p->duration_s = t.duration_s;
    p->play_count = t.play_count;
    return p;
}

// A crate of `size` entries whose first entries are `ids`, padded with ids no track has.
inline library::Crate crate(std::string name, std::vector<library::TrackKey> ids,
                            std::size_t size = 0, std::string full_name = {}) {
    for (std::int64_t pad = 900000; ids.size() < size; ++pad) ids.emplace_back(pad);
    library::Crate c =
        library::make_crate(std::move(name), std::move(ids), "crate", std::move(full_name));
    return c;
}

}  // namespace tavelo::suggest::testing
