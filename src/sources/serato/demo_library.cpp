/*
 * Writes a synthetic library into a SQLite file in one transaction, with its content drawn from a
 * single seeded random stream. Songs hold the true key, tempo and length; assets are rows about a
 * song whose stored readings may differ from it. Drives and spaces come first, then assets, then
 * history sessions picked from the playable assets, then crates that reuse what the sessions
 * played. Later stages read the vectors that earlier ones filled, so they cannot change places.
 * The outer function works on a temporary file and renames it into place after the database is
 * closed.
 */
#include "sources/serato/demo_library.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/sqlite.h"
#include "sources/serato/demo_names.h"
#include "sources/serato/serato_schema.h"

namespace fs = std::filesystem;

namespace tavelo::serato {
namespace {

using demo::Rng;

// Fixed ids of the generated library.
constexpr std::int64_t LOC_INTERNAL = 1, LOC_USB = 2, LOC_UNPLUGGED = 3;
// The SQL in _locations and _spaces spells these ids out as literals, so a change here has to be
// made there too.
constexpr std::int64_t SPACE_LOCAL = 1, SPACE_TIDAL = 2, SPACE_STEMS = 3, SPACE_SAMPLES = 4;
// Saturday 2024-01-06 21:00 UTC: the first gig of the generated history.
constexpr std::int64_t HISTORY_START = 1704574800;
// Base of time_added. The random offset stays below 1825 days, so added times end before
// 2023-12-31, ahead of the first session.
constexpr std::int64_t ADDED_START = 1546300800;  // 2019-01-01

// What is true of a recording, shared by its copies. History mixes on this key and tempo, not on
// the readings stored per asset.
struct Song {
    std::string artist, title;
    const demo::Genre* genre;
    int key;
    double bpm;
    std::int64_t duration;
};

struct Asset {
    std::int64_t id = 0;
    // An index rather than a pointer, because _songs reallocates as it grows.
    std::size_t song = 0;
    std::int64_t location = 0;  // 0: none (streaming)
    std::string portable_id;
    std::string key_text;
    std::optional<double> bpm;
    std::optional<std::int64_t> length_sec, length_ms;
    std::int64_t file_size = 0;
    std::int64_t play_count = 0;
    bool missing = false;
    bool streaming = false;
    bool playable = false;  // a candidate for the generated history
    std::string title;      // may differ from the song's (extended versions)
};

struct Writer {
    // Declared before the statements: members are destroyed in reverse order, so the connection
    // outlives what was prepared on it.
    core::Db db;
    core::Stmt asset, space_asset, container, container_asset, session, entry;

    explicit Writer(const std::string& path)
        : db(_open(path)),
          asset(db,
                "INSERT INTO asset (id, location_id, portable_id, "
                "file_name, file_size, type, is_missing, artist, name, album, genre, label, key, "
                "bpm, length_sec, length_ms, bitrate, sample_rate, dj_play_count, time_added) "
                "VALUES (?,?,?,?,?,'audio',?,?,?,?,?,?,?,?,?,?,320,44100,?,?)"),
          space_asset(db, "INSERT INTO space_asset (space_id, asset_id) VALUES (?,?)"),
          container(db,
                    "INSERT INTO container (id, name, parent_id, type, space_id, list_order) "
                    "VALUES (?,?,?,?,?,?)"),
          container_asset(db,
                          "INSERT INTO container_asset (container_id, asset_id, list_order) "
                          "VALUES (?,?,?)"),
          session(db,
                  "INSERT INTO history_session (id, name, start_time, end_time, app_name) "
                  "VALUES (?,?,?,?,'Serato DJ Pro')"),
          entry(db,
                "INSERT INTO history_entry (session_id, asset_id, location_id, portable_id, "
                "file_name, file_size, artist, name, genre, key, bpm, length_sec, length_ms, "
                "deck, start_time, end_time, played, dj_play_count, app_name, app_version) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'Serato DJ Pro',?)") {}

