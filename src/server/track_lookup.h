// The track resolver of a Brain: ids that arrive in request bodies become keys of the library's
// track map, and now-playing or history entries become library tracks through two lookup maps
// (portable track id and match key -> local id; the first track with a given identity wins).
//
// Threads: any. The maps grow with the live streaming tracks the watcher meets while the HTTP
// threads read them, so they sit behind their own reader/writer lock, a leaf: nothing else is
// taken while it is held. The library's track map guards itself.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "library/bridge_common.h"
#include "library/digest_map.h"
#include "library/now_playing.h"
#include "library/track_key.h"

namespace tavelo::server {

using library::TrackKey;

class TrackLookup {
  public:
    // Builds both maps over every track of `lib`, streaming ones included, in library order.
    // `lib` must outlive the lookup.
    explicit TrackLookup(const library::BridgedLibrary& lib);

    // A key of the library's track map for an id from a request body (number or text), or
    // absent. A text of digits finds a numeric id.
    std::optional<TrackKey> local_id(const nlohmann::json& raw) const;
    std::optional<TrackKey> local_id(const std::optional<TrackKey>& raw) const;
    // The library track of a now-playing or history entry: a track id that is itself a key,
    // then the portable track id, then the match key; absent when none matches.
    std::optional<TrackKey> resolve(const std::string& track_id,
                                    const std::string& match_key) const;
    std::optional<TrackKey> by_track_id(const std::string& track_id) const;
    std::optional<TrackKey> by_match_key(const std::string& match_key) const;
    // Adds the portable id and match key of a live track where they are not present yet. `t`
    // must be a track the library holds (its streaming tracks included).
    void add_lookup_keys(const library::EngineTrack& t);

  private:
    // A library with this many tracks fills its two maps on two threads at once.
    static constexpr std::size_t PARALLEL_FILL_MIN = 20'000;

    const library::BridgedLibrary& _lib;
    mutable core::SharedMutex _maps_lock;  // leaf; guards the two maps
    // Keyed by the identities' binary form, as the library's tracks carry them; the values are
    // tracks the library holds (a pointer is a fifth of a key's size).
    using IdentityMap = library::DigestMap<const library::EngineTrack*>;
    IdentityMap _by_track_id GUARDED_BY(_maps_lock);
    IdentityMap _by_match_key GUARDED_BY(_maps_lock);
};

}  // namespace tavelo::server
