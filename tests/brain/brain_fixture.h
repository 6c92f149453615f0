// A live session in a temporary folder: a small Serato library (fixture rows with keys, tempos,
// genres, a curated crate, a streaming space and a past night of history), a Brain over it on a
// FakeClock, and a writer that plays a set into the same database the way Serato does — through
// its own read-write connection, inserting a history_entry row per load and ending it later.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "fixtures/serato_fixture.h"
#include "server/brain.h"
#include "server/settings.h"

namespace tavelo::testing {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
};

// One library track as the fixture wrote it.
struct FixtureTrack {
    std::int64_t asset_id = 0;
    std::string artist;
    std::string title;
    std::string genre;
    std::string key;
    double bpm = 0.0;
    std::optional<std::int64_t> length_sec;
};

inline constexpr int FIXTURE_TRACKS = 40;
inline constexpr const char* GIG_CRATE = "2024-05-01 Gig";

class BrainEnv {
  public:
    // Writes the library; `build` makes the Brain at once.
    explicit BrainEnv(bool build = true);
    ~BrainEnv();

    // A new Brain over the same database, settings, clock and store.
    std::shared_ptr<server::Brain> make_brain();
    server::Brain& brain() { return *_brain; }
    std::shared_ptr<server::Brain> brain_ptr() { return _brain; }

    // --- the Serato side ---
    // Loads a library track on a deck: a history row with no end time yet. Returns its id.
    std::int64_t load(const std::string& deck, const FixtureTrack& t,
                      std::optional<std::int64_t> length_sec = std::nullopt);
    std::int64_t load(const std::string& deck, const std::string& artist, const std::string& title,
                      std::int64_t length_sec);
    // Ends a play: its end time (now) and played flag.
    void end(std::int64_t entry_id);
    // A track Serato adds to its database when the DJ plays it from a streaming service.
    FixtureTrack add_streaming_track(const std::string& artist, const std::string& title,
                                     std::int64_t length_sec);

    const std::vector<FixtureTrack>& tracks() const { return _tracks; }
    // The library id of a fixture track (its asset id).
    static library::TrackKey id_of(const FixtureTrack& t) { return t.asset_id; }
    const FixtureTrack& by_id(const library::TrackKey& id) const;

    TempDir dir;
    fs::path db_path;
    server::Settings settings;
    core::FakeClock clock;

  private:
    void _write_library();
    // Serato's writes show in the database's modification times; a test makes several writes
    // within one timestamp tick, so each write moves the time on explicitly.
    void _touch();

    std::unique_ptr<fixtures::SeratoFixture> _fx;
    std::vector<FixtureTrack> _tracks;
    std::int64_t _drive = 0;
    std::int64_t _streaming_space = 0;
    std::int64_t _live_session = 0;
    std::int64_t _touches = 0;
    std::shared_ptr<server::Brain> _brain;
};

// Runs `fn` with standard output captured; answers what was printed.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace tavelo::testing