    // The schema has to exist before the statements are prepared. Real databases are in WAL
    // mode; the whole library is written in one transaction.
    static core::Db _open(const std::string& path) {
        core::Db db(path, core::Db::Mode::ReadWriteCreate);
        // SQLite cannot switch to WAL inside a transaction, so this comes before BEGIN.
        db.exec("PRAGMA journal_mode=WAL");
        db.exec(serato_schema_sql());
        // Marks the file as ours: the demo DJ writes history only into databases that carry it.
        db.exec("CREATE TABLE tavelo_demo (generator TEXT NOT NULL)");
        db.exec("INSERT INTO tavelo_demo (generator) VALUES ('tavelo-demo-library')");
        db.exec("BEGIN");
        return db;
    }
};

void _run(core::Stmt& st) {
    st.step();
    st.reset();
}

// Splits at either separator, since ids on the unplugged drive use backslashes. An id with
// neither, such as tidal:tracks:100007, comes back whole.
std::string _file_name(const std::string& portable) {
    auto p = portable.find_last_of("/\\");
    return p == std::string::npos ? portable : portable.substr(p + 1);
}

// The order of random draws is part of the result: adding, removing or moving one changes what
// follows it for a given seed.
class Generator {
  public:
    Generator(Writer& w, std::int64_t n, std::uint64_t seed) : _w(w), _n(n), _rng(seed) {}

    DemoLibraryStats run(const fs::path& drives) {
        _locations(drives);
        _spaces();
        // Each slot ends in exactly one _add, which keeps the number of asset rows equal to _n.
        for (std::int64_t i = 0; i < _n; ++i) _asset_slot();
        _history();
        _crates();
        return _stats;
    }

  private:
    void _locations(const fs::path& drives) {
        _w.db.exec(
            "INSERT INTO location (id, name) VALUES (1, 'Macintosh HD'), (2, 'DJ USB'), "
            "(3, 'Old Backup')");
        auto st = _w.db.prepare(
            "INSERT INTO location_connections (location_id, database_uri, "
            "show_when_disconnected) VALUES (?,?,?)");
        const char* names[] = {"internal", "usb", "old-backup"};
        for (int i = 0; i < 3; ++i) {
            fs::path marker = drives / names[i] / "_Serato_" / "database V2";
            // The unplugged drive's marker is never created.
            if (i < 2) core::write_file_atomic(marker, "");
            st.bind(1, std::int64_t{i + 1}).bind(2, marker.string()).bind(3, i == 2 ? 1 : 0);
            _run(st);
        }
    }

    void _spaces() {
        _w.db.exec(
            "INSERT INTO space (id, name, list_order) VALUES (1, 'Serato Library', 0), "
            "(2, 'Tidal', 1), (3, 'Stems', 2), (4, 'Audio Samples', 3)");
    }

    Song _new_song() {
        const auto& g = demo::pick_genre(_rng);
        // A braced initialiser evaluates left to right, which fixes the order of the draws.
        // Function arguments in parentheses would leave that order to the compiler, and the same
        // seed could give different songs.
        Song s{demo::invent_artist(_rng),
               demo::invent_title(_rng),
               &g,
               static_cast<int>(_rng.below(24)),
               0.0,
               _rng.between(150, 420)};
        s.bpm = static_cast<double>(_rng.between(g.bpm_lo, g.bpm_hi));
        if (_rng.chance(150)) s.bpm += 0.5;
        return s;
    }

    // A tempo as an analyser might have written it: sometimes half-time, sometimes missing.
    std::optional<double> _stored_bpm(const Song& s) {
        // 3 percent have no tempo. Below, the genre tests short-circuit, so a genre that fails its
        // test consumes no random number.
        if (_rng.chance(30)) return std::nullopt;
        if (s.genre->four_to_floor && _rng.chance(80)) return s.bpm / 2;
        if (s.genre->name == "Drum & Bass" && _rng.chance(300)) return s.bpm / 2;
        return s.bpm;
    }

    void _asset_slot() {
        auto r = _rng.below(1000);
        // Copies and extended versions need songs to choose from. Until twenty exist, a draw of 40
        // passes those branches and becomes a new song on the unplugged drive.
        bool have = _songs.size() >= 20;
        if (have && r < 70) return _copy(LOC_USB, true);
        if (have && r < 85) return _extended();
        if (have && r < 90) return _copy(LOC_USB, false);
        if (have && r < 110) return _copy(LOC_UNPLUGGED, true);
        if (r < 130) return _fresh(LOC_UNPLUGGED, false);
        if (r < 150) return _streaming();
        if (r < 165) return _production();
        if (r < 170) return _short_clip();
        if (r < 180) return _fresh(LOC_INTERNAL, true);
        _fresh(LOC_INTERNAL, false);
    }

    void _fresh(std::int64_t loc, bool missing) {
        _songs.push_back(_new_song());
        _add(_songs.size() - 1, loc, missing, true, _songs.back().title);
    }

