// The life of the local service: start-up, the choice of the library kind, the current Brain,
// library switches, the HTTP service and the stop.
//
// A Service holds the settings, the three pages and the current Brain (absent in the no-library
// mode). `start` refuses a second instance, loads the chosen library (or falls back to the
// no-library mode), and opens the HTTP service; `switch_library` builds a new Brain while the old
// one keeps serving and replaces it in one step; `stop` ends the HTTP service.
//
// Threads: `brain()` may be called from any thread and returns one reference that stays valid
// for the caller even when a switch replaces it meanwhile. `start`, `stop` and the destructor
// belong to one owner thread; `switch_library` runs on HTTP threads and `switch_library_from` on
// adoption threads, both serialised by _switch_lock. Every Brain's watcher runs on a thread the
// Service owns; a switch joins the watchers of Brains stopped by earlier switches, and the
// destructor sets the stop event of every Brain it built and joins the rest. A build with a
// time-out (a kind whose load_timeout_s is above 0) runs on a thread that owns copies of what it
// uses, so a Service stopped or destroyed meanwhile is never touched by it.
//
// The kinds come from the kind registry (ServiceOptions::kinds); a kind that is not registered
// is refused with KindUnavailable before anything is built or saved.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "library/network_link.h"
#include "server/adoption.h"
#include "server/brain.h"
#include "server/home_lock.h"
#include "server/http_server.h"
#include "server/settings.h"
#include "server/state_events.h"

namespace tavelo::server {

inline constexpr const char* ALREADY_RUNNING_MESSAGE =
    "Tavelo is already running - it's in your menu bar / system tray.";
inline constexpr double ALREADY_RUNNING_PROBE_S = 0.5;
inline constexpr double STATUS_TEXT_MAX_AGE_S = 2.0;

// The status page's answer as JSON text, with its entity tag (see Service::status_text).
struct StatusText {
    std::string body;
    std::string etag;
};
inline constexpr const char* OVERLAY_PLACEHOLDER = "__TAVELO_ANIM__";

class AlreadyRunning : public std::runtime_error {
  public:
    AlreadyRunning() : std::runtime_error(ALREADY_RUNNING_MESSAGE) {}
    explicit AlreadyRunning(const std::string& message) : std::runtime_error(message) {}
};

// "Tavelo is already running ..." naming its port and where it is: a terminal (stop it there
// with Ctrl-C) or the system tray; ALREADY_RUNNING_MESSAGE when neither is known. `home`, when
// given, is the home data folder the two would share.
std::string already_running_message(const RunningService& running, const std::string& home = {});

// The port is held by a program that is not Tavelo; the message names the port and --port.
class PortInUse : public std::runtime_error {
  public:
    explicit PortInUse(int port);
};

// A library kind this build has no reader for.
class KindUnavailable : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};
// "this build has no reader for {kind} libraries (it reads: serato, ...)"
std::string kind_unavailable_message(const std::string& kind, const KindList& kinds);

// The three pages, read once as UTF-8 text.
struct Pages {
    std::string phone;
    std::string overlay;
    std::string status;
};

// Reads phone.html, overlay.html and status.html from `ui_dir`; throws std::runtime_error naming
// the first page that is missing or unreadable.
Pages load_pages(const std::filesystem::path& ui_dir);
// The "ui" folder beside the running program; when it holds no pages and the program is
// installed (bin/ beside share/tavelo/), that installed folder.
std::filesystem::path default_ui_dir();

using BrainFactory = std::function<std::shared_ptr<Brain>(const std::string& kind,
                                                          const std::optional<std::string>& path)>;

struct ServiceOptions {
    // The address to listen on; absent: the BIND_ADDRESS setting.
    std::optional<std::string> bind_host;
    // null: the system clock. Must outlive every thread the Service starts, a load left running
    // after a time-out included.
    core::Clock* clock = nullptr;
    std::optional<std::string> hostname;              // this computer's name for the host check
    std::optional<std::filesystem::path> store_path;  // the learning store of every Brain
    // Builds a Brain of a kind from the chosen path; empty: the real construction. Called on a
    // thread of its own for kinds with a load time-out, so it must own what it captures.
    BrainFactory make_brain;
    bool start_watchers = true;  // tests that drive set_current turn them off
    // Whether the network links' delayed stops run on their own thread; tests that move the
    // clock themselves call network_links().housekeep() instead.
    bool link_housekeeping = true;
    // Where the DJ finds this service ("terminal" or "tray"), for a second one's refusal.
    std::string running_in = "terminal";
    // The kinds offered and accepted; the descriptors must outlive the Service.
    KindList kinds = sources::all_kinds();
    HttpOptions http;
};

