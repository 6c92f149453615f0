// Packets of a pcap or pcapng capture file (through libpcap), decoded down to IPv4 UDP and TCP,
// and TCP streams put back together in sequence order. The one capture reader of the device
// kinds: the Pro DJ Link and StageLinQ capture commands, and the tests that check our parsers
// against what real hardware sent, read through it. Nothing here opens a socket.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace tavelo::capture {

class CaptureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Packet {
    double time = 0;             // seconds since the epoch
    std::string src_ip, dst_ip;  // dotted quads
    std::uint16_t src_port = 0, dst_port = 0;
    bool tcp = false;  // else UDP
    std::uint32_t seq = 0;
    bool syn = false, fin = false, rst = false;
    // A UDP datagram's bytes as far as its length field says; a TCP segment's data.
    std::vector<std::uint8_t> payload;
};

// Every IPv4 UDP and TCP packet of the file, in file order (Ethernet, 802.1Q, Linux cooked or raw
// IP links); others are skipped, and so are fragments and packets whose headers do not fit what
// was captured. Throws CaptureError when the file cannot be read.
std::vector<Packet> read_capture(const std::string& path);

// One direction of a TCP connection.
struct FlowKey {
    std::string src_ip;
    std::uint16_t src_port = 0;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    auto operator<=>(const FlowKey&) const = default;
    std::string text() const;  // "a.b.c.d:p -> e.f.g.h:q"
};

struct Delivery {
    double time = 0;
    std::vector<std::uint8_t> bytes;
};

// Puts the segments of each direction in order: retransmitted bytes are dropped, segments that
// arrive early wait for the gap before them. A direction whose SYN was not captured starts at
// its first segment.
class TcpReassembly {
  public:
    // The bytes this packet makes deliverable in order, possibly none.
    Delivery add(const Packet& p);
    // How many bytes still wait behind a gap that was never filled, over all directions.
    std::size_t waiting() const;

  private:
    struct Direction {
        bool started = false;
        std::uint32_t next = 0;
        std::map<std::uint32_t, std::vector<std::uint8_t>> early;
    };
    std::map<FlowKey, Direction> _dirs;
};

}  // namespace tavelo::capture
