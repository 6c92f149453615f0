#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "devices/capture/pcap_capture.h"
#include "devices/stagelinq/stagelinq_capture.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
namespace sl = tavelo::stagelinq;
using tavelo::core::ByteWriter;

namespace {

fs::path testdata() {
    const char* env = std::getenv("TAVELO_TESTDATA");
    return env && *env ? fs::path(env) : fs::path(TAVELO_TESTDATA_DEFAULT);
}

const sl::CapturedDevice* device(const sl::CaptureReport& r, const std::string& name) {
    for (const auto& d : r.devices)
        if (d.ann.device == name) return &d;
    return nullptr;
}

// An Ethernet frame carrying one IPv4 UDP datagram from 10.0.0.1:50000 to 10.0.0.255:50001.
struct Frame {
    std::string payload;
    int udp_length_extra = 0;  // added to the UDP length field
    int ip_trailer = 0;        // bytes in the IP packet after the datagram
    bool vlan = false;
    std::uint16_t fragment = 0;  // flags and offset field
    std::size_t pad_to = 0;      // Ethernet padding up to this frame size
    std::uint16_t ethertype = 0x0800;

    std::vector<std::uint8_t> bytes() const {
        ByteWriter w;
        w.zeros(12);
        if (vlan) w.u16_be(0x8100).u16_be(7);
        w.u16_be(ethertype);
        const auto udp_length = static_cast<std::uint16_t>(8 + payload.size() + udp_length_extra);
        w.u8(0x45).u8(0).u16_be(static_cast<std::uint16_t>(20 + 8 + payload.size() + ip_trailer));
        w.u16_be(0).u16_be(fragment).u8(64).u8(17).u16_be(0);
        w.u8(10).u8(0).u8(0).u8(1).u8(10).u8(0).u8(0).u8(255);
        w.u16_be(50000).u16_be(50001).u16_be(udp_length).u16_be(0).text(payload);
        w.zeros(static_cast<std::size_t>(ip_trailer));
        if (w.data().size() < pad_to) w.zeros(pad_to - w.data().size());
        return w.take();
    }
};

// A classic pcap file (microsecond times, Ethernet) holding the frames, one per second from
// 1000.25 s on.
void write_pcap(const fs::path& file, const std::vector<Frame>& frames) {
    ByteWriter w;
    w.u32_le(0xa1b2c3d4).u16_le(2).u16_le(4).u32_le(0).u32_le(0).u32_le(65535).u32_le(1);
    std::uint32_t second = 1000;
    for (const auto& f : frames) {
        const auto frame = f.bytes();
        const auto size = static_cast<std::uint32_t>(frame.size());
        w.u32_le(second++).u32_le(250000).u32_le(size).u32_le(size).bytes(frame);
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data().data()),
               static_cast<std::streamsize>(w.data().size()));
}

}  // namespace

// What a datagram carries is what its UDP length says, whatever the IP packet or the frame hold
// after it; damaged datagrams, fragments and frames of other protocols are left out.
TEST(CaptureReader, UdpDatagramsWithAddressesAndTimes) {
    tavelo::fixtures::TempDir dir;
    write_pcap(dir / "t.pcap", {
                                   Frame{.payload = "abc"},
                                   Frame{.payload = "x", .vlan = true, .pad_to = 60},
                                   Frame{.payload = "hi", .ip_trailer = 4},
                                   Frame{.payload = "long", .udp_length_extra = 1},
                                   Frame{.payload = "short", .udp_length_extra = -6},
                                   Frame{.payload = "frag", .fragment = 0x2000},
                                   Frame{.payload = "arp", .ethertype = 0x0806},
                                   Frame{.payload = "last"},
                               });
    const auto packets = tavelo::capture::read_capture((dir / "t.pcap").string());
    std::vector<std::string> payloads;
    for (const auto& p : packets) {
        payloads.emplace_back(p.payload.begin(), p.payload.end());
        EXPECT_FALSE(p.tcp);
        EXPECT_EQ(p.src_ip, "10.0.0.1");
        EXPECT_EQ(p.dst_ip, "10.0.0.255");
        EXPECT_EQ(p.src_port, 50000);
        EXPECT_EQ(p.dst_port, 50001);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"abc", "x", "hi", "last"}));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_DOUBLE_EQ(packets[0].time, 1000.25);
    EXPECT_DOUBLE_EQ(packets[3].time, 1007.25);
}

// A standalone unit booting with a mixer on the same link, the mixer connecting to it.
TEST(StagelinqCapture, EveryMessageOfARealUnitParses) {
    const auto file = testdata() / "stagelinq" / "unit_boot.pcap";
    if (!fs::exists(file)) GTEST_SKIP() << "no " << file << " (set TAVELO_TESTDATA)";
    const auto r = sl::analyse_capture(file.string());
    EXPECT_EQ(r.bad_total(), 0u) << (r.bad.empty() ? "" : r.bad.begin()->first);
    EXPECT_GE(r.discovery, 20u);
    EXPECT_GT(r.main_messages, 10u);
    EXPECT_GT(r.state_values, 10u);
    EXPECT_GT(r.state_other, 10u);  // the mixer's subscriptions

    const auto* unit = device(r, "sc6000");
    const auto* mixer = device(r, "DN-X1800Prime");
    ASSERT_TRUE(unit);
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->ann.software, "JM08");
    EXPECT_NE(unit->ann.port, 0);
    EXPECT_TRUE(unit->services.count("StateMap"));
    EXPECT_TRUE(unit->services.count("FileTransfer"));
    bool deck_titled = false;
    for (const auto& [deck, values] : r.deck_values) {
        EXPECT_EQ(deck.rfind("sc6000 ", 0), 0u) << deck;
        deck_titled |= values.count("Track/CurrentBPM") > 0;
    }
    EXPECT_TRUE(deck_titled);
}

TEST(StagelinqCapture, UnreadableFile) {
    try {
        sl::analyse_capture("/nonexistent/x.pcap");
        ADD_FAILURE() << "no error";
    } catch (const tavelo::capture::CaptureError& e) {
        EXPECT_STREQ(e.what(), "can't read /nonexistent/x.pcap: No such file or directory");
    }
}
