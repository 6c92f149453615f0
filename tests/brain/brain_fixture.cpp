/*
 * Writes a small Serato library, with a past session and an open one, into a temporary folder and
 * builds a Brain over that database. A test then acts as the DJ: it loads tracks and ends them in
 * the same file, and _touch moves the file's time on after each write so that the change shows.
 * The fake clock stamps the loads and ends. Brains are given pointers to this environment's
 * settings and clock, so the environment has to outlive them.
 */
#include "brain/brain_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "sources/serato/history_bridge.h"

namespace tavelo::testing {
namespace {

double _real_now() {
    using namespace std::chrono;
    return std::floor(duration<double>(system_clock::now().time_since_epoch()).count());
}

// Keys repeat every 8 tracks, genres every 3 and tempos every 10, so the three together repeat
// only after 120 and no two of the 40 tracks share them all.
const char* const KEYS[] = {"8A", "9A", "8B", "7A", "10A", "Am", "Fm", "3B"};
const char* const GENRES[] = {"House", "Techno", "Disco"};

// A load as Serato writes it: no end time, not played yet.
fixtures::EntryRow _entry_of(const FixtureTrack& t, std::int64_t session, std::int64_t start,
                             const std::string& deck) {
    fixtures::EntryRow row;
    row.session_id = session;
    row.artist = t.artist;
    row.title = t.title;
    row.start_time = start;
    // -1 stands for a load that has not ended; end() and the past-session loop overwrite it.
    row.end_time = -1;
    row.played = false;
    row.deck = deck;
    row.length_sec = t.length_sec;
    row.key = t.key;
    if (t.bpm > 0) row.bpm = t.bpm;
    row.genre = t.genre;
    return row;
}

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavelo-brain-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and path is
    // taken only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code form reports a failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
}

BrainEnv::BrainEnv(bool build) : clock(_real_now(), 1000.0) {
    db_path = dir.path / "master.sqlite";
    settings.HOME = dir.path / "home";
    _write_library();
    if (build) _brain = make_brain();
}

BrainEnv::~BrainEnv() {
    // Stop is signalled before the reference goes, the connections close after that, and the
    // folder is removed last, when dir is destroyed.
    if (_brain) _brain->stop_event().set();
    _brain.reset();
    serato::close_all();
}

std::shared_ptr<server::Brain> BrainEnv::make_brain() {
    server::BrainOptions o;
    o.settings = &settings;
    o.clock = &clock;
    o.engine_seed = 7;
    auto b = std::make_shared<server::Brain>(db_path.string(), "serato", o);
    // Only the first Brain becomes the environment's own; later ones belong to the caller alone.
    if (!_brain) _brain = b;
    return b;
}

void BrainEnv::_write_library() {
    _fx = std::make_unique<fixtures::SeratoFixture>(db_path, serato::SchemaOptions{}, true);
    _fx->space("Serato Library");
    _streaming_space = _fx->space("TIDAL");
    _drive = _fx->location(dir.path / "drive" / "database V2");
    for (int i = 0; i < FIXTURE_TRACKS; ++i) {
        FixtureTrack t;
        t.artist = "Artist " + std::to_string(i);
        t.title = "Title " + std::to_string(i);
        t.genre = GENRES[i % 3];
        t.key = KEYS[i % 8];
        t.bpm = 118.0 + (i % 10);
        // The last track has no known length.
        if (i + 1 < FIXTURE_TRACKS) t.length_sec = 180 + 7 * i;
        fixtures::AssetRow row;
        row.artist = t.artist;
        row.title = t.title;
        row.genre = t.genre;
        row.key = t.key;
        row.bpm = t.bpm;
        row.length_sec = t.length_sec;
        row.location_id = _drive;
        t.asset_id = _fx->asset(row);
        _tracks.push_back(t);
    }
    // Tracks 10 and 11 sit in both crates, and those from 22 on in neither.
    std::vector<std::int64_t> gig, warmup;
    for (int i = 0; i < 12; ++i) gig.push_back(_tracks[i].asset_id);
    for (int i = 10; i < 22; ++i) warmup.push_back(_tracks[i].asset_id);
    _fx->crate(GIG_CRATE, gig);
    _fx->crate("Warmup", warmup);

    // Last week's set: real plays one after another, and one pulled early.
    const auto start = static_cast<std::int64_t>(clock.now()) - 7 * 86400;
    const auto past = _fx->session("last week", start, start + 4 * 3600);
    std::int64_t at = start;
    for (int i = 0; i < 14; ++i) {
        const auto& t = _tracks[i];
        // Track 6 is pulled after 20 seconds and stays unplayed. The other loads run 200 seconds,
        // so starts lie 210 seconds apart, or 30 after track 6.
        const std::int64_t played_for = i == 6 ? 20 : 200;
        auto row = _entry_of(t, past, at, i % 2 ? "2" : "1");
        row.end_time = at + played_for;
        row.played = i != 6;
        _fx->entry(row);
        at += played_for + 10;
    }
    _live_session = _fx->session("tonight", static_cast<std::int64_t>(clock.now()), -1);
}

const FixtureTrack& BrainEnv::by_id(const library::TrackKey& id) const {
    for (const auto& t : _tracks)
        if (id.is_int() && t.asset_id == id.as_int()) return t;
    throw std::out_of_range("no fixture track " + id.text());
}

std::int64_t BrainEnv::load(const std::string& deck, const FixtureTrack& t,
                            std::optional<std::int64_t> length_sec) {
    auto row = _entry_of(t, _live_session, static_cast<std::int64_t>(clock.now()), deck);
    if (length_sec) row.length_sec = length_sec;
    const auto id = _fx->entry(row);
    _touch();
    return id;
}

std::int64_t BrainEnv::load(const std::string& deck, const std::string& artist,
                            const std::string& title, std::int64_t length_sec) {
    FixtureTrack t;
    t.artist = artist;
    t.title = title;
    t.length_sec = length_sec;
    return load(deck, t);
}

void BrainEnv::end(std::int64_t entry_id) {
    auto st = _fx->db().prepare("UPDATE history_entry SET end_time = ?, played = 1 WHERE id = ?");
    st.bind(1, static_cast<std::int64_t>(clock.now())).bind(2, entry_id).step();
    _touch();
}

FixtureTrack BrainEnv::add_streaming_track(const std::string& artist, const std::string& title,
                                           std::int64_t length_sec) {
    FixtureTrack t;
    t.artist = artist;
    t.title = title;
    t.length_sec = length_sec;
    fixtures::AssetRow row;
    row.artist = artist;
    row.title = title;
    row.length_sec = length_sec;
    row.location_id = std::nullopt;
    row.portable_id = "tidal:" + title;
    row.spaces = {_streaming_space};
    // The new track is not added to _tracks, so tracks() and by_id() do not know it.
    t.asset_id = _fx->asset(row);
    _touch();
    return t;
}

void BrainEnv::_touch() {
    // The offset lifts the time above the one the write itself has just set, and the counter keeps
    // two writes within one second apart: the first gives now + 10001, the next now + 10002.
    const double when = _real_now() + 10000.0 + static_cast<double>(++_touches);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, db_path.c_str(), times, 0) != 0)
        throw std::runtime_error("couldn't touch the database");
}

std::string capture_stdout(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    // Capturing has to be ended on a throw as well, or the next CaptureStdout would fail because
    // one is still active.
    try {
        fn();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace tavelo::testing
