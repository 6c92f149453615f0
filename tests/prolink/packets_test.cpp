// Pro DJ Link packets and the player-state rules: the keep-alive written byte for byte, packets
// that are not read, every keep-alive and status in the real captures, the settling and tie
// rules of the now-playing choice, and the capture command over the real captures.
#include <gtest/gtest.h>

#include "devices/prolink/player_state.h"
#include "devices/prolink/prolink_capture.h"
#include "devices/prolink/prolink_packets.h"
#include "fixtures/testdata.h"
#include "library/normalize.h"
#include "test_support.h"

namespace tavelo::prolink {
namespace {

// Turns pairs of hex digits into bytes and steps over spaces between pairs, as in "0600 7461". It
// is local to this file through the unnamed namespace, so a helper of the same name in another
// test file does not clash with it at link time.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] == ' ') continue;
        out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        ++i;
    }
    return out;
}

// The 2 in the first byte marks a locally administered address, one that no manufacturer has
// assigned.
const Mac MAC1 = {2, 0, 0, 0, 0, 1};

TEST(Keepalive, WrittenByteForByte) {
    Bytes b = build_keepalive(3, MAC1, "192.168.1.20", NAME, 2);
    // By offset: magic at 0, type 6 at 10, the name at 12 filled with zeros to 20 bytes, the total
    // length 0x0036 (54) at 34, the player number at 36, the MAC at 38, the address at 44, the
    // count at 48 and the device kind at 52. The tests below change single bytes by these offsets.
    Bytes want =
        hex("5173707431576d4a4f4c 0600 746176656c6f 0000000000000000000000000000"
            "01020036 0301 020000000001 c0a80114 02000000 0100");
    EXPECT_EQ(b, want);

    auto p = parse_keepalive(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->number, 3);
    EXPECT_EQ(p->name, "tavelo");
    EXPECT_EQ(p->mac, MAC1);
    EXPECT_EQ(p->ip, "192.168.1.20");
    EXPECT_FALSE(p->is_mixer);

    // Names are cut to 20 bytes, other characters than ASCII become "?", the count wraps.
    auto long_name =
        parse_keepalive(build_keepalive(2, MAC1, "10.0.0.1", "ABCDEFGHIJKLMNOPQRSTUVWXY"));
    EXPECT_EQ(long_name->name, "ABCDEFGHIJKLMNOPQRST");
    // One "?" stands for one character, not for one byte: each accented letter here is two bytes
    // in UTF-8.
    EXPECT_EQ(parse_keepalive(build_keepalive(2, MAC1, "10.0.0.1", "Ämé booth"))->name,
              "?m? booth");
    // The count has one byte at offset 48, so 256 becomes 0.
    EXPECT_EQ(build_keepalive(2, MAC1, "10.0.0.1", NAME, 256)[48], 0);
    // A short MAC is padded, a long one cut.
    const std::uint8_t shortmac[] = {0xAA, 0xBB};
    EXPECT_EQ(parse_keepalive(build_keepalive(2, shortmac, "10.0.0.1"))->mac,
              (Mac{0xAA, 0xBB, 0, 0, 0, 0}));
}

TEST(Keepalive, WhatIsNotReadAndWhy) {
    Bytes good = build_keepalive(3, MAC1, "192.168.1.20");
    Bytes longer = good;
    // Bytes after the 54 that are needed do not matter; the 0xEE filling would show up if any of
    // them were read as a field.
    longer.resize(60, 0xEE);
    Bytes other_type = good;
    other_type[10] = 5;
    Bytes other_magic = good;
    other_magic[0] = 'X';
    Bytes mixer = good;
    // Offset 52 holds the device kind: 1 in the packets we build, 2 for a mixer.
    mixer[52] = 2;
    struct Case {
        const char* what;
        Bytes bytes;
        Reject reject;
    };
    // Each bad case breaks one thing in a packet that is otherwise good, so the reason given can
    // only come from that. Length comes before the magic: five correct magic bytes are too short,
    // not a packet without magic.
    std::vector<Case> cases = {
        {"53 bytes", Bytes(good.begin(), good.end() - 1), Reject::too_short},
        {"type 5", other_type, Reject::not_this_type},
        {"another magic", other_magic, Reject::no_magic},
        {"five bytes of the magic", Bytes(good.begin(), good.begin() + 5), Reject::too_short},
        {"nothing", {}, Reject::too_short},
        {"60 bytes", longer, Reject::none},
        {"a mixer", mixer, Reject::none},
    };
    for (const auto& c : cases) {
        auto r = read_keepalive(c.bytes);
        EXPECT_EQ(r.reject, c.reject) << c.what;
        // A value is there exactly when the reject reason is none, so callers may test either one.
        EXPECT_EQ(r.value.has_value(), c.reject == Reject::none) << c.what;
    }
    EXPECT_TRUE(parse_keepalive(mixer)->is_mixer);
}

