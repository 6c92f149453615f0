// tavelo-sim-prolink: players and a mixer on a Pro DJ Link network, for the tests and for trying
// the kind by hand. Meant to run inside a network namespace of its own (ip netns exec ...): it
// announces itself on the interface it is given and sends to the virtual players it hears.
// Each player shares the stick in its USB slot over NFS (portmapper, mount and NFS v2 on UDP, as
// the players do), and its database service answers from the script's tracks or that stick.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/program_help.h"
#include "devices/nfs/nfs_server.h"
#include "devices/prolink/db_service_server.h"
#include "devices/prolink/local_address.h"
#include "devices/prolink/prolink_packets.h"
#include "devices/prolink/stick_index.h"

using namespace tavelo;
using namespace tavelo::prolink;

namespace {

// Runs a simulated booth in which threads share one Booth under its lock. The main thread sets up
// the players and then runs the script, whose steps change player status, tracks and sticks. One
// thread broadcasts keep-alives and sends the current status to known listeners, while another
// finds those listeners from the keep-alives it receives. The database services call back into the
// same Booth to look tracks up. This flag ends the loops; the threads are joined and the services
// dropped before the Booth goes.
std::atomic<bool> g_stop{false};

using StickIndex = std::map<std::uint32_t, TrackMetadata>;

// The unique_ptr members make this move-only, so main creates each player in place in the booth's
// map and fills it there. status and stick change under Booth::lock.
struct SimPlayer {
    int number = 0;
    std::string ip;
    PlayerStatus status;
    std::unique_ptr<DbServiceServer> db;
    std::unique_ptr<nfs::Server> nfs;
    StickIndex stick;  // the tracks of the stick in the USB slot, for the database service
};

// lock guards the maps once the threads run. Entries of a std::map stay where they are when others
// are added, so references to a player remain valid.
struct Booth {
    std::mutex lock;
    std::map<int, SimPlayer> players;
    std::map<std::uint32_t, TrackMetadata> tracks;
    std::map<std::string, bool> listeners;  // virtual players heard: ip
    std::string mixer_ip;
    std::string broadcast;
};

// Several threads print, so the mutex keeps lines whole, and endl flushes each one so that a
// reader on a pipe sees it at once. It takes no other lock, which is why it may be called with
// booth.lock held.
void say(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::cout << line << std::endl;
}

// A stick's folder into player p's USB slot ("/C/" over NFS). Its export database, when it has
// one we can read, is what the player's database service answers from. Under booth.lock.
void insert_stick(SimPlayer& p, const std::filesystem::path& folder) {
    // Cleared first, so that a missing or unreadable database leaves an empty index and not the
    // tracks of the stick that was there before.
    p.stick.clear();
    std::ifstream in(folder / "PIONEER" / "rekordbox" / "export.pdb", std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    try {
        // A file that can't be opened gives no bytes and is passed over quietly; only one that has
        // content but fails to parse is reported below.
        if (!bytes.empty()) p.stick = stick_index(std::move(bytes));
    } catch (const std::exception& e) {
        say("player " + std::to_string(p.number) + ": unreadable export.pdb (" + e.what() + ")");
    }
    // The folder is shared even when its database could not be indexed, so its files can still be
    // fetched over NFS.
    p.nfs->set_export("/C/", folder);
    p.status.usb_mounted = true;
    say("player " + std::to_string(p.number) + ": stick inserted, " +
        std::to_string(p.stick.size()) + " tracks");
}

// Undoes insert_stick, but leaves the rest of the status alone: a loaded track stays loaded and a
// playing deck goes on playing. Tracks defined by the script can still be looked up. Call it under
// booth.lock.
void eject_stick(SimPlayer& p) {
    p.nfs->remove_export("/C/");
    p.stick.clear();
    p.status.usb_mounted = false;
}

// Returns a bound UDP socket that the caller closes, or -1 when the bind fails. Port 0 lets the
// system choose a free port.
int udp_socket(const std::string& bind_ip, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The reuse options must be set before bind to have effect; they let other sockets that set
    // them too share the port. SO_BROADCAST is needed before the system accepts a send to a
    // broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The result of the send is ignored: announce repeats its packets, so a lost one is made good by a
// later round.
void send_to(int fd, const std::string& ip, int port, const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Keep-alives of every device every 1.5 s, and each player's status to every virtual player
// heard, five times a second.
void announce(Booth& booth) {
    // One socket per device address, opened at first use, so that each packet leaves with the
    // address of the player or mixer it speaks for. Only this thread uses the map, so it needs no
    // lock.
    std::map<std::string, int> fds;
    auto fd_for = [&](const std::string& ip) {
        if (!fds.count(ip)) fds[ip] = udp_socket(ip, 0);
        return fds[ip];
    };
    int tick = 0;
    while (!g_stop) {
        {
            std::lock_guard<std::mutex> g(booth.lock);
            // The mixer counts as a device: two players and a mixer announce 3.
            int devices = int(booth.players.size()) + (booth.mixer_ip.empty() ? 0 : 1);
            // Eight ticks of 200 ms put 1.6 s, plus the time spent sending, between two rounds of
            // keep-alives. Tick 0 sends a round at once.
            if (tick % 8 == 0) {
                for (auto& [n, p] : booth.players)
                    send_to(fd_for(p.ip), booth.broadcast, PORT_ANNOUNCE,
                            build_keepalive(n, Mac{2, 0, 0, 0, 0, std::uint8_t(n)}, p.ip,
                                            "CDJ-2000nexus", devices));
                if (!booth.mixer_ip.empty()) {
                    // The mixer's number 33 lies outside the players' range of 1 to 4, so the two
                    // can't clash.
                    Bytes k = build_keepalive(33, Mac{2, 0, 0, 0, 0, 33}, booth.mixer_ip,
                                              "DJM-2000nexus", devices);
                    k[52] = 2;
                    send_to(fd_for(booth.mixer_ip), booth.broadcast, PORT_ANNOUNCE, k);
                }
            }
            // Runs on every tick, so a script step shows in the next status packet. Four players
            // and two listeners make 8 packets a tick.
            for (auto& [n, p] : booth.players)
                for (const auto& [ip, _] : booth.listeners)
                    send_to(fd_for(p.ip), ip, PORT_STATUS, build_cdj_status(p.status));
        }
        ++tick;
        // Sleeps after the lock is released, so script steps and database lookups can get in
        // between ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto& [ip, fd] : fds) close(fd);
}

// Learns the virtual players from their keep-alives.
void listen(Booth& booth) {
    int fd = udp_socket("0.0.0.0", PORT_ANNOUNCE);
    if (fd < 0) {
        say("can't listen on UDP 50000");
        return;
    }
    while (!g_stop) {
        // The 200 ms timeout lets the loop notice g_stop even when nothing arrives.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        std::uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        auto peer = parse_keepalive(ByteSpan(buf, std::size_t(n)));
        if (!peer) continue;
        std::lock_guard<std::mutex> g(booth.lock);
        // The simulator's own broadcasts can arrive here too. Without this check its players and
        // mixer would be entered as listeners and be sent status.
        bool ours = peer->ip == booth.mixer_ip;
        for (const auto& [num, pl] : booth.players) ours = ours || pl.ip == peer->ip;
        // Each address is announced once and stays a listener until the program ends, even if its
        // keep-alives stop.
        if (!ours && !booth.listeners.count(peer->ip)) {
            booth.listeners[peer->ip] = true;
            say("heard " + peer->name + " (player " + std::to_string(peer->number) + ") at " +
                peer->ip);
        }
    }
    close(fd);
}

// One script line: track ID SECONDS BPM KEY ARTIST - TITLE | load P ID | play P | pause P |
// stop P | fader P up|down | master P | insert P FOLDER | eject P | wait SECONDS. Blank lines and
// # comments are skipped.
bool step(Booth& booth, const std::string& line) {
    // Returns false for an unknown player or verb, and true for a step done, a wait or a skipped
    // line. The caller carries on after a false and only remembers it for the exit status.
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#') return true;
    if (verb == "wait") {
        double s = 0;
        in >> s;
        // Sleeps in slices of 100 ms so that a stop cuts a long wait short: 2.5 gives 25 slices,
        // and 0.05 rounds down to none. This comes before the lock is taken, so the other threads
        // keep running meanwhile.
        for (int i = 0; i < int(s * 10) && !g_stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }
    std::lock_guard<std::mutex> g(booth.lock);
    if (verb == "track") {
        std::uint32_t id;
        TrackMetadata md;
        std::int64_t seconds;
        double bpm;
        in >> id >> seconds >> bpm >> md.key;
        std::string rest;
        // Takes the rest of the line after the leading blanks, so artist and title may hold
        // spaces.
        std::getline(in >> std::ws, rest);
        // The first " - " divides: "Ann - Tide - Dub" gives artist "Ann" and title "Tide - Dub".
        // Without one, the whole text is the title and the artist is empty.
        auto dash = rest.find(" - ");
        md.artist = dash == std::string::npos ? "" : rest.substr(0, dash);
        md.title = dash == std::string::npos ? rest : rest.substr(dash + 3);
        md.duration_s = seconds;
        md.bpm = bpm;
        // A repeated ID replaces the earlier track, but a player that has already loaded it keeps
        // the tempo copied at load time.
        booth.tracks[id] = md;
        return true;
    }
    // A missing or non-numeric player reads as 0, which no player has, so the check below rejects
    // it.
    int n = 0;
    in >> n;
    auto it = booth.players.find(n);
    if (it == booth.players.end()) {
        say("no player " + std::to_string(n) + ": " + line);
        return false;
    }
    PlayerStatus& st = it->second.status;
    say("step: " + line);
    if (verb == "load") {
        std::uint32_t id = 0;
        in >> id;
        // The track is marked as coming from the player's own slot 3, the one slot the lookup in
        // main answers for.
        st.src_player = n;
        st.slot = 3;
        st.track_type = TRACK_REKORDBOX;
        st.rekordbox_id = id;
        st.play_state = 2;  // cued
        st.flags &= ~F_PLAY;
        // Only the script's tracks supply a tempo here. An ID known only from the stick, or not at
        // all, still loads, with no tempo in the status.
        auto t = booth.tracks.find(id);
        st.bpm = t != booth.tracks.end() ? t->second.bpm : std::nullopt;
    } else if (verb == "play") {
        st.play_state = 3;
        st.flags |= F_PLAY;
    } else if (verb == "pause" || verb == "stop") {
        // Stop returns to state 2, the same as after a load, while pause has its own state 5. Both
        // clear F_PLAY, so state and flag agree.
        st.play_state = verb == "pause" ? 5 : 2;
        st.flags &= ~F_PLAY;
    } else if (verb == "fader") {
        std::string how;
        in >> how;
        if (how == "up")
            st.flags |= F_ON_AIR;
        else
            st.flags &= ~F_ON_AIR;
    } else if (verb == "master") {
        // Taken from every player first, so at most one holds the master flag.
        for (auto& [m, p] : booth.players) p.status.flags &= ~F_MASTER;
        st.flags |= F_MASTER;
    } else if (verb == "insert") {
        std::string folder;
        // Reads to the end of the line, so the folder may contain spaces.
        std::getline(in >> std::ws, folder);
        insert_stick(it->second, folder);
    } else if (verb == "eject") {
        eject_stick(it->second);
    } else {
        say("unknown step: " + line);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const core::ProgramHelp help{
        .name = "tavelo-sim-prolink",
        .summary =
            "Simulates Pioneer players and a mixer on a Pro DJ Link network: keep-alives, "
            "player status sent to every virtual player heard, and each player's database "
            "service answering from the script's track list or the stick in its USB slot. Run it "
            "inside a network namespace of its own, never on a real network.",
        .usage = {"--interface NAME [--players N] [--no-mixer] [--stick P=FOLDER]... "
                  "[--portmap-port N] [--script FILE]"},
        .options = {{"--interface NAME",
                     "the interface to use; its IPv4 addresses go to the players in order, and "
                     "the mixer takes the next one (required)"},
                    {"--players N", "2 to 4 players, numbered from 1 (default 2)"},
                    {"--no-mixer", "no mixer on the network"},
                    {"--stick P=FOLDER",
                     "player P starts with FOLDER (a stick holding PIONEER/rekordbox/export.pdb) "
                     "in its USB slot"},
                    {"--portmap-port N",
                     "the UDP port of each player's portmapper, mount and NFS service (default "
                     "111)"},
                    {"--script FILE",
                     "steps, one a line: track ID SECONDS BPM KEY ARTIST - TITLE, load P ID, play "
                     "P, pause P, stop P, fader P up|down, master P, insert P FOLDER, eject P, "
                     "wait SECONDS; FILE may be a named pipe that steps are written to"}},
        .notes = {"Without a script the players stay empty until stopped (Ctrl-C). A database "
                  "query is printed as \"db: player P asked for ID\". Each player shares the "
                  "stick in its USB slot as the NFS export /C/, as Pioneer players do."}};
    if (auto code = core::answer_help_or_version(argc, argv, help)) return *code;
    std::string iface, script;
    int players = 2;
    int portmap_port = 111;  // the portmapper's own port, where a player answers RPC
    bool mixer = true;
    std::map<int, std::string> sticks;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it returns. At the end of the line it returns an empty string,
        // which the checks below turn down for the interface, the player count and the port, since
        // atoi reads it as 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--interface")
            iface = value();
        else if (a == "--players")
            players = std::atoi(value().c_str());
        else if (a == "--no-mixer")
            mixer = false;
        else if (a == "--script")
            script = value();
        else if (a == "--portmap-port")
            portmap_port = std::atoi(value().c_str());
        else if (a == "--stick") {
            const std::string v = value();
            // Splits at the first '=', so a folder may contain one: "2=/sets/a=b" puts "/sets/a=b"
            // into player 2. A second --stick for the same player replaces the first.
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq + 1 == v.size())
                return core::usage_error(help.name, "--stick needs P=FOLDER");
            sticks[std::atoi(v.substr(0, eq).c_str())] = v.substr(eq + 1);
        } else
            return core::usage_error(help.name, "unknown argument " + a);
    }
    if (iface.empty()) return core::usage_error(help.name, "give the --interface");
    if (players < 2 || players > 4) return core::usage_error(help.name, "2 to 4 players");
    // Checked before the port is narrowed to 16 bits below, where 65536 would turn into 0.
    if (portmap_port <= 0 || portmap_port > 65535)
        return core::usage_error(help.name, "--portmap-port needs a port number");
    // Waits until all arguments are read, because --players may come after --stick. A player that
    // isn't a number reads as 0 and is refused here.
    for (const auto& [n, folder] : sticks)
        if (n < 1 || n > players)
            return core::usage_error(help.name, "no player " + std::to_string(n) + " for --stick");
    auto addrs = interface_addresses(iface);
    if (int(addrs.size()) < players + (mixer ? 1 : 0)) {
        std::cerr << help.name << ": " << iface << " needs " << players + (mixer ? 1 : 0)
                  << " IPv4 addresses\n";
        return core::EXIT_FAILED;
    }
    // Without SA_RESTART, so a stop also ends a script read that waits on a named pipe.
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = true; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    Booth booth;
    booth.broadcast = addrs[0].broadcast.empty() ? "255.255.255.255" : addrs[0].broadcast;
    // The lookups take this same lock, so a query that arrives early waits until every player and
    // stick is in place.
    std::unique_lock<std::mutex> setup(booth.lock);  // the database services start answering
    for (int n = 1; n <= players; ++n) {
        SimPlayer& p = booth.players[n];
        p.number = n;
        p.ip = addrs[std::size_t(n - 1)].ip;
        p.status.player = n;
        // May be called while the script runs, hence the lock. n is copied because the loop
        // variable changes; booth is held by reference, so it must outlive the service. A script
        // track wins over a stick track with the same ID.
        auto lookup = [&booth, n](int slot, std::uint32_t id) -> std::optional<TrackMetadata> {
            say("db: player " + std::to_string(n) + " asked for " + std::to_string(id));
            std::lock_guard<std::mutex> g(booth.lock);
            if (slot != 3) return std::nullopt;
            if (auto it = booth.tracks.find(id); it != booth.tracks.end()) return it->second;
            const StickIndex& stick = booth.players.at(n).stick;
            if (auto it = stick.find(id); it != stick.end()) return it->second;
            return std::nullopt;
        };
        p.db = std::make_unique<DbServiceServer>(p.ip, lookup);
        try {
            p.nfs = std::make_unique<nfs::Server>(
                nfs::Server::Exports{},
                nfs::ServerOptions{.address = p.ip, .port = std::uint16_t(portmap_port)});
        } catch (const std::exception& e) {
            std::cerr << help.name << ": " << e.what() << "\n";
            return core::EXIT_FAILED;
        }
        if (sticks.count(n)) insert_stick(p, sticks[n]);
    }
    // Players hold addresses 0 to players - 1, so with two players the mixer gets the third
    // address, index 2.
    if (mixer) booth.mixer_ip = addrs[std::size_t(players)].ip;
    setup.unlock();
    say("booth: " + std::to_string(players) + " players" + (mixer ? " and a mixer" : "") + " on " +
        iface);
    std::thread tx([&] { announce(booth); });
    std::thread rx([&] { listen(booth); });
    int code = core::EXIT_OK;
    if (!script.empty()) {
        // Opening a named pipe for reading blocks until something opens it for writing.
        std::ifstream in(script);
        if (!in) {
            std::cerr << help.name << ": can't read " << script << "\n";
            code = core::EXIT_FAILED;
            // Stopping, not returning, takes the normal way out: destroying a std::thread that has
            // not been joined would terminate the program.
            g_stop = true;
        }
        std::string line;
        // A failed step doesn't end the script; the remaining lines still run and the exit status
        // tells of it.
        while (!g_stop && std::getline(in, line))
            if (!step(booth, line)) code = core::EXIT_USAGE;
        say("script done");
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both threads use booth by reference, so they must have ended before it is taken apart.
    tx.join();
    rx.join();
    // The services go before the booth they answer from: a query still being answered reads
    // the players' map, which must not be taken apart under it.
    for (auto& [n, p] : booth.players) {
        p.db.reset();
        p.nfs.reset();
    }
    return code;
}
