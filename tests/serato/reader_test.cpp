// The database reader: opening, merging copies, spaces, durations, crates and history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "fixtures/serato_fixture.h"
#include "library/normalize.h"
#include "sources/serato/serato_adapter.h"
#include "test_support.h"

namespace tavelo::serato {
namespace {

using fixtures::AssetRow;
using fixtures::EntryRow;
using fixtures::SeratoFixture;
using testing::TempDir;

// A library with two attached drives; drive 1 holds more assets, so it is the primary one.
struct TwoDrives {
    // The order of these members matters: the fixture writes its database inside the folder, and
    // the ids below come from calls on the fixture. Members are destroyed in reverse, so the
    // fixture goes before its folder.
    TempDir dir;
    SeratoFixture f{dir / "master.sqlite"};
    std::int64_t local = f.space("Serato Library");
    std::int64_t d1 = f.location(dir / "d1" / "database V2");
    std::int64_t d2 = f.location(dir / "d2" / "database V2");
    std::int64_t d3 = f.location(dir / "d3" / "database V2");

    // Three filler assets keep drive 1 ahead in every test that uses this struct. The most another
    // drive gets from a test that relies on the default primary is two, apart from the rowid-range
    // test with its forty rows. Their titles differ, so they stay three separate tracks, and track
    // counts below include them: three fillers plus one merged song make 4.
    TwoDrives() {
        for (int i = 0; i < 3; ++i)
            f.asset({.artist = "Filler",
                     .title = "Pad " + std::to_string(i),
                     .location_id = d1,
                     .length_sec = 200});
    }
    // Closes the fixture before the reader opens the file, so a test has to add its rows before
    // calling this.
    SeratoLibrary open() {
        f.close();
        return SeratoLibrary::open((dir / "master.sqlite").string());
    }
};

// Gives the first match, as a pointer into the vector passed in, so callers keep that vector in a
// named variable. With a duration given, an untimed track does not match, because an empty
// optional differs from a set one.
const Track* find_title(const std::vector<Track>& ts, const std::string& title,
                        std::optional<std::int64_t> duration = std::nullopt) {
    for (const auto& t : ts)
        if (t.title == title && (!duration || t.duration_s == duration)) return &t;
    return nullptr;
}

TEST(SeratoOpen, UriEscapesAndModes) {
    // In a URI a bare ? would start the parameters and a bare # the fragment, cutting the path
    // short. The percent sign has to be escaped too: left alone, %41 would be read back as the
    // letter A, so it becomes %2541.
    EXPECT_EQ(sqlite_uri("/m/a?b#c%41.sqlite", false), "file:/m/a%3fb%23c%2541.sqlite?mode=ro");
    EXPECT_EQ(sqlite_uri("/m/x.sqlite", true), "file:/m/x.sqlite?mode=ro&immutable=1");
    // A relative path becomes absolute.
    EXPECT_EQ(sqlite_uri("x.sqlite", false).rfind("file:/", 0), 0u);
}

TEST(SeratoOpen, FallsBackToImmutableWhileAWriterLocksTheFile) {
    // A writer holding an exclusive lock keeps a read-only reader out past its busy timeout;
    // only the immutable mode, which ignores locks, still reads.
    TempDir dir;
    auto db = dir / "master.sqlite";
    // This fixture stays open, unlike those in most other tests, because its own connection is the
    // writer that holds the lock.
    SeratoFixture f(db);
    f.asset({.artist = "Kiro", .title = "Tide", .length_sec = 240});
    f.db().exec("BEGIN EXCLUSIVE");

    ::testing::internal::CaptureStderr();
    auto opened = open_master(db.string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The mode is checked before the opened connection is moved into the library below.
    EXPECT_EQ(opened.mode, "immutable");
    EXPECT_EQ(err,
              "WARNING: fell back to immutable read. Play history may be stale by however long "
              "it has been since Serato checkpointed.\n");
    SeratoLibrary lib(std::move(opened));
    EXPECT_EQ(lib.tracks().size(), 1u);
    // The lock is released only here, so the track count above was read while the writer still
    // held it.
    f.db().exec("ROLLBACK");
}

TEST(SeratoOpen, FindsTheDatabaseUnderHome) {
    TempDir home;
    const char* old = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_FALSE(master_db_path());
    auto dot = home / ".serato/Library/master.sqlite";
    SeratoFixture(dot).close();
    EXPECT_EQ(master_db_path(), dot.string());
    // Both files exist from here on, so the next check shows that the Application Support path is
    // preferred to the one under .serato.
    auto mac = home / "Library/Application Support/Serato/Library/master.sqlite";
    SeratoFixture(mac).close();
    EXPECT_EQ(master_db_path(), mac.string());
    // A given path is never searched around.
    EXPECT_FALSE(master_db_path((home / "nope.sqlite").string()));
    // The checks above are EXPECTs rather than ASSERTs, so a failed one still lets the test get
    // here and put the variable back.
    setenv("HOME", saved.c_str(), 1);
}

TEST(SeratoTracks, CopiesOnTwoDrivesMergeIntoOneTrack) {
    TwoDrives lib;
    // The two copies differ in ways that must not keep them apart: artist Kiro against "kiro "
    // with a trailing space, 241 against 243 seconds, and the key written as 8A against Am, which
    // is the same key.
    auto a1 = lib.f.asset({.artist = "Kiro",
                           .title = "Tide",
                           .location_id = lib.d1,
                           .length_sec = 241,
                           .key = "8A",
                           .dj_play_count = 3,
                           .label = "Sœur Récords",
                           .portable_id = "Music\\Kiro\\Tide.mp3"});
    auto a2 = lib.f.asset({.artist = "kiro ",
                           .title = "Tide",
                           .location_id = lib.d2,
                           .length_sec = 243,
                           .key = "Am",
                           .file_size = 9000,
                           .dj_play_count = 7,
                           .album = "Tide (Deluxe) – 東京",
                           .label = "Other"});
    auto db = lib.open();
    auto tracks = db.tracks();
    // Three fillers and one merged track; without the merge there would be 5.
    ASSERT_EQ(tracks.size(), 4u);
    const Track* t = find_title(tracks, "Tide");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->copies, 2);
    EXPECT_EQ(t->id, library::TrackKey(a1));  // the copy on the primary drive wins
    // The winning copy's id stands first in the list, and the locations below follow the same
    // order.
    EXPECT_EQ(t->merged_asset_ids, (std::vector<std::int64_t>{a1, a2}));
    EXPECT_EQ(t->locations, (std::vector<std::int64_t>{lib.d1, lib.d2}));
    // The higher of the two counts, 3 and 7, is kept rather than their sum of 10.
    EXPECT_EQ(t->play_count, 7);
    EXPECT_EQ(t->file_size(), 9000);  // first non-empty one
    // The album comes from the copy that has one; the winner keeps its own label, path and key.
    EXPECT_EQ(t->album(), "Tide (Deluxe) – 東京");
    EXPECT_EQ(t->label(), "Sœur Récords");
    // Backslashes in the stored path come back as forward slashes.
    EXPECT_EQ(t->portable_id(), "Music/Kiro/Tide.mp3");
    EXPECT_EQ(t->key_raw(), "8A");
    EXPECT_FALSE(t->key_conflict);
    EXPECT_EQ(t->camelot, "8A");

    // With the second drive as primary its copy wins.
    TrackQuery q;
    // An explicit primary location overrides the choice by number of assets, which would still
    // give drive 1.
    q.primary_location = lib.d2;
    auto other = db.tracks(q);
    EXPECT_EQ(find_title(other, "Tide")->id, library::TrackKey(a2));
    // Without dedupe both rows come back as they are.
    q.dedupe = false;
    auto raw = db.tracks(q);
    EXPECT_EQ(raw.size(), 5u);
    EXPECT_TRUE(find_title(raw, "Tide")->merged_asset_ids.empty());
}

// Two versions of one song, 240 and 420 seconds long, are too far apart to merge. A copy without a
// length fits either, so the number of copies decides which of them takes it.
TEST(SeratoTracks, UntimedCopyJoinsTheVersionWithMoreCopies) {
    struct Case {
        int short_copies, long_copies;
        std::int64_t expected_host;  // duration of the version that takes the untimed copy
    };
    // Two copies against one send the untimed row to the 240-second version, one against two to
    // the 420-second version. A tie goes to 240, which here is both the shorter version and the
    // one added first.
    for (const Case c : {Case{2, 1, 240}, Case{1, 2, 420}, Case{1, 1, 240}}) {
        TwoDrives lib;
        for (int i = 0; i < c.short_copies; ++i)
            lib.f.asset({.artist = "Orin",
                         .title = "Hollow",
                         .location_id = i ? lib.d2 : lib.d1,
                         .length_sec = 240});
        for (int i = 0; i < c.long_copies; ++i)
            lib.f.asset({.artist = "Orin",
                         .title = "Hollow",
                         .location_id = i ? lib.d3 : lib.d1,
                         .length_sec = 420});
        auto untimed = lib.f.asset({.artist = "Orin", .title = "Hollow", .location_id = lib.d3});
        auto db = lib.open();
        auto tracks = db.tracks();
        const Track* short_v = find_title(tracks, "Hollow", 240);
        const Track* long_v = find_title(tracks, "Hollow", 420);
        ASSERT_TRUE(short_v && long_v);
        // The match key leaves the duration out, so both versions share it, while the track id
        // takes the duration in and tells them apart.
        EXPECT_EQ(short_v->match_key(), long_v->match_key());
        EXPECT_NE(short_v->track_id(), long_v->track_id());
        const Track* host = c.expected_host == 240 ? short_v : long_v;
        const Track* other = host == short_v ? long_v : short_v;
        // The host gains exactly one copy, for instance 2 + 1 = 3 in the first case, and the other
        // version keeps the number it started with. Together they show that the untimed row is not
        // counted twice.
        EXPECT_EQ(host->copies, (host == short_v ? c.short_copies : c.long_copies) + 1);
        EXPECT_NE(std::find(host->merged_asset_ids.begin(), host->merged_asset_ids.end(), untimed),
                  host->merged_asset_ids.end());
        EXPECT_EQ(other->copies, host == short_v ? c.long_copies : c.short_copies);
        EXPECT_EQ(tracks.size(), 5u);
        for (const Track& t : tracks) {  // kept identities are those of the merged track's fields
            ASSERT_TRUE(t.identities.has_value());
            // The duration is converted to the optional type that make_identities is called with
            // here; a missing duration stays missing instead of turning into 0.
            const auto d = t.duration_s ? std::optional<long long>(*t.duration_s) : std::nullopt;
            EXPECT_EQ(*t.identities, library::make_identities(t.artist, t.title, d));
        }
    }
}

// An untimed copy on the primary drive leads its merged track, which takes the timed copy's
// duration; the identities kept on the track follow the merged fields, not the leading row's.
TEST(SeratoTracks, MergedTrackKeepsTheIdentitiesOfItsOwnFields) {
    TwoDrives lib;
    lib.f.asset({.artist = "Vela", .title = "Drift", .location_id = lib.d1, .length_sec = 300});
    lib.f.asset({.artist = "Vela", .title = "Drift", .location_id = lib.d2});
    auto db = lib.open();
    TrackQuery q;
    // Making drive 2 primary puts the untimed row in the lead, although drive 1 holds more assets.
    q.primary_location = lib.d2;
    const auto tracks = db.tracks(q);
    const Track* drift = find_title(tracks, "Drift");
    ASSERT_TRUE(drift && drift->identities);
    EXPECT_EQ(drift->copies, 2);
    EXPECT_EQ(drift->duration_s, 300);
    // Identities carried over from the leading row would have been computed without a duration,
    // and this id would not match.
    EXPECT_EQ(drift->track_id(), library::make_track_id("Vela", "Drift", 300));
    EXPECT_EQ(drift->match_key(), library::make_match_key("Vela", "Drift"));
}

TEST(SeratoTracks, KeyVotePrefersThePrimaryDrive) {
    struct Case {
        bool copy_on_primary;
        std::string key;
        bool conflict;
    };
    // In the first case the single 8A on drive 1 outweighs two votes for 9A, and no conflict is
    // reported. In the second the primary drive has no copy, so the majority wins by 2 to 1 and
    // the disagreement is flagged. Drive 1 is still primary there, through its fillers.
    for (const Case& c : {Case{true, "8A", false}, Case{false, "9A", true}}) {
        TwoDrives lib;
        // On the primary drive 8A, elsewhere 9A twice (written two ways).
        if (c.copy_on_primary)
            lib.f.asset({.artist = "Ysa",
                         .title = "Bloom",
                         .location_id = lib.d1,
                         .length_sec = 300,
                         .key = "8A"});
        else
            lib.f.asset({.artist = "Ysa",
                         .title = "Bloom",
                         .location_id = lib.d3,
                         .length_sec = 300,
                         .key = "8A"});
        // Em is 9A in Camelot notation, so this vote counts together with the lower-case 9a below.
        lib.f.asset({.artist = "Ysa",
                     .title = "Bloom",
                     .location_id = lib.d2,
                     .length_sec = 300,
                     .key = "Em"});
        lib.f.asset({.artist = "Ysa",
                     .title = "Bloom",
                     .location_id = lib.d3,
                     .length_sec = 300,
                     .key = "9a"});
        auto db = lib.open();
        auto tracks = db.tracks();
        const Track* t = find_title(tracks, "Bloom");
        ASSERT_TRUE(t);
        // The key comes back in Camelot form, whichever spelling the winning copies used.
        EXPECT_EQ(t->key(), c.key);
        EXPECT_EQ(t->camelot, c.key);
        EXPECT_EQ(t->key_conflict, c.conflict);
    }
}

TEST(SeratoTracks, TempoSpreadAboveOneAndAHalfIsAConflict) {
    // The limit itself is still allowed: 129.5 - 128.0 is exactly 1.5 and passes, while 129.6
    // gives about 1.6 and is a conflict. 129.5 and 128.0 are exact as doubles, so rounding cannot
    // tip that case.
    for (auto [other, conflict] : {std::pair{129.6, true}, std::pair{129.5, false}}) {
        TwoDrives lib;
        lib.f.asset({.artist = "Vel",
                     .title = "Pulse",
                     .location_id = lib.d1,
                     .length_sec = 300,
                     .bpm = 128.0,
                     .genre = "House"});
        lib.f.asset({.artist = "Vel",
                     .title = "Pulse",
                     .location_id = lib.d2,
                     .length_sec = 300,
                     .bpm = other,
                     .genre = "House"});
        auto db = lib.open();
        auto tracks = db.tracks();
        const Track* t = find_title(tracks, "Pulse");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->bpm_conflict, conflict) << other;
        EXPECT_EQ(t->bpm, 128.0);  // the primary drive's tempo
    }
}

TEST(SeratoTracks, StreamingProductionAndShortAssets) {
    TwoDrives lib;
    // The padding and the capitals check that a space's name is compared without regard to outer
    // blanks and case.
    auto tidal = lib.f.space("  TIDAL ");
    auto samples = lib.f.space("Audio Samples");
    // This asset belongs to the local space as well as the streaming one; membership of the
    // streaming space is enough to count it as streaming.
    lib.f.asset({.artist = "S",
                 .title = "Streamed",
                 .location_id = std::nullopt,
                 .length_sec = 200,
                 .spaces = {lib.local, tidal}});
    lib.f.asset({.artist = "P", .title = "Sample", .length_sec = 200, .spaces = {samples}});
    lib.f.asset({.artist = "C", .title = "Clip", .length_sec = 45});
    // With no length at all, this asset passes the minimum duration that removes the 45-second
    // clip: an unknown length is not treated as a short one.
    lib.f.asset({.artist = "U", .title = "Untimed"});
    lib.f.asset({.artist = "M", .title = "Millis", .length_ms = 180500});
    lib.f.asset({.artist = "G", .title = "Gone", .length_sec = 200, .is_missing = 1});
    lib.f.asset({.artist = "V", .title = "Video", .length_sec = 200, .type = "video"});
    auto db = lib.open();
    EXPECT_EQ(db.streaming_space_ids(), (std::unordered_set<std::int64_t>{tidal}));
    EXPECT_EQ(db.production_space_ids(), (std::unordered_set<std::int64_t>{samples}));

    auto plain = db.tracks();
    for (const char* gone : {"Streamed", "Sample", "Clip", "Gone", "Video"})
        EXPECT_FALSE(find_title(plain, gone)) << gone;
    EXPECT_TRUE(find_title(plain, "Untimed"));
    ASSERT_TRUE(find_title(plain, "Millis"));
    EXPECT_EQ(find_title(plain, "Millis")->duration_s, 180);  // 180.5 rounds to even

    // The default query leaves these kinds of row out, so each switch has to be turned on, and the
    // minimum length lowered to 0 for the clip.
    TrackQuery all;
    all.include_streaming = all.include_production = all.include_missing = true;
    all.min_duration = 0;
    auto everything = db.tracks(all);
    ASSERT_TRUE(find_title(everything, "Streamed"));
    EXPECT_TRUE(find_title(everything, "Streamed")->is_streaming);
    // Being streaming does not change the space reported: it is the local one, the first of the
    // two given to the asset.
    EXPECT_EQ(find_title(everything, "Streamed")->space_id(), lib.local);
    // Video is missing from this list, so the test makes no claim about that asset under the
    // widened query.
    for (const char* kept : {"Sample", "Clip", "Gone"})
        EXPECT_TRUE(find_title(everything, kept)) << kept;
}

// Every field the build keeps of a track, as one line.
std::string fields_of(const Track& t) {
    // An unset optional is written as a dash, which keeps it distinct from a real 0. Tempos go
    // through std::to_string with six decimals, so differences smaller than that do not show up in
    // a comparison.
    std::string s = t.id.text() + "|" + t.artist + "|" + t.title + "|" + t.camelot + "|" +
                    (t.bpm ? std::to_string(*t.bpm) : "-") + "|" +
                    (t.duration_s ? std::to_string(*t.duration_s) : "-") + "|" + t.genre + "|" +
                    std::to_string(t.play_count) + "|" + std::to_string(t.copies) + "|" +
                    (t.is_streaming ? "s" : "") + (t.key_conflict ? "k" : "") +
                    (t.bpm_conflict ? "b" : "") + "|" +
                    (t.space_id() ? std::to_string(*t.space_id()) : "-") + "|" +
                    (t.identities ? library::identity_hex(t.identities->track_id) : "-") + "|";
    // The ids are written in their stored order, so two tracks with the same copies in a different
    // order give different lines.
    for (auto id : t.merged_asset_ids) s += std::to_string(id) + ",";
    s += "|";
    for (auto l : t.locations) s += std::to_string(l) + ",";
    return s;
}
// Accepts a list of tracks or a list of pointers to them. The type test has to be if constexpr,
// because dereferencing a plain Track would not compile.
template <class Tracks>
std::vector<std::string> lines_of(const Tracks& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Track>)
            out.push_back(fields_of(t));
        else
            out.push_back(fields_of(*t));
    }
    return out;
}

