/*
 * Exercises Store against real SQLite files in a temporary folder, from schema and migration of
 * older tables to ratings, logged offers and choices, named JSON values, and use from several
 * threads. The fixture supplies one file path and a fake clock, and its open() builds a new Store
 * on that path at each call, so a test can reopen the file or hold two stores at once. Many checks
 * go round the Store: table_info and scalar_text read the file over a read-only connection of
 * their own. Offers and choices reach the file through a writer, so a test must flush or destroy
 * the store before it reads pick rows that way.
 */
#include "learn/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures/read_only_folder.h"
#include "temp_dir.h"

namespace tavelo::learn {
namespace {

using core::Db;
using testing::TempDir;

struct ColumnInfo {
    std::string name;
    std::string type;
    bool notnull;
    // Default as SQL source text: a column declared DEFAULT '' gives the two quote characters,
    // while no default at all gives nullopt.
    std::optional<std::string> dflt;
    int pk;
    bool operator==(const ColumnInfo&) const = default;
};

// Lists a table's columns in declaration order. A table that does not exist yields no rows and
// therefore an empty vector, which shows up as a plain mismatch in the caller.
std::vector<ColumnInfo> table_info(const std::filesystem::path& file, const std::string& table) {
    Db db(file.string(), Db::Mode::ReadOnly);
    auto st =
        db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<ColumnInfo> out;
    while (st.step())
        out.push_back({st.get_text(0), st.get_text(1), st.get_int(2) != 0, st.opt_text(3),
                       static_cast<int>(st.get_int(4))});
    return out;
}

// First column of the first row as text. The marker for a missing row keeps "nothing matched"
// apart from a stored empty string.
std::string scalar_text(const std::filesystem::path& file, const std::string& sql) {
    Db db(file.string(), Db::Mode::ReadOnly);
    auto st = db.prepare(sql);
    return st.step() ? st.get_text(0) : "<no row>";
}

class StoreTest : public ::testing::Test {
  protected:
    // Declared before file, whose initialiser uses it; members are initialised in declaration
    // order.
    TempDir dir;
    // The .75 is deliberate input: the tests expect whole seconds in the file, so this time must
    // be stored as 1700000000, cut rather than rounded up.
    core::FakeClock clock{1'700'000'000.75};
    std::filesystem::path file = dir / "data" / "tavelo.db";
    // Two live results are two separate stores on the same file. Calling it without keeping the
    // result closes that store at the end of the statement.
    std::unique_ptr<Store> open(const std::string& kind = "serato") {
        return std::make_unique<Store>(file, kind, clock);
    }
};

TEST_F(StoreTest, AFreshFileHasExactlyItsSchemaInWalMode) {
    open();  // also creates the missing "data" folder
    using C = ColumnInfo;
    const std::optional<std::string> none;
    EXPECT_EQ(table_info(file, "pick"), (std::vector<C>{{"id", "INTEGER", false, none, 1},
                                                        {"at", "INTEGER", true, none, 0},
                                                        {"from_id", "INTEGER", false, none, 0},
                                                        {"chosen_id", "INTEGER", false, none, 0},
                                                        {"chosen_rank", "INTEGER", false, none, 0},
                                                        {"offered", "TEXT", true, none, 0},
                                                        {"source", "TEXT", true, "''", 0}}));
    EXPECT_EQ(table_info(file, "rating"), (std::vector<C>{{"track_id", "TEXT", false, none, 1},
                                                          {"verdict", "TEXT", true, none, 0},
                                                          {"at", "INTEGER", true, none, 0},
                                                          {"note", "TEXT", true, "''", 0}}));
    EXPECT_EQ(table_info(file, "kv"),
              (std::vector<C>{{"k", "TEXT", false, none, 1}, {"v", "TEXT", true, "''", 0}}));
    // The column listing has no field for AUTOINCREMENT, so the stored CREATE statement is
    // searched for it. The keyword stops SQLite from reusing the ids of deleted rows.
    EXPECT_NE(scalar_text(file, "SELECT sql FROM sqlite_master WHERE name = 'pick'")
                  .find("AUTOINCREMENT"),
              std::string::npos);
    // WAL mode is recorded in the database file itself, which is why a separate connection opened
    // after the store is gone still reports it.
    EXPECT_EQ(scalar_text(file, "PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, DefaultPathIsUnderHomeAndAnEmptyKindMeansSerato) {
    const char* old = std::getenv("HOME");
    // Copied now, since setenv may invalidate the memory that getenv returned. Afterwards old is
    // tested for null only, to tell an unset HOME from an empty one.
    const std::string saved = old ? old : "";
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(default_store_path(), dir.path() / ".tavelo" / "tavelo.db");
    {
        // With no path given the store falls back to the default one, so HOME has to point into
        // the temporary folder before this line. The block closes the store before HOME is put
        // back.
        Store s(std::nullopt, "", clock);
        EXPECT_EQ(s.library_kind(), "serato");
        EXPECT_EQ(s._ns("risk"), "serato:risk");
        EXPECT_TRUE(std::filesystem::exists(dir.path() / ".tavelo" / "tavelo.db"));
    }
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(StoreTest, OpenFailuresReachTheCaller) {
    // A regular file stands where the store needs a folder, so the parent of tavelo.db can't be
    // created. The unnamed stream is closed at the semicolon, so the byte is on disk before the
    // next line runs.
    std::ofstream(dir / "plain-file") << "x";
    EXPECT_ANY_THROW(Store(dir / "plain-file" / "tavelo.db", "serato", clock));
    // Long enough to hold a database header, but the bytes are not one, so SQLite refuses the file
    // as not a database.
    std::ofstream(dir / "garbage.db") << std::string(4096, 'g');
    EXPECT_ANY_THROW(Store(dir / "garbage.db", "serato", clock));
}

// Older layouts keyed `rating` by INTEGER; one also lacked `note`.
TEST_F(StoreTest, IntegerKeyedRatingTableIsMigratedWithEveryRowKept) {
    struct Case {
        const char* name;
        const char* create;
        const char* insert;
    };
    // The second layout also allows NULLs, and its track 42 has no time. The current table
    // declares at as NOT NULL, so a plain row copy would be refused there, yet the row is still
    // expected to survive.
    const std::vector<Case> cases = {
        {"full",
         "CREATE TABLE rating (track_id INTEGER PRIMARY KEY, verdict TEXT NOT NULL, "
         "at INTEGER NOT NULL, note TEXT NOT NULL DEFAULT '')",
         "INSERT INTO rating VALUES (157512684, 'yes', 1600000000, 'banger'), "
         "(42, 'no', 1600000001, '')"},
        {"no note", "CREATE TABLE rating (track_id INTEGER PRIMARY KEY, verdict TEXT, at INTEGER)",
         "INSERT INTO rating VALUES (157512684, 'yes', 1600000000), (42, 'no', NULL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole folder and not just the database, so that no WAL side file from the
        // previous case is picked up with the new one.
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        {
            // The block closes this connection before the store opens the file and rebuilds the
            // table.
            Db db(file.string(), Db::Mode::ReadWriteCreate);
            db.exec(c.create);
            db.exec(c.insert);
        }
        auto s = open();
        // Integer ids come back as their decimal text, and the map orders them as text:
        // "157512684" sorts before "42".
        EXPECT_EQ(s->ratings(),
                  (std::map<std::string, std::string>{{"157512684", "yes"}, {"42", "no"}}));
        EXPECT_EQ(table_info(file, "rating").front().type, "TEXT");
        // For the second layout this means the three old columns have gained note.
        EXPECT_EQ(table_info(file, "rating").size(), 4u);
        // Hexadecimal ids, rejected by the old key, now fit; numeric look-ups still find theirs.
        s->rate(std::string("0a1b2c3d4e5f60718293a4b5c6d7e8f9"), "maybe");
        // Hits the migrated row instead of adding one: two migrated tracks plus the hexadecimal
        // one make the three counted below.
        s->rate(std::string("157512684"), "no");
        EXPECT_EQ(s->ratings().size(), 3u);
        EXPECT_EQ(s->ratings().at("157512684"), "no");
    }
}

TEST_F(StoreTest, CurrentLayoutIsLeftAloneOnReopen) {
    // The leading zeros are the probe: an id passed through an integer would come back as "12".
    // The unnamed store is closed before the file is read on the next line.
    open()->rate(std::string("0012"), "yes", "keeps its zeros");
    const std::string sql = scalar_text(file, "SELECT sql FROM sqlite_master WHERE name='rating'");
    auto s = open();
    // The same CREATE text before and after shows that reopening did not rebuild the table in
    // another form.
    EXPECT_EQ(scalar_text(file, "SELECT sql FROM sqlite_master WHERE name='rating'"), sql);
    EXPECT_EQ(s->ratings(), (std::map<std::string, std::string>{{"0012", "yes"}}));
    EXPECT_EQ(scalar_text(file, "SELECT note FROM rating"), "keeps its zeros");
}

TEST_F(StoreTest, RatingsReplaceRemoveAndCount) {
    auto s = open();
    s->rate(157512684, "yes", "first");
    // Moves the time on so that the second verdict can be told from the first by its timestamp.
    clock.advance(60);
    s->rate(std::string("157512684"), "no");  // the same track as the number above
    s->rate(std::string("abc"), "yes");
    s->rate(7, "yes");
    // Removing a rating that does not exist must pass quietly and leave the others as they are.
    s->unrate(std::string("never-rated"));
    s->unrate(7);
    EXPECT_EQ(s->ratings(),
              (std::map<std::string, std::string>{{"157512684", "no"}, {"abc", "yes"}}));
    EXPECT_EQ(s->rating_counts(), (std::map<std::string, std::int64_t>{{"no", 1}, {"yes", 1}}));
    // A new verdict replaces the entire row: the time is 60 seconds later and the old note "first"
    // is gone, hence nothing after the bar.
    EXPECT_EQ(scalar_text(file, "SELECT at || '|' || note FROM rating WHERE track_id='157512684'"),
              "1700000060|");
}

// Builds an unmarked offer whose scores fall by 0.1 per place: ids 11, 12, 13 get 0.9, 0.8, 0.7.
// Position in the list is what the rank checks rely on.
std::vector<OfferedItem> offer_of(std::vector<library::TrackKey> ids) {
    std::vector<OfferedItem> out;
    for (std::size_t i = 0; i < ids.size(); ++i)
        out.push_back({ids[i], 0.9 - 0.1 * static_cast<double>(i), false, false});
    return out;
}

TEST_F(StoreTest, OfferIsStoredAsJsonWithRoundedScoresAndMarks) {
    auto s = open();
    // The last two fields are the wildcard mark and the go-to mark, in that order. The first score
    // has six decimals, to show the rounding to four: 0.123456 becomes 0.1235.
    std::vector<OfferedItem> items = {{12, 0.123456, false, true},
                                      {std::string("hex9"), 0.5, true, false}};
    const auto id = s->log_offer(std::nullopt, items, "djay");
    const auto id2 = s->log_offer(library::TrackKey(std::string("ab")), items);
    EXPECT_EQ(id2, id + 1);
    s->flush();  // the rows are written by the store's writer
    // Comparing parsed JSON ignores key order and spacing but still tells the number 12 from a
    // text id.
    const auto offered = nlohmann::json::parse(
        scalar_text(file, "SELECT offered FROM pick WHERE id=" + std::to_string(id)));
    EXPECT_EQ(offered, nlohmann::json::parse(R"([{"id":12,"score":0.1235,"wild":false,"goto":true},
                                                 {"id":"hex9","score":0.5,"wild":true,"goto":false}])"));
    // typeof is used for from_id because joining a NULL with || would turn the whole result into
    // NULL.
    EXPECT_EQ(scalar_text(file,
                          "SELECT at || '|' || typeof(from_id) || '|' || source FROM pick "
                          "WHERE id=" +
                              std::to_string(id)),
              "1700000000|null|djay");
    EXPECT_EQ(scalar_text(file, "SELECT from_id || '|' || source FROM pick WHERE id=" +
                                    std::to_string(id2)),
              "ab|");
}

TEST_F(StoreTest, ChoiceFindsItsRankOnlyForTheSameKindOfId) {
    struct Case {
        const char* name;
        std::vector<library::TrackKey> offered;
        library::TrackKey chosen;
        std::optional<std::int64_t> rank;
    };
    // Ranks count from 1, and a repeated id takes its first place: 5 in {5, 6, 5} is rank 1. The
    // text "12" does not match the number 12, so it gets no rank, though the choice itself is
    // still stored.
    const std::vector<Case> cases = {
        {"integer", {11, 12, 13}, 12, 2},
        {"text", {std::string("a"), std::string("b")}, std::string("b"), 2},
        {"first of duplicates", {5, 6, 5}, 5, 1},
        {"not offered", {11, 12}, 99, std::nullopt},
        {"text spelling a listed number", {11, 12}, std::string("12"), std::nullopt},
    };
    auto s = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = s->log_offer(1, offer_of(c.offered));
        s->log_choice(id, c.chosen);
        s->flush();
        // Without ifnull, a missing rank would make the whole joined text NULL and hide the chosen
        // id as well.
        const auto row =
            "SELECT chosen_id || '|' || ifnull(chosen_rank, 'NULL') FROM pick WHERE id=" +
            std::to_string(id);
        EXPECT_EQ(scalar_text(file, row),
                  c.chosen.text() + "|" + (c.rank ? std::to_string(*c.rank) : "NULL"));
    }
}

TEST_F(StoreTest, ChoiceForUnknownOfferChangesNothingAndLaterChoiceOverwrites) {
    auto s = open();
    const auto id = s->log_offer(1, offer_of({11, 12, 13}));
    // This id was never handed out, so the choice has no offer to attach to and must not create
    // one.
    s->log_choice(id + 100, 11);
    EXPECT_EQ(s->pick_stats().taken, 0);
    s->log_choice(id, 11);
    s->log_choice(id, 13);
    // No flush comes first: the statistics are expected to take in choices logged just before the
    // call.
    const auto stats = s->pick_stats();
    EXPECT_EQ(stats.taken, 1);
    // Track 13 is third in the offer, so rank 3 counts once and the earlier rank 1 has disappeared
    // with the choice it came from.
    EXPECT_EQ(stats.by_rank, (std::map<std::int64_t, std::int64_t>{{3, 1}}));
}

// The rounds do not wait for the disk, yet every offer and choice logged before a clean stop is
// in the file afterwards; ids handed out before the rows exist keep growing across a reopen.
TEST_F(StoreTest, EveryOfferLoggedBeforeAStopIsWritten) {
    std::int64_t last = 0;
    {
        auto s = open();
        for (int i = 0; i < 200; ++i) {
            // Each offer holds two ids, and the odd rounds choose the second. That makes 100
            // choices out of 200 offers, all at rank 2. There is no flush, so destroying the store
            // at the end of the block has to write what is still queued.
            last = s->log_offer(i, offer_of({i, i + 1000}));
            if (i % 2) s->log_choice(last, i + 1000);
        }
    }
    auto s = open();
    const auto stats = s->pick_stats();
    EXPECT_EQ(stats.offers, 200);
    EXPECT_EQ(stats.taken, 100);
    EXPECT_EQ(stats.by_rank, (std::map<std::int64_t, std::int64_t>{{2, 100}}));
    EXPECT_EQ(s->log_offer(1, offer_of({1})), last + 1);
}

// Two stores on one file (a library switch keeps the old Brain's for a moment) hand out the same
// next id: the second offer written gets a row of its own, and its choice follows it there.
TEST_F(StoreTest, TwoStoresOnOneFileKeepEachOffer) {
    auto a = open();
    // Opened before either store logs anything, which is how both arrive at the same next id.
    auto b = open("djay");
    const auto from_a = a->log_offer(1, offer_of({11, 12}));
    const auto from_b = b->log_offer(2, offer_of({21, 22}));
    EXPECT_EQ(from_a, from_b);
    // Both calls pass the same number, so each store has to translate it to the row its own offer
    // received.
    a->log_choice(from_a, 12);
    b->log_choice(from_b, 21);
    a->flush();
    b->flush();
    EXPECT_EQ(scalar_text(file, "SELECT count(*) FROM pick"), "2");
    // The rows are told apart by from_id, as the shared id no longer says whose offer is whose.
    EXPECT_EQ(scalar_text(file, "SELECT chosen_id || '|' || chosen_rank FROM pick WHERE from_id=1"),
              "12|2");
    EXPECT_EQ(scalar_text(file, "SELECT chosen_id || '|' || chosen_rank FROM pick WHERE from_id=2"),
              "21|1");
}

TEST_F(StoreTest, PickStatsCountsTakenRanksAndMarksSinceATime) {
    auto s = open();
    const auto empty = s->pick_stats();
    // With no offers the rate is 0.0 and not the result of a division by zero.
    EXPECT_EQ(empty.to_json(), nlohmann::json::parse(R"({"offers":0,"taken":0,"by_rank":{},
        "wildcards_taken":0,"gotos_taken":0,"take_rate":0.0})"));

    s->log_offer(1, offer_of({1, 2}));  // old, never taken
    clock.advance(1000);
    // This value still has its .75 while stored times are whole seconds: 1700001000.75 against
    // 1700001000. The bound has to be cut to whole seconds too, or the four offers logged at this
    // very moment would drop out.
    const double since = clock.now();
    std::vector<OfferedItem> marked = {
        {21, 0.9, false, true}, {22, 0.8, false, false}, {std::string("w"), 0.1, true, false}};
    const auto a = s->log_offer(1, marked);
    s->log_choice(a, 21);  // the go-to, rank 1
    const auto b = s->log_offer(1, marked);
    s->log_choice(b, std::string("w"));  // the wildcard, rank 3
    std::vector<OfferedItem> numeric_wild = {{30, 0.9, false, false}, {31, 0.1, true, false}};
    const auto c = s->log_offer(1, numeric_wild);
    s->log_choice(c, std::string("31"));  // text choice of a numeric wildcard: no rank, but counted
    s->log_offer(1, marked);              // open offer

    const auto all = s->pick_stats();
    EXPECT_EQ(all.offers, 5);
    // Three choices over five offers give 0.6. Leaving out the old offer that was never taken
    // gives three over four, 0.75, further down.
    EXPECT_EQ(all.taken, 3);
    EXPECT_DOUBLE_EQ(all.take_rate, 0.6);

    const auto recent = s->pick_stats(since);
    EXPECT_EQ(recent.offers, 4);
    EXPECT_EQ(recent.taken, 3);
    // The ranks add up to two while three offers were taken, because the text choice "31" has no
    // rank.
    EXPECT_EQ(recent.by_rank, (std::map<std::int64_t, std::int64_t>{{1, 1}, {3, 1}}));
    EXPECT_EQ(recent.wildcards_taken, 2);
    EXPECT_EQ(recent.gotos_taken, 1);
    EXPECT_DOUBLE_EQ(recent.take_rate, 0.75);
    // JSON object keys are strings, so the integer ranks turn into "1" and "3".
    EXPECT_EQ(recent.to_json()["by_rank"], nlohmann::json::parse(R"({"1":1,"3":1})"));
}

TEST_F(StoreTest, NamedValuesAreKeptApartPerLibraryKind) {
    auto serato = open("serato");
    auto djay = open("djay");
    serato->put("risk", {{"base", 0.2}});
    djay->put("risk", {{"base", 0.7}});
    djay->put("refreshed_at", 1700000000);
    serato->put("risk", {{"base", 0.25}});  // replaces
    EXPECT_EQ(serato->get("risk"), nlohmann::json({{"base", 0.25}}));
    EXPECT_EQ(djay->get("risk"), nlohmann::json({{"base", 0.7}}));
    // A name stored under the other kind counts as absent here: nullopt without a fallback,
    // otherwise the fallback itself.
    EXPECT_EQ(serato->get("refreshed_at"), std::nullopt);
    EXPECT_EQ(serato->get("refreshed_at", nlohmann::json(5)), nlohmann::json(5));
    // Four puts leave three rows, since the second put of the same name under the same kind
    // replaced the first.
    EXPECT_EQ(scalar_text(file, "SELECT group_concat(k, ',') FROM (SELECT k FROM kv ORDER BY k)"),
              "djay:refreshed_at,djay:risk,serato:risk");
}

TEST_F(StoreTest, UnwritableValueFailsAndKeepsTheStoredOne) {
    auto s = open();
    s->put("note", "kept");
    // These bytes are not valid UTF-8, which nlohmann::json refuses to serialise. The error has to
    // come before the stored row is touched.
    EXPECT_THROW(s->put("note", std::string("\xff\xfe")), nlohmann::json::type_error);
    EXPECT_EQ(s->get("note"), nlohmann::json("kept"));
}

TEST_F(StoreTest, OperationsAfterCloseFailCleanly) {
    auto s = open();
    s->close();
    // Closing twice is allowed. After that, a read and a write both throw instead of returning
    // empty results.
    s->close();
    EXPECT_THROW(s->ratings(), core::SqliteError);
    EXPECT_THROW(s->put("x", 1), core::SqliteError);
}

// A home the process cannot write (a read-only mount, a locked-down account) must not hide the
// DJ's saved verdicts, and a new verdict must fail where the caller sees it. The folder name
// carries the characters a SQLite URI reserves.
TEST_F(StoreTest, AnUnwritableStoreServesItsVerdictsAndRefusesWrites) {
    const auto folder = dir / "data ?#%20";
    const auto path = folder / "tavelo.db";
    {
        // Fills the store while the folder is still writable; the block closes it before the
        // folder is locked.
        Store s(path, "serato", clock);
        s.rate(library::TrackKey(1), "yes");
        s.rate(library::TrackKey("B7"), "no");
        s.put("risk", 3);
    }
    // Declared before the store below, so that store is destroyed first, while the folder is still
    // locked.
    fixtures::ReadOnlyFolder locked(folder);
    if (!locked.ok()) GTEST_SKIP() << locked.reason();
    Store s(path, "serato", clock);
    EXPECT_TRUE(s.read_only());
    EXPECT_EQ(s.ratings(), (std::map<std::string, std::string>{{"1", "yes"}, {"B7", "no"}}));
    EXPECT_EQ(s.get("risk"), nlohmann::json(3));
    // The throw has to come from the call itself; a refusal noticed later by a background writer
    // would not reach the caller.
    EXPECT_THROW(s.rate(library::TrackKey(2), "yes"), core::SqliteError);
    EXPECT_THROW(s.unrate(library::TrackKey(1)), core::SqliteError);
    EXPECT_THROW(s.put("risk", 4), core::SqliteError);
    EXPECT_EQ(s.ratings().size(), 2u);
    // No store yet and nowhere to make one: that is an error, not an empty store.
    EXPECT_ANY_THROW(Store(folder / "inner" / "new.db", "serato", clock));
}

TEST_F(StoreTest, ManyThreadsShareOneStore) {
    auto s = open();
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Ids are distinct across threads because i stays below 1000, and the chosen id
                // comes first in its offer, so each of the 240 choices must land at rank 1. A
                // choice attached to another thread's offer would find no rank.
                const auto id = s->log_offer(t, offer_of({t * 1000 + i, -1}));
                s->log_choice(id, t * 1000 + i);
                s->rate(std::to_string(t) + ":" + std::to_string(i), i % 2 ? "yes" : "no");
                // One thread writes each key, in rising order, so the last value must be 29
                // however the threads interleave. The read further down takes a neighbour's key to
                // mix reads with writes.
                s->put("thread" + std::to_string(t), i);
                (void)s->pick_stats();
                (void)s->get("thread" + std::to_string((t + 1) % kThreads));
            }
        });
    }
    // The totals are only settled once all threads have finished, so joining comes before the
    // checks.
    for (auto& th : threads) th.join();
    const auto stats = s->pick_stats();
    EXPECT_EQ(stats.offers, kThreads * kRounds);
    EXPECT_EQ(stats.taken, kThreads * kRounds);
    EXPECT_EQ(stats.by_rank, (std::map<std::int64_t, std::int64_t>{{1, kThreads * kRounds}}));
    EXPECT_EQ(s->ratings().size(), static_cast<std::size_t>(kThreads * kRounds));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(s->get("thread" + std::to_string(t)), nlohmann::json(kRounds - 1));
}

}  // namespace
}  // namespace tavelo::learn
