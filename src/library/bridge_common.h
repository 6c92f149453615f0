// The common library records every reader produces: EngineTrack, Crate and BridgedLibrary.
// ("Engine" in these names means the suggestion engine.)
//
// Tracks are held by shared_ptr so that source-specific track types (which derive from
// EngineTrack and add fields of their own) can sit in one map; the library owns them for its
// whole life and the engine and live session refer to them without copying.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "library/history_entry.h"
#include "library/normalize.h"
#include "library/track_key.h"
#include "library/track_map.h"

namespace tavelo::library {

inline constexpr double LIVE_DRIVE_SWEEP_BUDGET_S = 5.0;

struct EngineTrack {
    TrackKey id;
    std::string artist;
    std::string title;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> file_path{};
    std::int64_t play_count = 0;
    std::vector<std::string> crates{};
    std::optional<double> bpm_alt{};
    std::string genre_detail{};
    bool bpm_ambiguous = false;  // beside the other flags: a flag between wider members pads
    bool is_missing = false;
    bool is_corrupt = false;
    // False for source track types that have no aliases (Serato's).
    bool has_aliases = true;
    // The two identities, when the reader worked them out while building the track (absent
    // otherwise). A reader that sets them keeps them in step with artist, title and duration_s.
    std::optional<TrackIdentities> identities{};

    // From `identities` when present, else derived from the fields above on every call.
    std::string track_id() const;
    std::string match_key() const;
    std::vector<std::string> aliases() const;  // {id.text()} or empty
    std::string display() const;
};

using TrackPtr = std::shared_ptr<EngineTrack>;

// The track's identities: the ones its reader kept, else worked out now.
TrackIdentities identities_of(const EngineTrack& t);

struct Crate {
    std::string name;
    std::vector<TrackKey> track_ids;
    std::string kind = "crate";
    std::string full_name;  // set to name when empty at construction (see make_crate)
    // Sources with rules of their own mark a crate curated here, or never curated (rekordbox's
    // smart lists, whatever their names say); the second wins.
    bool curated_by_source = false;
    bool never_curated_by_source = false;

    std::size_t size() const { return track_ids.size(); }
    std::string category() const;
    bool is_curated() const;
};

Crate make_crate(std::string name, std::vector<TrackKey> track_ids, std::string kind = "crate",
                 std::string full_name = {});

// The curated crates among `crates`, in their order, with each one's full name added to the
// `crates` of every track of `tracks` it holds (once per track). Ids that name no track of
// `tracks` (a streaming track, one on a drive that is not attached) are passed over.
std::vector<Crate> curated_onto_tracks(const std::vector<TrackPtr>& tracks,
                                       const std::vector<Crate>& crates);

struct StickHistory {
    std::string origin;
    std::vector<std::string> lists;  // serialised lists, as the stick bridges define them
};

class BridgedLibrary {
  public:
    BridgedLibrary(std::vector<TrackPtr> tracks, std::vector<Crate> crates,
                   std::optional<std::vector<Crate>> all_crates = std::nullopt,
                   std::int64_t offline_tracks = 0, std::vector<HistoryEntry> history = {},
                   std::vector<TrackPtr> streaming_tracks = {}, std::int64_t missing_tracks = 0);

    // Track map. Safe to call from any thread while another adds.
    TrackPtr find(const TrackKey& id) const;
    std::size_t map_size() const;
    // Adds an id that points to a track already held (an alias); replaces nothing.
    void add_alias(const TrackKey& id, TrackPtr track);
    // A streaming track met while playing: stored under its id and appended to the streaming list.
    void add_streaming(TrackPtr track);
    // Copy of the map's entries (unordered).
    std::vector<std::pair<TrackKey, TrackPtr>> map_entries() const;

    const std::vector<TrackPtr>& all_tracks() const { return _local; }
    std::vector<TrackPtr> all_tracks_including_streaming() const;
    std::vector<TrackPtr> streaming_tracks() const;

    const std::vector<Crate>& crates() const { return _crates; }
    const std::vector<Crate>& all_crates() const { return _all_crates; }
    std::int64_t offline_tracks() const { return _offline; }
    std::int64_t missing_tracks() const { return _missing; }
    const std::vector<HistoryEntry>& history() const { return _history; }
    std::optional<StickHistory> stick_history;

    std::string report() const;

  private:
    mutable std::shared_mutex _m;
    TrackMap _map;
    std::vector<TrackPtr> _local;
    std::vector<TrackPtr> _streaming;
    std::vector<Crate> _crates;
    std::vector<Crate> _all_crates;
    std::int64_t _offline;
    std::int64_t _missing;
    std::vector<HistoryEntry> _history;
};

struct DriveSplit {
    std::vector<TrackPtr> kept;
    std::int64_t unattached = 0;
    std::int64_t missing = 0;
};
using PathOf = std::function<std::optional<std::string>(const EngineTrack&)>;
DriveSplit split_by_live_drive(const std::vector<TrackPtr>& tracks, const PathOf& path_of,
                               bool connected_only = true,
                               double budget_s = LIVE_DRIVE_SWEEP_BUDGET_S);
std::pair<std::vector<TrackPtr>, std::int64_t> filter_by_live_drive(
    const std::vector<TrackPtr>& tracks, const PathOf& path_of, bool connected_only = true,
    double budget_s = LIVE_DRIVE_SWEEP_BUDGET_S);
// Whether the file of tracks[i] is there, when the reader already looked while resolving its
// path (absent: not known, the sweep looks). Saves a second check of every file.
using FoundOf = std::function<std::optional<bool>(std::size_t i)>;
// The same on a given monotonic clock (the budget is measured on clock.monotonic()), with what
// the reader already knows of the files.
DriveSplit split_by_live_drive(const std::vector<TrackPtr>& tracks, const PathOf& path_of,
                               bool connected_only, double budget_s, core::Clock& clock,
                               const FoundOf& found_of = {});
std::pair<std::vector<TrackPtr>, std::int64_t> filter_by_live_drive(
    const std::vector<TrackPtr>& tracks, const PathOf& path_of, bool connected_only,
    double budget_s, core::Clock& clock);

std::string drive_root(const std::string& path);

// Writes n with "," between groups of three digits.
std::string with_separators(std::int64_t n);

}  // namespace tavelo::library
