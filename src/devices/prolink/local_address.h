// Our own address on the players' network: the IPv4 address the system would send from towards
// a player, the hardware address of the interface that holds it, and an interface's broadcast
// address. Socket and system calls; nothing is sent.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "prolink_packets.h"

namespace tavelo::prolink {

// Connects a UDP socket to (peer, PORT_ANNOUNCE) without sending and reads the local end.
// Throws std::system_error when the system has no route or the socket fails.
std::pair<std::string, Mac> local_address_for(const std::string& peer_ip);

// The MAC of the interface holding `own_ip`, from the system's interface list; when none
// matches, the machine's first hardware address, else all zeros.
Mac mac_for_ip(const std::string& own_ip);

struct InterfaceAddress {
    std::string name;
    std::string ip;
    std::string broadcast;  // the interface's broadcast address, or empty
};
// The IPv4 addresses of the named interface (empty name: every interface that is up, has a
// broadcast address and is not loopback), in the system's order.
std::vector<InterfaceAddress> interface_addresses(const std::string& name = {});

}  // namespace tavelo::prolink
