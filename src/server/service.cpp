/*
 * Takes the local service from start to stop: it refuses a second instance, loads a library into a
 * Brain, serves it over HTTP and replaces it on a switch. Boot and switches share
 * build_and_wire_brain, which builds the Brain, gives it the night record and starts its threads;
 * set_brain then makes the result current and points the change events at it. A switch holds
 * _switch_lock through the whole build, while brain() needs only _brain_lock, so requests keep
 * getting the old Brain meanwhile. The stop runs the other way: hand-overs and hardware links end
 * first, and the home folder's lock is released last.
 */
#include "server/service.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "core/atomic_file.h"
#include "core/log.h"
#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "library/now_playing.h"
#include "server/http_checks.h"
#include "server/http_login_item.h"
#include "server/request_follower.h"
#include "server/watcher.h"

namespace tavelo::server {
namespace {

// Whether something accepts a TCP connection on 127.0.0.1:port within the time-out. The socket
// is closed in every case.
bool _port_answers(int port, double timeout_s) {
    // Non-blocking, so connect returns at once and the poll below sets the longest wait.
    // SOCK_CLOEXEC keeps the descriptor out of any program started meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // EINPROGRESS means the attempt is still under way; any other error is final and leaves
    // `connected` false.
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
            // A writable socket says only that the attempt has ended, and a refused one ends too.
            // SO_ERROR tells which: 0 for connected, otherwise the connect error. With a time-out
            // of 0.5 the poll waits 500 ms, and when it runs out `connected` stays false.
            int err = 0;
            socklen_t len = sizeof err;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    close(fd);
    return connected;
}

std::string _read_page(const std::filesystem::path& ui_dir, const char* name) {
    auto text = core::read_file(ui_dir / name);
    if (!text) throw std::runtime_error("missing page " + (ui_dir / name).string());
    return *text;
}

// Whether what answers on 127.0.0.1:PORT is a Tavelo service (its status answer carries the
// version and the phone address), and where it runs.
std::optional<RunningService> _tavelo_on(int port) {
    httplib::Client cli("127.0.0.1", port);
    // Something that accepts connections but never answers must not hold up the start, so both the
    // connection and each read are bounded.
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(2, 0);
    auto res = cli.Get("/api/status");
    if (!res || res->status != 200) return std::nullopt;
    // Parsing with exceptions off turns a body that isn't JSON into a discarded value, which
    // is_object rejects. Such a program counts as not Tavelo and ends in PortInUse.
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("version") || !j.contains("phone_url")) return std::nullopt;
    RunningService r{.port = port};
    // Optional: when it is absent or not a string, the port still counts as Tavelo's and the
    // refusal uses its general wording.
    if (auto it = j.find("running_in"); it != j.end() && it->is_string()) r.running_in = *it;
    return r;
}

}  // namespace

Pages load_pages(const std::filesystem::path& ui_dir) {
    // A braced list is evaluated left to right, so when several pages are missing the error names
    // the earliest in this order.
    return Pages{_read_page(ui_dir, "phone.html"), _read_page(ui_dir, "overlay.html"),
                 _read_page(ui_dir, "status.html")};
}

std::filesystem::path default_ui_dir() {
    std::error_code ec;
    // The link names the running program itself, so the result doesn't depend on the working
    // directory. Only the fallback "ui" is relative to it.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "ui";
    // A build tree keeps the pages in ui/ beside the programs; an installed tree keeps them in
    // share/tavelo beside bin/ (/usr/bin and /usr/share/tavelo), wherever it was unpacked.
    const auto bin = exe.parent_path();
    const auto beside = bin / "ui";
    const auto installed = bin.parent_path() / "share" / "tavelo";
    if (!std::filesystem::exists(beside / "phone.html", ec) &&
        std::filesystem::exists(installed / "phone.html", ec))
        return installed;
    // Also the answer when neither folder has phone.html, so the error from load_pages names the
    // folder beside the program.
    return beside;
}