TEST(SeratoTracks, ReadersOfRowidRangesGiveWhatOneReaderGives) {
    // Copies on two drives (some voting on key and tempo, some untimed), streaming and
    // production rows, missing and short ones, with gaps in the rowids so that ranges split
    // groups and songs between readers.
    TwoDrives lib;
    const auto tidal = lib.f.space("TIDAL");
    const auto samples = lib.f.space("Audio Samples");
    std::int64_t id = 10;
    for (int i = 0; i < 40; ++i) {
        const std::string title = "Song " + std::to_string(i % 17);
        // The rowid jumps by 9 on every fifth row and by 1 otherwise: 19, 20, 21, 22, 23, then 32.
        // Ranges cut by rowid therefore hold unequal numbers of rows.
        id += i % 5 ? 1 : 9;
        AssetRow row{.artist = "Artist " + std::to_string(i % 3),
                     .title = title,
                     .location_id = i % 2 ? lib.d1 : lib.d2,
                     .key = i % 4 ? "8A" : "Am",
                     .bpm = 120.0 + (i % 6),
                     .genre = i % 3 ? "House" : "Progressive House",
                     .dj_play_count = i % 4,
                     .id = id};
        // Every seventh row stays without a length; the others get 200 or 203 seconds. The order
        // of these lines matters, since later ones overwrite earlier ones.
        if (i % 7) row.length_sec = 200 + (i % 2) * 3;
        if (i % 11 == 0) row.spaces = {lib.local, tidal};
        // Row 0 meets both space conditions and ends up in the samples space alone. Rows 11, 22
        // and 33 remain streaming.
        if (i % 13 == 0) row.spaces = {samples};
        if (i % 19 == 0) row.is_missing = 1;
        // Rows 0 and 23 get 20 seconds here, even though row 0 was left untimed above.
        if (i % 23 == 0) row.length_sec = 20;
        lib.f.asset(row);
    }
    auto db = lib.open();
    TrackQuery everything;
    everything.include_streaming = everything.include_production = everything.include_missing =
        true;
    everything.min_duration = 0;
    TrackQuery raw;
    raw.dedupe = false;
    for (TrackQuery q : {TrackQuery{}, everything, raw}) {
        // One reader gives the reference. The comparison below covers the order of the tracks as
        // well as their fields, so joining the ranges in another order would fail too.
        q.readers = 1;
        const auto one = lines_of(db.tracks(q));
        // Guards against a pass that compares lists with next to nothing in them.
        ASSERT_GT(one.size(), 20u);
        for (int readers : {2, 3, 4}) {
            q.readers = readers;
            EXPECT_EQ(lines_of(db.tracks(q)), one) << readers << " readers";
        }
    }
    const auto [local, streaming] = db.local_and_streaming_track_ptrs(1);
    ASSERT_FALSE(streaming.empty());
    for (int readers : {2, 4}) {
        const auto [l, s] = db.local_and_streaming_track_ptrs(readers);
        EXPECT_EQ(lines_of(l), lines_of(local)) << readers << " readers";
        EXPECT_EQ(lines_of(s), lines_of(streaming)) << readers << " readers";
    }
}