    // Adds another asset for an existing song: same artist, title and true length, but its own key
    // spelling, tempo reading and size. _songs must not be empty.
    void _copy(std::int64_t loc, bool timed) {
        auto song = static_cast<std::size_t>(_rng.below(static_cast<std::int64_t>(_songs.size())));
        _add(song, loc, false, timed, _songs[song].title);
    }

    void _extended() {
        auto song = static_cast<std::size_t>(_rng.below(static_cast<std::int64_t>(_songs.size())));
        // A value copy, so the original keeps its length. The longer version becomes a song of its
        // own: 200 seconds plus 150 gives 350.
        Song s = _songs[song];
        s.duration += _rng.between(120, 240);
        _songs.push_back(s);
        _add(_songs.size() - 1, LOC_INTERNAL, false, true, s.title);
    }

    void _streaming() {
        _songs.push_back(_new_song());
        auto id = _add(_songs.size() - 1, 0, false, true, _songs.back().title, SPACE_TIDAL);
        // A second membership for 30 percent. These stay out of the history even so, since
        // playable was settled from the Tidal space.
        if (_rng.chance(300)) _space(SPACE_LOCAL, id);
    }

    void _production() {
        Song s = _new_song();
        s.title += _rng.chance(500) ? " (Vocal Stem)" : " (Drum Loop)";
        _songs.push_back(s);
        _add(_songs.size() - 1, LOC_INTERNAL, false, true, s.title,
             _rng.chance(500) ? SPACE_STEMS : SPACE_SAMPLES);
    }

    void _short_clip() {
        Song s = _new_song();
        s.title = "Air Horn " + std::to_string(_rng.between(1, 9));
        s.duration = _rng.between(3, 45);
        _songs.push_back(s);
        _add(_songs.size() - 1, LOC_INTERNAL, false, true, s.title);
    }

    std::int64_t _add(std::size_t song, std::int64_t loc, bool missing, bool timed,
                      const std::string& title, std::int64_t space = SPACE_LOCAL) {
        const Song& s = _songs[song];
        Asset a;
        // Ids run from 1 without gaps, so the asset with id n sits at _assets[n - 1].
        a.id = static_cast<std::int64_t>(_assets.size()) + 1;
        a.song = song;
        a.location = loc;
        a.title = title;
        a.missing = missing;
        a.streaming = space == SPACE_TIDAL;
        std::string file = s.artist + " - " + title + ".mp3";
        if (loc == LOC_INTERNAL)
            a.portable_id = "Users/dj/Music/" + s.genre->name + "/" + file;
        else if (loc == LOC_USB)
            a.portable_id = "Music/" + file;
        else if (loc == LOC_UNPLUGGED)
            a.portable_id = "Backup\\Music\\" + file;
        else
            a.portable_id = "tidal:tracks:" + std::to_string(100000 + a.id);
        // Copies usually agree on the key but not on how it is written; a few disagree.
        int key = s.key;
        // 4 percent move one index on, with 23 wrapping to 0. The song keeps its own key, so
        // mixing in the history is unaffected.
        if (_assets.size() && _rng.chance(40)) key = (key + 1) % 24;
        a.key_text = demo::key_spelling(key, _rng);
        a.bpm = _stored_bpm(s);
        if (timed) {
            // 10 percent carry milliseconds in place of seconds: a 200-second song gets 200000 to
            // 200999.
            if (_rng.chance(100))
                a.length_ms = s.duration * 1000 + _rng.below(1000);
            else
                a.length_sec = s.duration;
        }
        // 40000 bytes a second matches the 320 kbit/s that the insert writes as bitrate. The extra
        // is under a second's worth: 200 seconds give 8000000 to 8039999 bytes.
        a.file_size = s.duration * 40000 + _rng.below(40000);
        a.play_count = _rng.chance(400) ? _rng.between(1, 30) : 0;
        // History may use just what could have been loaded: present, on an attached drive, in the
        // local space. The 60-second floor also keeps the play length in _session above zero.
        a.playable = !missing && loc != LOC_UNPLUGGED && space == SPACE_LOCAL && s.duration >= 60;
        _insert(a, s);
        _space(space, a.id);
        _assets.push_back(a);
        return a.id;
    }

