/*
 * Runs threads for announcing, for discovering and for each device found. An accepted announcement
 * becomes a shared Device record, whose thread opens the main connection and learns the service
 * ports. Those let a state map thread feed values into `_decks` and a library thread copy drives.
 * The record's `alive` flag ties the three together: when the main or state map connection ends it
 * falls, the others leave their loops, and a later announcement makes a fresh record. stop() sets
 * `_stop`, which the loops test, then joins the threads.
 */
#include "devices/stagelinq/stagelinq_client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>

#include "core/log.h"
#include "devices/stagelinq/stagelinq_net.h"
#include "devices/stagelinq/stagelinq_stream.h"
#include "devices/stagelinq/stagelinq_sync.h"

namespace tavelo::stagelinq {

namespace {

double steady() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared by `_devices` and the threads that work on it, so it lives until the last of them lets
// go, even after a newer record takes its place. `ann`, `key` and `created` are set before it is
// published and not changed after, so they need no lock; only `services` does.
struct Client::Device {
    Announcement ann;
    std::string key;     // address:port
    double created = 0;  // steady seconds
    std::atomic<bool> alive{true};
    mutable std::mutex lock;  // guards services
    std::map<std::string, std::uint16_t> services;

    std::optional<std::uint16_t> port_of(std::string_view service) const {
        std::lock_guard g(lock);
        auto it = services.find(std::string(service));
        if (it == services.end()) return std::nullopt;
        return it->second;
    }
};

Client::Client(ClientOptions options) : _o(std::move(options)) {
    _started = core::system_clock().now();  // compared with file times, never a test clock
    _spawn("stagelinq-announce", [this] { _announce(); });
    _spawn("stagelinq-discover", [this] { _discover(); });
}

Client::~Client() { stop(); }

// Sets the flag before taking the threads, so a `_spawn` that gets the lock later sees it. A
// second call finds an empty list. It must not be called from a view's callback, which runs on one
// of the threads joined here.
void Client::stop() {
    _stop.set();
    std::vector<std::thread> threads;
    {
        std::lock_guard g(_threads_lock);
        threads.swap(_threads);
    }
    // Joined without the lock: a thread on its way out may still be in `_spawn`, waiting for it.
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// The test and the insertion share one lock, so a thread is either in the list stop() takes or
// never started.
void Client::_spawn(std::string name, std::function<void()> work) {
    std::lock_guard g(_threads_lock);
    if (_stop.is_set()) return;  // stop() has taken the threads it joins
    _threads.emplace_back([name = std::move(name), work = std::move(work)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        work();
    });
}

void Client::_log(const std::string& line) const {
    if (_o.log)
        _o.log(line);
    else
        core::log_line("  " + line);
}

double Client::_now() const { return (_o.clock ? *_o.clock : core::system_clock()).now(); }

std::vector<std::string> Client::connected() const {
    std::lock_guard g(_lock);
    std::vector<std::string> out;
    for (const auto& [key, d] : _devices)
        if (d->alive) out.push_back(d->ann.device);
    return out;
}

// Registering and copying the earlier list share one lock, so a library fetched meanwhile reaches
// the view through the replay or through `_libraries_written`. The callback can run on the replay
// thread and a library thread at once.
std::uint64_t Client::add_view(Libraries on_libraries) {
    std::vector<std::string> replay;
    std::uint64_t id = 0;
    {
        std::lock_guard g(_lock);
        id = _next_view++;
        _views[id] = on_libraries;
        replay = _last_libraries;
    }
    if (!replay.empty() && on_libraries)
        _spawn("stagelinq-replay", [on_libraries, replay] { on_libraries(replay); });
    return id;
}

void Client::remove_view(std::uint64_t id) {
    std::lock_guard g(_lock);
    _views.erase(id);
}

std::optional<std::pair<std::string, DeckState>> Client::now_playing() const {
    const double now = _now();
    std::lock_guard g(_lock);
    return choose_now_playing(_decks, now);
}

DeckMap Client::decks() const {
    std::lock_guard g(_lock);
    return _decks;
}

void Client::_on_state(const std::string& deck_key, const std::string& state,
                       const nlohmann::json& v) {
    const double now = _now();
    std::lock_guard g(_lock);
    apply_state(deck_in(_decks, deck_key), state, v, now);
}

// --- announcing and discovering ---------------------------------------------------------------

void Client::_announce() {
    const Bytes howdy = build_discovery(ACTION_HOWDY);
    net::Fd fd;
    try {
        fd = net::udp_broadcaster(net::interface_name(_o.interface));
    } catch (const std::exception& e) {
        _log(std::string("StageLinQ: can't announce (") + e.what() + ")");
        return;
    }
    std::vector<std::string> addresses;
    std::set<std::string> complained;
    double made = 0;
    // One refused address doesn't keep the message from the others, and each is complained of once
    // in the thread's life.
    auto send_all = [&](const Bytes& message, bool quiet) {
        for (const auto& a : addresses) {
            try {
                net::udp_send(fd, a, DISCOVERY_PORT, message);
            } catch (const std::exception& e) {
                // A booth network often has no default route, where 255.255.255.255 is refused.
                if (!quiet && complained.insert(a).second)
                    core::log_line("  StageLinQ: can't announce to " + a + ": " + e.what());
            }
        }
    };
    do {
        // An empty list is retried every round and a filled one rebuilt after ADDRESSES_EVERY_S,
        // so networks that come up later are reached.
        if (addresses.empty() || steady() - made >= ADDRESSES_EVERY_S) {
            addresses = net::broadcast_addresses(_o.interface);
            made = steady();
        }
        send_all(howdy, false);
    } while (!_stop.wait_for(ANNOUNCE_EVERY_S));
    send_all(build_discovery(ACTION_EXIT), true);
}

void Client::_discover() {
    net::Fd fd;
    try {
        fd = net::udp_listen(DISCOVERY_PORT);
    } catch (const std::exception& e) {
        _log(std::string("StageLinQ: can't listen for devices (") + e.what() + ")");
        return;
    }
    while (!_stop.is_set()) {
        net::Datagram d;
        try {
            d = net::udp_recv(fd, 0.25);
        } catch (const std::exception&) {
            continue;
        }
        if (d.bytes.empty()) continue;
        auto a = parse_discovery(d.bytes, d.sender);
        if (!a || !is_followed_device(*a) || !net::on_chosen_network(d.sender, _o.interface))
            continue;
        _on_announcement(*a);
    }
}

// A known device is left alone while its record is alive. A dead one is replaced once
// RECONNECT_AFTER_S has passed since the record was made, not since it failed: made at 100 s and
// dead at 103 s, it is skipped at 106 s and retried on an announcement at 110 s or later.
// Replacing in place keeps the order of discovery.
void Client::_on_announcement(const Announcement& a) {
    const std::string key = a.ip + ":" + std::to_string(a.port);
    auto d = std::make_shared<Device>();
    d->ann = a;
    d->key = key;
    d->created = steady();
    {
        std::lock_guard g(_lock);
        auto it = std::find_if(_devices.begin(), _devices.end(),
                               [&](const auto& e) { return e.first == key; });
        if (it != _devices.end()) {
            const auto& old = it->second;
            if (old->alive || d->created - old->created < RECONNECT_AFTER_S) return;
            it->second = d;
        } else {
            _devices.emplace_back(key, d);
        }
    }
    _log("StageLinQ: found " + a.device + " (" + a.software + " " + a.version + ") at " + a.ip);
    _spawn("stagelinq-" + key, [this, d] { _run_device(d); });
}

// --- one device -------------------------------------------------------------------------------

void Client::_run_device(std::shared_ptr<Device> d) {
    if (_stop.wait_for(_o.connect_delay_s)) return;
    // Started first because `_main_connection` returns only when the connection is over; until
    // then the library thread waits for the port it learns.
    _spawn("stagelinq-library-" + d->key, [this, d] { _fetch_libraries(d); });
    try {
        _main_connection(*d);
    } catch (const std::exception& e) {
        if (!_stop.is_set()) _log(d->ann.device + ": " + e.what());
    }
    // Reached after a normal end and after an error alike: it ends the device's other threads and
    // lets an announcement reconnect.
    d->alive = false;
}

void Client::_main_connection(Device& d) {
    net::Fd fd = net::tcp_connect(d.ann.ip, d.ann.port, 5.0);
    // The services request goes first, as the units' own mixers send it; a device that asks
    // for it later is not answered twice.
    net::send_all(fd, services_request());
    StreamParser parser(Framing::main);
    const double deadline = steady() + _o.services_deadline_s;
    bool any_service = false;
    while (!_stop.is_set() && d.alive) {
        const auto bytes = net::recv_some(fd, 0.25);
        if (bytes.empty()) {
            if (!any_service && steady() > deadline) {
                _log(d.ann.device + ": no services offered");
                return;
            }
            continue;
        }
        parser.feed(bytes);
        while (auto m = parser.next()) {
            auto msg = parse_main(m->bytes);
            if (!msg) continue;
            auto* a = std::get_if<ServicesAnnouncement>(&*msg.value);
            if (!a) continue;
            any_service = true;
            bool is_new = false;
            {
                std::lock_guard g(d.lock);
                // `emplace` leaves an existing port alone, so a repeated service gets its new port
                // stored below. `is_new` is false then, and no second state map thread starts for
                // this record.
                is_new = d.services.emplace(a->service, a->port).second;
                if (!is_new) d.services[a->service] = a->port;
            }
            if (is_new && a->service == SERVICE_STATEMAP) {
                // The record outlives this thread: the state map thread holds it too.
                std::shared_ptr<Device> self;
                {
                    // `d.lock` has been released by now, so the two locks aren't nested. `self`
                    // stays empty if a newer record has replaced this one.
                    std::lock_guard g(_lock);
                    for (const auto& [key, rec] : _devices)
                        if (rec.get() == &d) self = rec;
                }
                if (self) _spawn("stagelinq-statemap-" + d.key, [this, self] { _statemap(self); });
            }
        }
        if (parser.broken()) {
            _log(d.ann.device + ": " + parser.error() + ", reconnecting");
            return;
        }
    }
}

// Sends the greeting and all 4 x 12 = 48 subscriptions in one go, whatever number of decks the
// device has, then turns the deck values received into deck states.
void Client::_statemap(std::shared_ptr<Device> d) {
    try {
        // The port is there: `_main_connection` stores it before starting this thread, and
        // services are not erased.
        net::Fd fd = net::tcp_connect(d->ann.ip, *d->port_of(SERVICE_STATEMAP), 5.0);
        Bytes out = service_hello(SERVICE_STATEMAP);
        for (int deck = 1; deck <= MAX_DECKS; ++deck)
            for (auto state : DECK_STATES) {
                const auto sub = statemap_subscribe(deck_state_path(deck, state));
                out.insert(out.end(), sub.begin(), sub.end());
            }
        net::send_all(fd, out);
        StreamParser parser(Framing::frames);
        while (!_stop.is_set() && d->alive) {
            const auto bytes = net::recv_some(fd, 0.25);
            if (bytes.empty()) continue;
            parser.feed(bytes);
            while (auto m = parser.next()) {
                auto v = parse_statemap(m->bytes);
                if (!v) continue;
                if (auto deck = split_deck_path(v->path))
                    _on_state(d->ann.device + " " + deck->first, deck->second, v->value);
            }
            if (parser.broken()) throw std::runtime_error(parser.error());
        }
    } catch (const std::exception& e) {
        if (!_stop.is_set()) _log(d->ann.device + " statemap: " + e.what());
    }
    // Losing the state map ends the main connection too, so the device is set up anew as a whole.
    d->alive = false;
}

// --- libraries --------------------------------------------------------------------------------

void Client::_fetch_libraries(std::shared_ptr<Device> d) {
    if (!_o.library_cache) return;
    std::optional<std::uint16_t> port;
    // The main connection may still be opening; 100 tries 0.1 s apart give it about 10 s.
    for (int i = 0; i < 100 && !port; ++i) {
        if (_stop.is_set() || !d->alive) return;
        port = d->port_of(SERVICE_FILETRANSFER);
        if (!port && _stop.wait_for(0.1)) return;
    }
    if (!port) {
        _log("StageLinQ: " + d->ann.device +
             " didn't offer file transfer, so its drives can't be read");
        return;
    }
    std::string last_message;
    while (!_stop.is_set() && d->alive) {
        // sync_libraries gets a copy, since its network and disk work must not run under `_lock`.
        // The copy is stored only if it returns; after an exception the old fingerprints stand.
        // They are kept by device name, so they outlast a reconnect.
        KnownFingerprints known;
        {
            std::lock_guard g(_lock);
            known = _known[d->ann.device];
        }
        try {
            const auto result = sync_libraries({.ip = d->ann.ip,
                                                .port = *d->port_of(SERVICE_FILETRANSFER),
                                                .cache = *_o.library_cache,
                                                .timeout_s = _o.transfer_timeout_s,
                                                .started = _started,
                                                .stop = &_stop},
                                               known);
            {
                std::lock_guard g(_lock);
                _known[d->ann.device] = known;
            }
            if (result.present.empty()) {
                const std::string m = "StageLinQ: " + d->ann.device +
                                      " has no drive with an Engine library in it yet - Tavelo "
                                      "will pick one up when it's plugged in";
                // The check repeats, so a message equal to the last one is held back. Finding a
                // drive clears it, and the drive's removal is then logged again.
                if (m != last_message) _log(m);
                last_message = m;
            } else {
                last_message.clear();
            }
            // Nothing is pruned and no view is told unless this round copied something; pruning
            // comes first, then the news.
            if (!result.written.empty()) {
                prune_stale(*_o.library_cache, result.present, _started);
                const auto n = result.written.size();
                _log("StageLinQ: fetched " +
                     (n == 1 ? std::string("1 library") : std::to_string(n) + " libraries") +
                     " from " + d->ann.device);
                _libraries_written(result.present);
            }
        } catch (const std::exception& e) {
            const std::string m =
                "StageLinQ: couldn't fetch the library from " + d->ann.device + ": " + e.what();
            if (!_stop.is_set() && m != last_message) _log(m);
            last_message = m;
        }
        if (_stop.wait_for(_o.library_check_s)) return;
    }
}

// Moves each present folder to the end without duplicates: with A, B remembered and A present, the
// list becomes B, A. Views are handed `present` alone, while a later add_view replays the whole
// list.
void Client::_libraries_written(const std::vector<std::string>& present) {
    std::vector<Libraries> views;
    {
        std::lock_guard g(_lock);
        for (const auto& f : present) {
            std::erase(_last_libraries, f);
            _last_libraries.push_back(f);
        }
        for (const auto& [id, v] : _views)
            if (v) views.push_back(v);
    }
    // Called without the lock, so a callback may use the client's methods that take it, such as
    // decks().
    for (const auto& v : views) v(present);
}

}  // namespace tavelo::stagelinq
