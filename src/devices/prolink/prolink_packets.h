// Pro DJ Link packets as immutable values: the keep-alive every device broadcasts on UDP 50000
// (read to learn the devices, written to announce ourselves) and the player status players send
// to UDP 50002. Pure functions over a byte span; nothing here owns a socket.
//
// Every packet begins with the ten bytes "Qspt1WmJOL" and a type byte at offset 10. All numbers
// are big-endian.
//
// Keep-alive (type 6), 54 bytes:
//   0 magic | 10 06 | 11 00 | 12 name[20], zero padded | 32 01 | 33 02 | 34 length u16 (54)
//   36 device number | 37 01 (02: first on the network) | 38 MAC[6] | 44 IPv4[4]
//   48 devices known (mod 256) | 49 00 00 00 | 52 kind (1 player, 2 mixer) | 53 00
// Player status (type 10), at least 160 bytes; the fields read:
//   33 player | 40 source player | 41 slot | 42 track type | 44 rekordbox id u32
//   111 USB slot, 115 SD slot: 0 a medium mounted, 4 none (2 and 3 while it is ejected)
//   123 play state | 137 flags | 146 tempo u16 in 1/100 BPM (0xFFFF: none)
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tavelo::prolink {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::string_view MAGIC = "Qspt1WmJOL";
inline constexpr int PORT_ANNOUNCE = 50000;
inline constexpr int PORT_STATUS = 50002;
inline constexpr double KEEPALIVE_EVERY_S = 1.5;
inline constexpr std::size_t KEEPALIVE_LEN = 54;
inline constexpr std::size_t STATUS_MIN_LEN = 160;
inline constexpr double PEER_TIMEOUT_S = 10.0;
inline constexpr std::string_view NAME = "tavelo";
inline constexpr std::uint8_t F_PLAY = 64;
inline constexpr std::uint8_t F_MASTER = 32;
inline constexpr std::uint8_t F_SYNC = 16;
inline constexpr std::uint8_t F_ON_AIR = 8;
inline constexpr int TRACK_REKORDBOX = 1;
inline constexpr double SETTLE_S = 3.0;
inline constexpr double TIE_S = 2.0;

inline constexpr std::uint8_t TYPE_KEEPALIVE = 6;
inline constexpr std::uint8_t TYPE_CDJ_STATUS = 10;
// A mixer's own status on port 50002; not read, but not a fault either.
inline constexpr std::uint8_t TYPE_MIXER_STATUS = 0x29;

bool is_playing_state(int play_state);  // 3 and 4 count as playing
// "CD", "SD", "USB", "rekordbox"; "slot N" for any other value.
std::string slot_name(int slot);

struct Peer {
    int number = 0;
    std::string name;
    Mac mac{};
    std::string ip;
    bool is_mixer = false;
    double seen = 0.0;
};

struct TrackKey {
    int src_player = 0;
    int slot = 0;
    int track_type = 0;
    std::uint32_t rekordbox_id = 0;
    auto operator<=>(const TrackKey&) const = default;
};

struct PlayerStatus {
    int player = 0;
    int src_player = 0;
    int slot = 0;
    int track_type = 0;
    std::uint32_t rekordbox_id = 0;
    int play_state = 0;
    int flags = 0;
    std::optional<double> bpm;
    bool usb_mounted = false;  // a medium in the player's own USB slot
    bool sd_mounted = false;

    bool loaded() const { return src_player != 0 && track_type != 0; }
    bool playing() const { return (flags & F_PLAY) != 0 && is_playing_state(play_state); }
    bool on_air() const { return (flags & F_ON_AIR) != 0; }
    bool master() const { return (flags & F_MASTER) != 0; }
    TrackKey track_key() const { return {src_player, slot, track_type, rekordbox_id}; }
};

// Why a datagram was not read. `not_this_type` is not a fault: the port carries other packet
// types (number claims, hellos, a mixer's status) that the caller may simply skip.
enum class Reject { none, no_magic, not_this_type, too_short };
std::string_view reject_text(Reject r);

template <class T>
struct Parsed {
    std::optional<T> value;
    Reject reject = Reject::none;
    int type = -1;  // the type byte when the magic was there
};

Parsed<Peer> read_keepalive(ByteSpan bytes);
Parsed<PlayerStatus> read_cdj_status(ByteSpan bytes);
inline std::optional<Peer> parse_keepalive(ByteSpan b) { return read_keepalive(b).value; }
inline std::optional<PlayerStatus> parse_cdj_status(ByteSpan b) { return read_cdj_status(b).value; }

// `ip` in dotted form; an unreadable address is written as 0.0.0.0. The MAC is cut or padded
// to 6 bytes, the name made ASCII ("?" for other characters) and cut to 20 bytes.
Bytes build_keepalive(int number, ByteSpan mac, std::string_view ip, std::string_view name = NAME,
                      int peers = 1, bool first_on_network = false);

// A player status of STATUS_LEN bytes carrying the fields above (the simulator's and the tests'
// writer); a tempo of 0xFFFF is written for an absent one.
inline constexpr std::size_t STATUS_LEN = 212;
Bytes build_cdj_status(const PlayerStatus& st, std::string_view name = "CDJ-2000nexus");

// Dotted text of four bytes in network order, and back (absent when not an IPv4 address).
std::string ip_text(std::array<std::uint8_t, 4> b);
std::optional<std::array<std::uint8_t, 4>> ip_bytes(std::string_view dotted);

}  // namespace tavelo::prolink