std::string failure_type_name(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // typeid on a reference to a polymorphic type gives the thrown type, not std::exception. The
    // demangled text is a malloc buffer the caller must free, so it is copied into `name` first.
    // On failure it is null, the mangled name is used, and freeing null does nothing.
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain ? plain : mangled;
    std::free(plain);
    return name;
}

bool is_not_found(const std::exception& e) {
    return dynamic_cast<const library::NotFound*>(&e) != nullptr;
}

std::string kind_unavailable_message(const std::string& kind, const KindList& kinds) {
    const std::string reads = " (it reads: " + sources::kind_names(kinds) + ")";
    if (kind.empty()) return "no library kind given" + reads;
    return "this build has no reader for " + kind + " libraries" + reads;
}

// A clash on the port passes no home, a clash on the home folder's lock does, and only then is
// another --home suggested. For port 7000 in a terminal without a home the text is "Tavelo is
// already running on port 7000 in a terminal - stop it there with Ctrl-C first." A port of 0 or
// below counts as unknown and is left out.
std::string already_running_message(const RunningService& running, const std::string& home) {
    std::string text = "Tavelo is already running";
    if (!home.empty()) text += " on this home folder (" + home + ")";
    if (running.port > 0) text += " on port " + std::to_string(running.port);
    if (running.running_in == "terminal")
        return text + " in a terminal - stop it there with Ctrl-C first" +
               (home.empty() ? "" : ", or start this one with another --home") + ".";
    if (running.running_in == "tray") return text + " - it's in your system tray.";
    if (home.empty() && running.port <= 0) return ALREADY_RUNNING_MESSAGE;
    return text + " - it's in your menu bar / system tray.";
}

// Suggests the next port up, 7001 for 7000. 65535 is the highest there is, so there the suggestion
// is 7778.
PortInUse::PortInUse(int port)
    : std::runtime_error("Port " + std::to_string(port) +
                         " is in use by another program. Start Tavelo on another port with "
                         "--port, for example --port " +
                         std::to_string(port < 65535 ? port + 1 : 7778) + ".") {}

// Members are initialised in the order the class declares them. `options` is moved from early, so
// later members read _options instead, and the night record and the links need _clock set before
// them.
Service::Service(Settings settings, Pages pages, ServiceOptions options)
    : _settings(std::move(settings)),
      _pages(std::move(pages)),
      _options(std::move(options)),
      _clock(_options.clock ? _options.clock : &core::system_clock()),
      _hostname(_options.hostname.value_or(this_hostname())),
      _night(std::make_shared<NightRecord>(_clock->now(), _settings.SETLIST_MIN_PLAY_S)),
      _links(std::make_unique<library::NetworkLinks>(*_clock, _options.link_housekeeping)),
      _adopter(std::make_shared<Adopter>([this](const std::shared_ptr<Brain>& from,
                                                const std::string& kind,
                                                const std::optional<std::string>& path) {
          return switch_library_from(from, kind, path);
      })) {}

Service::~Service() {
    // Closes the adopter first, so no hand-over switch adds a thread while the lists below are
    // emptied.
    stop();
    std::vector<WatcherThread> watchers;
    {
        std::lock_guard<std::mutex> g(_threads_lock);
        // The stop events are set before any join, so the threads wind down side by side. The list
        // is swapped out under the lock and joined outside it, because a join can last as long as
        // a thread's current cycle. A std::thread destroyed while joinable would end the process.
        for (auto& weak : _built)
            if (auto b = weak.lock()) b->stop_event().set();
        watchers.swap(_watchers);
    }
    for (auto& w : watchers)
        if (w.thread.joinable()) w.thread.join();
}

const library::KindDescriptor* Service::find_kind(const std::string& kind) const {
    return sources::find_kind(kind, _options.kinds);
}

// Request-page followers count too: a Brain with both a follower and a deck watcher adds two.
std::size_t Service::watcher_threads() {
    std::lock_guard<std::mutex> g(_threads_lock);
    return _watchers.size();
}