TEST(SeratoHostile, EveryReaderKeepsTheTimeLimit) {
    TempDir dir;
    {
        SeratoFixture f(dir / "master.sqlite");
        for (int i = 0; i < 8; ++i)
            f.asset({.artist = "A", .title = "T" + std::to_string(i), .length_sec = 200});
        // The table is replaced after the assets are written. The view yields a row for each asset
        // early on, but the recursion has no end, so a reader that scans it can be stopped only by
        // the time limit.
        f.db().exec(
            "DROP TABLE space_asset; CREATE VIEW space_asset AS WITH RECURSIVE r(n) AS (SELECT 1 "
            "UNION ALL SELECT n + 1 FROM r) SELECT n AS id, 1 AS space_id, n AS asset_id FROM r");
        f.close();
    }
    auto lib = SeratoLibrary(open_master((dir / "master.sqlite").string(), 0.2));
    TrackQuery q;
    // With several readers, the limit has to reach the additional ones as well, and the error has
    // to come back to this caller.
    q.readers = 3;
    try {
        lib.tracks(q);
        ADD_FAILURE() << "an endless view was read to its end";
    } catch (const core::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos) << e.what();
    }
}

TEST(SeratoTracks, DurationFromSecondsOrMilliseconds) {
    struct Case {
        std::optional<std::int64_t> sec;
        std::optional<double> ms;
        std::optional<std::int64_t> expected;
    };
    // Seconds win when they are set, as with 240 against 999999 ms. A 0 gives way to milliseconds
    // if there are some: 3500 ms is 3.5, which rounds to the even 4, just as 2.5 rounds to 2. If
    // those milliseconds are unusable the result is unknown and does not fall back to 0; without
    // milliseconds the 0 stays.
    for (const Case c : {Case{240, 999999, 240}, Case{std::nullopt, 2500, 2}, Case{0, 3500, 4},
                         Case{std::nullopt, 241400, 241}, Case{0, std::nullopt, 0},
                         Case{std::nullopt, std::nullopt, std::nullopt},
                         // Past any whole number of seconds: unknown, not undefined.
                         Case{std::nullopt, 1e300, std::nullopt}, Case{0, -1e300, std::nullopt},
                         Case{0, std::nan(""), std::nullopt}})
        EXPECT_EQ(duration_of(c.sec, c.ms), c.expected);
}

