/*
 * Sorts captured UDP datagrams by destination port, reads them as keep-alives or player statuses,
 * and reports the result as text. add() files each datagram on those two ports as a good value, as
 * another packet type, or as bad under its reason. text() can be called at any point, as it only
 * renders what has been gathered so far.
 */
#include "prolink_capture.h"

#include <iomanip>
#include <sstream>

namespace tavelo::prolink {

void CaptureSummary::add(const capture::Packet& d) {
    if (d.tcp) return;
    if (d.dst_port == PORT_ANNOUNCE) {
        auto k = read_keepalive(d.payload);
        if (k.value) {
            ++_keepalives;
            // A later keep-alive replaces the earlier one, so two devices that claim the same
            // number show up as one.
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
        // The mixer flag is tested first, so a mixer is named as such whatever its number.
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
        // "playing" needs the play flag as well as state 3 or 4, so "not playing (state 3)" can
        // appear; the raw state is printed to show this.
        o << ", " << (s.playing() ? "playing" : "not playing") << " (state " << s.play_state << ")"
          << ", " << (s.on_air() ? "on air" : "not on air");
        if (s.master()) o << ", master";
        // A tempo of 128 prints as "128.00". The precision of 2 stays set afterwards, which does
        // not affect the integers that follow.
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
