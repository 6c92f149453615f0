// What the Pro DJ Link devices of a capture sent, as the capture command prints it: each device
// seen, each player's last status, and the packets that were bad. The packets come from the
// capture reader (devices/capture).
#pragma once
#include <map>
#include <string>

#include "devices/capture/pcap_capture.h"
#include "prolink_packets.h"

namespace tavelo::prolink {

class CaptureSummary {
  public:
    // Reads one UDP datagram sent to the announce or status port; other packets are ignored.
    void add(const capture::Packet& d);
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