TEST(PlayerStatusPacket, FieldsAndDerivedValues) {
    // The player and its source player differ, and the four bytes of the id differ from each
    // other, so swapped fields or a wrong byte order would show in the track key.
    PlayerStatus st{.player = 2,
                    .src_player = 3,
                    .slot = 3,
                    .track_type = 1,
                    .rekordbox_id = 0x01020304,
                    .play_state = 3,
                    .flags = F_PLAY | F_ON_AIR,
                    .bpm = 128.0};
    auto back = parse_cdj_status(build_cdj_status(st));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->track_key(), st.track_key());
    EXPECT_EQ(back->bpm, 128.0);
    EXPECT_TRUE(back->loaded() && back->playing() && back->on_air() && !back->master());
    EXPECT_FALSE(back->usb_mounted || back->sd_mounted);
    // Only the one flag is changed, to show that the two mount states are kept apart in the
    // packet.
    st.usb_mounted = true;
    back = parse_cdj_status(build_cdj_status(st));
    EXPECT_TRUE(back->usb_mounted && !back->sd_mounted);

    // No tempo and a tempo of 0.0 are two different things and must stay so through the packet;
    // the reader may not turn one into the other.
    st.bpm.reset();
    EXPECT_FALSE(parse_cdj_status(build_cdj_status(st))->bpm);
    st.bpm = 0.0;
    EXPECT_EQ(parse_cdj_status(build_cdj_status(st))->bpm, 0.0);

    Bytes b = build_cdj_status(st);
    // 160 bytes is the least a status may have: 159 are refused and 160 are read.
    EXPECT_EQ(read_cdj_status(std::span(b).first(159)).reject, Reject::too_short);
    EXPECT_TRUE(parse_cdj_status(std::span(b).first(160)));
    b[10] = TYPE_MIXER_STATUS;
    EXPECT_EQ(read_cdj_status(b).reject, Reject::not_this_type);

    struct Case {
        int src_player, track_type, play_state, flags;
        bool loaded, playing;
    };
    // A track is loaded only when both its source player and its track type are non-zero. Playing
    // needs the play flag together with a fitting play state: 3 and 4 count, 5 does not even with
    // the flag set. The two answers do not depend on each other, as the first two rows are playing
    // with nothing loaded.
    for (const auto& c : std::vector<Case>{{0, 1, 3, F_PLAY, false, true},
                                           {2, 0, 3, F_PLAY, false, true},
                                           {2, 1, 5, F_PLAY, true, false},
                                           {2, 1, 3, 0, true, false},
                                           {2, 1, 4, F_PLAY, true, true}}) {
        PlayerStatus s{.player = 1,
                       .src_player = c.src_player,
                       .track_type = c.track_type,
                       .play_state = c.play_state,
                       .flags = c.flags};
        EXPECT_EQ(s.loaded(), c.loaded) << c.src_player << "/" << c.track_type;
        EXPECT_EQ(s.playing(), c.playing) << c.play_state << "/" << c.flags;
    }
}

// Only builds the path; the tests that use it first skip themselves when the captures are not
// there. It can share its name with the capture namespace because a name in front of "::" is never
// looked up as a function.
std::filesystem::path capture(const char* name) { return fixtures::testdata("prolink") / name; }

TEST(RealCaptures, EveryKeepaliveAndPlayerStatusParses) {
    TAVELO_SKIP_WITHOUT_TESTDATA("prolink");
    for (const char* name : {"power_up.pcapng", "to_virtual.pcapng"}) {
        int keepalives = 0, statuses = 0;
        for (const auto& d : capture::read_capture(capture(name))) {
            // The size test has to come first: the comparison reads the ten bytes of the magic and
            // the lines below read the type at offset 10. Other traffic in the capture is passed
            // over here.
            bool magic =
                d.payload.size() > 10 && std::equal(MAGIC.begin(), MAGIC.end(), d.payload.begin());
            if (!magic) continue;
            if (d.dst_port == PORT_ANNOUNCE && d.payload[10] == TYPE_KEEPALIVE) {
                auto p = read_keepalive(d.payload);
                ASSERT_TRUE(p.value) << name << ": " << reject_text(p.reject);
                // The address written inside the packet has to agree with the one the datagram was
                // sent from, which checks the offset against real devices.
                EXPECT_EQ(p.value->ip, d.src_ip);
                ++keepalives;
            }
            if (d.dst_port == PORT_STATUS && d.payload[10] == TYPE_CDJ_STATUS) {
                auto s = read_cdj_status(d.payload);
                ASSERT_TRUE(s.value) << name << ": " << reject_text(s.reject);
                // Neither player had a stick or a card in it.
                EXPECT_FALSE(s.value->usb_mounted || s.value->sd_mounted) << name;
                ++statuses;
            }
        }
        // Without these counts the test would pass on a capture in which nothing matched the
        // filter above.
        EXPECT_GT(keepalives, 10) << name;
        if (std::string(name) == "to_virtual.pcapng") {
            EXPECT_EQ(statuses, 70);
        }
    }
}

