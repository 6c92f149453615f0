// Tonight's set list: the skip rule over the night's rows, the four forms read back by the test's
// own readers, a night driven through the service's Brains on a fake clock (a skip, a library
// switch, a streamed track without a file), the routes' access rules, and the files a night
// leaves behind.
#include "server/setlist.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "server/night_record.h"
#include "server/watcher.h"
#include "server_fixture.h"
#include "setlist_readers.h"
#include "sources/serato/demo_library.h"

namespace tavelo::testing {
namespace {

using server::NightRow;
using server::SetList;
using server::SetListTrack;

namespace fs = std::filesystem;

// 2025-12-21T22:00:00Z
constexpr double NIGHT = 1766354400.0;

// Names are compared with their exact case and the first match wins. An absent header gives an
// empty string, the same as an empty value.
std::string header(const server::Reply& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

// The identity doubles as the title, which lets a test tell from a list's titles which rows were
// kept. It is copied before the move empties it.
NightRow row(std::string identity, double start) {
    NightRow r;
    r.identity = identity;
    r.title = std::move(identity);
    r.start = start;
    return r;
}

// Runs build_setlist over small nights with a limit of 45 seconds. A row lasts until the next row
// starts, and the last one until now.
TEST(SetList, TheSkipRuleLeavesOutShortPlaysAndJoinsATrackPlayedOn) {
    struct Kept {
        std::string id;
        // Both in seconds; offset counts from the first track that is kept, not from the first
        // row.
        double offset, played;
    };
    struct Case {
        const char* name;
        std::vector<NightRow> rows;
        double now;
        std::vector<Kept> kept;
        // How many plays were dropped as too short; joining two plays of one track doesn't add to
        // it.
        std::int64_t left_out;
    };
    // In "a skip in the middle" B runs from 300 to 320, and 20 seconds is under the limit, so it
    // goes; C gets 600 - 320 = 280. When a skipped B lies between two plays of A, those become one
    // play from 0 to 500, which includes B's 10 seconds. A short last row stays because it is
    // still playing, as B does after 10 seconds. When the first row is dropped, B's start at 20
    // becomes offset 0.
    const std::vector<Case> cases = {
        {"nothing played", {}, 100, {}, 0},
        {"a skip in the middle",
         {row("A", 0), row("B", 300), row("C", 320)},
         600,
         {{"A", 0, 300}, {"C", 320, 280}},
         1},
        {"the current track stays while it is short",
         {row("A", 0), row("B", 300)},
         310,
         {{"A", 0, 300}, {"B", 300, 10}},
         0},
        {"a skipped first track moves the start",
         {row("A", 0), row("B", 20)},
         100,
         {{"B", 0, 80}},
         1},
        {"exactly the limit counts",
         {row("A", 0), row("B", 45)},
         100,
         {{"A", 0, 45}, {"B", 45, 55}},
         0},
        {"back to the track after a skip is one play",
         {row("A", 0), row("B", 300), row("A", 310), row("C", 500)},
         600,
         {{"A", 0, 500}, {"C", 500, 100}},
         1},
        {"the same track again after a switch is one play",
         {row("A", 0), row("A", 200)},
         400,
         {{"A", 0, 400}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = c.rows;
        // The cases count from 0 for easy reading; rows and now are moved by the same amount.
        // Whole seconds of this size are exact in a double, so the differences come out exact too.
        for (auto& r : rows) r.start += NIGHT;
        const SetList list = server::build_setlist(rows, NIGHT + c.now, 45.0);
        // Stops here on a wrong count, since the loop below indexes both lists.
        ASSERT_EQ(list.tracks.size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(list.tracks[i].title, c.kept[i].id);
            EXPECT_EQ(list.tracks[i].position, static_cast<std::int64_t>(i + 1));
            EXPECT_DOUBLE_EQ(list.tracks[i].offset_s, c.kept[i].offset);
            EXPECT_DOUBLE_EQ(list.tracks[i].played_s, c.kept[i].played);
        }
        EXPECT_EQ(list.left_out, c.left_out);
    }
}

// The value begin returns must stay tied to its own night. A and B are each the first row of their
// night, so a mark that went by position alone would land on B.
TEST(SetList, ASuggestionMarkAfterANewNightNamesNothing) {
    server::NightRecord night(NIGHT, 45.0);
    const auto before = night.begin(row("A", NIGHT));
    night.reset(NIGHT + 100);
    const auto after = night.begin(row("B", NIGHT + 100));
    night.mark_from_suggestion(before, true);
    // The mark made with the old value has to leave B alone; the next one, with B's own value,
    // shows that marking does work after a reset.
    EXPECT_FALSE(night.snapshot(NIGHT + 200).list.tracks.at(0).from_suggestion);
    night.mark_from_suggestion(after, true);
    EXPECT_TRUE(night.snapshot(NIGHT + 200).list.tracks.at(0).from_suggestion);
    // The start follows the time given to reset, not the one given to the constructor.
    EXPECT_DOUBLE_EQ(night.started_at(), NIGHT + 100);
}

// Awkward texts: a comma and quotes, line breaks, non-ASCII, a backslash, no artist; a streamed
// track and a path an M3U reader would take for a comment; an offset past an hour.
SetList awkward_list() {
    SetList l;
    l.date = "2025-12-21";
    l.first_start = "23:00";
    // Fills in what follows from the order and the offset, so position and start can't disagree
    // with the rest of an entry. The position is taken before the push, hence the + 1.
    auto add = [&](SetListTrack t) {
        t.position = static_cast<std::int64_t>(l.tracks.size() + 1);
        t.start = NIGHT + t.offset_s;
        l.tracks.push_back(std::move(t));
    };
    // The fractions are deliberate inputs to the rounding checks: 300.9 seconds played is expected
    // as 300 and a tempo of 122.54 as 122.5.
    add({.offset_s = 0,
         .played_s = 300.9,
         .artist = "Daft Punk",
         .title = "One More Time",
         .bpm = 122.54,
         .key = "8B",
         .deck = "1",
         .file = "/music/a b.mp3",
         .duration_s = 320});
    add({.offset_s = 320,
         .played_s = 250,
         .artist = "Sigur R\xc3\xb3s, \"J\xc3\xb3nsi\"",
         .title = "Hopp\xc3\xadpolla",
         .deck = "2",
         .from_suggestion = true});
    // The half second tells the forms apart: text and CSV drop it, while the cue sheet has frames
    // to hold it.
    add({.offset_s = 3725.5,
         .played_s = 61,
         .title = "Line one\nline two\r\nthree",
         .file = "#odd/path.flac"});
    add({.offset_s = 3790,
         .played_s = 10,
         .artist = "Back\\slash \"Q\"",
         .title = "\xe6\x97\xa5\xe6\x9c\xac, \"q\"",
         .file = "C:\\Music\\\xc3\xbc.mp3",
         .duration_s = 0});
    l.left_out = 2;
    return l;
}

// Writes one list in each form and checks what survives. Text, M3U and cue need one line per item,
// so line breaks are flattened there; CSV can quote them and has to return them unchanged.
TEST(SetList, FourFormsReadBackToTheNight) {
    const SetList l = awkward_list();

    // Each line break character becomes one space, so "\r\n" leaves two before "three". 3725.5
    // seconds is 1 hour, 2 minutes and 5 seconds, and the hour appears only once it is needed. A
    // track without an artist shows its title with no dash.
    EXPECT_EQ(server::setlist_text(l),
              "Tavelo set list, 2025-12-21, from 23:00\n"
              "00:00  Daft Punk - One More Time\n"
              "05:20  Sigur R\xc3\xb3s, \"J\xc3\xb3nsi\" - Hopp\xc3\xadpolla\n"
              "1:02:05  Line one line two  three\n"
              "1:03:10  Back\\slash \"Q\" - \xe6\x97\xa5\xe6\x9c\xac, \"q\"\n");

    const auto csv = read_csv(server::setlist_csv(l));
    ASSERT_TRUE(csv) << server::setlist_csv(l);
    // The start is NIGHT plus the offset: 22:00:00 plus 3725 seconds gives 23:02:05. Unknown
    // tempo, key, deck and file are empty fields, so each row still has eleven.
    const std::vector<std::vector<std::string>> want = {
        {"position", "start_utc", "offset_s", "played_s", "artist", "title", "bpm", "key", "deck",
         "from_suggestion", "file"},
        {"1", "2025-12-21T22:00:00Z", "0", "300", "Daft Punk", "One More Time", "122.5", "8B", "1",
         "false", "/music/a b.mp3"},
        {"2", "2025-12-21T22:05:20Z", "320", "250", l.tracks[1].artist, l.tracks[1].title, "", "",
         "2", "true", ""},
        {"3", "2025-12-21T23:02:05Z", "3725", "61", "", "Line one\nline two\r\nthree", "", "", "",
         "false", "#odd/path.flac"},
        {"4", "2025-12-21T23:03:10Z", "3790", "10", l.tracks[3].artist, l.tracks[3].title, "", "",
         "", "false", l.tracks[3].file},
    };
    EXPECT_EQ(*csv, want);

    const auto m3u = read_m3u8(server::setlist_m3u8(l));
    ASSERT_TRUE(m3u) << server::setlist_m3u8(l);
    ASSERT_EQ(m3u->size(), 4u);
    EXPECT_FALSE((*m3u)[0].comment);
    // This is the track's own duration of 320, not the 300.9 seconds it was played.
    EXPECT_EQ((*m3u)[0].length, 320);
    EXPECT_EQ((*m3u)[0].display, "Daft Punk - One More Time");
    EXPECT_EQ((*m3u)[0].path, "/music/a b.mp3");
    EXPECT_TRUE((*m3u)[1].comment) << "a streamed track has no file";
    // The track stays visible as a comment, so the M3U still accounts for the whole night.
    EXPECT_EQ((*m3u)[1].display, server::setlist_display(l.tracks[1]) + " (no file)");
    EXPECT_TRUE((*m3u)[2].comment) << "a path that reads as a comment is no entry";
    EXPECT_FALSE((*m3u)[3].comment);
    // A duration of 0 is written as -1.
    EXPECT_EQ((*m3u)[3].length, -1) << "an unknown length";
    EXPECT_EQ((*m3u)[3].path, l.tracks[3].file);

    const auto cue = read_cue(server::setlist_cue(l));
    ASSERT_TRUE(cue) << server::setlist_cue(l);
    EXPECT_EQ(cue->file, "tavelo-2025-12-21.wav");
    ASSERT_EQ(cue->tracks.size(), 4u);
    // Frames are seconds times 75. Half a second is 37.5 frames and is expected as 38, so the cue
    // sheet rounds where the CSV cuts off.
    const std::int64_t frames[] = {0, 320 * 75, 3725 * 75 + 38, 3790 * 75};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cue->tracks[i].number, static_cast<int>(i + 1));
        EXPECT_EQ(cue->tracks[i].performer, l.tracks[i].artist);
        EXPECT_EQ(cue->tracks[i].index_frames, frames[i]);
    }
    EXPECT_EQ(cue->tracks[2].title, "Line one line two  three");
    // The title holds quotes, so this passes only if the writer escapes them the way the reader
    // undoes it.
    EXPECT_EQ(cue->tracks[3].title, l.tracks[3].title);

    const auto j = server::setlist_json(l);
    // Copied from the list as it stands: the list was built by hand, and no skip rule ran on it.
    EXPECT_EQ(j["left_out"], 2);
    EXPECT_EQ(j["tracks"][0]["bpm"], 122.5);
    EXPECT_EQ(j["tracks"][1]["from_suggestion"], true);
}

// With no first start the text heading drops its ", from" part. The CSV still has its row of
// column names, and the M3U and cue texts must still parse, just without entries.
TEST(SetList, AnEmptyNightIsTheHeadingAlone) {
    SetList l;
    l.date = "2025-12-21";
    EXPECT_EQ(server::setlist_text(l), "Tavelo set list, 2025-12-21\n");
    EXPECT_EQ(read_csv(server::setlist_csv(l))->size(), 1u);
    EXPECT_TRUE(read_m3u8(server::setlist_m3u8(l))->empty());
    EXPECT_TRUE(read_cue(server::setlist_cue(l))->tracks.empty());
}

// Three tracks on air, one 20-second skip, a library switch before the last track, which is
// streamed (no file) and has awkward texts; all on a fake clock, through the routes.
TEST(SetList, ANightAcrossALibrarySwitchThroughTheRoutes) {
    TempDir home;
    // Declared before the service, which is given a pointer to it, so that it is also destroyed
    // after the service.
    core::FakeClock clock(NIGHT);
    server::Settings settings;
    settings.HOME = home.path();
    server::ServiceOptions options;
    options.bind_host = "127.0.0.1";
    options.hostname = TEST_HOSTNAME;
    options.start_watchers = false;
    options.clock = &clock;
    server::Service svc(settings, test_pages(), options);
    // Sends no key, since the calls come from this computer.
    auto get = [&](const std::string& path) {
        server::RequestView req;
        req.method = "GET";
        req.path = path;
        req.host = "localhost:7777";
        req.remote_addr = "127.0.0.1";
        return svc.handle(req);
    };

    clock.advance(600);  // the service starts well before the first track
    auto first = svc.switch_library("serato", demo_library().string());
    // Serato's tracks carry no file path; these get one, as the kinds that know their files give.
    std::vector<library::TrackPtr> with_files;
    for (const auto& t : first->lib().all_tracks()) {
        // The comma and quotes in each path put the CSV quoting to work through the routes as
        // well.
        t->file_path = "/music/" + t->id.text() + ", \"" + t->title + "\".mp3";
        with_files.push_back(t);
    }
    ASSERT_GE(with_files.size(), 2u);
    const auto a = with_files[0];
    first->set_current(a->id, "serato", "1");
    // Taken after the 600 seconds, so offset 0 is the first track and not the start of the
    // service. The night then runs: A for 300 seconds, the skip for 20, C from 320 for 250, and
    // the streamed track from 570 for 100.
    const double a_start = clock.now();
    clock.advance(300);
    first->set_current(with_files[1]->id, "serato", "2");
    clock.advance(20);
    // The snapshot names tracks by an id for clients, which local_id turns back into one the
    // library can find. Picking the first suggestion is what should set from_suggestion on this
    // play.
    const auto c_id = first->local_id(first->snapshot()["suggestions"].at(0)["id"]);
    ASSERT_TRUE(c_id);
    // No deck is passed, so the deck column of this row is expected to be empty.
    first->set_current(*c_id, "manual");
    ASSERT_TRUE(first->current_from_suggestion());
    // Looked up now, while this Brain is current, to compare with the list after the switch.
    const auto c = first->lib().find(*c_id);
    clock.advance(250);

    TempDir other;
    serato::write_demo_library(other / "master.sqlite", 60, 11);
    auto second = svc.switch_library("serato", (other / "master.sqlite").string());
    // The rest of the test needs two separate Brains; with one and the same, the late change
    // further down would prove nothing.
    ASSERT_NE(second, first);
    // It has no file path, which makes it a comment in the M3U, and the line break in its title
    // has to become a space in the text form.
    auto d = std::make_shared<library::EngineTrack>();
    d->id = library::TrackKey("live:set-list");
    d->artist = "Sigur R\xc3\xb3s, \"J\xc3\xb3nsi\"";
    d->title = "Hopp\xc3\xadpolla\n(live)";
    second->set_current(server::insert_live_streaming_track(*second, d), "serato", "1");
    clock.advance(100);
    // A change that reaches the replaced Brain late is not part of the night.
    first->set_current(with_files[1]->id, "serato", "2");

    const auto csv_reply = get("/api/setlist.csv");
    ASSERT_EQ(csv_reply.status, 200);
    // Worked out by the server's own helper, because the local date depends on the time zone of
    // the machine that runs the test.
    const std::string date = server::local_date(NIGHT);
    EXPECT_EQ(header(csv_reply, "Content-Disposition"),
              "attachment; filename=\"tavelo-" + date + ".csv\"");
    const auto rows = read_csv(csv_reply.body);
    ASSERT_TRUE(rows) << csv_reply.body;
    // The column names and three tracks. The skipped play is absent, and a late change that
    // counted would show up as one more row, as the current track is kept however short.
    ASSERT_EQ(rows->size(), 4u) << csv_reply.body;
    // Cuts to whole seconds and formats in UTC, unlike the local times in the heading and the file
    // names.
    auto stamp = [](double t) {
        const auto secs = static_cast<std::time_t>(t);
        std::tm utc{};
        gmtime_r(&secs, &utc);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(buf);
    };
    const std::vector<std::vector<std::string>> want = {
        {"1", stamp(a_start), "0", "300", a->artist, a->title, "", a->camelot, "1", "false",
         *a->file_path},
        {"2", stamp(a_start + 320), "320", "250", c->artist, c->title, "", c->camelot, "", "true",
         c->file_path.value_or("")},
        {"3", stamp(a_start + 570), "570", "100", d->artist, d->title, "", "", "1", "false", ""},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Row 0 holds the column names. This is a copy, so blanking the tempo leaves rows whole
        // for the comparison with the saved file.
        auto got = (*rows)[i + 1];
        got[6] = "";  // the tempo, checked below
        EXPECT_EQ(got, want[i]) << "row " << i + 1;
    }
    if (a->bpm) {
        // The CSV has one decimal, so the value may differ from the track's own by up to half a
        // tenth.
        EXPECT_NEAR(std::stod((*rows)[1][6]), *a->bpm, 0.05);
    }

    const auto text = get("/api/setlist.txt");
    EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(header(text, "Content-Disposition"), "inline; filename=\"tavelo-" + date + ".txt\"");
    // The offsets 320 and 570 read as 05:20 and 09:30; the heading gives the first track's local
    // time, not that of the service's start.
    EXPECT_EQ(text.body, "Tavelo set list, " + date + ", from " + server::local_time_hhmm(a_start) +
                             "\n00:00  " + a->display() + "\n05:20  " + c->display() + "\n09:30  " +
                             "Sigur R\xc3\xb3s, \"J\xc3\xb3nsi\" - Hopp\xc3\xadpolla (live)\n");

    const auto m3u = read_m3u8(get("/api/setlist.m3u8").body);
    ASSERT_TRUE(m3u);
    ASSERT_EQ(m3u->size(), 3u);
    EXPECT_EQ((*m3u)[0].path, *a->file_path);
    EXPECT_TRUE((*m3u)[2].comment);

    const auto cue = read_cue(get("/api/setlist.cue").body);
    ASSERT_TRUE(cue);
    ASSERT_EQ(cue->tracks.size(), 3u);
    EXPECT_EQ(cue->tracks[1].index_frames, 320 * 75);
    EXPECT_EQ(cue->tracks[2].index_frames, 570 * 75);
    EXPECT_EQ(cue->tracks[2].performer, d->artist);

    const auto card = body_json(get("/api/setlist.json"));
    // The one play of 20 seconds.
    EXPECT_EQ(card["left_out"], 1);
    EXPECT_EQ(card["tracks"].size(), 3u);

    // A new night keeps the night that ended in the home data folder and starts empty.
    second->reset();
    const fs::path sets = home.path() / ".tavelo" / "sets";
    // The file name takes the time the night began, 600 seconds before the first track, with the
    // colon removed: 23:00 becomes 2300.
    const std::string stem = date + "-" + server::local_time_hhmm(NIGHT).replace(2, 1, "");
    std::ifstream kept(sets / (stem + ".csv"), std::ios::binary);
    const std::string kept_csv{std::istreambuf_iterator<char>(kept), {}};
    // The saved file must hold the same rows the route gave before the reset. A file that couldn't
    // be opened reads as empty text, which parses to no rows and fails here.
    EXPECT_EQ(read_csv(kept_csv), rows);
    EXPECT_TRUE(fs::exists(sets / (stem + ".txt")));
    // The heading has moved on to the clock's present date, and with nothing played it names no
    // start time.
    EXPECT_EQ(get("/api/setlist.txt").body,
              "Tavelo set list, " + server::local_date(clock.now()) + "\n");
    EXPECT_EQ(read_csv(get("/api/setlist.csv").body)->size(), 1u);
    EXPECT_TRUE(svc.keep_night().empty()) << "an empty night leaves no files";
}

// Asks for every form as four callers. One request is changed step by step, so each answer depends
// on the single thing that was changed.
TEST(SetList, RoutesAreOpenToTheSameCallersAsTheState) {
    ServiceHarness none;
    EXPECT_EQ(none.get("/api/setlist.txt").status, 503) << "no library yet";

    ServiceHarness h;
    h.load_demo();
    const std::string key = h.svc->lan_key();
    for (const auto* form : {"txt", "csv", "m3u8", "cue", "json"}) {
        SCOPED_TRACE(form);
        const std::string path = std::string("/api/setlist.") + form;
        server::RequestView req;
        req.method = "GET";
        req.path = path;
        req.host = "192.168.1.10:7777";
        req.remote_addr = "192.168.1.20";
        EXPECT_EQ(h.svc->handle(req).status, 403) << "a phone without the key";
        req.key_header = key;
        EXPECT_EQ(h.svc->handle(req).status, 200) << "a phone with the key";
        // The valid key is still set, so a refusal here can only come from the host name.
        req.host = "evil.example";
        EXPECT_EQ(h.svc->handle(req).status, 403) << "another host's page";
        EXPECT_EQ(h.get(path).status, 200) << "this computer";
    }
    EXPECT_EQ(h.get("/api/setlist.csv").content_type, "text/csv; charset=utf-8; header=present");
    EXPECT_EQ(h.get("/api/setlist.m3u8").content_type, "audio/x-mpegurl");
    EXPECT_EQ(h.get("/api/setlist.cue").content_type, "application/x-cue");
    // The library is loaded and the caller is local, so this 404 is about the unknown form alone.
    EXPECT_EQ(h.get("/api/setlist.xml").status, 404);
}

// A base name counts as free only when neither its .txt nor its .csv exists; otherwise -2, -3 and
// so on are tried.
TEST(SetList, SavedFilesNeverReplaceAnotherNights) {
    TempDir dir;
    const SetList l = awkward_list();
    const auto first = server::save_setlist_files(dir.path(), "2025-12-21-2300", l);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], dir.path() / "2025-12-21-2300.txt");
    EXPECT_EQ(first[1], dir.path() / "2025-12-21-2300.csv");
    SetList other = l;
    // Makes the second list differ from the first, so a text file that was overwritten would show
    // in the comparison below.
    other.tracks.resize(1);
    // A CSV left by another writer alone takes the name too.
    std::ofstream(dir.path() / "2025-12-21-2300-2.csv") << "theirs";
    const auto second = server::save_setlist_files(dir.path(), "2025-12-21-2300", other);
    ASSERT_EQ(second.size(), 2u);
    // The first save holds the plain name and the lone CSV holds -2, which leaves -3 for both
    // files of this pair.
    EXPECT_EQ(second[0], dir.path() / "2025-12-21-2300-3.txt");
    std::ifstream in(first[0]);
    const std::string kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept, server::setlist_text(l));
    std::ifstream theirs(dir.path() / "2025-12-21-2300-2.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    // The pair must not be split: finding the CSV name taken may not leave a text file behind
    // under -2.
    EXPECT_FALSE(fs::exists(dir.path() / "2025-12-21-2300-2.txt"));
}

}  // namespace
}  // namespace tavelo::testing