TEST(SeratoCrates, FullNamesSkipTheTypeZeroTopAndCleanNames) {
    // Both container layouts have to give the same single crate.
    for (bool legacy : {false, true}) {
        TempDir dir;
        SeratoFixture f(dir / "master.sqlite", {.legacy_container_layout = legacy});
        auto local = f.space("Serato Library");
        auto tidal = f.space("Tidal");
        f.location(dir / "d1" / "database V2");
        auto a = f.asset({.artist = "A", .title = "One", .length_sec = 200});
        auto b = f.asset({.artist = "B", .title = "Two", .length_sec = 200});
        auto top = f.container("Crates", std::nullopt, 0, local);
        auto f1 = f.container("Gigs", top, 2, local);
        auto f2 = f.container("2024", f1, 2, local);
        auto f3 = f.container("Spring", f2, 2, local);
        // The leading bytes and the outer blanks must be gone from the name, while the bracketed
        // date stays.
        auto deep = f.container("\xee\x80\x80 [2024-03-15] Club Night ", f3, 1, local);
        // The entries run against the order of the asset ids, so a reader that sorted by id would
        // fail the check on track_ids.
        f.entries(deep, {b, a});
        // Holds a track but belongs to the streaming space, so it must not come back; neither must
        // the empty crate below or the folders above.
        auto stream = f.container("From Tidal", std::nullopt, 1, tidal);
        f.entries(stream, {a});
        f.container("Empty", top, 1, local);
        f.close();

        auto crates = SeratoLibrary::open((dir / "master.sqlite").string()).crates();
        ASSERT_EQ(crates.size(), 1u) << legacy;
        const Crate& c = crates.front();
        EXPECT_EQ(c.name, "[2024-03-15] Club Night");
        EXPECT_EQ(c.full_name, "Gigs > 2024 > Spring > [2024-03-15] Club Night");
        EXPECT_EQ(c.id, deep);
        // The parent is the container directly above, Spring, whereas the type 0 top is missing
        // from the full name.
        EXPECT_EQ(c.parent_id, f3);
        EXPECT_EQ(c.track_ids, (std::vector<library::TrackKey>{b, a}));
        EXPECT_EQ(c.category(), "dated_gig");
    }
}

