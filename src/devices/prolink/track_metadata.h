// What is known about one track on a player's media: from the player's database service or from
// the export database of the stick it sits on. Both sources fill one cache.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavelo::prolink {

struct TrackMetadata {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string key;  // as the player spells it
    std::optional<std::int64_t> duration_s;
    std::optional<double> bpm;
    bool operator==(const TrackMetadata&) const = default;
};

}  // namespace tavelo::prolink
