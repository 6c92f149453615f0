// Taking over the libraries that network hardware hands over: the drives of an Engine unit
// (copied into the unit cache) and the sticks in Pioneer players (kept in the stick cache).
//
// A network kind's poller hands them over from its link's threads through the callbacks of its
// KindContext; the watcher points those at `adopt_unit_libraries` and `adopt_player_sticks`.
// Each returns at once: when the cache differs from what the Brain was built from, the switch
// to the cache runs on a thread of its own ("tavelo-{kind}-adopt", cut to 15 characters), and
// its outcome is noted on the new Brain (or, on failure, on the old one and the console). The
// signature comparison is what ends the cycle: the new Brain's poller is handed the same
// libraries again at once, and finds the cache unchanged.
//
// A switch happens only while the Brain that was handed the libraries is still the current one
// (checked by the service under its switch lock). A link tells every running Brain, so one that
// is being replaced (made by another switch, its stop not set yet) is handed the same as its
// successor; its successor decides, and the old Brain's hand-over would only read the same cache
// once more. A library reread for a Brain that was replaced meanwhile is dropped for the same
// reason: it would switch back to what the DJ left.
//
// Threads: every operation may be called from any thread. `close` joins the switches under way
// and makes later calls do nothing; the service calls it before it is torn down.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/kind.h"
#include "server/brain.h"

namespace tavelo::server {

class Adopter {
  public:
    // switch_library_from of the service: builds and makes current a Brain of the kind from the
    // path while `from` is still the current Brain, else builds nothing and answers null.
    using Switch = std::function<std::shared_ptr<Brain>(const std::shared_ptr<Brain>& from,
                                                        const std::string& kind,
                                                        const std::optional<std::string>& path)>;

    explicit Adopter(Switch switch_library);
    ~Adopter();
    Adopter(const Adopter&) = delete;
    Adopter& operator=(const Adopter&) = delete;

    // `paths`: the folders of the unit libraries now in the cache. Ignored when the Brain is
    // stopped, its kind adopts no unit folders, or it was built from the cache as it is now.
    void adopt_unit_libraries(const std::shared_ptr<Brain>& brain,
                              const std::vector<std::string>& paths);
    // Saves the sticks into the kind's cache, then switches unless the Brain was built from the
    // cache as it is now. Ignored when the Brain is stopped or its kind keeps no sticks.
    void adopt_player_sticks(const std::shared_ptr<Brain>& brain,
                             const library::StickDatabases& sticks);

    // Reads the Brain's library again, as a switch to its kind and path does, on a thread of its
    // own (the library file was replaced). A failure is logged and noted; the Brain stays.
    void reload_replaced(const std::shared_ptr<Brain>& brain);

    // Waits for the switches started so far.
    void join();
    // join, and ignore every later call.
    void close();

  private:
    void _start(const std::string& kind, std::function<void()> work);

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    };

    Switch _switch;
    // Serializes saving the stick cache and comparing it with what the Brain holds: two
    // hand-overs at once (a poller's and a link's replay) would otherwise compare a cache the
    // other is half-way through replacing, and switch for nothing. Taken before _lock.
    std::mutex _save_lock;
    std::mutex _lock;  // guards _threads and _closed
    std::vector<Running> _threads;
    bool _closed = false;
};

// The hand-over callbacks and links a network kind's poller gets in its KindContext, for one
// Brain. The callbacks hold the Brain weakly: a Brain that is gone adopts nothing.
struct NetworkHandover {
    library::NetworkLinks* links = nullptr;
    std::shared_ptr<Adopter> adopter;
};
library::KindContext with_handover(const std::shared_ptr<Brain>& brain,
                                   const NetworkHandover& handover);

}  // namespace tavelo::server
