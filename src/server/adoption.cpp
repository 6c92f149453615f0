/*
 * Moves the server from one Brain to another library without holding up the caller. A request is
 * first checked on the caller's thread, then _start runs the switch on a thread of its own, and
 * the outcome goes to the log or to a Brain's notes. Work in flight holds the old Brain weakly, so
 * a pending switch does not keep it alive, and the switch function may be handed null. The threads
 * use the Adopter itself, which is why its destructor waits for them.
 */
#include "server/adoption.h"

#include <pthread.h>

#include <filesystem>

#include "core/log.h"

namespace tavelo::server {
namespace {

// "A, B": the last component of each folder, as the DJ named the drives.
std::string _drive_names(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        std::filesystem::path path(p);
        // A trailing slash leaves the last component empty, so the parent is used: "/media/A/" and
        // "/media/B" give "A, B".
        if (!path.has_filename()) path = path.parent_path();
        if (!out.empty()) out += ", ";
        out += path.filename().string();
    }
    return out;
}

bool _ignored(const std::shared_ptr<Brain>& brain) {
    return !brain || brain->stop_event().is_set() || !brain->kind().adoption;
}

}  // namespace

Adopter::Adopter(Switch switch_library) : _switch(std::move(switch_library)) {}

Adopter::~Adopter() { close(); }

void Adopter::adopt_unit_libraries(const std::shared_ptr<Brain>& brain,
                                   const std::vector<std::string>& paths) {
    // Kinds that adopt sticks are served by adopt_player_sticks, which makes the opposite check,
    // so a Brain answers to one of the two.
    if (_ignored(brain) || library::adopts_sticks(brain->kind())) return;
    const std::string cache = library::adoption_cache_path(brain->kind(), brain->kind_context());
    // The Brain already works from this cache, so there is nothing to switch to.
    if (brain->holds_cache(cache)) return;
    std::weak_ptr<Brain> old = brain;
    _start(brain->library_kind(),
           [this, old, kind = brain->library_kind(), cache, names = _drive_names(paths)] {
               try {
                   if (auto fresh = _switch(old.lock(), kind, cache))
                       fresh->note("suggesting from the Engine unit's drives: " + names);
               } catch (const std::exception& e) {
                   const std::string line =
                       std::string("couldn't switch to the unit's library: ") + e.what();
                   core::log_line("  " + line);
                   if (auto b = old.lock()) b->note(line);
               }
           });
}

void Adopter::adopt_player_sticks(const std::shared_ptr<Brain>& brain,
                                  const library::StickDatabases& sticks) {
    if (_ignored(brain) || !library::adopts_sticks(brain->kind())) return;
    const auto& ctx = brain->kind_context();
    const std::string cache = library::adoption_cache_path(brain->kind(), ctx);
    {
        // Two hand-overs at once would otherwise write the same saved sticks together.
        std::lock_guard saving(_save_lock);
        try {
            // Saved before the holds_cache check: a Brain already on this cache needs no switch,
            // but the new sticks must still be kept. If saving fails, no switch is started.
            library::save_sticks(brain->kind(), ctx, sticks);
        } catch (const std::exception& e) {
            const std::string line = std::string("couldn't keep the players' sticks: ") + e.what();
            core::log_line("  " + line);
            brain->note(line);
            return;
        }
        if (brain->holds_cache(cache)) return;
    }
    std::weak_ptr<Brain> old = brain;
    _start(brain->library_kind(), [this, old, kind = brain->library_kind(), cache,
                                   n = sticks.size()] {
        try {
            if (auto fresh = _switch(old.lock(), kind, cache))
                fresh->note("suggesting from " + std::to_string(n) + " stick(s) in the players");
        } catch (const std::exception& e) {
            const std::string line =
                std::string("couldn't switch to the players' sticks: ") + e.what();
            core::log_line("  " + line);
            if (auto b = old.lock()) b->note(line);
        }
    });
}

void Adopter::reload_replaced(const std::shared_ptr<Brain>& brain) {
    // Asks neither for adoption support nor whether the path is already held, since the point is
    // to read the same path again.
    if (!brain || brain->stop_event().is_set()) return;
    std::weak_ptr<Brain> old = brain;
    _start(brain->library_kind(), [this, old, kind = brain->library_kind(),
                                   path = brain->library_path()] {
        try {
            if (auto fresh = _switch(old.lock(), kind, path))
                core::log_line("  " + kind + ": " +
                               std::to_string(fresh->lib().all_tracks().size()) +
                               " tracks in the new library");
        } catch (const std::exception& e) {
            const std::string line = std::string("couldn't read the replaced library: ") + e.what();
            core::log_line("  " + line);
            if (auto b = old.lock()) b->note(line);
        }
    });
}

// Switches that ended are joined here, so a long night of hand-overs keeps no finished threads.
void Adopter::_start(const std::string& kind, std::function<void()> work) {
    std::vector<Running> ended;
    {
        std::lock_guard g(_lock);
        // Once closed, new work is dropped; a thread added after close had joined the others would
        // outlive the Adopter.
        if (_closed) return;
        for (auto it = _threads.begin(); it != _threads.end();) {
            if (it->done->load()) {
                // Moving the thread out first leaves an empty one for erase to destroy; destroying
                // a joinable std::thread ends the program.
                ended.push_back(std::move(*it));
                it = _threads.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Linux refuses thread names longer than 15 characters, so the name is cut: kind "abc"
        // gives "tavelo-abc-adop".
        const std::string name = ("tavelo-" + kind + "-adopt").substr(0, 15);
        _threads.push_back({std::thread([name, done, work = std::move(work)] {
                                pthread_setname_np(pthread_self(), name.c_str());
                                // An exception that escaped here would end the program, so each
                                // caller's work catches its own.
                                work();
                                done->store(true);
                            }),
                            done});
    }
    // Joined outside the lock. These threads have set done as their last step, so the wait is
    // short.
    for (auto& r : ended) r.thread.join();
}

void Adopter::join() {
    std::vector<Running> running;
    {
        std::lock_guard g(_lock);
        // Taking the threads out under the lock and joining them without it lets a running switch
        // call _start in the meantime without a deadlock.
        running.swap(_threads);
    }
    for (auto& r : running)
        if (r.thread.joinable()) r.thread.join();
}

void Adopter::close() {
    {
        std::lock_guard g(_lock);
        // Set before joining, so that no thread can slip in behind the join. Must not run on one
        // of the switch threads, as a thread cannot join itself.
        _closed = true;
    }
    join();
}

library::KindContext with_handover(const std::shared_ptr<Brain>& brain,
                                   const NetworkHandover& handover) {
    library::KindContext ctx = brain->kind_context();
    ctx.links = handover.links;
    // Without an adopter the context gets the links, and its offer callbacks stay as the Brain's
    // context had them.
    if (!handover.adopter) return ctx;
    std::weak_ptr<Brain> weak = brain;
    std::weak_ptr<Adopter> adopter = handover.adopter;
    // Both callbacks hold weak references, so a context stored in the Brain does not keep that
    // Brain or the Adopter alive. An offer made after the Adopter is gone does nothing, and a
    // vanished Brain arrives as null, which _ignored turns away.
    ctx.offer_unit_libraries = [weak, adopter](const std::vector<std::string>& folders) {
        if (auto a = adopter.lock()) a->adopt_unit_libraries(weak.lock(), folders);
    };
    ctx.offer_sticks = [weak, adopter](const library::StickDatabases& sticks) {
        if (auto a = adopter.lock()) a->adopt_player_sticks(weak.lock(), sticks);
    };
    return ctx;
}

}  // namespace tavelo::server
