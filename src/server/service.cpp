#include "server/service.h"

#include <iostream>

#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "server/request_follower.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <typeinfo>

#include "core/atomic_file.h"
#include "core/log.h"
#include "library/now_playing.h"
#include "server/http_checks.h"
#include "server/http_login_item.h"
#include "server/watcher.h"
#include "sources/serato/history_bridge.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::server {
namespace {

// Whether something accepts a TCP connection on 127.0.0.1:port within the time-out. The socket
// is closed in every case.
bool _port_answers(int port, double timeout_s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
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

}  // namespace

Pages load_pages(const std::filesystem::path& ui_dir) {
    return Pages{_read_page(ui_dir, "phone.html"), _read_page(ui_dir, "overlay.html"),
                 _read_page(ui_dir, "status.html")};
}

std::filesystem::path default_ui_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "ui";
    return exe.parent_path() / "ui";
}

bool is_not_found(const std::exception& e) {
    return dynamic_cast<const library::NotFound*>(&e) || dynamic_cast<const serato::NotFound*>(&e);
}

std::string failure_type_name(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain ? plain : mangled;
    std::free(plain);
    return name;
}

Service::Service(Settings settings, Pages pages, ServiceOptions options)
    : _settings(std::move(settings)), _pages(std::move(pages)), _options(std::move(options)),
      _clock(_options.clock ? _options.clock : &core::system_clock()),
      _hostname(_options.hostname.value_or(this_hostname())) {}

Service::~Service() {
    stop();
    std::vector<std::thread> watchers;
    {
        std::lock_guard<std::mutex> g(_threads_lock);
        for (auto& weak : _built)
            if (auto b = weak.lock()) b->_stop.set();
        watchers.swap(_watchers);
    }
    for (auto& t : watchers)
        if (t.joinable()) t.join();
}

void Service::_refuse_if_already_running() const {
    if (_settings.PORT > 0 && _port_answers(_settings.PORT, ALREADY_RUNNING_PROBE_S))
        throw AlreadyRunning();
}

std::shared_ptr<Brain> Service::_make_brain(const std::string& kind,
                                            const std::optional<std::string>& path) {
    if (_options.make_brain) return _options.make_brain(kind, path);
    BrainOptions opts;
    opts.settings = &_settings;
    opts.clock = _clock;
    opts.store_path = _options.store_path;
    opts.login_item_state = _login_item_state;
    return std::make_shared<Brain>(path, kind, std::move(opts));
}

std::shared_ptr<Brain> Service::_build_rekordbox_brain(double timeout_s,
                                                       const std::optional<std::string>& path) {
    // The load runs on its own thread so a busy rekordbox cannot hold up the service; after the
    // time-out the thread is left to finish and its result is dropped with the shared state.
    // A factory handed in is copied into the task, so an abandoned load never calls back into
    // a Service that is gone.
    BrainFactory build = _options.make_brain
                             ? _options.make_brain
                             : BrainFactory([this](const std::string& kind,
                                                   const std::optional<std::string>& p) {
                                   return _make_brain(kind, p);
                               });
    auto task = std::make_shared<std::packaged_task<std::shared_ptr<Brain>()>>(
        [build, path] { return build("rekordbox", path); });
    auto result = task->get_future();
    std::thread([task] {
        pthread_setname_np(pthread_self(), "tavelo-rekordbo");  // 15 characters at most
        (*task)();
    }).detach();
    if (result.wait_for(std::chrono::duration<double>(timeout_s)) != std::future_status::ready) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.0f", timeout_s);
        throw std::runtime_error(std::string("Rekordbox didn't respond within ") + secs +
                                 "s -- it's probably still busy (analyzing your library, for "
                                 "example). Let it finish, then try again.");
    }
    return result.get();
}

std::shared_ptr<Brain> Service::_build_and_wire_brain(const std::string& kind,
                                                      std::optional<std::string> path) {
    if (!path) path = _saved_library_path(_settings, kind);
    std::shared_ptr<Brain> brain;
    if (kind == "djay" || kind == "virtualdj" || kind == "engine" || kind == "prolink")
        brain = _make_brain(kind, path);
    else if (kind == "rekordbox")
        brain = _build_rekordbox_brain(_settings.REKORDBOX_LOAD_TIMEOUT_S, path);
    else
        brain = _make_brain("serato", resolve_db_path(path));
    _wire_hosted(brain);
    _start_watcher(brain);
    return brain;
}