void Service::refuse_if_already_running() const {
    // The plain TCP probe comes first, so the HTTP question is put only when something is
    // listening. With PORT 0 there is nothing to probe.
    if (_settings.PORT <= 0 || !_port_answers(_settings.PORT, ALREADY_RUNNING_PROBE_S)) return;
    if (auto running = _tavelo_on(_settings.PORT))
        throw AlreadyRunning(already_running_message(*running));
    throw PortInUse(_settings.PORT);
}

BrainFactory Service::_brain_factory() const {
    if (_options.make_brain) return _options.make_brain;
    auto settings = std::make_shared<const Settings>(_settings);
    core::Clock* clock = _clock;
    auto store_path = _options.store_path;
    KindList kinds = _options.kinds;
    const auto home = home_folder(_settings);
    // Captures copies and never `this`, which is what lets an abandoned load outlive the Service.
    // The clock is the exception, held as a bare pointer.
    return [settings, clock, store_path, kinds, home](const std::string& kind,
                                                      const std::optional<std::string>& path) {
        BrainOptions opts;
        opts.owned_settings = settings;
        opts.clock = clock;
        opts.store_path = store_path;
        opts.login_item_state = [home] { return login_item_state(home); };
        opts.kind = sources::find_kind(kind, kinds);
        opts.kinds = kinds;
        return std::make_shared<Brain>(path, kind, std::move(opts));
    };
}

std::shared_ptr<Brain> Service::build_with_timeout(const library::KindDescriptor& kind,
                                                   double timeout_s,
                                                   const std::optional<std::string>& path) {
    // The load runs on its own thread so a busy application cannot hold up the service; after
    // the time-out the thread is left to finish and its result is dropped with the shared
    // state. The task owns its factory, which owns copies of the settings, so an abandoned load
    // never reaches into a Service that is gone.
    auto task = std::make_shared<std::packaged_task<std::shared_ptr<Brain>()>>(
        [build = _brain_factory(), name = kind.name, path] { return build(name, path); });
    // The future of a packaged_task doesn't wait in its destructor, unlike one from std::async, so
    // leaving this function after a time-out really does leave the load behind.
    auto result = task->get_future();
    // Linux allows 15 characters in a thread name and refuses longer ones, so "tavelo-serato-load"
    // becomes "tavelo-serato-l".
    const std::string thread_name = ("tavelo-" + kind.name + "-load").substr(0, 15);
    std::thread([task, thread_name] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        (*task)();
    }).detach();
    if (result.wait_for(std::chrono::duration<double>(timeout_s)) != std::future_status::ready) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.0f", timeout_s);
        throw std::runtime_error(kind.display_name + " didn't respond within " + secs +
                                 "s -- it's probably still busy (analyzing your library, for "
                                 "example). Let it finish, then try again.");
    }
    // Rethrows what the load threw, with its type intact, so is_not_found works the same for
    // builds with and without a time-out.
    return result.get();
}

std::string library_notice(const Brain& brain, bool nothing_found, const KindList& kinds) {
    if (nothing_found) {
        std::string waiting;
        // Joins the kinds that are always offered with " or ", so two of them read "A or B". With
        // none, the sentence about waiting is left out altogether.
        for (const auto* k : kinds)
            if (k->always_offered) waiting += (waiting.empty() ? "" : " or ") + k->display_name;
        return "No DJ software was found on this computer." +
               (waiting.empty()
                    ? std::string()
                    : " Tavelo is waiting for " + waiting + " equipment on the network.") +
               " Pick your DJ software on the status page, or start Tavelo with --library-kind "
               "KIND PATH.";
    }
    // The empty string means there is nothing to tell, and build_and_wire_brain then neither logs
    // nor notes anything.
    if (!brain.lib().all_tracks().empty()) return {};
    const std::string& name = brain.kind().display_name;
    return "The " + name + " library" + (brain.db_path() ? " at " + *brain.db_path() : "") +
           " has no tracks. Add music to it in " + name +
           ", or pick another library on the status page.";
}

