/*
 * Translates between raw Pro DJ Link datagrams and the Peer and PlayerStatus values. Both readers
 * pass through check_header first, which settles magic, type and minimum length, and then read
 * fixed offsets without further checks. The builders write the same layouts front to back, so
 * their order of writes is what puts each field at its offset.
 */
#include "prolink_packets.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/bytes.h"

namespace tavelo::prolink {
namespace {

// A slot's byte in the player status: real players with empty slots send 4.
constexpr std::uint8_t SLOT_MOUNTED = 0, SLOT_EMPTY = 4;

// The magic and the type byte: what every packet has before anything else is looked at.
Reject check_header(ByteSpan b, std::uint8_t type, std::size_t min_len, int& seen_type) {
    // Fewer than 11 bytes cannot hold the magic and the type. A datagram that matches the magic as
    // far as it goes counts as cut off, so "Qspt" and even an empty one give too_short, while
    // "abc" gives no_magic.
    if (b.size() < MAGIC.size() + 1) {
        bool prefix = b.size() <= MAGIC.size() &&
                      std::equal(b.begin(), b.end(), MAGIC.begin(),
                                 [](std::uint8_t x, char c) { return x == std::uint8_t(c); });
        return prefix ? Reject::too_short : Reject::no_magic;
    }
    for (std::size_t i = 0; i < MAGIC.size(); ++i)
        if (b[i] != std::uint8_t(MAGIC[i])) return Reject::no_magic;
    // Stored before the comparison, so the caller learns the type of a rejected packet too. The
    // type is tested before the length so that a short packet of another type is skipped as
    // not_this_type and not counted as bad.
    seen_type = b[MAGIC.size()];
    if (b[MAGIC.size()] != type) return Reject::not_this_type;
    if (b.size() < min_len) return Reject::too_short;
    return Reject::none;
}

// Stops at the first zero byte. Each byte from 0x80 up becomes its own replacement character, so
// the result is valid UTF-8, but a two-byte character gives two marks.
std::string device_name(ByteSpan field) {
    std::string out;
    for (std::uint8_t c : field) {
        if (c == 0) break;
        if (c < 0x80)
            out += char(c);
        else
            out += "\xEF\xBF\xBD";  // U+FFFD
    }
    return out;
}

}  // namespace

bool is_playing_state(int play_state) { return play_state == 3 || play_state == 4; }

std::string slot_name(int slot) {
    switch (slot) {
        case 1:
            return "CD";
        case 2:
            return "SD";
        case 3:
            return "USB";
        case 4:
            return "rekordbox";
        default:
            return "slot " + std::to_string(slot);
    }
}

std::string_view reject_text(Reject r) {
    switch (r) {
        case Reject::none:
            return "";
        case Reject::no_magic:
            return "not a Pro DJ Link packet";
        case Reject::not_this_type:
            return "another packet type";
        case Reject::too_short:
            return "too short";
    }
    return "";
}

std::string ip_text(std::array<std::uint8_t, 4> b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::optional<std::array<std::uint8_t, 4>> ip_bytes(std::string_view dotted) {
    std::array<std::uint8_t, 4> out{};
    const char* p = dotted.data();
    const char* end = dotted.data() + dotted.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        unsigned v = 0;
        auto [next, ec] = std::from_chars(p, end, v);
        // from_chars takes no sign or leading space for an unsigned value. The length test also
        // refuses padded numbers such as "0001", while "010" is read as decimal 10.
        if (ec != std::errc{} || next == p || next - p > 3 || v > 255) return std::nullopt;
        out[i] = std::uint8_t(v);
        p = next;
    }
    if (p != end) return std::nullopt;
    return out;
}

Parsed<Peer> read_keepalive(ByteSpan bytes) {
    Parsed<Peer> out;
    out.reject = check_header(bytes, TYPE_KEEPALIVE, KEEPALIVE_LEN, out.type);
    if (out.reject != Reject::none) return out;
    // The optionals below are dereferenced unchecked because KEEPALIVE_LEN is already assured; the
    // last byte read is at offset 52 of 54. A read placed further out needs a larger minimum
    // length.
    core::ByteReader r(bytes);
    Peer p;
    r.seek(12);
    p.name = device_name(*r.take(20));
    r.seek(36);
    p.number = *r.u8();
    r.seek(38);
    p.mac = *r.array<6>();
    p.ip = ip_text(*r.array<4>());
    r.seek(52);
    p.is_mixer = *r.u8() == 2;
    out.value = std::move(p);
    return out;
}

Parsed<PlayerStatus> read_cdj_status(ByteSpan bytes) {
    Parsed<PlayerStatus> out;
    out.reject = check_header(bytes, TYPE_CDJ_STATUS, STATUS_MIN_LEN, out.type);
    if (out.reject != Reject::none) return out;
    // The length was checked above, so every read below lies inside the packet.
    core::ByteReader r(bytes);
    auto at = [&r](std::size_t offset) {
        r.seek(offset);
        return int(*r.u8());
    };
    PlayerStatus st;
    st.player = at(33);
    st.src_player = at(40);
    st.slot = at(41);
    st.track_type = at(42);
    r.seek(44);
    st.rekordbox_id = *r.u32_be();
    // Only 0 counts as mounted, so a medium that is being ejected (2 or 3) already reads as gone.
    st.usb_mounted = at(111) == SLOT_MOUNTED;
    st.sd_mounted = at(115) == SLOT_MOUNTED;
    st.play_state = at(123);
    st.flags = at(137);
    r.seek(146);
    // In hundredths: 12800 gives 128.0 BPM. 0xFFFF leaves bpm absent instead of becoming 655.35.
    std::uint16_t tempo = *r.u16_be();
    if (tempo != 0xFFFF) st.bpm = tempo / 100.0;
    out.value = st;
    return out;
}

Bytes build_keepalive(int number, ByteSpan mac, std::string_view ip, std::string_view name,
                      int peers, bool first_on_network) {
    core::ByteWriter w;
    w.text(MAGIC).u8(TYPE_KEEPALIVE).u8(0);
    std::string ascii;
    for (unsigned char c : name) {
        // Stopping at 20 keeps the padding count below from going under zero, where the unsigned
        // subtraction would wrap.
        if (ascii.size() == 20) break;
        if (c >= 0x80) {
            // One "?" per character: skip the continuation bytes of a UTF-8 sequence.
            if ((c & 0xC0) == 0x80) continue;
            ascii += '?';
        } else {
            ascii += char(c);
        }
    }
    w.text(ascii).zeros(20 - ascii.size());
    w.u8(1).u8(2).u16_be(std::uint16_t(KEEPALIVE_LEN));
    w.u8(std::uint8_t(number)).u8(first_on_network ? 2 : 1);
    for (std::size_t i = 0; i < 6; ++i) w.u8(i < mac.size() ? mac[i] : 0);
    auto addr = ip_bytes(ip).value_or(std::array<std::uint8_t, 4>{});
    w.bytes(addr);
    // The count wraps to one byte, so 257 is sent as 1. The 1 after the three zeros is the kind at
    // offset 52: we announce ourselves as a player.
    w.u8(std::uint8_t(peers & 0xFF)).zeros(3).u8(1).u8(0);
    return w.take();
}

Bytes build_cdj_status(const PlayerStatus& st, std::string_view name) {
    core::ByteWriter w;
    w.text(MAGIC).u8(TYPE_CDJ_STATUS);
    // Cut by bytes and copied as it is, without the ASCII conversion that build_keepalive does.
    std::string n(name.substr(0, 20));
    w.text(n).zeros(20 - n.size());
    // As real players write them: 01 03, the player, the length of what follows byte 36.
    w.u8(1).u8(3).u8(std::uint8_t(st.player)).u16_be(std::uint16_t(STATUS_LEN - 36));
    w.u8(std::uint8_t(st.player)).zeros(3);
    w.u8(std::uint8_t(st.src_player)).u8(std::uint8_t(st.slot)).u8(std::uint8_t(st.track_type));
    w.u8(0).u32_be(st.rekordbox_id);
    // Pads from the current size up to the field's offset: 48 bytes are written by now, so 63
    // zeros lead to 111. Fields must be added in rising offset order, or the subtraction wraps to
    // a huge count.
    w.zeros(111 - w.size()).u8(st.usb_mounted ? SLOT_MOUNTED : SLOT_EMPTY);
    w.zeros(115 - w.size()).u8(st.sd_mounted ? SLOT_MOUNTED : SLOT_EMPTY);
    w.zeros(123 - w.size()).u8(std::uint8_t(st.play_state));
    w.zeros(137 - w.size()).u8(std::uint8_t(st.flags));
    w.zeros(146 - w.size());
    // The upper limit of 65534 keeps a very high tempo from turning into 0xFFFF, which would read
    // back as no tempo; a negative one becomes 0.
    w.u16_be(st.bpm ? std::uint16_t(std::clamp(std::lround(*st.bpm * 100), 0L, 65534L))
                    : std::uint16_t(0xFFFF));
    w.zeros(STATUS_LEN - w.size());
    return w.take();
}

}  // namespace tavelo::prolink
