/*
 * Checks how history rows become entries, sessions and transitions, and how database connections
 * are opened, shared and closed. The first tests work on Entry values alone; the others put a file
 * into a fresh folder, written through HistoryDb, with raw SQL or as plain bytes, and pass its
 * path to the functions under test. Connections are cached beyond a single call, so each test that
 * reads a database calls close_all() before its folder is removed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "history_db.h"
#include "sources/serato/history_bridge.h"

namespace tavelo::serato {
namespace {

using test_history::HistoryDb;
using test_history::Row;
using test_history::TempDir;

// Takes the list by value, so the shared column constant stays whole for the next case.
std::vector<std::string> without(std::vector<std::string> cols,
                                 const std::vector<std::string>& drop) {
    std::erase_if(cols, [&](const std::string& c) {
        return std::find(drop.begin(), drop.end(), c) != drop.end();
    });
    return cols;
}

TEST(HistoryEntry, DerivedMembers) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> end;
        bool played;
        std::int64_t length;
        std::int64_t duration;
        bool real;
        double live_until;  // last second after start at which is_live holds
    };
    const std::int64_t start = 1'700'000'000;
    // A loaded 200 s track stays live for 220 s, its length plus 20, and one of unknown length for
    // 1200 s. Once ended, an entry is live up to 19 s past its end, even when that end lies before
    // the start: -5 + 19 gives 14. To be real a play must be marked as played and last long
    // enough: 45 s passes, 30 s does not.
    const Case cases[] = {
        {"still loaded (-1)", -1, false, 200, 0, false, 220},
        {"end 0", 0, true, 0, 0, false, 1200},
        {"no end", std::nullopt, true, 0, 0, false, 1200},
        {"30 s play", start + 30, true, 200, 30, false, 30 + 19},
        {"45 s play", start + 45, true, 0, 45, true, 45 + 19},
        {"unplayed 300 s", start + 300, false, 300, 300, false, 300 + 19},
        {"end before start", start - 5, true, 0, 0, false, -5 + 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entry e;
        e.start_time = start;
        e.end_time = c.end;
        e.played = c.played;
        e.length_sec = c.length;
        EXPECT_EQ(e.duration(), c.duration);
        EXPECT_EQ(e.was_real(), c.real);
        EXPECT_TRUE(e.is_live(double(start) + c.live_until));
        // Probing one second further pins the cutoff from both sides.
        EXPECT_FALSE(e.is_live(double(start) + c.live_until + 1));
    }
    // The overload that takes a clock must agree: 221 is one second past the 220 allowed for a 200
    // s track.
    core::FakeClock clock(double(start) + 221);
    Entry e{.start_time = start, .length_sec = 200};
    EXPECT_FALSE(e.is_live(clock));
}

// Times at the ends of the integer range, as a damaged file may hold them, saturate.
TEST(HistoryEntry, ExtremeTimesSaturate) {
    struct Case {
        std::int64_t start;
        std::int64_t end;
        std::int64_t duration;
    };
    // The first two differences exceed INT64_MAX and are held there; the third is negative and
    // becomes 0. The last one fits, so it must come out exact and not saturated.
    for (const Case& c :
         {Case{INT64_MIN, INT64_MAX, INT64_MAX}, Case{INT64_MIN, 1, INT64_MAX},
          Case{INT64_MAX, 1, 0}, Case{1'700'000'000, INT64_MAX, INT64_MAX - 1'700'000'000}}) {
        Entry e;
        e.start_time = c.start;
        e.end_time = c.end;
        e.played = true;
        EXPECT_EQ(e.duration(), c.duration) << c.start << " " << c.end;
    }
}

TEST(HistoryEntry, RowsFromFullAndOlderSchemas) {
    struct Case {
        const char* name;
        std::vector<std::string> drop;
        std::int64_t stored_length_sec;
        std::int64_t length;
        bool has_play_columns;
        // 215.5 s rounds to 216 while the stored whole seconds say 215, so the result shows which
        // column was used.
        double length_ms = 215500.0;
    };
    const Case cases[] = {
        {"every column", {}, 215, 215, true},
        {"no device, length_ms, file_size", {"device", "length_ms", "file_size"}, 0, 0, true},
        {"length_sec 0 falls back to length_ms", {}, 0, 216, true},  // 215.5 s: to even
        {"no length_sec", {"length_sec"}, 0, 216, true},
        {"length_ms past any whole number", {}, 0, 0, true, -1e300},
        {"no deck, session, end, played",
         {"deck", "session_id", "end_time", "played"},
         215,
         215,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = (dir.path() / "master.sqlite").string();
        {
            // The writer lives only in this block. Closing the last connection checkpoints and
            // removes the log, so the reader below finds everything in the main file.
            HistoryDb db(path, without(test_history::ALL_ENTRY_COLUMNS, c.drop));
            db.session(7, 1000);
            // The same Row serves every schema, because add() passes over fields whose column was
            // dropped.
            db.add(Row{.session_id = 7,
                       .artist = "Daft Punk",
                       .name = "One More Time",
                       .start_time = 1000,
                       .end_time = 1300,
                       .played = 1,
                       .deck = "2",
                       .bpm = 61.0,
                       .key = "8A",
                       .genre = "House",
                       .length_sec = c.stored_length_sec,
                       .length_ms = c.length_ms});
        }
        std::vector<Entry> all = all_entries(path);
        ASSERT_EQ(all.size(), 1u);
        const Entry& e = all[0];
        EXPECT_EQ(e.id, 1);
        EXPECT_EQ(e.display(), "Daft Punk - One More Time");
        EXPECT_EQ(e.key, "8A");
        EXPECT_EQ(e.key_raw, "8A");
        EXPECT_EQ(e.start_time, 1000);
        EXPECT_EQ(e.length_sec, c.length);
        // Columns that are missing altogether read as session -1, no deck, not played and no end,
        // which in turn makes the duration 0.
        EXPECT_EQ(e.session_id, c.has_play_columns ? 7 : -1);
        EXPECT_EQ(e.deck, c.has_play_columns ? "2" : "");
        EXPECT_EQ(e.played, c.has_play_columns);
        EXPECT_EQ(e.end_time,
                  c.has_play_columns ? std::optional<std::int64_t>(1300) : std::nullopt);
        EXPECT_EQ(e.duration(), c.has_play_columns ? 300 : 0);
        // Empty in both situations: add() leaves the column at its default '', and one case has no
        // such column.
        EXPECT_EQ(e.device, "");
        // The stored half-time tempo is folded into range; the raw value stays.
        EXPECT_EQ(e.bpm_raw, 61.0);
        ASSERT_TRUE(e.bpm);
        // 61 doubled is 122, above the lower bound checked here.
        EXPECT_GE(*e.bpm, 88.0);
        EXPECT_EQ(e.track_id.size(), 32u);
        EXPECT_EQ(e.match_key.size(), 32u);
        close_all();
    }
}

TEST(HistoryEntry, DeckAndPathForms) {
    TempDir dir;
    auto path = (dir.path() / "master.sqlite").string();
    {
        // Decks were numbers in older versions and may be null there.
        core::Db db(path, core::Db::Mode::ReadWriteCreate);
        // deck is declared without a type, so SQLite keeps 0 as a number and '0' as text. The TEXT
        // column that HistoryDb creates would turn both into text and hide the difference.
        db.exec(
            "CREATE TABLE history_session (id INTEGER PRIMARY KEY);"
            "CREATE TABLE history_entry (id INTEGER PRIMARY KEY, name TEXT, artist TEXT, deck,"
            " portable_id TEXT, start_time INTEGER);"
            "INSERT INTO history_entry (id, name, deck, portable_id, start_time) VALUES"
            " (1, 'a', 0, 'Music\\House\\a.mp3', 10), (2, 'b', 3, NULL, 20),"
            " (3, 'c', '0', NULL, 30), (4, 'd', NULL, NULL, 40)");
    }
    std::vector<Entry> all = all_entries(path);
    ASSERT_EQ(all.size(), 4u);
    // Number 0, text '0' and NULL all mean no deck, while the number 3 becomes the text "3".
    EXPECT_EQ(all[0].deck, "");
    EXPECT_EQ(all[0].portable_id, "Music/House/a.mp3");
    EXPECT_EQ(all[1].deck, "3");
    EXPECT_EQ(all[2].deck, "");
    EXPECT_EQ(all[3].deck, "");
    EXPECT_EQ(all[3].artist, "");
    close_all();
}

TEST(HistoryQueries, OrderAndLookups) {
    TempDir dir;
    auto path = (dir.path() / "master.sqlite").string();
    // Declared after the folder, so it is destroyed first and the database is closed before its
    // files are removed.
    HistoryDb db(path);
    db.session(1, 100, 400, "early");
    db.session(2, 5000, -1, "open");
    db.session(3, 9000, -1, "empty");
    // Inserted out of order; two share a start time.
    db.add({.session_id = 2, .name = "late", .start_time = 5100, .played = 1});
    db.add({.session_id = 1, .name = "first", .start_time = 100, .end_time = 300, .played = 1});
    db.add({.session_id = 2, .name = "tie-a", .start_time = 5050});
    db.add({.session_id = 2, .name = "tie-b", .start_time = 5050});

    std::vector<std::string> titles;
    // Newest start first, and on a tie the higher id: tie-b is row 4, tie-a row 3. The limit of 3
    // cuts off "first".
    for (const Entry& e : recent(path, 3)) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"late", "tie-b", "tie-a"}));

    titles.clear();
    // The full list runs the other way, oldest start first and the lower id first on a tie.
    for (const Entry& e : all_entries(path)) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"first", "tie-a", "tie-b", "late"}));

    // Ids follow insertion, not time: "first" was the second row added.
    ASSERT_TRUE(entry_by_id(2, path));
    EXPECT_EQ(entry_by_id(2, path)->title, "first");
    EXPECT_FALSE(entry_by_id(99, path));

    std::vector<SessionSummary> s = sessions(path);
    ASSERT_EQ(s.size(), 3u);
    // The latest session leads, and it is listed although it has no entries.
    EXPECT_EQ(s[0].id, 3);
    EXPECT_EQ(s[0].entries, 0);
    EXPECT_EQ(s[0].played, 0);
    EXPECT_EQ(s[1].id, 2);
    EXPECT_EQ(s[1].entries, 3);
    EXPECT_EQ(s[1].played, 1);
    EXPECT_EQ(s[1].name, "open");
    EXPECT_EQ(s[2].end_time, 400);
    close_all();
}

TEST(HistoryTransitions, CollapsingSkipsAndGaps) {
    TempDir dir;
    auto path = (dir.path() / "master.sqlite").string();
    HistoryDb db(path);
    // The default 120 s, marked as played, counts as a real play; a length of 30 makes a skip.
    auto real = [](std::int64_t session, const char* title, std::int64_t start,
                   std::int64_t length = 120) {
        return Row{.session_id = session,
                   .artist = "X",
                   .name = title,
                   .start_time = start,
                   .end_time = start + length,
                   .played = 1};
    };
    // Session 1: three loads of A in a row (re-cues), then B.
    db.add(real(1, "A", 1000));
    db.add(real(1, "A", 1200));
    db.add(real(1, "A", 1400));
    db.add(real(1, "B", 1600));
    // Session 2: a 30-second play, then a real one; then a real one 16 minutes later.
    db.add(real(2, "C", 5000, 30));
    db.add(real(2, "D", 5100));
    db.add(real(2, "E", 5100 + 16 * 60));
    // Session 3 is inserted before session 2's rows would sort it: order of first appearance.
    db.add(real(3, "F", 100));
    db.add(real(3, "G", 300));

    auto names = [](const std::vector<Transition>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) out.push_back(t.frm.title + ">" + t.to.title);
        return out;
    };
    // By default skips are left out and repeats collapsed. C is dropped as a skip, and D to E
    // spans 960 s, too long to count, so session 2 yields nothing. F starts before A yet its pair
    // comes second, so pairs are not sorted by start time.
    std::vector<Transition> collapsed = transitions(path);
    EXPECT_EQ(names(collapsed), (std::vector<std::string>{"A>B", "F>G"}));
    EXPECT_EQ(collapsed[0].frm.start_time, 1000);  // the first load of the run is kept
    // Measured from start to start: 1600 - 1000. From the end of the first load it would be 480.
    EXPECT_EQ(collapsed[0].gap(), 600);
    // Without collapsing, the three loads of A form two pairs of their own.
    EXPECT_EQ(names(transitions(path, true, false)),
              (std::vector<std::string>{"A>A", "A>A", "A>B", "F>G"}));
    // Without the real-only rule the skip counts, the 16-minute gap still does not.
    EXPECT_EQ(names(transitions(path, false, true)),
              (std::vector<std::string>{"A>B", "C>D", "F>G"}));
    close_all();
}

TEST(HistoryOpening, FailureTexts) {
    TempDir dir;
    auto missing = (dir.path() / "nowhere.sqlite").string();
    try {
        open_resilient(missing);
        FAIL() << "opened a missing database";
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), "Serato history database not found at " + missing +
                                             "\nPass the path explicitly if your install differs.");
    }
    auto garbage = dir.path() / "garbage.sqlite";
    // The temporary stream is closed at the end of this statement, so all 8192 bytes are on disk
    // before the open below.
    std::ofstream(garbage) << std::string(8192, 'x');
    try {
        open_resilient(garbage.string());
        FAIL() << "opened garbage";
    } catch (const library::NotFound&) {
        // Handlers are tried in order, so this one has to stand before the more general one to
        // tell the two failures apart.
        FAIL() << "garbage is not a missing file";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        // rfind with position 0 matches only at the start. The text between this prefix and the
        // closing sentence is left unchecked.
        EXPECT_EQ(what.rfind("Could not open the Serato history database read-only: ", 0), 0u);
        EXPECT_NE(what.find("\nImmutable mode is deliberately not used as a fallback -- it ignores "
                            "the WAL and can silently return weeks-old data."),
                  std::string::npos);
    }
    // The failed open must leave the file as it was.
    EXPECT_EQ(test_history::bytes_of(garbage), std::string(8192, 'x'));
}

TEST(HistoryOpening, ConnectionsBelongToTheirThread) {
    TempDir dir;
    auto path = (dir.path() / "master.sqlite").string();
    HistoryDb db(path);
    db.add({.name = "only", .start_time = 10});

    HistoryConnectionPtr mine = open_resilient(path);
    EXPECT_EQ(open_resilient(path), mine);  // cached and checked
    EXPECT_EQ(open_resilient(dir.path().string() + "/./master.sqlite"), mine);  // same file

    HistoryConnectionPtr theirs;
    // Joined at once, so theirs is written before it is read below and the two threads never use
    // the cache at the same time.
    std::thread([&] {
        theirs = open_resilient(path);
        EXPECT_EQ(recent(path, 1).size(), 1u);
    }).join();
    ASSERT_TRUE(theirs);
    EXPECT_NE(theirs, mine);
    // The other thread's connection replaced mine in the cache; mine was not closed under me.
    EXPECT_TRUE(mine->db.is_open());
    HistoryConnectionPtr again = open_resilient(path);
    // Each connection is still held by a pointer here, so a new one cannot reuse an old address
    // and make these comparisons misleading.
    EXPECT_NE(again, theirs);
    EXPECT_EQ(recent(path, 1).at(0).title, "only");

    // Empties the cache, so the next open must build a new connection even though the file is the
    // same.
    close_all();
    HistoryConnectionPtr after = open_resilient(path);
    EXPECT_NE(after, again);
    EXPECT_TRUE(again->db.is_open());  // still held here, so not pulled away
    close_all();
}

}  // namespace
}  // namespace tavelo::serato