std::shared_ptr<Brain> Service::build_and_wire_brain(const std::string& kind,
                                                     std::optional<std::string> path,
                                                     bool nothing_found) {
    const library::KindDescriptor* k = find_kind(kind);
    if (!k) throw KindUnavailable(kind_unavailable_message(kind, _options.kinds));
    // A path given by the caller wins over the saved one. It may still be absent after this, and
    // the factory is then called without a path.
    if (!path) path = saved_library_path(_settings, kind);
    const double timeout_s =
        library::load_timeout_s(*k, kind_context(_settings, path, _options.kinds));
    // A time-out of 0 or below builds on the calling thread and waits as long as it takes.
    std::shared_ptr<Brain> brain =
        timeout_s > 0.0 ? build_with_timeout(*k, timeout_s, path) : _brain_factory()(kind, path);
    // The night record and the notice are set before the hosted wiring and the watcher, since
    // those start threads that use the Brain at once.
    if (brain) brain->use_night(_night);
    if (brain) brain->set_notice(library_notice(*brain, nothing_found, _options.kinds));
    if (brain && !brain->notice().empty()) {
        core::log_line("  " + brain->notice());
        brain->note(brain->notice());
    }
    _wire_hosted(brain);
    _start_watcher(brain);
    return brain;
}

void Service::_wire_hosted(const std::shared_ptr<Brain>& brain) {
    const auto& s = _settings;
    const bool explicit_page = !s.REMOTE_URL.empty() && !s.REMOTE_SECRET.empty();
    // Publishing clears leftovers and opens requests, so it runs before the follower thread starts
    // its rounds on the same page.
    if (explicit_page) publish_request_page(*brain);
    if ((explicit_page || !s.HOST_URL.empty()) && _options.start_watchers) {
        std::lock_guard<std::mutex> g(_threads_lock);
        // The thread gets its own shared_ptr and keeps the Brain alive while it runs; the list
        // entry holds only a weak one. The entry sits beside the deck watchers and is joined in
        // the same way.
        _watchers.push_back({brain, std::thread(watch_remote, brain)});
    }
    // The host link is separate from the request page: a host URL alone starts the follower above,
    // but connecting needs the link to be configured.
    if (!host_link_configured(s)) return;
    const std::string id = machine_id(s);
    core::log_line("");
    core::log_line("connecting to host " + s.HOST_URL + " as '" + id + "' ...");
    brain->connect_host(true);
}

// The request page goes offline and the host link sends the last track and the session recap.
void Service::_close_hosted(Brain& brain) {
    if (auto remote = brain.remote_link(); remote && remote->enabled()) {
        // Flushed because no newline follows until the call returns, and the console would
        // otherwise stay silent during it.
        std::cout << "closing requests ..." << std::flush;
        if (const auto offline = remote->go_offline()) {
            core::log_line("done");
        } else {
            core::log_line("FAILED: " + offline.error_or("no response"));
            core::log_line("  (the request page may still show a set running)");
        }
    }
    auto host = brain.host_link();
    if (!host || !host->enabled()) return;
    // What is still held back goes out before session_end, so the host has the last track when the
    // recap is asked for. A failure here is only reported, and the stop carries on.
    host->flush_deck_event();
    if (host->flush_pending_play()) std::cout << "sent the last track ..." << std::flush;
    std::cout << "sending session recap ..." << std::flush;
    auto reply = host->session_end();
    if (!reply) {
        core::log_line("FAILED: " + reply.error_or("no response"));
    } else {
        auto sent = reply->find("sent");
        // Counts only a `sent` that is present, boolean and true; a missing one or a number reads
        // as "nothing to send".
        const bool was_sent = sent != reply->end() && sent->is_boolean() && sent->get<bool>();
        core::log_line(was_sent ? "sent" : "nothing to send");
    }
}

void Service::_start_watcher(const std::shared_ptr<Brain>& brain) {
    std::lock_guard<std::mutex> g(_threads_lock);
    // Drops Brains that are gone, so the list doesn't grow with each switch.
    std::erase_if(_built, [](const std::weak_ptr<Brain>& b) { return b.expired(); });
    // Recorded before the check below, so a Brain without a deck watcher still gets its stop event
    // from the destructor; it may have a follower thread.
    _built.push_back(brain);
    // A kind that follows no decks has no watcher: it loads and suggests.
    if (!_options.start_watchers || !brain || !brain->kind().watcher) return;
    // The links are passed as a bare pointer, which stays valid because the destructor joins the
    // watchers before the members are destroyed.
    _watchers.push_back(
        {brain, std::thread(watch, brain, NetworkHandover{_links.get(), _adopter})});
}