// Tables replaced by views whose recursive queries never end: the asset table is refused as a
// view at once, and any other endless query gives up at the connection's time limit.
TEST(SeratoHostile, EndlessViewsGiveUp) {
    // The view supplies the columns id, name, parent_id, type and space_id, so that the crate
    // query can start on it and then run without end.
    const std::string endless =
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS id, "
        "'x' AS name, NULL AS parent_id, 1 AS type, NULL AS space_id FROM r";
    TempDir dir;
    {
        SeratoFixture f(dir / "master.sqlite");
        f.location(dir / "d1" / "database V2");
        f.crate("Warmup", {f.asset({.artist = "A", .title = "One", .length_sec = 200})});
        f.db().exec("DROP TABLE container; CREATE VIEW container AS " + endless);
        f.close();
    }
    auto lib = SeratoLibrary(open_master((dir / "master.sqlite").string(), 0.2));
    // Reading tracks still works with the container table spoilt, because the damage is confined
    // to crates.
    EXPECT_EQ(lib.tracks().size(), 1u);
    try {
        lib.crates();
        ADD_FAILURE() << "an endless view was read to its end";
    } catch (const core::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos) << e.what();
    }

    TempDir other;
    {
        SeratoFixture f(other / "master.sqlite");
        f.db().exec(
            "DROP TABLE asset; CREATE VIEW asset AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
            "SELECT n + 1 FROM r) SELECT n AS id, n AS location_id FROM r");
        f.close();
    }
    try {
        // The exception must be a SeratoError raised on opening, not the SqliteError of a query
        // that ran out of time.
        SeratoLibrary::open((other / "master.sqlite").string());
        ADD_FAILURE() << "opened";
    } catch (const SeratoError& e) {
        EXPECT_NE(std::string(e.what()).find("its asset table is a view"), std::string::npos)
            << e.what();
    }
}

