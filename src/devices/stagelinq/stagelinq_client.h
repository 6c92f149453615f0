// The StageLinQ client: our presence on a network of Engine DJ devices. It announces itself,
// listens for devices, keeps one main connection per device, subscribes to every deck's states
// through the device's state map service, and copies the Engine library of each drive in the
// device into the unit cache through its file transfer service.
//
// One client serves the whole process as a library::NetworkLink ("stagelinq"): each Brain's
// poller attaches to it and registers a view (add_view), whose callback hears of the unit
// libraries now in the cache. The link's holder stops it 5 s after the last attachment ended.
//
// Threads (names cut to 15 characters): "stagelinq-announce", "stagelinq-discover", one per
// device ("stagelinq-" + address:port) for its main connection, "stagelinq-statemap-" + key and
// "stagelinq-library-" + key per device, and "stagelinq-replay" for each view's replay. `_lock`
// guards the decks, devices, views, copied folders and fingerprints; no socket or disk work is
// done under it. Every public operation may be called from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/stop_event.h"
#include "devices/stagelinq/stagelinq_decks.h"
#include "devices/stagelinq/stagelinq_messages.h"
#include "library/network_link.h"

namespace tavelo::stagelinq {

inline constexpr double RECONNECT_AFTER_S = 10.0;
inline constexpr double LIBRARY_CHECK_S = 15.0;
inline constexpr double TRANSFER_TIMEOUT_S = 60.0;
inline constexpr const char* LINK_NAME = "stagelinq";

struct ClientOptions {
    // Where copied libraries go (one folder per drive); absent: nothing is copied.
    std::optional<std::filesystem::path> library_cache;
    // The network interface (a name such as "eth0", or one of its IPv4 addresses); empty: every
    // interface. Announcements go out of it only and devices elsewhere are ignored.
    std::string interface;
    std::function<void(const std::string&)> log;  // one line each; empty: the console
    core::Clock* clock = nullptr;                 // deck times; null: the system clock
    double connect_delay_s = 2 * ANNOUNCE_EVERY_S;
    double library_check_s = LIBRARY_CHECK_S;
    double transfer_timeout_s = TRANSFER_TIMEOUT_S;
    // A device that has announced no service this long after its connection opened is dropped.
    double services_deadline_s = 10.0;
};

class Client : public library::NetworkLink {
  public:
    using Libraries = std::function<void(const std::vector<std::string>& folders)>;

    explicit Client(ClientOptions options);  // starts announcing and listening at once
    ~Client() override;

    void stop() override;
    // The names of the devices whose connections are up, in order of discovery.
    std::vector<std::string> connected() const override;

    // Registers a view told of the unit libraries in the cache (present folders, most recently
    // copied last). What was copied before is replayed to it at once on a thread of its own.
    std::uint64_t add_view(Libraries on_libraries);
    void remove_view(std::uint64_t id);

    // The now-playing pick over every device's decks at the clock's now.
    std::optional<std::pair<std::string, DeckState>> now_playing() const;
    DeckMap decks() const;

  private:
    struct Device;
    void _announce();
    void _discover();
    void _on_announcement(const Announcement& a);
    void _run_device(std::shared_ptr<Device> d);
    void _main_connection(Device& d);
    void _statemap(std::shared_ptr<Device> d);
    void _fetch_libraries(std::shared_ptr<Device> d);
    void _on_state(const std::string& deck_key, const std::string& state, const nlohmann::json& v);
    void _libraries_written(const std::vector<std::string>& present);
    void _spawn(std::string name, std::function<void()> work);
    void _log(const std::string& line) const;
    double _now() const;

    ClientOptions _o;
    core::StopEvent _stop;
    double _started;  // seconds since the epoch: cache folders older than this may be pruned

    mutable std::mutex _lock;  // guards everything below
    DeckMap _decks;
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> _devices;
    std::map<std::uint64_t, Libraries> _views;
    std::uint64_t _next_view = 1;
    std::vector<std::string> _last_libraries;
    // device name -> source name -> the fingerprints of its m.db and hm.db when last copied
    std::map<std::string, std::map<std::string, std::pair<Bytes, Bytes>>> _known;

    std::mutex _threads_lock;  // guards _threads; never taken with _lock
    std::vector<std::thread> _threads;
};

}  // namespace tavelo::stagelinq