// The watchers of Brains stopped before this switch have returned or return within one cycle.
void Service::_reap_watchers() {
    // Finished entries are moved out under _threads_lock and joined after it is released, so a
    // slow join doesn't block others who need the lists.
    std::vector<WatcherThread> done;
    {
        std::lock_guard<std::mutex> g(_threads_lock);
        for (auto it = _watchers.begin(); it != _watchers.end();) {
            auto b = it->brain.lock();
            // An expired Brain means its thread has let go of it; a set stop event means the
            // thread is on its way out. The current Brain matches neither, so its threads are left
            // alone.
            if (!b || b->stop_event().is_set()) {
                done.push_back(std::move(*it));
                it = _watchers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : done)
        if (w.thread.joinable()) w.thread.join();
}

// Turns a failed load into null, so the HTTP service still opens and a library can be picked on
// the status page. Both cases keep the error text, but only a failure other than not-found records
// the kind in _boot_failed_kind.
std::shared_ptr<Brain> Service::_boot_brain(const KindChoice& choice,
                                            const std::optional<std::string>& path) {
    const std::string& kind = choice.kind;
    try {
        return build_and_wire_brain(kind, path, choice.nothing_found);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(_brain_lock);
        if (is_not_found(e)) {
            core::log_line(std::string("  no library found at boot (") + e.what() + ")");
            core::log_line(
                "  starting anyway -- open the status page and browse for your "
                "library's location");
            _boot_error = e.what();
        } else {
            core::log_line(std::string("  ") + e.what());
            core::log_line("  " + kind +
                           " didn't load at boot - starting anyway so the status page can switch "
                           "platform");
            _boot_error = e.what();
            _boot_failed_kind = kind;
        }
    }
    return nullptr;
}

std::shared_ptr<Brain> Service::start(const std::optional<std::string>& path) {
    refuse_if_already_running();
    // One service per home: two would write one learning store and one config.json.
    const auto folder = home_data_folder(_settings);
    // Taken before the library is loaded, and it covers what the port probe can't see: an instance
    // on another port with the same home folder.
    _home_lock = HomeLock::acquire(folder);
    if (!_home_lock)
        throw AlreadyRunning(already_running_message(
            running_service(folder).value_or(RunningService{}), folder.string()));
    // Announced twice: now with the configured port, so a second instance refused during a long
    // load can say who holds the folder, and again after binding, when a PORT of 0 has become a
    // real number.
    _home_lock->announce(_settings.PORT, _options.running_in);
    (void)lan_key();  // made before the first request, so a failure to make one stops the start
    // The load ends before the port is bound, so no request arrives before the Brain, or its
    // absence, is settled.
    auto brain = _boot_brain(choose_library_kind(_settings, path, _options.kinds), path);
    set_brain(brain);
    _http = std::make_unique<HttpServer>([this](const RequestView& r) { return handle(r); },
                                         [this](const RequestView& r) { return precheck(r); },
                                         [this](const RequestView& r) { return handle_ready(r); },
                                         _options.http);
    try {
        _http->bind(_options.bind_host.value_or(_settings.BIND_ADDRESS), _settings.PORT);
    } catch (const std::runtime_error&) {
        // Taken meanwhile, or held by a program that does not accept connections.
        if (_settings.PORT >= 1024) throw PortInUse(_settings.PORT);
        // Binding below 1024 often fails for lack of privilege rather than because the port is
        // taken, so the original error is passed on: PORT 80 gives the system's reason, PORT 7000
        // gives PortInUse.
        throw;
    }
    _http->start();
    _home_lock->announce(port(), _options.running_in);
    _events->attach(_http.get());
    _events->start();
    return brain;
}

std::shared_ptr<Brain> Service::switch_library(const std::string& kind,
                                               const std::optional<std::string>& path) {
    // Held through the whole build, so a second switch waits for the first, load included.
    std::lock_guard<std::mutex> g(_switch_lock);
    return _switch_locked(kind, path);
}

std::shared_ptr<Brain> Service::switch_library_from(const std::shared_ptr<Brain>& from,
                                                    const std::string& kind,
                                                    const std::optional<std::string>& path) {
    std::lock_guard<std::mutex> g(_switch_lock);
    // Checked only once the lock is held, since a switch may have finished during the wait. If two
    // hand-overs start from Brain A and the first makes B current, the second finds B, not A, and
    // builds nothing.
    if (!from || brain() != from) return nullptr;
    return _switch_locked(kind, path);
}

std::shared_ptr<Brain> Service::_switch_locked(const std::string& kind,
                                               const std::optional<std::string>& path) {
    // Joins threads left by earlier switches only; the Brain replaced below is collected by the
    // next switch or the destructor.
    _reap_watchers();
    auto old = brain();
    // If this throws, the lines below are not reached: the old Brain stays current and its stop
    // event stays unset.
    auto fresh = build_and_wire_brain(kind, path);
    // The new Brain is current before the old one is told to stop, so there is no moment without
    // one.
    set_brain(fresh);
    if (old) {
        old->stop_event().set();
        old->use_night(nullptr);  // a last change on its way through the old Brain is not tonight's
    }
    return fresh;
}

void Service::stop() {
    // The destructor calls stop again, so a second call has to do nothing.
    if (_stopped) return;
    _stopped = true;
    // A switch to handed-over libraries that is under way finishes first; then the links to the
    // hardware go.
    _adopter->close();
    _links->stop_all();
    _events->stop();
    // Detached before the HTTP server stops, so no event is sent to a server that is closing.
    _events->attach(nullptr);
    if (auto current = brain()) _close_hosted(*current);
    if (_http) _http->stop();
    // The last offers logged are on the disk before the process may end.
    if (auto current = brain(); current && current->store()) current->store()->flush();
    for (const auto* k : _options.kinds) library::close_all(*k);
    // Released last, after the store is flushed and the kinds are closed, so the next instance on
    // this home folder doesn't overlap with those writes.
    _home_lock.reset();
}

std::shared_ptr<Brain> Service::brain() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _brain;
}

void Service::set_brain(std::shared_ptr<Brain> brain) {
    // The version before the callbacks are set: its text goes out once, below.
    const auto version = brain ? brain->state_version() : 0;
    if (brain) {
        // The callbacks hold the events weakly, because a Brain can outlive the Service through
        // someone else's reference. A late change then finds nothing to lock and is dropped.
        std::weak_ptr<StateEvents> events = _events;
        brain->set_on_change([events](std::uint64_t published) {
            if (auto e = events.lock()) e->send(published);
        });
        brain->set_on_touch([events] {
            if (auto e = events.lock()) e->touch();
        });
    }
    // The events follow the new Brain before brain() hands it out. Without a Brain, null is
    // followed and the version sent is 0.
    _events->follow(brain);
    {
        std::lock_guard<std::mutex> g(_brain_lock);
        _brain = std::move(brain);
    }
    _events->send(version);  // a switch changes everything the pages show
}

std::vector<std::filesystem::path> Service::keep_night() const {
    // Qualified because the plain name would find this member function instead of the free one.
    return server::keep_night(home_data_folder(_settings), _night->snapshot(_clock->now()));
}

// Before the HTTP server is made this is the configured port, which may be 0.
int Service::port() const { return _http ? _http->port() : _settings.PORT; }

std::string Service::boot_error() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _boot_error;
}

std::optional<std::string> Service::boot_failed_kind() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _boot_failed_kind;
}

// Resets both fields under one lock, since a boot failure sets them together.
void Service::clear_boot_error() {
    std::lock_guard<std::mutex> g(_brain_lock);
    _boot_error.clear();
    _boot_failed_kind.reset();
}

}  // namespace tavelo::server
