/*
 * Exercises the core helpers against the real file system, SQLite and threads: whole-file
 * replacement, read-only database access through URIs, a hand-driven clock and a stop signal. Each
 * test that touches the disk works in its own directory from temp_dir and removes it as its last
 * step. The file tests read the target back at each stage, so what counts is what another reader
 * would see at that moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/sqlite.h"
#include "core/stop_event.h"

namespace fs = std::filesystem;
using namespace tavelo::core;

namespace {
// The process id keeps simultaneous runs apart, and clearing first means a directory left by a
// test that ended early cannot affect the file counts.
fs::path temp_dir(const std::string& name) {
    fs::path d =
        fs::temp_directory_path() / ("tavelo-core-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}
}  // namespace

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
    fs::path d = temp_dir("atomic");
    // "sub" does not exist yet, so the first write also has to create the parent folder.
    fs::path f = d / "sub" / "config.json";
    write_file_atomic(f, "first");
    write_file_atomic(f, "second, longer");
    EXPECT_EQ(read_file(f).value(), "second, longer");
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(d))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(read_file(d / "absent").has_value());
    fs::remove_all(d);
}

// A file written in pieces appears whole at commit; abandoned, it leaves the old file alone.
TEST(AtomicFile, PiecesAppearOnlyWhenCommitted) {
    fs::path d = temp_dir("atomic-pieces");
    fs::path f = d / "sub" / "dump.json";
    write_file_atomic(f, "old");
    {
        // Leaving this scope without commit() is the abandoned case: the destructor must not put
        // the pieces in place.
        AtomicFileWriter w(f);
        w.write("one, ");
        w.write(std::string(100000, 'x'));
        EXPECT_EQ(read_file(f).value(), "old");
    }  // not committed
    EXPECT_EQ(read_file(f).value(), "old");
    {
        AtomicFileWriter w(f);
        w.write("one, ");
        w.write("two");
        EXPECT_EQ(w.size(), 8u);
        w.flush();  // on the disk, not yet in place
        EXPECT_EQ(read_file(f).value(), "old");
        w.commit();
        // A commit ends the writer; later pieces are refused instead of being lost silently.
        EXPECT_THROW(w.write("more"), std::runtime_error);
    }
    EXPECT_EQ(read_file(f).value(), "one, two");
    {
        AtomicFileWriter w(f);  // past the size at which it starts writing to the disk early
        // Nine pieces of 1 MiB, 'a' to 'i', so the first and last bytes show that both ends
        // arrived.
        for (char c = 'a'; c < 'a' + 9; ++c) w.write(std::string(1 << 20, c));
        w.commit();
    }
    const auto big = read_file(f).value();
    ASSERT_EQ(big.size(), 9u << 20);
    EXPECT_EQ(big[0], 'a');
    EXPECT_EQ(big.back(), 'i');
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(d)) files += e.is_regular_file();
    // Also proves that the abandoned writer left no temporary behind.
    EXPECT_EQ(files, 1);
    // dump.json is a file and cannot serve as a folder, so the constructor itself throws.
    EXPECT_THROW(AtomicFileWriter(d / "sub" / "dump.json" / "x"), std::runtime_error);
    fs::remove_all(d);
}

TEST(AtomicFile, ConcurrentWritersNeverExposeAPartialFile) {
    fs::path d = temp_dir("atomic-race");
    fs::path f = d / "x.txt";
    // The contents differ in both letter and length, so a cut or mixed file equals neither.
    const std::string a(100000, 'a'), b(50000, 'b');
    write_file_atomic(f, a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto s = read_file(f);
            if (s && *s != a && *s != b) ++bad;
        }
    });
    std::thread w1([&] {
        for (int i = 0; i < 200; ++i) write_file_atomic(f, a);
    });
    std::thread w2([&] {
        for (int i = 0; i < 200; ++i) write_file_atomic(f, b);
    });
    // The reader is stopped only after both writers finish, so it covers their whole run, and it
    // is joined before the count is read and the folder removed.
    w1.join();
    w2.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    fs::remove_all(d);
}

TEST(Sqlite, ReadOnlyUriRefusesWritesAndReadsByName) {
    fs::path d = temp_dir("sqlite");
    std::string file = (d / "a.sqlite").string();
    {
        Db db(file, Db::Mode::ReadWriteCreate);
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v REAL)");
        db.exec("INSERT INTO t (name, v) VALUES ('x', 1.5), (NULL, NULL)");
    }
    Db ro("file:" + file + "?mode=ro", Db::Mode::ReadOnly);
    EXPECT_EQ(ro.table_columns("t"), (std::vector<std::string>{"id", "name", "v"}));
    // An unknown table gives an empty list, not an error.
    EXPECT_TRUE(ro.table_columns("nope").empty());
    auto st = ro.prepare("SELECT id, name, v FROM t ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text("name"), "x");
    EXPECT_DOUBLE_EQ(st.opt_double("v").value(), 1.5);
    ASSERT_TRUE(st.step());
    // Row two holds NULLs: opt_text tells NULL from text, while get_text turns it into an empty
    // string.
    EXPECT_FALSE(st.opt_text("name").has_value());
    EXPECT_EQ(st.get_text("name"), "");
    EXPECT_FALSE(st.step());
    EXPECT_THROW(ro.exec("INSERT INTO t (name) VALUES ('y')"), SqliteError);
    // Opening read-only must not create the missing file.
    EXPECT_THROW(Db("file:" + (d / "missing.sqlite").string() + "?mode=ro", Db::Mode::ReadOnly),
                 SqliteError);
    fs::remove_all(d);
}

// Folder names holding the characters a URI gives a meaning to: each opens its own file, never
// a neighbour whose name the unescaped URI would spell.
TEST(Sqlite, FileUrisOpenTheFileTheyName) {
    // Unescaped, "%41" decodes to "A", while '?' and '#' end the path. The decoys make such a slip
    // open a real database and return 'decoy' instead of merely failing.
    fs::path d = temp_dir("sqlite-uri");
    const std::vector<std::string> names = {"a%41", "a?b", "a#b", "100%", "tab\there"};
    for (const auto& n : {"aA", "a"}) {  // what "a%41" and "a?b" / "a#b" would wrongly name
        fs::create_directories(d / n);
        Db db((d / n / "x.sqlite").string(), Db::Mode::ReadWriteCreate);
        db.exec("CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('decoy')");
    }
    for (const auto& n : names) {
        fs::create_directories(d / n);
        Db db((d / n / "x.sqlite").string(), Db::Mode::ReadWriteCreate);
        db.exec("CREATE TABLE t (name TEXT)");
        auto ins = db.prepare("INSERT INTO t VALUES (?)");
        // Each database stores its own folder name, so the later SELECT tells which file was
        // opened.
        ins.bind(1, n);
        ins.step();
    }
    for (const auto& n : names) {
        Db ro(file_uri(d / n / "x.sqlite", "mode=ro"), Db::Mode::ReadOnly);
        auto st = ro.prepare("SELECT name FROM t");
        ASSERT_TRUE(st.step()) << n;
        EXPECT_EQ(st.get_text(0), n);
        EXPECT_THROW(ro.exec("INSERT INTO t VALUES ('w')"), SqliteError) << n;
    }
    // A relative path comes out absolute.
    EXPECT_EQ(file_uri("rel.db", "mode=ro").rfind("file:/", 0), 0u);
    fs::remove_all(d);
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
    // The arguments start the wall and monotonic clocks separately; advance moves both, here to
    // 145 and 50.
    FakeClock c(100.0, 5.0);
    EXPECT_EQ(c.now(), 100.0);
    c.advance(45.0);
    EXPECT_EQ(c.now(), 145.0);
    EXPECT_EQ(c.monotonic(), 50.0);
}

TEST(StopEvent, WakesWaiters) {
    StopEvent e;
    EXPECT_FALSE(e.wait_for(0.0));
    std::thread t([&] { e.set(); });
    // Passes whether set() runs before or during the wait; 30 s is only an upper limit. The event
    // stays set after waking a waiter.
    EXPECT_TRUE(e.wait_for(30.0));
    t.join();
    EXPECT_TRUE(e.is_set());
}