TEST(SeratoCrates, OptionalColumnsMayBeMissing) {
    TempDir dir;
    SeratoFixture f(dir / "master.sqlite",
                    {.container_asset_list_order = false, .container_tree_columns = false});
    f.location(dir / "d1" / "database V2");
    auto a = f.asset({.artist = "A", .title = "One", .length_sec = 200});
    f.crate("Warmup", {a});
    // The table is dropped after the rows are in, since the fixture uses it while writing; the
    // crate must still be read without it.
    f.db().exec("DROP TABLE space");
    f.close();
    auto crates = SeratoLibrary::open((dir / "master.sqlite").string()).crates();
    ASSERT_EQ(crates.size(), 1u);
    EXPECT_EQ(crates[0].full_name, "Warmup");
    EXPECT_FALSE(crates[0].parent_id);

    // No membership column at all: no crates rather than an error.
    TempDir other;
    SeratoFixture g(other / "master.sqlite");
    // The new table has neither a container column nor an asset column, so nothing in it can link
    // a track to a crate.
    g.db().exec("DROP TABLE container_asset; CREATE TABLE container_asset (id INTEGER, x INTEGER)");
    g.close();
    EXPECT_TRUE(SeratoLibrary::open((other / "master.sqlite").string()).crates().empty());
}

