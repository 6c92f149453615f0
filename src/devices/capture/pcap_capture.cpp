/*
 * Turns a capture file into decoded packets and joins TCP segments into ordered bytes.
 * read_capture takes one frame at a time from libpcap, finds the IPv4 header from the link type,
 * and keeps the packet only if decode_ip accepts it. TcpReassembly is fed separately, packet by
 * packet in file order; it holds a state per direction and returns the bytes each packet released.
 * The two halves share only the Packet type.
 */
#include "devices/capture/pcap_capture.h"

#include <pcap/pcap.h>

#include <memory>

#include "core/bytes.h"

namespace tavelo::capture {

namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;

std::string ipv4_text(core::ByteSpan b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// The offset of the IPv4 header in a frame of this link type, or absent for anything else.
std::optional<std::size_t> ip_offset(int linktype, core::ByteSpan frame) {
    core::ByteReader r(frame);
    switch (linktype) {
        case DLT_EN10MB: {
            r.skip(12);
            auto type = r.u16_be();
            // A tag's type is followed by 2 bytes of tag control and then the next type, so
            // stacked tags are passed one by one. An untagged frame gives offset 14, one tag gives
            // 18.
            while (type && *type == ETHERTYPE_VLAN) {
                r.skip(2);
                type = r.u16_be();
            }
            if (!type || *type != ETHERTYPE_IPV4) return std::nullopt;
            return r.position();
        }
        case DLT_LINUX_SLL: {
            // The type fills the last 2 bytes of the 16-byte cooked header.
            r.skip(14);
            auto type = r.u16_be();
            if (!type || *type != ETHERTYPE_IPV4) return std::nullopt;
            return r.position();
        }
        case DLT_RAW:
            // There is no link header; an IPv6 packet on such a link is turned away by the version
            // check in decode_ip.
            return 0;
        default:
            return std::nullopt;
    }
}

// Decodes one IPv4 packet carrying UDP or TCP; false for anything else or a damaged header.
bool decode_ip(core::ByteSpan ip, Packet& p) {
    core::ByteReader r(ip);
    auto vihl = r.u8();
    if (!vihl || (*vihl >> 4) != 4) return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the smallest legal
    // header.
    const std::size_t ihl = std::size_t{*vihl & 0x0fu} * 4;
    r.skip(1);
    auto total = r.u16_be();
    r.skip(2);
    auto frag = r.u16_be();
    r.skip(1);
    auto proto = r.u8();
    r.skip(2);
    auto src = r.take(4);
    auto dst = r.take(4);
    // `failed()` has to be ruled out before `total` is dereferenced. The packet ends at its own
    // total length, not at the frame's end, because Ethernet pads short frames and the padding
    // would pass for payload.
    if (r.failed() || ihl < 20 || *total < ihl || *total > ip.size()) return false;
    // The mask covers the more-fragments flag and the 13-bit offset; the don't-fragment flag
    // (0x4000) is let through.
    if ((*frag & 0x3fff) != 0) return false;  // a fragment: not reassembled here
    p.src_ip = ipv4_text(*src);
    p.dst_ip = ipv4_text(*dst);
    core::ByteReader l4(ip.subspan(ihl, *total - ihl));
    p.src_port = l4.u16_be().value_or(0);
    p.dst_port = l4.u16_be().value_or(0);
    if (*proto == PROTO_UDP) {
        // The datagram ends where its own length says, which may be before the IP packet ends;
        // a length past the packet's end, or shorter than the UDP header, is a damaged datagram.
        auto length = l4.u16_be();
        // The length includes the 8 header bytes, so a length of 20 means 12 bytes of payload. The
        // skip passes the checksum.
        if (!length || *length < 8 || !l4.skip(2) || *length - 8u > l4.remaining()) return false;
        auto payload = l4.take(*length - 8u);
        p.payload.assign(payload->begin(), payload->end());
        return true;
    }
    if (*proto != PROTO_TCP) return false;
    p.tcp = true;
    auto seq = l4.u32_be();
    l4.skip(4);
    auto off = l4.u8();
    auto flags = l4.u8();
    if (!seq || !flags) return false;
    // The upper four bits count 32-bit words from the start of the TCP header, so the seek below
    // also jumps over options: 0x80 gives 32.
    const std::size_t header = static_cast<std::size_t>(*off >> 4) * 4;
    p.seq = *seq;
    p.fin = *flags & 0x01;
    p.syn = *flags & 0x02;
    p.rst = *flags & 0x04;
    if (header < 20 || !l4.seek(header)) return false;
    auto payload = l4.take(l4.remaining());
    p.payload.assign(payload->begin(), payload->end());
    return true;
}

}  // namespace

std::vector<Packet> read_capture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> pc(pcap_open_offline(path.c_str(), err), pcap_close);
    if (!pc) {
        // libpcap's reason names the file already when the file cannot be opened.
        std::string why = err;
        if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
        throw CaptureError("can't read " + path + ": " + why);
    }
    const int linktype = pcap_datalink(pc.get());
    std::vector<Packet> out;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(pc.get(), &hdr, &data)) == 1) {
        // `caplen` is what was captured, which may be less than what was on the wire. `data`
        // belongs to libpcap and holds only until the next read, so decode_ip copies the payload
        // out.
        const core::ByteSpan frame(data, hdr->caplen);
        auto at = ip_offset(linktype, frame);
        if (!at || *at > frame.size()) continue;
        Packet p;
        p.time = static_cast<double>(hdr->ts.tv_sec) + static_cast<double>(hdr->ts.tv_usec) / 1e6;
        if (decode_ip(frame.subspan(*at), p)) out.push_back(std::move(p));
    }
    // The end of the file is reported by a different negative code, so only PCAP_ERROR counts as a
    // failure.
    if (rc == PCAP_ERROR) throw CaptureError("can't read " + path + ": " + pcap_geterr(pc.get()));
    return out;
}