TEST(RealCaptures, SummaryHoldsThePlayersAndTheMixer) {
    TAVELO_SKIP_WITHOUT_TESTDATA("prolink");
    CaptureSummary power;
    for (const auto& d : capture::read_capture(capture("power_up.pcapng"))) power.add(d);
    EXPECT_EQ(power.bad_count(), 0);
    ASSERT_EQ(power.devices().size(), 3u);
    // Devices are kept by their number. at() throws on a number that is missing, which fails the
    // test instead of adding an empty entry.
    const Peer& mixer = power.devices().at(33);
    EXPECT_EQ(mixer.name, "DJM-2000nexus");
    EXPECT_TRUE(mixer.is_mixer);
    EXPECT_EQ(mixer.ip, "172.16.42.3");
    EXPECT_EQ(power.devices().at(2).name, "CDJ-2000nexus");
    EXPECT_FALSE(power.devices().at(2).is_mixer);
    EXPECT_EQ(power.devices().at(3).ip, "172.16.42.4");

    CaptureSummary virt;
    for (const auto& d : capture::read_capture(capture("to_virtual.pcapng"))) virt.add(d);
    EXPECT_EQ(virt.bad_count(), 0);
    ASSERT_EQ(virt.statuses().size(), 2u);
    for (const auto& [n, s] : virt.statuses()) {
        // The key in the map and the number inside the status must be the same.
        EXPECT_EQ(s.player, n);
        EXPECT_FALSE(s.loaded()) << "the players in this capture had nothing loaded";
    }
}