TEST(SeratoHistory, PlayCountsIgnoreRecuesSkipsAndUnplayedLoads) {
    TempDir dir;
    SeratoFixture f(dir / "master.sqlite");
    auto s1 = f.session("one", 1000, 5000);
    auto s2 = f.session("two", 9000, 9900);
    // Artist and length are the same for every entry, so that the track ids computed below from X,
    // the title and 300 match those of the entries.
    auto e = [&](std::int64_t s, const char* title, std::int64_t start, std::int64_t end,
                 bool played = true) {
        f.entry({.session_id = s,
                 .artist = "X",
                 .title = title,
                 .start_time = start,
                 .end_time = end,
                 .played = played,
                 .length_sec = 300});
    };
    e(s1, "A", 1000, 1100);
    e(s1, "A", 1100, 1200);         // re-cue
    e(s1, "A", 1200, 1300);         // re-cue
    e(s1, "B", 1300, 1320);         // a 20-second skip: not counted, A stays the last counted
    e(s1, "A", 1320, 1500);         // still a re-cue of A
    e(s1, "C", 1500, 1600, false);  // loaded, never played
    e(s1, "D", 1600, -1);           // still loaded, but played: counts
    e(s1, "A", 1700, 1900);
    e(s2, "A", 9000, 9300);  // a new session starts afresh
    f.close();
    auto db = SeratoLibrary::open((dir / "master.sqlite").string());
    auto history = db.history();
    // History keeps every entry, including re-cues, the skip and the unplayed load; the filtering
    // happens later, in the counting and the transitions.
    ASSERT_EQ(history.size(), 9u);
    EXPECT_EQ(history[3].duration, 20);
    // D has an end of -1, so its duration is given as 0 and not as a negative number, while the
    // stored end is left as it is.
    EXPECT_EQ(history[6].duration, 0);
    EXPECT_EQ(history[6].end_time, -1.0);

    auto counts = observed_play_counts(history);
    auto id = [](const char* t) { return library::make_track_id("X", t, 300); };
    // A counts at 1000, again at 1700 because D was counted in between, and once more in the
    // second session. Its starts at 1100, 1200 and 1320 are re-cues.
    EXPECT_EQ(counts[id("A")], 3);
    EXPECT_EQ(counts.count(id("B")), 0u);
    EXPECT_EQ(counts.count(id("C")), 0u);
    EXPECT_EQ(counts[id("D")], 1);

    // C is dropped before pairs are formed, which is why A leads straight to D. The 20-second skip
    // of B still counts as a transition, unlike in the play counts, and no pair joins the two
    // sessions.
    EXPECT_EQ(db.transitions(true).size(), 4u);   // A>B, B>A, A>D, D>A
    EXPECT_EQ(db.transitions(false).size(), 6u);  // plus the two re-cues
    // The entry with the latest start is reported, even though D is the one still marked as
    // loaded.
    EXPECT_EQ(db.now_playing()->title, "A");
    EXPECT_EQ(db.now_playing()->session_id, library::TrackKey(s2));
    EXPECT_EQ(db.history(2).size(), 2u);
    EXPECT_EQ(db.app_version(), "4.0.6");
    ASSERT_EQ(db.sessions().size(), 2u);
    EXPECT_EQ(db.sessions()[0].name, "one");
}

TEST(SeratoHistory, TempoOfAnEntryFollowsItsLength) {
    TempDir dir;
    SeratoFixture f(dir / "master.sqlite");
    // For House at this length, the stored 64 is read as half tempo: 128 becomes the tempo and 64
    // is kept as the alternative.
    f.entry({.title = "timed", .start_time = 1, .length_sec = 300, .bpm = 64, .genre = "House"});
    f.entry({.title = "zero", .start_time = 2, .length_sec = 0, .bpm = 64, .genre = "House"});
    f.entry({.title = "keyed", .start_time = 3, .key = "1m"});
    f.close();
    auto h = SeratoLibrary::open((dir / "master.sqlite").string()).history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].bpm, 128.0);
    EXPECT_EQ(h[0].bpm_alt, 64.0);
    EXPECT_EQ(h[1].bpm, 64.0);  // a length of 0 keeps the stored tempo
    EXPECT_FALSE(h[1].bpm_alt);
    // 1m is Open Key notation for A minor, which is 8A in Camelot; the entry keeps its own
    // spelling in key.
    EXPECT_EQ(h[2].camelot, "8A");
    EXPECT_EQ(h[2].key, "1m");
}

}  // namespace
}  // namespace tavelo::serato
