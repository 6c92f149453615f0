/*
 * Keeps one record per player and picks the one that counts as now playing. Each status goes
 * through update_player, which sets, keeps or clears playing_since; choose_now_playing then
 * compares those start times with `now`, so both need times from the same clock.
 */
#include "player_state.h"

#include "library/normalize.h"

namespace tavelo::prolink {

// The pointer leads into the vector, so it is good only until put() appends another player.
PlayerTrack* PlayerTracks::find(int player) {
    for (auto& [n, t] : _items)
        if (n == player) return &t;
    return nullptr;
}

const PlayerTrack* PlayerTracks::find(int player) const {
    for (const auto& [n, t] : _items)
        if (n == player) return &t;
    return nullptr;
}

PlayerTrack& PlayerTracks::put(int player, PlayerTrack t) {
    if (PlayerTrack* old = find(player)) {
        *old = std::move(t);
        return *old;
    }
    _items.emplace_back(player, std::move(t));
    return _items.back().second;
}

int choose_player_number(const std::set<int>& in_use) {
    for (int n : {4, 3, 2, 1})
        if (!in_use.count(n)) return n;
    return WATCH_ONLY_NUMBER;
}

void update_player(PlayerTracks& tracks, const PlayerStatus& st, double now, bool require_on_air) {
    bool live = st.loaded() && st.playing() && (!require_on_air || st.on_air());
    PlayerTrack* t = tracks.find(st.player);
    if (!t || t->status.track_key() != st.track_key()) {
        tracks.put(st.player,
                   PlayerTrack{st, live ? std::optional<double>(now) : std::nullopt, std::nullopt});
        return;
    }
    // Only the status changes here, so metadata already fetched for this track stays. A pause
    // clears the start and settling begins again: played at 100, paused at 102 and resumed at 103,
    // the track settles at 106 with a settle time of 3 s.
    t->status = st;
    if (!live)
        t->playing_since.reset();
    else if (!t->playing_since)
        t->playing_since = now;
}

std::optional<std::pair<int, PlayerTrack>> choose_now_playing(const PlayerTracks& tracks,
                                                              double now, double settle_s) {
    // The first pass finds the newest settled start, the second compares the players close to it.
    // With now 20, settle time 3 and starts 10, 11.5 and 18, the last has not settled, so the
    // newest is 11.5; 10 lies within TIE_S of it and wins if only that player is master.
    std::optional<double> newest;
    for (const auto& [n, t] : tracks.items())
        if (t.playing_since && now - *t.playing_since >= settle_s)
            newest = newest ? std::max(*newest, *t.playing_since) : *t.playing_since;
    if (!newest) return std::nullopt;
    const std::pair<int, PlayerTrack>* best = nullptr;
    for (const auto& item : tracks.items()) {
        const PlayerTrack& t = item.second;
        if (!t.playing_since || now - *t.playing_since < settle_s) continue;
        if (*newest - *t.playing_since > TIE_S) continue;
        if (!best) {
            best = &item;
            continue;
        }
        const PlayerTrack& b = best->second;
        // Strictly greater only, so that on a complete tie the earlier record stays.
        if (std::pair(t.status.master(), *t.playing_since) >
            std::pair(b.status.master(), *b.playing_since))
            best = &item;
    }
    // Not null here: the player with the newest settled start passes both tests of the second
    // pass.
    return *best;
}

std::string NowPlayingEntry::track_id() const {
    return library::make_track_id(artist, title, duration_s);
}

std::string NowPlayingEntry::match_key() const { return library::make_match_key(artist, title); }

std::string NowPlayingEntry::display() const {
    return artist.empty() ? title : artist + " - " + title;
}

}  // namespace tavelo::prolink