TEST(RealCaptures, CaptureCommandPrintsDevicesStatesAndBadPackets) {
    TAVELO_SKIP_WITHOUT_TESTDATA("prolink");
    serato::testing::TempDir home;
    auto r = serato::testing::run_program(
        {TAVELO_CAPTURE_BIN, capture("to_virtual.pcapng").string()}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("DJM-2000nexus (device 33) at 172.16.42.4, mixer"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CDJ-2000nexus (device 3) at 172.16.42.3, player"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("player 2: nothing loaded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bad packets: 0"), std::string::npos) << r.out;

    // The directory is new and empty, so "none" is certain not to exist, and a capture that cannot
    // be read must end with exit code 1.
    auto bad = serato::testing::run_program({TAVELO_CAPTURE_BIN, (home.path() / "none").string()},
                                            home.path());
    EXPECT_EQ(bad.exit_code, 1);
}

TEST(PlayerNumber, FirstFreeFromFourDown) {
    // With 1 to 4 all taken the choice goes on to 7. The mixer's 33 has no influence: the last
    // case, {4, 3, 33}, gives 2 as it would without it.
    EXPECT_EQ(choose_player_number({1, 2, 3, 4, 33}), 7);
    EXPECT_EQ(choose_player_number({4}), 3);
    EXPECT_EQ(choose_player_number({}), 4);
    EXPECT_EQ(choose_player_number({4, 3, 33}), 2);
}

// A status that counts as loaded and playing, with the track coming from the player itself.
// Leaving F_ON_AIR out of the flags gives a player whose mixer channel is closed.
PlayerStatus playing(int player, std::uint32_t id, int flags = F_PLAY | F_ON_AIR) {
    return {.player = player,
            .src_player = player,
            .slot = 3,
            .track_type = TRACK_REKORDBOX,
            .rekordbox_id = id,
            .play_state = 3,
            .flags = flags};
}

// Works on a copy and changes only the flag and the play state. The track stays the same, so an
// update with the result is a pause and not a track change.
PlayerStatus paused(PlayerStatus st) {
    st.flags &= ~F_PLAY;
    st.play_state = 5;
    return st;
}

TEST(NowPlaying, SettlingStartsAndTies) {
    PlayerTracks tracks;
    // The last two arguments are the time in seconds and whether a mixer is on the network.
    update_player(tracks, playing(1, 10), 0, false);
    update_player(tracks, playing(2, 20), 10, false);
    EXPECT_EQ(choose_now_playing(tracks, 2.9), std::nullopt);
    EXPECT_EQ(choose_now_playing(tracks, 3.0)->first, 1) << "exactly 3 s qualifies";
    // Player 2 started at 10 and has played for 2 s, so player 1 is kept. At 13 both are settled
    // and the later start wins.
    EXPECT_EQ(choose_now_playing(tracks, 12)->first, 1);
    EXPECT_EQ(choose_now_playing(tracks, 13)->first, 2);

    struct Case {
        bool master1, master2;
        int pick;
    };
    // Both players are long settled at 13, with starts only 1.5 s apart. The master is preferred
    // then, even when it started first; with no master the later start decides.
    for (const auto& c : std::vector<Case>{{true, false, 1}, {false, false, 2}, {false, true, 2}}) {
        PlayerTracks t;
        // No F_ON_AIR in these flags: without a mixer the players count as live all the same.
        update_player(t, playing(1, 10, F_PLAY | (c.master1 ? F_MASTER : 0)), 0, false);
        update_player(t, playing(2, 20, F_PLAY | (c.master2 ? F_MASTER : 0)), 1.5, false);
        EXPECT_EQ(choose_now_playing(t, 13)->first, c.pick) << c.master1 << c.master2;
    }
    // A complete tie goes to the player first seen.
    PlayerTracks tie;
    update_player(tie, playing(3, 30), 5, false);
    update_player(tie, playing(1, 10), 5, false);
    // Player 3 was added first and wins over player 1, so the order of arrival decides and not the
    // lower number.
    EXPECT_EQ(choose_now_playing(tie, 9)->first, 3);
}

TEST(NowPlaying, MixerPauseAndTrackChange) {
    PlayerTracks tracks;
    // With a mixer on the network a closed channel is not live.
    update_player(tracks, playing(1, 10, F_PLAY), 0, true);
    // The player has a record but no start time, and without one it never settles, however late
    // the choice is made.
    EXPECT_FALSE(tracks.find(1)->playing_since);
    EXPECT_EQ(choose_now_playing(tracks, 100), std::nullopt);
    update_player(tracks, playing(1, 10, F_PLAY | F_ON_AIR), 1, true);
    // The start is the moment the channel opened, not second 0 when the track began to run.
    EXPECT_EQ(tracks.find(1)->playing_since, 1.0);
    update_player(tracks, playing(1, 10), 50, true);
    EXPECT_EQ(tracks.find(1)->playing_since, 1.0) << "a track that plays on keeps its start";

    // Pause and resume: settling starts again at the resume, the metadata stays.
    tracks.find(1)->metadata = TrackMetadata{.title = "Rain"};
    update_player(tracks, paused(playing(1, 10)), 60, true);
    // A pause clears the start, which is why the same track has to settle again after it.
    EXPECT_FALSE(tracks.find(1)->playing_since);
    update_player(tracks, playing(1, 10), 70, true);
    EXPECT_EQ(tracks.find(1)->playing_since, 70.0);
    EXPECT_EQ(tracks.find(1)->metadata->title, "Rain");
    // Only 2 s have passed since the resume at 70. The 49 s played before the pause do not count.
    EXPECT_EQ(choose_now_playing(tracks, 72), std::nullopt);

    // Another track loaded while playing: a new record, settling from the load, no metadata.
    update_player(tracks, playing(1, 11), 80, true);
    EXPECT_EQ(tracks.find(1)->playing_since, 80.0);
    // Keeping the old metadata would show the title of track 10 while track 11 plays.
    EXPECT_FALSE(tracks.find(1)->metadata);
}

TEST(NowPlaying, EntryIdentities) {
    NowPlayingEntry e{.artist = "Kerri Chandler", .title = "Rain", .duration_s = 300, .deck = "2"};
    EXPECT_EQ(e.display(), "Kerri Chandler - Rain");
    // The track id takes in the duration and the match key does not, so two lengths of one tune
    // have different ids but the same key. Both are compared with the library's own functions,
    // because entries made here have to meet the ones made there.
    EXPECT_EQ(e.track_id(), library::make_track_id("Kerri Chandler", "Rain", 300));
    EXPECT_EQ(e.match_key(), library::make_match_key("Kerri Chandler", "Rain"));
    e.artist.clear();
    // Without an artist the separator goes too, so the text does not start with " - ".
    EXPECT_EQ(e.display(), "Rain");
}

}  // namespace
}  // namespace tavelo::prolink
