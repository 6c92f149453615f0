/*
 * Replays a packet capture and reports what could be read from it and what could not. Discovery
 * packets get a pass of their own first, so devices and main ports are known before the TCP pass
 * decides which side of a connection is the server. TCP payload is reassembled and split into
 * messages; main connections supply the service ports that help name the service connections, and
 * state map values from devices are kept per deck. Failures are tallied by reason and the run goes
 * on.
 */
#include "devices/stagelinq/stagelinq_capture.h"

#include <optional>
#include <set>
#include <tuple>

#include "devices/capture/pcap_capture.h"
#include "devices/stagelinq/stagelinq_decks.h"
#include "devices/stagelinq/stagelinq_stream.h"

namespace tavelo::stagelinq {

namespace {

using Endpoint = std::pair<std::string, std::uint16_t>;

// Each direction has its own parser, because a message can span packets and one side's leftover
// bytes must not mix with the other's. Both are empty until connection() knows the framing, and
// filled before the connection is stored.
struct Connection {
    Endpoint server;
    Framing framing = Framing::service;
    std::string service;  // from the client's greeting or the device's announcement
    std::optional<StreamParser> to_server, to_client;
};

class Analysis {
  public:
    // Keeps a reference, so the packets must outlive this object. run() moves the report out, so
    // an instance serves one run.
    explicit Analysis(const std::vector<capture::Packet>& packets) : _packets(packets) {}

    CaptureReport run() {
        for (const auto& p : _packets)
            if (!p.tcp && (p.dst_port == DISCOVERY_PORT || p.src_port == DISCOVERY_PORT))
                discovery(p);
        for (const auto& p : _packets)
            if (p.tcp) tcp(p);
        return std::move(_report);
    }

  private:
    void bad(const std::string& why) { ++_report.bad[why]; }

    // The result points into a vector and holds only until discovery() adds another device, so
    // callers use it at once and do not store it.
    CapturedDevice* device_at(const std::string& ip) {
        for (auto& d : _report.devices)
            if (d.ann.ip == ip) return &d;
        return nullptr;
    }

    void discovery(const capture::Packet& p) {
        auto a = parse_discovery(p.payload, p.src_ip);
        if (!a) return bad("discovery: " + a.error);
        ++_report.discovery;
        if (auto* d = device_at(p.src_ip)) {
            // A device sends one announcement per piece of software it runs; the one with a
            // main port is the one clients connect to.
            if (a->port != 0 || d->ann.port == 0) d->ann = *a;
        } else {
            _report.devices.push_back({*a, {}});
        }
        // Each non-zero port stays in the set, even after a later announcement replaces the
        // device's entry.
        if (a->port) _main_ports.insert({p.src_ip, a->port});
    }

    Connection& connection(const capture::Packet& p) {
        const Endpoint src{p.src_ip, p.src_port}, dst{p.dst_ip, p.dst_port};
        // Ordering the endpoints gives both directions the same key. minmax() returns references
        // to src and dst, which live until emplace() has copied them.
        const auto key = std::minmax(src, dst);
        auto it = _conns.find(key);
        if (it != _conns.end()) return it->second;
        Connection c;
        // The server is the side the SYN went to, else the side of an announced main port.
        c.server = (p.syn || _main_ports.count(dst) || !_main_ports.count(src)) ? dst : src;
        c.framing = _main_ports.count(c.server) ? Framing::main : Framing::service;
        c.to_server.emplace(c.framing);
        c.to_client.emplace(c.framing == Framing::main ? Framing::main : Framing::service);
        return _conns.emplace(key, std::move(c)).first->second;
    }

    void tcp(const capture::Packet& p) {
        Connection& c = connection(p);
        auto delivered = _reassembly.add(p);
        if (delivered.bytes.empty()) return;
        const bool to_server = Endpoint{p.dst_ip, p.dst_port} == c.server;
        StreamParser& parser = to_server ? *c.to_server : *c.to_client;
        // Comparing the state before and after the feed counts the moment a stream breaks, not
        // each packet after it.
        const bool was_broken = parser.broken();
        parser.feed(delivered.bytes);
        while (auto m = parser.next()) message(c, to_server, *m);
        if (parser.broken() && !was_broken) bad("stream: " + parser.error());
    }

    void message(Connection& c, bool to_server, const StreamMessage& m) {
        if (c.framing == Framing::main || m.greeting) return main_message(c, to_server, m.bytes);
        // Looked up again while still empty, since the announcement naming this port may come
        // later in the capture than the first frames.
        if (c.service.empty()) c.service = service_at(c.server);
        if (c.service != SERVICE_STATEMAP) {
            ++_report.other_frames;
            return;
        }
        auto s = read_statemap(m.bytes);
        if (!s) return bad("state map: " + s.error);
        if (s->kind != STATEMAP_JSON) {
            ++_report.state_other;
            return;
        }
        ++_report.state_values;
        auto deck = split_deck_path(s->path);
        auto* d = device_at(c.server.first);
        // Later values for a path replace earlier ones, so the report ends with the last state
        // seen. Values sent to the server, or without a deck or a known device, are only counted.
        if (!to_server && deck && d)
            _report.deck_values[d->ann.device + " " + deck->first][deck->second] = s->value.dump();
    }

    void main_message(Connection& c, bool to_server, const Bytes& bytes) {
        auto m = parse_main(bytes);
        if (!m) return bad("main connection: " + m.error);
        ++_report.main_messages;
        auto* a = std::get_if<ServicesAnnouncement>(&*m.value);
        if (!a) return;
        if (c.framing == Framing::service) {
            c.service = a->service;  // the greeting names the service
        } else if (!to_server) {
            // service_at() searches these ports to name a connection that showed no greeting.
            if (auto* d = device_at(c.server.first)) d->services[a->service] = a->port;
        }
    }

    std::string service_at(const Endpoint& server) {
        if (auto* d = device_at(server.first))
            for (const auto& [name, port] : d->services)
                if (port == server.second) return name;
        return {};
    }

    const std::vector<capture::Packet>& _packets;
    CaptureReport _report;
    std::set<Endpoint> _main_ports;
    std::map<std::pair<Endpoint, Endpoint>, Connection> _conns;
    capture::TcpReassembly _reassembly;
};

}  // namespace

std::size_t CaptureReport::bad_total() const {
    std::size_t n = 0;
    for (const auto& [why, count] : bad) n += count;
    return n;
}

CaptureReport analyse_capture(const std::string& path) {
    const auto packets = capture::read_capture(path);
    return Analysis(packets).run();
}

}  // namespace tavelo::stagelinq