    void _insert(const Asset& a, const Song& s) {
        auto& st = _w.asset;
        st.bind(1, a.id);
        if (a.location)
            st.bind(2, a.location);
        else
            st.bind_null(2);
        st.bind(3, a.portable_id).bind(4, _file_name(a.portable_id));
        if (a.streaming)
            st.bind_null(5);
        else
            st.bind(5, a.file_size);
        st.bind(6, a.missing ? 1 : 0).bind(7, s.artist).bind(8, a.title);
        st.bind(9, s.artist + " - Singles").bind(10, s.genre->name);
        st.bind(11, _rng.chance(500) ? std::string("Night Shift Records") : std::string());
        if (a.key_text.empty() && _rng.chance(500))
            st.bind_null(12);
        else
            st.bind(12, a.key_text);
        st.bind(13, a.bpm).bind(14, a.length_sec).bind(15, a.length_ms).bind(16, a.play_count);
        st.bind(17, ADDED_START + _rng.below(5LL * 365 * 86400));
        _run(st);
        ++_stats.assets;
    }

    void _space(std::int64_t space, std::int64_t asset) {
        _w.space_asset.bind(1, space).bind(2, asset);
        _run(_w.space_asset);
    }

    // ---- history -------------------------------------------------------------------------

    std::size_t _next_asset(std::size_t cur) {
        const Song& from = _songs[_assets[cur].song];
        for (int tries = 0; tries < 60; ++tries) {
            auto c = static_cast<std::size_t>(_playable[static_cast<std::size_t>(
                _rng.below(static_cast<std::int64_t>(_playable.size())))]);
            const Song& to = _songs[_assets[c].song];
            // Another copy of the current song would match perfectly, so songs are compared as
            // well as assets.
            if (c == cur || _assets[c].song == _assets[cur].song) continue;
            if (demo::keys_compatible(from.key, to.key) &&
                std::abs(to.bpm - from.bpm) <= from.bpm * 0.06)
                return c;
        }
        return _playable[static_cast<std::size_t>(
            _rng.below(static_cast<std::int64_t>(_playable.size())))];
    }

    void _entry(std::int64_t session, const Asset& a, int deck, std::int64_t start,
                std::int64_t length, bool played) {
        const Song& s = _songs[a.song];
        auto& st = _w.entry;
        st.bind(1, session).bind(2, a.id).bind(3, a.location).bind(4, a.portable_id);
        st.bind(5, _file_name(a.portable_id)).bind(6, a.file_size).bind(7, s.artist);
        st.bind(8, a.title).bind(9, s.genre->name).bind(10, a.key_text).bind(11, a.bpm);
        st.bind(12, a.length_sec).bind(13, a.length_ms).bind(14, std::to_string(deck));
        st.bind(15, start).bind(16, start + length).bind(17, played ? 1 : 0);
        st.bind(18, a.play_count).bind(19, session < 4 ? "3.1.2" : "4.0.6");
        _run(st);
        ++_stats.entries;
    }

    void _history() {
        for (std::size_t i = 0; i < _assets.size(); ++i)
            if (_assets[i].playable) _playable.push_back(i);
        if (_playable.size() < 10) return;
        // One session per 150 assets, held within 8 to 40: 3000 assets give 20, 300 give 8.
        std::int64_t sessions = std::clamp<std::int64_t>(_n / 150, 8, 40);
        std::int64_t day = HISTORY_START;
        for (std::int64_t s = 1; s <= sessions; ++s) {
            // Moved before use, so the first session falls 3 to 6 days after HISTORY_START. Whole
            // days keep the hour at 21:00 UTC.
            day += _rng.between(3, 6) * 86400;
            // At most two hours later, so the start stays on the UTC day that _crates puts in the
            // crate name.
            _session(s, day + _rng.between(0, 7200));
        }
    }

