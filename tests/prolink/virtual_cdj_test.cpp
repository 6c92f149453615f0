// The virtual player's rules without its network threads: joining after a player is seen, the
// metadata query to the source player's database service (a service of our own on 127.0.0.1),
// one query shared by two players, the retry time and single log line of a failed query, no
// query as a watch-only player, and the now-playing entry.
#include "devices/prolink/virtual_cdj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "devices/prolink/db_service_server.h"

namespace tavelo::prolink {
namespace {

const TrackMetadata RAIN{
    .title = "Rain", .artist = "Kerri Chandler", .key = "Fm", .duration_s = 301, .bpm = 124.0};

Peer peer(int number, std::string name = "CDJ-2000nexus", bool mixer = false) {
    return Peer{.number = number, .name = std::move(name), .ip = "127.0.0.1", .is_mixer = mixer};
}

PlayerStatus playing(int player, int src, std::uint32_t id, int track_type = TRACK_REKORDBOX) {
    return {.player = player,
            .src_player = src,
            .slot = 3,
            .track_type = track_type,
            .rekordbox_id = id,
            .play_state = 3,
            .flags = F_PLAY | F_ON_AIR,
            .bpm = 125.0};
}

struct Rig {
    core::FakeClock clock{1000.0, 0.0};
    std::vector<std::string> lines;
    std::mutex lines_lock;
    std::unique_ptr<VirtualCDJ> cdj;

