/*
 * Follows the play history from single lines to sorted sets. metadata_tags splits a line into name
 * and text pairs, parse_history_file turns one file into entries, and history_entries gathers the
 * files of a home folder, sorts the plays by time, groups them into sessions and can complete them
 * through a lookup. The delay setting is read separately from settings.xml.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "sources/virtualdj/virtualdj_history.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;

TEST(VirtualDJHistory, MetadataLines) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Text before the first tag is ignored, and a repeated name is kept as a further pair in its
    // original place.
    EXPECT_EQ(metadata_tags("#EXTVDJ:<a>1</a><b>x</b><a>2</a>"),
              (Pairs{{"a", "1"}, {"b", "x"}, {"a", "2"}}));
    EXPECT_EQ(metadata_tags("<t>a</x></t>"), (Pairs{{"t", "a</x>"}}));  // shortest text
    EXPECT_EQ(metadata_tags("<t>open <u>x</u>"), (Pairs{{"u", "x"}}));  // unclosed skipped
    // A tag name must not be empty or contain a space, so none of these count.
    EXPECT_EQ(metadata_tags("<>x</> < t>x</t> <t >y</t>"), Pairs{});
    // The first closing tag ends the outer element, which makes its text 1<a>2. The closing tag
    // left over is skipped and reading goes on with the next element.
    EXPECT_EQ(metadata_tags("<a>1<a>2</a></a><a>3</a>"), (Pairs{{"a", "1<a>2"}, {"a", "3"}}));
    // A hostile line of 100,000 tags that never close, then one that does: read in one scan
    // (the time is printed; a scan per tag took minutes).
    std::string hostile;
    // The names run from t0 to t999 and each comes back a hundred times, so the line has both many
    // tags and many different names.
    for (int i = 0; i < 100000; ++i) hostile += "<t" + std::to_string(i % 1000) + ">";
    hostile += "<title>x</title>";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(metadata_tags(hostile), (Pairs{{"title", "x"}}));
    std::printf("100,000 unclosed tags: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
}

TEST(VirtualDJHistory, PlaysFromMetadataAndFileNames) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    auto file = home.history("2026/12/20.m3u",
                             {{.path = "E:\\Music\\x.mp3",
                               .start = 1000,
                               .length = "200.5",
                               .artist = "A&lt;1&gt;",
                               .title = "Rock &amp;amp; Roll"},
                              {.path = "E:\\Music\\Artist A - Song - Remix.mp3", .meta = false},
                              {.path = "/Volumes/S/Song.mp3", .start = 0, .length = "soon"},
                              {.path = "C:/x/.hidden", .start = 3000, .title = ""},
                              {.path = "/m/huge.mp3", .start = 4000, .length = "1e300"}});
    // A comment line that is not metadata, CRLF endings and blank lines are harmless.
    std::string text = *tavelo::core::read_file(file);
    tavelo::core::write_file_atomic(file, "#EXTM3U\r\n\r\n" + text);
    // Taken after the rewrite above, which changes the file's time. Entries without a usable start
    // time are expected to carry exactly this value.
    const double mtime =
        std::chrono::duration<double>(
            std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
            .count();

    auto e = parse_history_file(file);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].artist, "A<1>");
    EXPECT_EQ(e[0].title, "Rock &amp; Roll");  // "&amp;" is replaced last, in one pass
    EXPECT_EQ(e[0].start_time, 1000.0);
    EXPECT_EQ(e[0].duration_s, 200);  // halves to even
    EXPECT_EQ(e[0].file_path, "E:\\Music\\x.mp3");
    // The file name is split at the first " - " only, so later ones stay in the title.
    EXPECT_EQ(e[1].artist, "Artist A");
    EXPECT_EQ(e[1].title, "Song - Remix");
    EXPECT_EQ(e[1].start_time, mtime);  // no metadata line: the file's time
    EXPECT_FALSE(e[1].duration_s);
    EXPECT_EQ(e[2].artist, "");
    // A name without a separator becomes the title as a whole, and the artist stays empty.
    EXPECT_EQ(e[2].title, "Song");
    EXPECT_EQ(e[2].start_time, mtime);  // lastplaytime 0
    EXPECT_FALSE(e[2].duration_s);
    // An empty title falls back to the file name, and a leading dot does not start an extension.
    EXPECT_EQ(e[3].title, ".hidden");
    EXPECT_FALSE(e[4].duration_s) << "a length past any whole number is unknown";
    // Unlike a missing database, a missing history file gives an empty result and no error.
    EXPECT_TRUE(parse_history_file(dir / "missing.m3u").empty());
}

TEST(VirtualDJHistory, EntriesAreSortedIntoSets) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    home.history("2026/b.m3u", {{.path = "/m/2.mp3", .start = 4000, .title = "Two"},
                                {.path = "/m/3.mp3", .start = 8192, .title = "Three"}});
    // Written second but holding the earliest play, so the order must come from the start times
    // and not from the order of writing.
    home.history("2026/a.m3u", {{.path = "/m/1.mp3", .start = 1000, .title = "One"}});
    tavelo::core::write_file_atomic(home.folder() / "History" / "notes.txt", "/m/9.mp3\n");

    auto all = history_entries(home.folder());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].title, "One");
    EXPECT_EQ(all[0].session_id, "vdj-0");
    EXPECT_EQ(all[1].session_id, "vdj-0");
    // The gap from 4000 to 8192 is 4192 seconds and starts a new set, while the 3000 seconds
    // before it do not.
    EXPECT_EQ(all[2].session_id, "vdj-1");
    // The end of a play is the start of the next one in the same set, so the duration is 4000 -
    // 1000 = 3000.
    EXPECT_EQ(all[0].end_time, 4000.0);
    EXPECT_EQ(all[0].duration(), 3000);
    EXPECT_FALSE(all[1].end_time);  // the last of its set
    EXPECT_EQ(all[1].duration(), 0);

    // Completed from the library by the path's local id.
    TrackLookup lookup = [](const std::string& id) -> std::optional<KnownTrack> {
        if (id != local_id("/m/3.mp3")) return std::nullopt;
        return KnownTrack{"Lib Artist", "Lib Title", "House", "8A", 124.0, 300};
    };
    auto enriched = history_entries(home.folder(), lookup);
    // Where the lookup knows the song, the library's title replaces the "Three" from the history
    // file; unknown songs keep their own.
    EXPECT_EQ(enriched[2].display(), "Lib Artist - Lib Title");
    EXPECT_EQ(enriched[2].camelot(), "8A");
    EXPECT_EQ(enriched[2].duration_s, 300);
    EXPECT_EQ(enriched[0].display(), "One");
    auto h = enriched[2].to_history_entry();
    EXPECT_EQ(h.track_id, enriched[2].track_id());
    EXPECT_EQ(h.session_id.text(), "vdj-1");
    EXPECT_TRUE(h.played);
    EXPECT_TRUE(history_entries(std::nullopt).empty());
}

TEST(VirtualDJHistory, HistoryDelayFromSettings) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    EXPECT_FALSE(history_delay_s(home.folder()));
    home.settings();
    EXPECT_FALSE(history_delay_s(home.folder()));
    home.settings(0);
    // Zero is a real setting and must stay distinct from no setting at all.
    EXPECT_EQ(history_delay_s(home.folder()), 0);
    tavelo::core::write_file_atomic(home.folder() / "settings.xml",
                                    "<s><historyDelay>x</historyDelay><historyDelay>30"
                                    "</historyDelay></s>");
    // The first value is not a number and is passed over in favour of the next one.
    EXPECT_EQ(history_delay_s(home.folder()), 30);
    EXPECT_FALSE(history_delay_s(std::nullopt));
}