    void _session(std::int64_t id, std::int64_t start) {
        std::int64_t t = start;
        std::size_t cur = _playable[static_cast<std::size_t>(
            _rng.below(static_cast<std::int64_t>(_playable.size())))];
        int deck = 1;
        auto loads = _rng.between(18, 32);
        // The reference holds because nothing else is added to _gig_tracks during the session.
        // Just full plays are recorded here, so skipped and unplayed loads stay out of the gig
        // crate.
        std::vector<std::int64_t>& played = _gig_tracks.emplace_back();
        for (std::int64_t i = 0; i < loads; ++i) {
            const Asset& a = _assets[cur];
            auto r = _rng.below(100);
            // Falls through to the full play below, which starts 20 seconds later on the same
            // deck.
            if (r < 6) {  // cued, reloaded, then played for real
                _entry(id, a, deck, t, _rng.between(5, 15), true);
                t += 20;
            } else if (r < 11) {  // a 20-second skip, then something else on the same deck
                _entry(id, a, deck, t, 20, true);
                t += 25;
                cur = _next_asset(cur);
                continue;
            } else if (r < 16) {  // loaded and never played
                _entry(id, a, deck, t, _rng.between(8, 30), false);
                t += 35;
                cur = _next_asset(cur);
                continue;
            }
            // Stops at least 10 seconds before the end: a 200-second song with 300 drawn plays
            // 190.
            std::int64_t length =
                std::min<std::int64_t>(_songs[a.song].duration - 10, _rng.between(150, 360));
            _entry(id, a, deck, t, length, true);
            played.push_back(a.id);
            // The next track starts 15 to 45 seconds before this one ends, as in a mix: 190 played
            // with 30 drawn moves the clock by 160.
            t += length - _rng.between(15, 45);
            deck = 3 - deck;
            cur = _next_asset(cur);
        }
        // Kept in step with _gig_tracks, one element each per session, since _crates pairs them by
        // index.
        _session_starts.push_back(start);
        _w.session.bind(1, id).bind(2, "Session " + std::to_string(id)).bind(3, start);
        // No entry ends more than 45 seconds after t, so the session closes after the last of
        // them.
        _w.session.bind(4, t + 120);
        _run(_w.session);
        ++_stats.sessions;
    }

    // ---- crates --------------------------------------------------------------------------

    std::int64_t _container(const std::string& name, std::optional<std::int64_t> parent, int type,
                            std::int64_t space = SPACE_LOCAL) {
        std::int64_t id = ++_last_container;
        _w.container.bind(1, id).bind(2, name).bind(3, parent).bind(4, type).bind(5, space);
        _w.container.bind(6, id);
        _run(_w.container);
        return id;
    }

    // Numbers the tracks from 1 in the given order. An empty list writes nothing, so a small
    // library has fewer crates.
    void _crate(const std::string& name, std::int64_t parent,
                const std::vector<std::int64_t>& assets, std::int64_t space = SPACE_LOCAL) {
        if (assets.empty()) return;
        auto id = _container(name, parent, 1, space);
        std::int64_t order = 0;
        for (auto a : assets) {
            _w.container_asset.bind(1, id).bind(2, a).bind(3, ++order);
            _run(_w.container_asset);
        }
        ++_stats.crates;
    }

    // Takes the first cap matches in id order, without streaming assets. The predicate also sees
    // the song, so a tempo test uses the true value even where the asset stores half of it.
    template <class Pred>
    std::vector<std::int64_t> _select(Pred pred, std::size_t cap) {
        std::vector<std::int64_t> out;
        for (const auto& a : _assets) {
            if (out.size() >= cap) break;
            if (!a.streaming && pred(a, _songs[a.song])) out.push_back(a.id);
        }
        return out;
    }

    void _crates() {
        auto top = _container("Crates", std::nullopt, 0);
        auto gigs = _container("Gigs", top, 2);
        // Replaced when a session's year differs from the last one. The first session's does,
        // because year starts empty, so the folder is set before it is dereferenced.
        std::optional<std::int64_t> year_folder;
        std::string year;
        for (std::size_t i = 0; i < _gig_tracks.size(); ++i) {
            auto day = _session_starts[i] / 86400;
            std::string date = _date(day);
            if (date.substr(0, 4) != year) {
                year = date.substr(0, 4);
                year_folder = _container(year, gigs, 2);
            }
            const char* venue = i % 3 == 0 ? "Club Night" : (i % 3 == 1 ? "Warehouse" : "Rooftop");
            _crate("[" + date + "] " + venue, *year_folder, _gig_tracks[i]);
        }
        auto sets = _container("Sets", top, 2);
        auto genre_is = [](const char* g) {
            return [g](const Asset& a, const Song& s) { return a.playable && s.genre->name == g; };
        };
        _crate("Warmup", sets,
               _select(
                   [](const Asset& a, const Song& s) {
                       return a.playable && s.bpm < 122 && s.genre->four_to_floor;
                   },
                   120));
        // Tracks from 122 up to but not including 126 land in neither this crate nor Warmup.
        _crate("Peak time", sets,
               _select(
                   [](const Asset& a, const Song& s) {
                       return a.playable && s.bpm >= 126 && s.genre->four_to_floor;
                   },
                   150));
        _crate("Closing Set", sets, _select(genre_is("Disco"), 60));
        _crate("Sunday Brunch", sets,
               _select(
                   [](const Asset& a, const Song& s) {
                       return a.playable && (s.genre->name == "R&B" || s.genre->name == "Hip Hop");
                   },
                   80));
        auto genre_folder = _container("Genres", top, 2);
        for (const char* g : {"Deep House", "Tech House", "Hip Hop", "Drum & Bass", "Afro House"})
            _crate(g, genre_folder, _select(genre_is(g), 800));
        auto pools = _container("Record Pools", top, 2);
        _crate(
            "Beatport Top 100", pools,
            _select([](const Asset& a, const Song&) { return a.playable && a.id % 7 == 0; }, 100));
        _crate(
            "BPM Supreme Latest", pools,
            _select([](const Asset& a, const Song&) { return a.playable && a.id % 11 == 0; }, 60));
        _crate("120-125", top,
               _select([](const Asset& a,
                          const Song& s) { return a.playable && s.bpm >= 120 && s.bpm <= 125; },
                       200));
        // Unplugged copies, stems and clips count too. The bulk crate appears above 1000 tracks
        // and stops at 1200.
        auto all = _select([](const Asset& a, const Song&) { return !a.missing; }, 1200);
        if (all.size() > 1000) _crate("Downloads", top, all);
        _crate("Misc", top, _select([](const Asset& a, const Song&) { return a.playable; }, 2));
        // _select leaves streaming assets out, so they are gathered here.
        std::vector<std::int64_t> tidal;
        for (const auto& a : _assets)
            if (a.streaming && tidal.size() < 40) tidal.push_back(a.id);
        _crate("Tidal Favourites", _container("Tidal", std::nullopt, 0, SPACE_TIDAL), tidal,
               SPACE_TIDAL);
    }

