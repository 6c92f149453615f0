// The UDP datagrams of a pcap or pcapng capture (read with libpcap), and the summary the capture
// command prints: each device seen, each player's last status, and the packets that were bad.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "prolink_packets.h"

namespace tavelo::prolink {

struct Datagram {
    std::string src_ip;
    std::string dst_ip;
    int src_port = 0;
    int dst_port = 0;
    Bytes payload;
};

// IPv4 UDP datagrams over Ethernet (VLAN tags skipped), Linux cooked or raw IP captures; other
// frames are skipped. Throws std::runtime_error when the file cannot be read as a capture.
std::vector<Datagram> read_capture(const std::string& path);

class CaptureSummary {
  public:
    // Reads one datagram sent to the announce or status port; others are ignored.
    void add(const Datagram& d);
    std::string text() const;

    const std::map<int, Peer>& devices() const { return _devices; }
    const std::map<int, PlayerStatus>& statuses() const { return _statuses; }
    int bad_count() const;
    int keepalives() const { return _keepalives; }
    int player_statuses() const { return _player_statuses; }

  private:
    std::map<int, Peer> _devices;
    std::map<int, PlayerStatus> _statuses;
    std::map<std::string, int> _bad;  // "port 50002: too short" -> count
    int _keepalives = 0;
    int _player_statuses = 0;
    int _other = 0;
};

}  // namespace tavelo::prolink