    explicit Rig(int db_port) {
        cdj = std::make_unique<VirtualCDJ>(
            VirtualCDJOptions{.start_network = false, .clock = &clock, .db_query_port = db_port},
            [this](const std::string& l) {
                std::lock_guard<std::mutex> g(lines_lock);
                lines.push_back(l);
            });
    }
    int count(const std::string& part) {
        std::lock_guard<std::mutex> g(lines_lock);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// Waits for the query thread's answer (not for time: the answer comes as soon as it is read).
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(VirtualPlayer, JoinsAsksThePlayerAndReportsTheTrack) {
    DbServiceServer player(
        "127.0.0.1",
        [](int slot, std::uint32_t id) -> std::optional<TrackMetadata> {
            if (slot == 3 && id == 117) return RAIN;
            return std::nullopt;
        },
        {}, 0);
    Rig rig(player.query_port());
    EXPECT_FALSE(rig.cdj->next_keepalive()) << "nothing is sent before a player is seen";
    rig.cdj->handle_keepalive(peer(33, "DJM-2000nexus", true));
    EXPECT_FALSE(rig.cdj->next_keepalive()) << "a mixer alone is not joined";
    rig.cdj->handle_keepalive(peer(2));
    rig.cdj->handle_keepalive(peer(3));
    auto packet = rig.cdj->next_keepalive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(rig.cdj->number(), 4);
    EXPECT_EQ((*packet)[36], 4);
    EXPECT_EQ((*packet)[48], 4) << "three peers and ourselves";
    EXPECT_EQ(rig.cdj->connected(),
              (std::vector<std::string>{"CDJ-2000nexus (player 2)", "CDJ-2000nexus (player 3)",
                                        "DJM-2000nexus (player 33)"}));

    // Players 2 and 3 play one track from player 3's stick: one query answers both.
    const double t0 = rig.clock.now();
    EXPECT_TRUE(rig.cdj->handle_status(playing(2, 3, 117)));
    EXPECT_TRUE(rig.cdj->handle_status(playing(3, 3, 117)));
    rig.cdj->fetch_metadata(playing(2, 3, 117));
    rig.cdj->fetch_metadata(playing(3, 3, 117));
    const TrackKey k = playing(2, 3, 117).track_key();
    ASSERT_TRUE(eventually([&] {
        auto md = rig.cdj->cached(k);
        return md && !md->title.empty();
    }));
    EXPECT_EQ(player.requests_of(MSG_METADATA), 1);
    EXPECT_FALSE(rig.cdj->handle_status(playing(2, 3, 117), t0 + 1));

    EXPECT_FALSE(rig.cdj->current(t0 + 2.9));
    auto now = rig.cdj->current(t0 + 3);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->entry.title, "Rain");
    EXPECT_EQ(now->entry.artist, "Kerri Chandler");
    EXPECT_EQ(now->entry.camelot, "4A");
    EXPECT_EQ(now->entry.bpm, 124.0) << "the database's tempo before the player's";
    EXPECT_EQ(now->entry.duration_s, 301);
}

TEST(VirtualPlayer, FailedQueriesWaitAndAreLoggedOnce) {
    int closed_port;
    {
        DbServiceServer gone("127.0.0.1", nullptr, {}, 0);
        closed_port = gone.query_port();
    }
    Rig rig(closed_port);
    rig.cdj->handle_keepalive(peer(2));
    rig.cdj->next_keepalive();
    const TrackKey k = playing(2, 2, 5).track_key();
    rig.cdj->fetch_metadata(playing(2, 2, 5));
    ASSERT_TRUE(eventually([&] { return rig.count("couldn't read track info") == 1; }));
    ASSERT_TRUE(eventually([&] { return !rig.cdj->cached(k); }));
    EXPECT_NE(rig.lines.back().find("from player 2: "), std::string::npos) << rig.lines.back();
    EXPECT_NE(rig.lines.back().find(" - will retry every 30s"), std::string::npos);

    // Within 30 s no query starts; after that one does, and its failure is not logged again.
    rig.clock.advance(29);
    rig.cdj->fetch_metadata(playing(2, 2, 5));
    EXPECT_FALSE(rig.cdj->cached(k)) << "no query in flight";
    rig.clock.advance(2);
    rig.cdj->fetch_metadata(playing(2, 2, 5));
    ASSERT_TRUE(eventually([&] { return !rig.cdj->cached(k); }));
    rig.cdj->stop();
    EXPECT_EQ(rig.count("couldn't read track info"), 1);
}

TEST(VirtualPlayer, WatchOnlyAndOtherTracksAskNothing) {
    DbServiceServer player(
        "127.0.0.1", [](int, std::uint32_t) { return std::optional(RAIN); }, {}, 0);
    Rig rig(player.query_port());
    // A track that rekordbox did not analyse has no database entry.
    EXPECT_FALSE(rig.cdj->handle_status(playing(1, 1, 9, 2)));
    for (int n : {1, 2, 3, 4}) rig.cdj->handle_keepalive(peer(n));
    rig.cdj->next_keepalive();
    EXPECT_EQ(rig.cdj->number(), 7);
    EXPECT_EQ(rig.count("all player numbers taken, so no track titles"), 1);
    EXPECT_TRUE(rig.cdj->handle_status(playing(2, 2, 117)));
    rig.cdj->fetch_metadata(playing(2, 2, 117));
    EXPECT_FALSE(rig.cdj->cached(playing(2, 2, 117).track_key()));
    EXPECT_FALSE(rig.cdj->current(rig.clock.now() + 10));
    EXPECT_EQ(player.requests_of(MSG_METADATA), 0);
}

}  // namespace
}  // namespace tavelo::prolink

#include "fixtures/nfs_server.h"
#include "fixtures/pdb_fixture.h"
#include "fixtures/temp_dir.h"

namespace tavelo::prolink {
namespace {

// The stick poller against an NFS server of our own on 127.0.0.1: the stick is read once and
// indexed, handed over, used for titles without a database query, and dropped with its player.
TEST(VirtualPlayer, StickInAPlayerIsReadIndexedAndHandedOver) {
    fixtures::TempDir dir;
    const auto rekordbox = dir.path() / "usb" / "PIONEER" / "rekordbox";
    std::filesystem::create_directories(rekordbox);
    fixtures::PdbContents stick;
    fixtures::StickTrack t;
    t.id = 117;
    t.title = "Rain";
    t.artist_id = 1;
    t.key_id = 1;
    t.bpm = 124;
    t.duration_s = 301;
    stick.tracks = {t};
    stick.artists = {{1, "Kerri Chandler"}};
    stick.keys = {{1, "Fm"}};
    auto bytes = fixtures::write_pdb(stick);
    std::ofstream(rekordbox / "export.pdb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    fixtures::FakeNfsServer nfs({{"/C/", dir.path() / "usb"}});

    core::FakeClock clock{1000.0, 0.0};
    std::vector<library::StickDatabases> handed;
    std::vector<std::string> lines;
    VirtualCDJ cdj({.start_network = false,
                    .clock = &clock,
                    .db_query_port = 1,
                    .nfs_portmap_port = nfs.port()},
                   [&](const std::string& l) { lines.push_back(l); });
    cdj.set_on_sticks([&](const library::StickDatabases& s) { handed.push_back(s); });
    cdj.handle_keepalive(peer(2), clock.now());
    cdj.next_keepalive();
    cdj.poll_media_once();
    ASSERT_EQ(handed.size(), 1u);
    ASSERT_EQ(handed[0].size(), 1u);
    EXPECT_EQ(handed[0].begin()->first, (std::pair<int, int>{2, 3}));
    EXPECT_EQ(handed[0].begin()->second, bytes);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Pro DJ Link: read 1 tracks from player 2's USB"),
        lines.end());
    // Nothing changed: no second read, no hand-over.
    cdj.poll_media_once();
    EXPECT_EQ(handed.size(), 1u);

    EXPECT_FALSE(cdj.handle_status(playing(1, 2, 117), clock.now())) << "known from the stick";
    auto now = cdj.current(clock.now() + 3);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->entry.display(), "Kerri Chandler - Rain");

    // The player leaves the network: its stick goes with it.
    clock.advance(PEER_TIMEOUT_S);
    cdj.next_keepalive();
    cdj.poll_media_once();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_TRUE(handed[1].empty());
}

}  // namespace
}  // namespace tavelo::prolink