std::string FlowKey::text() const {
    return src_ip + ":" + std::to_string(src_port) + " -> " + dst_ip + ":" +
           std::to_string(dst_port);
}

Delivery TcpReassembly::add(const Packet& p) {
    Delivery out{p.time, {}};
    Direction& d = _dirs[FlowKey{p.src_ip, p.src_port, p.dst_ip, p.dst_port}];
    if (p.syn) {
        // The SYN itself takes up one sequence number, so data starts at `seq + 1`. A new SYN on
        // the same addresses also discards whatever the old connection left waiting.
        d = Direction{true, p.seq + 1, {}};
        return out;
    }
    // Bare acknowledgements leave here, so they cannot set the start of a direction whose SYN is
    // missing.
    if (p.payload.empty()) return out;
    if (!d.started) d = Direction{true, p.seq, {}};
    d.early.emplace(p.seq, p.payload);
    // Serve every waiting segment that now touches the delivered end; sequence numbers wrap, so
    // positions are compared as signed distances from `next`.
    for (bool progress = true; progress;) {
        // The map is sorted by raw number, not by place in the stream: after a wrap, a segment may
        // come up before the one it follows. Passes are repeated until one delivers nothing.
        progress = false;
        for (auto it = d.early.begin(); it != d.early.end();) {
            // With `next` = 5 and a segment at 0xFFFFFFFE, the difference is 0xFFFFFFF9, or -7:
            // its first 7 bytes are already delivered.
            const auto ahead = static_cast<std::int32_t>(it->first - d.next);
            const auto& seg = it->second;
            if (ahead > 0) {
                ++it;
                continue;
            }
            // Widened before the sign changes, because the most negative 32-bit value has no
            // positive counterpart.
            const std::size_t already = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
            if (already < seg.size()) {
                out.bytes.insert(out.bytes.end(),
                                 seg.begin() + static_cast<std::ptrdiff_t>(already), seg.end());
                d.next += static_cast<std::uint32_t>(seg.size() - already);
                progress = true;
            }
            // Reached by delivered segments and by those that held only old bytes. `seg` refers
            // into this entry and must not be used afterwards.
            it = d.early.erase(it);
        }
    }
    return out;
}

std::size_t TcpReassembly::waiting() const {
    std::size_t n = 0;
    for (const auto& [k, d] : _dirs)
        for (const auto& [seq, seg] : d.early) n += seg.size();
    return n;
}

}  // namespace tavelo::capture
