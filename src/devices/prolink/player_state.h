// What the virtual player remembers about each player, and the pure rules over it: since when a
// track has been audibly playing, which player is the now-playing one, which player number we
// take, and the entry handed to the watcher. No clock of its own: every rule takes `now`
// (seconds since the epoch).
#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "prolink_packets.h"
#include "track_metadata.h"

namespace tavelo::prolink {

struct PlayerTrack {
    PlayerStatus status;
    std::optional<double> playing_since;  // audibly playing without a break since then
    std::optional<TrackMetadata> metadata;
};

// Player number -> record, in the order the players first sent a status (ties go to the first).
class PlayerTracks {
  public:
    PlayerTrack* find(int player);
    const PlayerTrack* find(int player) const;
    // Replaces the record of `player`, keeping its place, or appends a new one.
    PlayerTrack& put(int player, PlayerTrack t);
    std::vector<std::pair<int, PlayerTrack>>& items() { return _items; }
    const std::vector<std::pair<int, PlayerTrack>>& items() const { return _items; }
    bool empty() const { return _items.empty(); }

  private:
    std::vector<std::pair<int, PlayerTrack>> _items;
};

// 4, 3, 2, 1, the first not in use; 7 (watch only: no database queries) when all are taken.
int choose_player_number(const std::set<int>& in_use);
inline constexpr int WATCH_ONLY_NUMBER = 7;

// Records one status. A changed track starts a new record (settling from scratch, no
// metadata); the same track keeps its start while it stays live. Live means loaded and playing,
// and on air as well when `require_on_air` (a mixer is on the network).
void update_player(PlayerTracks& tracks, const PlayerStatus& st, double now, bool require_on_air);

// The player settled longest ago among the latest starts: candidates have played at least
// `settle_s`; among those started within TIE_S of the newest, a tempo master wins, then the
// later start, then the record that came first.
std::optional<std::pair<int, PlayerTrack>> choose_now_playing(const PlayerTracks& tracks,
                                                              double now,
                                                              double settle_s = SETTLE_S);

struct NowPlayingEntry {
    std::string artist;
    std::string title;
    std::optional<std::int64_t> duration_s;
    std::string deck;  // the player number as decimal text
    std::string genre;
    std::string camelot;
    std::optional<double> bpm;

    std::string track_id() const;
    std::string match_key() const;
    std::string display() const;
};

}  // namespace tavelo::prolink
