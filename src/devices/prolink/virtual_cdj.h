// The virtual player: our presence on a Pro DJ Link network, one per process (a network link
// of the service, shared by every Brain's poller, so a library switch keeps its player number
// and what it learned).
//
// It listens for keep-alives (UDP 50000) and player status (UDP 50002) on all interfaces, joins
// as one more player once a player has been seen and the listening time is over, sends a
// keep-alive every 1.5 s to the broadcast address of its interface (a booth on a switch without
// a router has link-local addresses and no default route, where a send to 255.255.255.255
// fails), learns each loaded track's metadata from a stick index or the source player's
// database service, and picks the now-playing player by the settling rules.
//
// Threads (names cut to the system's 15 characters): "prolink-announc", "prolink-status-",
// "prolink-keepali", "prolink-media" (constructor, when the network is started), one
// "prolink-metadat" per database query, all joined by stop(). `_lock` guards every member marked
// below; the log callback has a guard of its own. No network call is made under `_lock`.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/stop_event.h"
#include "core/thread_annotations.h"
#include "library/kind.h"
#include "library/network_link.h"
#include "player_state.h"

namespace tavelo::prolink {

inline constexpr double METADATA_RETRY_S = 30.0;
inline constexpr double MEDIA_POLL_S = 15.0;

struct VirtualCDJOptions {
    // The interface whose address we announce and whose broadcast address the keep-alives go
    // to; empty: the one the system routes the first player's address through.
    std::string interface_name;
    double listen_s = 3.0;
    bool start_network = true;
    core::Clock* clock = nullptr;  // null: the system clock
    // The query port of the players' database services (QUERY_PORT; tests give their own).
    int db_query_port = 12523;
    // The players' portmapper port (111; tests give their NFS server's).
    std::uint16_t nfs_portmap_port = 111;
    // Seconds between two passes of the stick poller.
    double media_poll_s = MEDIA_POLL_S;
};

// One stick read from a player: its export database and the index by rekordbox id.
struct Stick {
    std::vector<std::uint8_t> database;
    std::map<std::uint32_t, TrackMetadata> index;
};
// (player number, slot) -> the stick; players at one address that show one medium share it.
using Sticks = std::map<std::pair<int, int>, std::shared_ptr<const Stick>>;

class VirtualCDJ : public library::NetworkLink {
  public:
    using Log = std::function<void(const std::string&)>;
    explicit VirtualCDJ(VirtualCDJOptions options, Log log = {});
    ~VirtualCDJ() override;

    void stop() override;
    // "{name} (player {number})" per known device, by number.
    std::vector<std::string> connected() const override;

    // Records one status; true when the track has no metadata yet and a query should be made.
    bool handle_status(const PlayerStatus& st, std::optional<double> now = std::nullopt);
    // Starts a database query for st's track on a thread of its own, unless one is answered,
    // in flight, waiting for its retry time, or we may not ask (no number, or watch only).
    void fetch_metadata(const PlayerStatus& st);
    // Records one keep-alive from the network (or a test).
    void handle_keepalive(Peer p, std::optional<double> now = std::nullopt);
    // The keep-alive to send now (joining first when a player is known), or nothing yet.
    std::optional<Bytes> next_keepalive();

    struct Current {
        int player = 0;
        TrackKey key;
        NowPlayingEntry entry;
    };
    std::optional<Current> current(std::optional<double> now = std::nullopt) const;

    // The last caller's callbacks win (the newest Brain's notes and stick hand-over).
    void set_log(Log log);
    using OnSticks = std::function<void(const library::StickDatabases&)>;
    void set_on_sticks(OnSticks on_sticks);

    // One pass of the stick poller (thread "prolink-media" every media_poll_s): reads the
    // export database of every USB stick and SD card newly listed by a player's NFS service,
    // drops those gone, and hands the set over through on_sticks when it changed.
    void poll_media_once();
    library::StickDatabases stick_databases() const;

    std::optional<int> number() const;
    std::vector<Peer> peers() const;
    std::optional<TrackMetadata> cached(const TrackKey& k) const;

  private:
    double now() const;
    void log(const std::string& line) const;
    // Binds `port` and hands each datagram to `handle`, which answers why it was refused; a
    // refusal is logged once per kind, naming `what`.
    void listen_loop(int port, const char* what, const std::function<Reject(const Bytes&)>& handle);
    void announce_loop();
    void status_loop();
    void keepalive_loop();
    void media_loop();
    bool drop_vanished_sticks();
    void query(PlayerStatus st, std::string ip, int number);
    std::string broadcast_address() const;

    VirtualCDJOptions _options;
    core::StopEvent _stop;
    // Guards the two callbacks, which a new Brain's poller replaces while the threads run.
    mutable core::Mutex _log_lock;
    Log _log GUARDED_BY(_log_lock);
    OnSticks _on_sticks GUARDED_BY(_log_lock);
    std::set<int> _media_failing;  // touched only by the stick poller

    // Guards what the threads share; held only for short work, never across network calls
    // except the address lookup on joining. Taken without _log_lock held.
    mutable core::Mutex _lock;
    std::vector<Peer> _peers GUARDED_BY(_lock);  // in order of first sighting
    PlayerTracks _tracks GUARDED_BY(_lock);
    std::optional<int> _number GUARDED_BY(_lock);
    std::string _ip GUARDED_BY(_lock);
    Mac _mac GUARDED_BY(_lock) = {};
    std::string _broadcast GUARDED_BY(_lock);
    std::map<TrackKey, TrackMetadata> _metadata_cache GUARDED_BY(_lock);
    std::map<TrackKey, double> _metadata_retry GUARDED_BY(_lock);
    Sticks _sticks GUARDED_BY(_lock);
    std::string _last_keepalive_error GUARDED_BY(_lock);
    std::vector<std::thread> _queries GUARDED_BY(_lock);
    bool _stopped GUARDED_BY(_lock) = false;

    std::vector<std::thread> _threads;  // started by the constructor, joined by stop()
};

}  // namespace tavelo::prolink