void Service::_wire_hosted(const std::shared_ptr<Brain>& brain) {
    const auto& s = _settings;
    const bool explicit_page = !s.REMOTE_URL.empty() && !s.REMOTE_SECRET.empty();
    if (explicit_page) publish_request_page(*brain);
    if ((explicit_page || !s.HOST_URL.empty()) && _options.start_watchers) {
        std::lock_guard<std::mutex> g(_threads_lock);
        _watchers.emplace_back(watch_remote, brain);
    }
    if (s.HOST_URL.empty()) return;
    const std::string id = machine_id(s);
    if (s.HOST_SECRET.empty()) return;
    core::log_line("");
    core::log_line("connecting to host " + s.HOST_URL + " as '" + id + "' ...");
    brain->connect_host(true);
}

// The request page goes offline and the host link sends the last track and the session recap.
void Service::_close_hosted(Brain& brain) {
    if (auto remote = brain.remote_link(); remote && remote->enabled()) {
        std::cout << "closing requests ..." << std::flush;
        if (remote->go_offline()) {
            core::log_line("done");
        } else {
            const std::string err = remote->last_error();
            core::log_line("FAILED: " + (err.empty() ? std::string("no response") : err));
            core::log_line("  (the request page may still show a set running)");
        }
    }
    auto host = brain.host_link();
    if (!host || !host->enabled()) return;
    host->flush_deck_event();
    if (host->flush_pending_play()) std::cout << "sent the last track ..." << std::flush;
    std::cout << "sending session recap ..." << std::flush;
    auto reply = host->session_end();
    if (!reply) {
        const std::string err = host->last_error();
        core::log_line("FAILED: " + (err.empty() ? std::string("no response") : err));
    } else {
        auto sent = reply->find("sent");
        const bool was_sent = sent != reply->end() && sent->is_boolean() && sent->get<bool>();
        core::log_line(was_sent ? "sent" : "nothing to send");
    }
}

void Service::_start_watcher(const std::shared_ptr<Brain>& brain) {
    std::lock_guard<std::mutex> g(_threads_lock);
    _built.push_back(brain);
    if (!_options.start_watchers) return;
    // Kinds without a watcher row are followed like Serato (watcher_row falls back to it).
    _watchers.emplace_back(watch, brain, brain->library_kind);
}

std::shared_ptr<Brain> Service::_boot_brain(const std::string& kind,
                                            const std::optional<std::string>& path) {
    try {
        return _build_and_wire_brain(kind, path);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(_brain_lock);
        if (is_not_found(e)) {
            core::log_line(std::string("  no library found at boot (") + e.what() + ")");
            core::log_line("  starting anyway -- open the status page and browse for your "
                           "library's location");
            _boot_error = e.what();
        } else {
            core::log_line(failure_type_name(e) + ": " + e.what());
            core::log_line("  " + kind +
                           " didn't load at boot - starting anyway so the status page can switch "
                           "platform");
            _boot_error = failure_type_name(e) + ": " + e.what();
            _boot_failed_kind = kind;
        }
    }
    return nullptr;
}

std::shared_ptr<Brain> Service::start(const std::optional<std::string>& path) {
    _refuse_if_already_running();
    const std::string kind = _detect_library_kind(_settings, path, _options.probes);
    auto brain = _boot_brain(kind, path);
    _set_brain(brain);
    _http = std::make_unique<HttpServer>([this](const RequestView& r) { return handle(r); },
                                         [this](const RequestView& r) { return precheck(r); });
    _http->bind(_options.bind_host, _settings.PORT);
    _http->start();
    return brain;
}

std::shared_ptr<Brain> Service::switch_library(const std::string& kind,
                                               const std::optional<std::string>& path) {
    std::lock_guard<std::mutex> g(_SWITCH_LOCK);
    auto old = brain();
    auto fresh = _build_and_wire_brain(kind, path);
    _set_brain(fresh);
    if (old) old->_stop.set();
    return fresh;
}

void Service::stop() {
    if (_stopped) return;
    _stopped = true;
    // The StageLinQ and Pro DJ Link clients join here with their Parts; none is started yet.
    if (auto current = brain()) _close_hosted(*current);
    if (_http) _http->stop();
    serato::close_all();
}

std::shared_ptr<Brain> Service::brain() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _brain;
}

void Service::_set_brain(std::shared_ptr<Brain> brain) {
    std::lock_guard<std::mutex> g(_brain_lock);
    _brain = std::move(brain);
}

int Service::port() const { return _http ? _http->port() : _settings.PORT; }

std::string Service::boot_error() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _boot_error;
}

std::optional<std::string> Service::boot_failed_kind() const {
    std::lock_guard<std::mutex> g(_brain_lock);
    return _boot_failed_kind;
}

void Service::clear_boot_error() {
    std::lock_guard<std::mutex> g(_brain_lock);
    _boot_error.clear();
    _boot_failed_kind.reset();
}

}  // namespace tavelo::server