    // Civil date of a day number (days since 1970-01-01), as YYYY-MM-DD.
    static std::string _date(std::int64_t z) {
        // Moves day zero to 1 March of year 0, so a leap day comes last in its counted year. Day
        // 19731 becomes 739199.
        z += 719468;
        // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round
        // down for negative days. 739199 gives era 5 and day 8714 within it.
        std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        std::int64_t doe = z - era * 146097;
        // Takes out the leap days before dividing: 8709 / 365 = 23, hence year 2023 counted from
        // March.
        std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        std::int64_t y = yoe + era * 400;
        std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        // Five months starting in March span 153 days, which places day 314 in mp 10 with d 9.
        std::int64_t mp = (5 * doy + 2) / 153;
        std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
        std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
        // January and February belong to the next calendar year: 2023 turns into 2024, giving
        // 2024-01-09.
        if (m <= 2) ++y;
        char buf[64];  // room for three 64-bit numbers, so the compiler sees no truncation
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                      static_cast<long long>(m), static_cast<long long>(d));
        return buf;
    }

    Writer& _w;
    std::int64_t _n;
    Rng _rng;
    std::vector<Song> _songs;
    std::vector<Asset> _assets;
    // Indexes into _assets, whereas _gig_tracks holds asset ids.
    std::vector<std::size_t> _playable;
    std::vector<std::vector<std::int64_t>> _gig_tracks;
    std::vector<std::int64_t> _session_starts;
    std::int64_t _last_container = 0;
    DemoLibraryStats _stats;
};

}  // namespace

DemoLibraryStats write_demo_library(const fs::path& out, std::int64_t tracks, std::uint64_t seed) {
    std::error_code ec;
    if (fs::exists(out, ec) || fs::exists(out.string() + "-wal", ec))
        throw std::runtime_error(out.string() + " already exists; not replacing it");
    fs::path abs = fs::absolute(out);
    if (!abs.parent_path().empty()) fs::create_directories(abs.parent_path());
    // In the same folder, so the rename stays on one file system; the process id separates
    // concurrent runs.
    fs::path tmp = abs.string() + ".tmp-" + std::to_string(::getpid());
    fs::remove(tmp, ec);
    DemoLibraryStats stats;
    try {
        // Scoped to the try block, so the connection closes before the rename, or before the
        // handler deletes the files after an exception.
        Writer w(tmp.string());
        Generator gen(w, tracks, seed);
        stats = gen.run(abs.parent_path() / "serato-drives");
        // Ends the transaction opened in _open; without it the rows would be rolled back on close.
        w.db.exec("COMMIT");
    } catch (...) {
        fs::remove(tmp, ec);
        fs::remove(tmp.string() + "-wal", ec);
        fs::remove(tmp.string() + "-shm", ec);
        throw;
    }
    // Closing the writer checkpointed the log into the file and removed it.
    fs::rename(tmp, abs);
    return stats;
}

}  // namespace tavelo::serato
