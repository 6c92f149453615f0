// A simulated DJ for the demo: it plays a set on a demo library by writing history rows into its
// master.sqlite the way Serato does while a DJ plays. Loading a track inserts a history_entry row
// on the other deck (end_time -1, not yet played); ending the previous track fills in its end
// time and played flag. A new history session is opened on construction.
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
    // random playable track.
    DemoLoad load_next(const std::vector<std::int64_t>& offered, double pick_chance = 0.5);
    // Ends the track loaded before the newest one (the previous deck), as played.
    void end_previous();
    // Ends every open entry and closes the session.
    void finish();

private:
    std::optional<DemoLoad> _load(std::int64_t asset_id, bool from_suggestions);

    core::Db _db;
    const core::Clock& _clock;
    std::mt19937_64 _rng;
    std::vector<std::int64_t> _playable;
    std::vector<std::int64_t> _played;
    std::int64_t _session_id = 0;
    std::vector<std::int64_t> _open_entries;  // oldest first
    int _deck = 1;
};

}  // namespace tavelo::serato
