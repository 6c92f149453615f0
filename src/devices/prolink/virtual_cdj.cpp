/*
 * Takes part in a Pro DJ Link network through four long-lived threads that meet in the members
 * under `_lock`. Keep-alives fill `_peers`, which decides our player number, where database
 * queries go and whose media is read. A status packet updates `_tracks` and takes metadata from a
 * stick index or the cache; when neither has a title, a query thread fetches it and writes it to
 * both cache and tracks. current() then only reads `_tracks`. The log and stick callbacks run with
 * neither lock held, so they can call the getters here.
 */
#include "virtual_cdj.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db_server.h"
#include "devices/nfs/prolink_nfs.h"
#include "library/normalize.h"
#include "local_address.h"
#include "stick_index.h"

namespace tavelo::prolink {
namespace {

// A UDP socket bound to `port` on all interfaces, shared with other listeners on the machine
// (rekordbox may hold the same ports), broadcast allowed. -1 and `error` set on failure.
int bind_udp(int port, std::string& error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // The reuse options have to be set before bind(), which is where the kernel decides whether
    // the port can be shared.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is turned into text before close(), which may overwrite it.
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// One datagram, or nothing after a short wait (so the loop sees its stop event).
std::optional<Bytes> receive(int fd, std::string* from) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both count as no datagram, so an idle listener looks at its stop
    // event about four times a second.
    if (poll(&p, 1, 250) <= 0) return std::nullopt;
    // recvfrom cuts a longer datagram to 2048 bytes; an empty one comes back as an empty buffer,
    // not as nothing.
    Bytes buf(2048);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    buf.resize(std::size_t(n));
    if (from) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
        *from = text;
    }
    return buf;
}

// Linux refuses a name longer than 15 characters instead of cutting it, so callers pass names
// already cut.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// The threads start in the body, once every member is built, because they use the locks and maps
// at once. Without start_network nothing runs by itself, and the caller drives handle_keepalive(),
// handle_status(), next_keepalive() and poll_media_once().
VirtualCDJ::VirtualCDJ(VirtualCDJOptions options, Log log)
    : _options(std::move(options)), _log(std::move(log)) {
    if (!_options.start_network) return;
    _threads.emplace_back([this] { announce_loop(); });
    _threads.emplace_back([this] { status_loop(); });
    _threads.emplace_back([this] { keepalive_loop(); });
    _threads.emplace_back([this] { media_loop(); });
}

VirtualCDJ::~VirtualCDJ() { stop(); }

// `_stopped` is set and `_queries` moved out in one locked section, matching the check in
// fetch_metadata(): a query is either in the moved list and joined here, or it never starts. The
// joins happen outside `_lock`, since a finishing query needs that lock to store its result and
// joining under it would deadlock. A query under way is waited for, not interrupted.
void VirtualCDJ::stop() {
    _stop.set();
    std::vector<std::thread> threads;
    {
        core::MutexLock g(_lock);
        if (_stopped) return;
        _stopped = true;
        threads = std::move(_queries);
    }
    for (auto& t : _threads)
        if (t.joinable()) t.join();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

double VirtualCDJ::now() const {
    return _options.clock ? _options.clock->now() : core::system_clock().now();
}

void VirtualCDJ::set_log(Log log) {
    core::MutexLock g(_log_lock);
    _log = std::move(log);
}

// Calls a copy after releasing `_log_lock`, so a slow callback does not hold up set_log() and one
// that calls set_log() does not deadlock. A call already under way can therefore still use the old
// callback after set_log() has returned.
void VirtualCDJ::log(const std::string& line) const {
    Log copy;
    {
        core::MutexLock g(_log_lock);
        copy = _log;
    }
    if (copy) copy(line);
}

void VirtualCDJ::set_on_sticks(OnSticks on_sticks) {
    core::MutexLock g(_log_lock);
    _on_sticks = std::move(on_sticks);
}

library::StickDatabases VirtualCDJ::stick_databases() const {
    core::MutexLock g(_lock);
    library::StickDatabases out;
    for (const auto& [key, stick] : _sticks) out[key] = stick->database;
    return out;
}

// Keeps a stick only while its player is in `_peers`. That list is pruned in next_keepalive(), so
// a silent player's sticks go on the first media pass after it has timed out.
bool VirtualCDJ::drop_vanished_sticks() {
    core::MutexLock g(_lock);
    std::set<int> live;
    for (const auto& p : _peers)
        if (!p.is_mixer) live.insert(p.number);
    return std::erase_if(_sticks, [&](const auto& e) { return !live.count(e.first.first); }) > 0;
}

// Works from a snapshot of the peers, because `_lock` must not be held across the NFS calls. Each
// player has its own try block: one that fails keeps the sticks already known from it and does not
// stop the pass for the others.
void VirtualCDJ::poll_media_once() {
    // Slot 3 (USB) is exported as "/C/", slot 2 (SD) as "/B/".
    static const std::pair<int, const char*> SLOT_EXPORTS[] = {{3, "/C/"}, {2, "/B/"}};
    std::vector<Peer> players;
    for (const auto& p : peers())
        if (!p.is_mixer) players.push_back(p);
    bool changed = drop_vanished_sticks();
    // What this pass has already obtained, by address and export, so two device numbers at one
    // address cause one download and share one Stick.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Stick>> fetched;
    for (const auto& p : players) {
        try {
            nfs::Client client(p.ip, {.portmap_port = _options.nfs_portmap_port});
            const auto exports = client.exports();
            for (const auto& [slot, x] : SLOT_EXPORTS) {
                const std::pair<int, int> key{p.number, slot};
                const bool listed = std::find(exports.begin(), exports.end(), x) != exports.end();
                bool known;
                std::shared_ptr<const Stick> shared;
                {
                    core::MutexLock g(_lock);
                    known = _sticks.count(key) > 0;
                    // Another device number at the same address showing the same medium.
                    for (const auto& [k, v] : _sticks)
                        for (const auto& q : _peers)
                            if (k.second == slot && q.number == k.first && q.ip == p.ip) shared = v;
                }
                if (listed && !known) {
                    // Sources are tried in order of cost: this pass's result, a stick already held
                    // for another number at the address, then a download. If the download or the
                    // parsing throws, the entry stays null and `_sticks` is untouched, so the next
                    // pass tries again.
                    auto& stick = fetched[{p.ip, x}];
                    if (!stick) stick = shared;
                    if (!stick) {
                        auto bytes = client.fetch(x);
                        auto made = std::make_shared<Stick>();
                        // stick_index() takes its argument by value, so the index is built from a
                        // copy before the bytes are moved into `database`. In the other order it
                        // would get a moved-from buffer.
                        made->index = stick_index(bytes);
                        made->database = std::move(bytes);
                        log("Pro DJ Link: read " + std::to_string(made->index.size()) +
                            " tracks from player " + std::to_string(p.number) + "'s " +
                            slot_name(slot));
                        stick = made;
                    }
                    core::MutexLock g(_lock);
                    _sticks[key] = stick;
                    changed = true;
                } else if (!listed && known) {
                    core::MutexLock g(_lock);
                    _sticks.erase(key);
                    changed = true;
                }
            }
            _media_failing.erase(p.number);
        } catch (const std::exception& e) {
            // insert() reports true only for a number not yet in the set, so a player that keeps
            // failing is logged once. A pass that gets through all its slots removes the number,
            // and the next failure is logged again.
            if (_media_failing.insert(p.number).second)
                log("Pro DJ Link: couldn't read player " + std::to_string(p.number) +
                    "'s media: " + e.what());
        }
    }
    if (!changed) return;
    OnSticks on_sticks;
    {
        core::MutexLock g(_log_lock);
        on_sticks = _on_sticks;
    }
    if (!on_sticks) return;
    try {
        // The callback gets the whole set, not the difference. Its exceptions are caught here
        // because one that escaped a thread function would end the process.
        on_sticks(stick_databases());
    } catch (const std::exception& e) {
        log(std::string("Pro DJ Link: couldn't use the new stick: ") + e.what());
    }
}

void VirtualCDJ::media_loop() {
    pthread_setname_np(pthread_self(), "prolink-media");
    // Waiting out the listening time first gives keep-alives a chance to fill `_peers`; an earlier
    // pass would find no players to ask.
    if (_stop.wait_for(_options.listen_s)) return;
    do {
        poll_media_once();
    } while (!_stop.wait_for(_options.media_poll_s));
}

std::optional<int> VirtualCDJ::number() const {
    core::MutexLock g(_lock);
    return _number;
}

std::vector<Peer> VirtualCDJ::peers() const {
    core::MutexLock g(_lock);
    return _peers;
}

std::optional<TrackMetadata> VirtualCDJ::cached(const TrackKey& k) const {
    core::MutexLock g(_lock);
    auto it = _metadata_cache.find(k);
    if (it == _metadata_cache.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> VirtualCDJ::connected() const {
    std::vector<Peer> peers = this->peers();
    std::sort(peers.begin(), peers.end(),
              [](const Peer& a, const Peer& b) { return a.number < b.number; });
    std::vector<std::string> out;
    for (const auto& p : peers)
        out.push_back(p.name + " (player " + std::to_string(p.number) + ")");
    return out;
}

// Replaces a known peer in place, which keeps the order of first sighting, and renews `seen` so it
// does not time out. Our own broadcasts come back to this listener and are dropped only when both
// number and address match, so another device using our number is still recorded.
void VirtualCDJ::handle_keepalive(Peer p, std::optional<double> at) {
    p.seen = at.value_or(now());
    bool found = false;
    {
        core::MutexLock g(_lock);
        if (_number && p.number == *_number && p.ip == _ip) return;  // our own broadcast
        for (auto& old : _peers)
            if (old.number == p.number) {
                old = p;
                found = true;
            }
        if (!found) _peers.push_back(p);
    }
    if (!found)
        log("Pro DJ Link: found " + p.name + " (player " + std::to_string(p.number) + ") at " +
            p.ip);
}

std::optional<Bytes> VirtualCDJ::next_keepalive() {
    std::string joined, error;
    std::optional<Bytes> packet;
    {
        core::MutexLock g(_lock);
        const double t = now();
        // Peers expire only here, before a number is chosen, so the number of a device that has
        // gone silent counts as free.
        std::erase_if(_peers, [t](const Peer& p) { return t - p.seen >= PEER_TIMEOUT_S; });
        if (!_number) {
            const Peer* player = nullptr;
            for (const auto& p : _peers)
                if (!p.is_mixer) {
                    player = &p;
                    break;
                }
            if (player) {
                // Our address: the chosen interface's, or the one the system routes the first
                // player through. Found once, on joining, and kept.
                try {
                    std::string ip;
                    std::string broadcast;
                    // With no interface configured the loop ends at once and `ip` stays empty,
                    // which selects the route lookup below. Otherwise the first address of the
                    // named interface is taken.
                    for (const auto& a : interface_addresses(_options.interface_name)) {
                        if (_options.interface_name.empty()) break;
                        ip = a.ip;
                        broadcast = a.broadcast;
                        break;
                    }
                    if (!_options.interface_name.empty() && ip.empty())
                        throw std::runtime_error("interface " + _options.interface_name +
                                                 " has no IPv4 address");
                    Mac mac{};
                    if (ip.empty()) {
                        std::tie(ip, mac) = local_address_for(player->ip);
                        for (const auto& a : interface_addresses())
                            if (a.ip == ip) broadcast = a.broadcast;
                    } else {
                        mac = mac_for_ip(ip);
                    }
                    std::set<int> in_use;
                    for (const auto& p : _peers) in_use.insert(p.number);
                    // The lookups that can throw come before this point, so a failure leaves
                    // `_number` unset and the next call tries to join again.
                    _number = choose_player_number(in_use);
                    _ip = ip;
                    _mac = mac;
                    _broadcast = broadcast.empty() ? "255.255.255.255" : broadcast;
                    joined = "Pro DJ Link: joining as player " + std::to_string(*_number);
                    if (*_number > 4) joined += " - all player numbers taken, so no track titles";
                    _last_keepalive_error.clear();
                } catch (const std::exception& e) {
                    // A failure that repeats with the same text is logged once; a different text
                    // is logged again.
                    if (e.what() != _last_keepalive_error) error = e.what();
                    _last_keepalive_error = e.what();
                }
            }
        }
        // The count includes ourselves, whom handle_keepalive() keeps out of `_peers`: three peers
        // give 4.
        if (_number) packet = build_keepalive(*_number, _mac, _ip, NAME, int(_peers.size()) + 1);
    }
    if (!joined.empty()) log(joined);
    if (!error.empty()) log("Pro DJ Link: keep-alive: " + error + " - retrying");
    return packet;
}

std::string VirtualCDJ::broadcast_address() const {
    core::MutexLock g(_lock);
    return _broadcast;
}

// The stick index is tried before the cache and needs no query. An empty title counts as no
// metadata, because fetch_metadata() puts an empty entry in the cache while a query runs. Until
// that query ends, each status for the track returns true again, and fetch_metadata() turns the
// repeats away.
bool VirtualCDJ::handle_status(const PlayerStatus& st, std::optional<double> at) {
    const double t = at.value_or(now());
    core::MutexLock g(_lock);
    bool mixer =
        std::any_of(_peers.begin(), _peers.end(), [](const Peer& p) { return p.is_mixer; });
    update_player(_tracks, st, t, mixer);
    // Relies on update_player() having left an entry for this player; the pointer is used
    // unchecked, and only while the lock is held.
    PlayerTrack* track = _tracks.find(st.player);
    if (track->metadata || !st.loaded() || st.track_type != TRACK_REKORDBOX) return false;
    std::optional<TrackMetadata> md;
    auto stick = _sticks.find({st.src_player, st.slot});
    if (stick != _sticks.end()) {
        auto it = stick->second->index.find(st.rekordbox_id);
        if (it != stick->second->index.end()) md = it->second;
    }
    if (!md) {
        auto it = _metadata_cache.find(st.track_key());
        if (it != _metadata_cache.end()) md = it->second;
    }
    if (md && !md->title.empty()) {
        track->metadata = md;
        return false;
    }
    return true;
}

// The checks and the in-flight marker share one locked section, so two status packets for one
// track cannot start two queries, and none starts once stop() has taken the list.
void VirtualCDJ::fetch_metadata(const PlayerStatus& st) {
    const TrackKey k = st.track_key();
    core::MutexLock g(_lock);
    if (_stopped || _metadata_cache.count(k) || !_number || *_number > 4) return;
    auto retry = _metadata_retry.find(k);
    if (retry != _metadata_retry.end() && now() < retry->second) return;
    const Peer* source = nullptr;
    for (const auto& p : _peers)
        if (p.number == st.src_player) source = &p;
    if (!source) return;
    _metadata_cache[k] = TrackMetadata{};  // in flight
    // Address and number are copied into the thread, as `source` points into `_peers`, which may
    // change as soon as the lock is released.
    _queries.emplace_back([this, st, ip = source->ip, n = *_number] { query(st, ip, n); });
}

// Talks to the database service without the lock, then stores the outcome under it. Each way out
// replaces or removes the in-flight marker; if it stayed, the track would never be asked for
// again.
void VirtualCDJ::query(PlayerStatus st, std::string ip, int number) {
    name_thread("prolink-metadat");
    const TrackKey k = st.track_key();
    std::optional<TrackMetadata> md;
    std::string error;
    try {
        DBServer db(ip, number, 5.0, _options.db_query_port);
        db.open();
        md = db.metadata(st.slot, st.rekordbox_id, st.track_type);
    } catch (const std::exception& e) {
        error = e.what();
    }
    bool first_failure = false;
    {
        core::MutexLock g(_lock);
        if (!md) {
            // Removing the marker lets a later status ask again, and the retry time holds that
            // back: a failure at 100 s allows the next query from 130 s. An answer without
            // metadata is handled the same way, but not logged.
            _metadata_cache.erase(k);
            first_failure = !_metadata_retry.count(k);
            _metadata_retry[k] = now() + METADATA_RETRY_S;
        } else {
            _metadata_retry.erase(k);
            _metadata_cache[k] = *md;
            // While the query ran, another player may have loaded the same track and the first may
            // have moved on. Comparing keys fills the former and leaves the latter alone.
            for (auto& [n, t] : _tracks.items())
                if (t.status.track_key() == k) t.metadata = md;
        }
    }
    if (!error.empty() && first_failure)
        log("Pro DJ Link: couldn't read track info from player " + std::to_string(st.src_player) +
            ": " + error + " - will retry every " + std::to_string(int(METADATA_RETRY_S)) + "s");
}

// Gives nothing until the chosen player's track has a title, so a track whose query is still
// running is not reported as a blank entry.
std::optional<VirtualCDJ::Current> VirtualCDJ::current(std::optional<double> at) const {
    const double t = at.value_or(now());
    core::MutexLock g(_lock);
    auto pick = choose_now_playing(_tracks, t);
    if (!pick || !pick->second.metadata || pick->second.metadata->title.empty())
        return std::nullopt;
    const TrackMetadata& md = *pick->second.metadata;
    const PlayerStatus& st = pick->second.status;
    // A missing or zero tempo in the metadata falls back to the one in the player's status, and a
    // key that normalize_key() cannot convert leaves camelot empty.
    NowPlayingEntry e{.artist = md.artist,
                      .title = md.title,
                      .duration_s = md.duration_s,
                      .deck = std::to_string(pick->first),
                      .genre = md.genre,
                      .camelot = library::normalize_key(md.key).value_or(""),
                      .bpm = md.bpm && *md.bpm != 0 ? md.bpm : st.bpm};
    return Current{pick->first, st.track_key(), std::move(e)};
}

// Runs until the stop event is set. A port that cannot be bound ends only this loop; the other
// threads carry on.
void VirtualCDJ::listen_loop(int port, const char* what,
                             const std::function<Reject(const Bytes&)>& handle) {
    std::string error;
    int fd = bind_udp(port, error);
    if (fd < 0) {
        log("Pro DJ Link: can't listen on UDP " + std::to_string(port) + " (" + error +
            ") - is rekordbox open?");
        return;
    }
    std::set<Reject> told;
    while (!_stop.is_set()) {
        auto d = receive(fd, nullptr);
        if (!d) continue;
        const Reject r = handle(*d);
        // Only too_short is logged; packets refused for other reasons are skipped silently.
        if (r == Reject::too_short && told.insert(r).second) {
            // Once per kind of fault: a broken device would otherwise fill the log.
            log("Pro DJ Link: ignoring bad " + std::string(what) + " (" +
                std::string(reject_text(r)) + ")");
        }
    }
    close(fd);
}

void VirtualCDJ::announce_loop() {
    name_thread("prolink-announc");
    listen_loop(PORT_ANNOUNCE, "keep-alives", [this](const Bytes& d) {
        auto k = read_keepalive(d);
        if (!k.value) return k.reject;
        handle_keepalive(*k.value);
        return Reject::none;
    });
}

void VirtualCDJ::status_loop() {
    name_thread("prolink-status-");
    listen_loop(PORT_STATUS, "player status packets", [this](const Bytes& d) {
        auto s = read_cdj_status(d);
        if (!s.value) return s.reject;
        // Each of the two calls takes `_lock` for itself, so the query is requested only after
        // handle_status() has released it.
        if (handle_status(*s.value)) fetch_metadata(*s.value);
        return Reject::none;
    });
}

void VirtualCDJ::keepalive_loop() {
    name_thread("prolink-keepali");
    // Listening first lets next_keepalive() know which numbers are in use before it picks one.
    if (_stop.wait_for(_options.listen_s)) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // next_keepalive() is called even when the socket could not be opened, because it also expires
    // silent peers, which drop_vanished_sticks() depends on.
    do {
        auto packet = next_keepalive();
        if (packet && fd >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(PORT_ANNOUNCE);
            inet_pton(AF_INET, broadcast_address().c_str(), &to.sin_addr);
            // Send errors are left alone: the next keep-alive comes 1.5 s later.
            sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    } while (!_stop.wait_for(KEEPALIVE_EVERY_S));
    if (fd >= 0) close(fd);
}

}  // namespace tavelo::prolink
