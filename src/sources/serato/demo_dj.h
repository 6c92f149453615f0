// A simulated DJ for the demo: it plays a set on a demo library by writing history rows into its
// master.sqlite the way Serato does while a DJ plays. Loading a track inserts a history_entry row
// on the other deck (end_time -1, not yet played); ending the previous track fills in its end
// time and played flag. A new history session is opened on construction.
//
// The demo runs a set in time-lapse (a track every few seconds), but each entry it ends records a
// believable play: its end time lies a good part of the track's length after its start, as in a
// real Serato history, so readers count it as a play rather than a skip.
//
// The set follows tempo and key the way a DJ mixes: mostly a track near the one playing (within a
// few percent of its tempo, in a neighbouring key), now and then a jump anywhere.
//
// Only for databases we generated ourselves (the demo library); it refuses any other file, so it
// can never write into a DJ application's real library.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/sqlite.h"

namespace tavelo::serato {

// The marker the demo generator leaves beside every database it writes.
bool is_demo_library(const std::filesystem::path& db);

struct DemoLoad {
    std::int64_t entry_id = 0;
    std::int64_t asset_id = 0;
    std::string deck;
    std::string display;
    bool from_suggestions = false;
};

class DemoDj {
  public:
    // Throws std::runtime_error when `db` is not a demo library or has no playable tracks.
    DemoDj(const std::filesystem::path& db, std::uint64_t seed, const core::Clock& clock);

    // Loads the next track on the other deck: with probability `pick_chance` one of `offered`
    // (asset ids, in the order offered) that is playable and not played yet this set, else a
    // playable track not played yet, usually one that mixes with the track playing (close tempo,
    // neighbouring key) and with probability `jump_chance` any track at all.
    DemoLoad load_next(const std::vector<std::int64_t>& offered, double pick_chance = 0.5,
                       double jump_chance = 0.1);
    // Ends the track loaded before the newest one (the previous deck), as played.
    void end_previous();
    // Ends every open entry and closes the session.
    void finish();

  private:
    struct Playable {
        std::int64_t id = 0;
        std::optional<double> bpm;           // as stored (may be a half-time reading)
        std::optional<std::string> camelot;  // absent when the key is unreadable
        std::int64_t length_sec = 0;
    };
    struct OpenEntry {
        std::int64_t id = 0;
        std::int64_t start = 0;
        std::int64_t length_sec = 0;
    };

    std::optional<DemoLoad> _load(std::int64_t asset_id, bool from_suggestions);
    std::optional<std::int64_t> _neighbour(std::int64_t current);
    void _end(const OpenEntry& e);
    const Playable* _find(std::int64_t id) const;
    bool _was_played(std::int64_t id) const;

    core::Db _db;
    const core::Clock& _clock;
    std::mt19937_64 _rng;
    std::vector<Playable> _playable;  // by id
    std::vector<std::int64_t> _played;
    std::int64_t _session_id = 0;
    std::vector<OpenEntry> _open_entries;  // oldest first
    std::int64_t _last_end = 0;
    int _deck = 1;
};

}  // namespace tavelo::serato