// What the pages and the console say about a library just loaded, or empty: with nothing found
// on this computer (`nothing_found`), that, what Tavelo waits for and what to do; for a library
// without tracks, that and its path.
std::string library_notice(const Brain& brain, bool nothing_found, const KindList& kinds);

// A not-found failure: no library of that kind on this computer.
bool is_not_found(const std::exception& e);
// The failure's type name as the console and the status page show it.

// The exception's C++ type, demangled: for developers' diagnostics (the self-test), never for
// messages a DJ reads.
std::string failure_type_name(const std::exception& e);

class Service {
  public:
    Service(Settings settings, Pages pages, ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Refuses with AlreadyRunning when another instance answers on 127.0.0.1:PORT or holds the
    // home data folder's lock, and with PortInUse when another program holds the port (before
    // loading anything, or when binding fails); loads the chosen kind, else enters the no-library
    // mode; opens the HTTP service on all IPv4 interfaces. PORT 0 takes a free port (no probe).
    // Returns the Brain or null. A failure to bind propagates.
    std::shared_ptr<Brain> start(const std::optional<std::string>& path = std::nullopt);
    // Builds and wires a Brain for `kind` under _switch_lock, makes it current, then sets the old
    // Brain's stop event. A failure propagates and leaves everything as it was; a kind that is
    // not registered throws KindUnavailable.
    std::shared_ptr<Brain> switch_library(const std::string& kind,
                                          const std::optional<std::string>& path = std::nullopt);
    // switch_library, done only while `from` is the current Brain (checked under _switch_lock):
    // once another switch has replaced it (or `from` is null) nothing is built and the answer is
    // null. The switches that hardware hand-overs start (Adopter) go through here.
    std::shared_ptr<Brain> switch_library_from(const std::shared_ptr<Brain>& from,
                                               const std::string& kind,
                                               const std::optional<std::string>& path);
    // Stops the HTTP service, lets every kind close what it keeps open and releases the home
    // folder. Idempotent.
    void stop();

    std::shared_ptr<Brain> brain() const;
    // Tonight's record: made at construction, handed to every Brain this service builds, so a
    // library switch keeps it; a session reset starts it afresh.
    const std::shared_ptr<NightRecord>& night() const { return _night; }
    // Keeps tonight's set list in the home data folder (night_record.h `keep_night`) and answers
    // the files written; none for an empty night. Never throws.
    std::vector<std::filesystem::path> keep_night() const;
    // The port the HTTP service listens on (PORT, or the free port taken for 0).
    int port() const;

    const Settings& settings() const { return _settings; }
    const std::string& running_in() const { return _options.running_in; }
    const Pages& pages() const { return _pages; }
    const std::string& hostname() const { return _hostname; }
    core::Clock& clock() const { return *_clock; }
    KindsCache& kinds_cache() { return _kinds_cache; }
    const KindList& kinds() const { return _options.kinds; }
    // The registered kind named `kind`, or nullptr.
    const library::KindDescriptor* find_kind(const std::string& kind) const;
    // The process-wide links to DJ hardware, which outlive every Brain; stopped by `stop`.
    library::NetworkLinks& network_links() { return *_links; }
    // Takes over the libraries the hardware hands over (the watchers point the network pollers
    // at it); closed by `stop`.
    Adopter& adopter() { return *_adopter; }
    // Watcher threads not joined yet (the current Brain's and those of Brains stopped since the
    // last switch).
    std::size_t watcher_threads();

    // The key requests from other computers must carry (made and saved on first need), or empty
    // when LAN_KEY_REQUIRED is off. Throws std::runtime_error when a key cannot be made.
    std::string lan_key() const;

    std::string boot_error() const;  // empty when none
    std::optional<std::string> boot_failed_kind() const;
    void clear_boot_error();

    // The request handling of the HTTP service (see http_routes.h).
    Reply handle(const RequestView& req);
    // The answer of a GET whose answer is built already (pages, the state text while it is
    // current, the event stream's start), or absent: such requests are answered on the HTTP
    // loops, everything else on its workers.
    std::optional<Reply> handle_ready(const RequestView& req);
    std::optional<Reply> precheck(const RequestView& req) const;

    // The status page's answer as text with its entity tag: kept and shared while the Brain and
    // its state stay the same, and for at most STATUS_TEXT_MAX_AGE_S (the addresses, the login
    // item and the units it shows change without a change of state). One is kept for requests
    // from this computer and one for others (only this computer's addresses carry the LAN key).
    // `build` makes the text when none is current; without it the answer is null then.
    using StatusText = server::StatusText;
    std::shared_ptr<const StatusText> status_text(const std::shared_ptr<Brain>& brain, bool local,
                                                  const std::function<std::string()>& build);

    // Internal steps, public for tests.
    void refuse_if_already_running() const;
    // `nothing_found`: the kind was chosen because no library was found (library_notice).
    std::shared_ptr<Brain> build_and_wire_brain(const std::string& kind,
                                                std::optional<std::string> path,
                                                bool nothing_found = false);
    // Builds on a thread of its own and gives up after `timeout_s` seconds; the thread is left
    // to finish and its result dropped.
    std::shared_ptr<Brain> build_with_timeout(const library::KindDescriptor& kind, double timeout_s,
                                              const std::optional<std::string>& path);
    void set_brain(std::shared_ptr<Brain> brain);

  private:
    // A factory that owns copies of what it uses (settings, options), for builds on other
    // threads.
    BrainFactory _brain_factory() const;
    void _reap_watchers();
    void _wire_hosted(const std::shared_ptr<Brain>& brain);
    void _close_hosted(Brain& brain);
    Reply _with_key_cookie(Reply r, const RequestView& req) const;
    void _forget_status();
    void _start_watcher(const std::shared_ptr<Brain>& brain);
    std::shared_ptr<Brain> _boot_brain(const KindChoice& choice,
                                       const std::optional<std::string>& path);
    // The switch itself; the caller holds _switch_lock.
    std::shared_ptr<Brain> _switch_locked(const std::string& kind,
                                          const std::optional<std::string>& path);

    Settings _settings;
    Pages _pages;
    ServiceOptions _options;
    core::Clock* _clock;
    std::string _hostname;
    KindsCache _kinds_cache;
    std::shared_ptr<NightRecord> _night;

    mutable std::once_flag _lan_key_once;
    mutable std::string _lan_key;

    mutable std::mutex _brain_lock;  // guards _brain, _boot_error, _boot_failed_kind
    std::shared_ptr<Brain> _brain;
    std::string _boot_error;
    std::optional<std::string> _boot_failed_kind;

    std::mutex _switch_lock;  // serialises switches; taken before _brain_lock and _threads_lock

    struct WatcherThread {
        std::weak_ptr<Brain> brain;
        std::thread thread;
    };
    std::mutex _threads_lock;                  // guards _built and _watchers
    std::vector<std::weak_ptr<Brain>> _built;  // to stop their threads at the end
    std::vector<WatcherThread> _watchers;

    // Made in the constructor; declared after everything the adoption switches use.
    std::unique_ptr<library::NetworkLinks> _links;
    std::shared_ptr<Adopter> _adopter;

    std::unique_ptr<HomeLock> _home_lock;
    std::unique_ptr<HttpServer> _http;
    // Carries each Brain's news of a change to the open event streams.
    std::shared_ptr<StateEvents> _events = std::make_shared<StateEvents>();
    bool _stopped = false;

    struct KeptStatus {
        std::shared_ptr<const StatusText> text;
        std::weak_ptr<Brain> brain;  // the Brain it was built from
        bool no_brain = false;       // built in the no-library mode
        std::uint64_t version = 0;
        double at = 0;  // monotonic seconds
    };
    std::mutex _status_lock;  // serialises building the status text; guards _status
    KeptStatus _status[2];    // others, this computer
};

}  // namespace tavelo::server
