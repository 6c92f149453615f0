#include "prolink_capture.h"

#include <pcap/pcap.h>

#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/bytes.h"

namespace tavelo::prolink {
namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint8_t PROTO_UDP = 17;

// From an IPv4 header on: the UDP datagram, or nothing for anything else (fragments included).
std::optional<Datagram> udp_of_ipv4(core::ByteReader r) {
    std::size_t start = r.position();
    auto vihl = r.u8();
    if (!vihl || (*vihl >> 4) != 4) return std::nullopt;
    std::size_t ihl = std::size_t(*vihl & 0x0F) * 4;
    r.skip(1);
    auto total = r.u16_be();
    r.skip(2);
    auto frag = r.u16_be();
    r.skip(1);
    auto proto = r.u8();
    r.skip(2);
    auto src = r.array<4>();
    auto dst = r.array<4>();
    if (r.failed() || ihl < 20 || *proto != PROTO_UDP || (*frag & 0x3FFF) != 0) return std::nullopt;
    if (!r.seek(start + ihl)) return std::nullopt;
    auto sport = r.u16_be();
    auto dport = r.u16_be();
    auto ulen = r.u16_be();
    r.skip(2);
    if (r.failed() || *ulen < 8 || *total < ihl + *ulen) return std::nullopt;
    auto payload = r.take(*ulen - 8u);
    if (!payload) return std::nullopt;
    return Datagram{ip_text(*src), ip_text(*dst), *sport, *dport,
                    Bytes(payload->begin(), payload->end())};
}

std::optional<Datagram> udp_of_frame(int linktype, ByteSpan frame) {
    core::ByteReader r(frame);
    std::optional<std::uint16_t> ethertype;
    if (linktype == DLT_EN10MB) {
        r.skip(12);
        ethertype = r.u16_be();
        while (ethertype == ETHERTYPE_VLAN) {
            r.skip(2);
            ethertype = r.u16_be();
        }
    } else if (linktype == DLT_LINUX_SLL) {
        r.skip(14);
        ethertype = r.u16_be();
    } else if (linktype == DLT_RAW) {
        ethertype = ETHERTYPE_IPV4;
    }
    if (r.failed() || ethertype != ETHERTYPE_IPV4) return std::nullopt;
    return udp_of_ipv4(r);
}

}  // namespace

std::vector<Datagram> read_capture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = {0};
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> pc(pcap_open_offline(path.c_str(), err), pcap_close);
    if (!pc) throw std::runtime_error(path + ": " + err);
    int linktype = pcap_datalink(pc.get());
    std::vector<Datagram> out;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(pc.get(), &hdr, &data)) == 1) {
        if (auto d = udp_of_frame(linktype, ByteSpan(data, hdr->caplen))) out.push_back(*d);
    }
    if (rc == PCAP_ERROR) throw std::runtime_error(path + ": " + pcap_geterr(pc.get()));
    return out;
}

void CaptureSummary::add(const Datagram& d) {
    if (d.dst_port == PORT_ANNOUNCE) {
        auto k = read_keepalive(d.payload);
        if (k.value) {
            ++_keepalives;
            _devices[k.value->number] = *k.value;
        } else if (k.reject == Reject::not_this_type) {
            ++_other;  // number claims and hellos while a device starts
        } else {
            ++_bad["port 50000: " + std::string(reject_text(k.reject))];
        }
    } else if (d.dst_port == PORT_STATUS) {
        auto s = read_cdj_status(d.payload);
        if (s.value) {
            ++_player_statuses;
            _statuses[s.value->player] = *s.value;
        } else if (s.reject == Reject::not_this_type) {
            ++_other;  // a mixer's status, or another player message
        } else {
            ++_bad["port 50002: " + std::string(reject_text(s.reject))];
        }
    }
}

int CaptureSummary::bad_count() const {
    int n = 0;
    for (const auto& [why, count] : _bad) n += count;
    return n;
}

std::string CaptureSummary::text() const {
    std::ostringstream o;
    o << "Devices (" << _devices.size() << "):\n";
    for (const auto& [n, p] : _devices) {
        std::string kind = p.is_mixer ? "mixer" : (n >= 1 && n <= 16 ? "player" : "other");
        o << "  " << p.name << " (device " << n << ") at " << p.ip << ", " << kind << "\n";
    }
    o << "Player status (" << _statuses.size() << " players):\n";
    for (const auto& [n, s] : _statuses) {
        o << "  player " << n << ": ";
        if (s.loaded())
            o << "track " << s.rekordbox_id << " from player " << s.src_player << "'s "
              << slot_name(s.slot);
        else
            o << "nothing loaded";
        o << ", " << (s.playing() ? "playing" : "not playing") << " (state " << s.play_state << ")"
          << ", " << (s.on_air() ? "on air" : "not on air");
        if (s.master()) o << ", master";
        if (s.bpm)
            o << ", tempo " << std::fixed << std::setprecision(2) << *s.bpm << std::defaultfloat;
        else
            o << ", no tempo";
        o << "\n";
    }
    o << "Packets: " << _keepalives << " keep-alives, " << _player_statuses << " player statuses, "
      << _other << " other Pro DJ Link packets\n";
    o << "Bad packets: " << bad_count() << "\n";
    for (const auto& [why, count] : _bad) o << "  " << count << " " << why << "\n";
    return o.str();
}

}  // namespace tavelo::prolink
