/*
 * Shares one running network link per name among several users and stops it once nobody has used
 * it for a while. attach finds or makes the link and hands out a lease; dropping the lease, or
 * setting its stop event, ends that use. housekeep, run about once a second by an optional thread,
 * times idle links and stops them, and stop_all ends everything for good. The slot table is shared
 * with the leases and guarded by one mutex, while links are made and stopped outside it.
 */
#include "library/network_link.h"

#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace tavelo::library {

// What NetworkLinks and its leases share; leases hold it weakly, so a lease dropped after the
// service is gone does nothing.
struct LinkSlots {
    struct Slot {
        std::shared_ptr<NetworkLink> link;
        std::map<std::uint64_t, const core::StopEvent*> leases;  // id -> stop event (may be null)
        std::optional<double> idle_since;                        // monotonic seconds
    };

    explicit LinkSlots(core::Clock& c) : clock(c) {}

    core::Clock& clock;
    std::mutex make_lock;  // serialises making links; taken before `lock`, never after it
    std::mutex lock;       // guards everything below
    std::map<std::string, Slot> slots;
    std::uint64_t next_id = 1;
    bool stopped = false;
};

// ---- LinkLease ----

LinkLease::~LinkLease() { _release(); }

LinkLease::LinkLease(LinkLease&& other) noexcept
    : _slots(std::move(other._slots)),
      _name(std::move(other._name)),
      _id(std::exchange(other._id, 0)),
      _link(std::move(other._link)) {}

LinkLease& LinkLease::operator=(LinkLease&& other) noexcept {
    if (this != &other) {
        // The old lease must go back before its name and id are overwritten, or its entry would
        // stay in the table.
        _release();
        _slots = std::move(other._slots);
        _name = std::move(other._name);
        _id = std::exchange(other._id, 0);
        _link = std::move(other._link);
    }
    return *this;
}

void LinkLease::_release() {
    // Declared before the guard below, this shared pointer keeps the mutex alive until after it is
    // unlocked.
    auto slots = _slots.lock();
    _link.reset();
    if (!slots || _id == 0) return;
    std::lock_guard g(slots->lock);
    auto it = slots->slots.find(_name);
    // erase returns 0 when housekeep has already dropped this id, and an idle time that is running
    // is then left alone. Ids are never reused, so an old lease cannot remove one taken later
    // under the same name.
    if (it != slots->slots.end() && it->second.leases.erase(_id) && it->second.leases.empty())
        it->second.idle_since = slots->clock.monotonic();
    _id = 0;
}

// ---- NetworkLinks ----

NetworkLinks::NetworkLinks(core::Clock& clock, bool run_housekeeping, double idle_stop_s)
    : _slots(std::make_shared<LinkSlots>(clock)), _clock(clock), _idle_stop_s(idle_stop_s) {
    if (!run_housekeeping) return;
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "tavelo-links");
        while (!_stop.wait_for(1.0)) housekeep();
    });
}

NetworkLinks::~NetworkLinks() { stop_all(); }

LinkLease NetworkLinks::attach(const std::string& name, const core::StopEvent* stop,
                               const Make& make) {
    // Held through make(), so two callers asking for the same name cannot each make a link. For
    // the same reason `make` must not call attach itself.
    std::lock_guard making(_slots->make_lock);
    std::shared_ptr<NetworkLink> link;
    {
        std::lock_guard g(_slots->lock);
        if (_slots->stopped) throw std::runtime_error("the network links are stopped");
        if (auto it = _slots->slots.find(name); it != _slots->slots.end()) link = it->second.link;
    }
    // Runs without `lock`, so leases can be released and links looked up while a slow link is
    // being made. If it throws, nothing has been registered.
    if (!link) link = make();
    if (!link) throw std::runtime_error("no " + name + " link was made");
    LinkLease lease;
    bool refused = false;
    {
        std::lock_guard g(_slots->lock);
        // Checked a second time because stop_all does not take make_lock and may have run during
        // make().
        if (_slots->stopped) {
            refused = true;
        } else {
            auto& slot = _slots->slots[name];
            slot.link = link;
            slot.idle_since.reset();
            lease._id = _slots->next_id++;
            slot.leases.emplace(lease._id, stop);
        }
    }
    // stop_all ran while the link was made: it is nobody's.
    if (refused) {
        link->stop();
        throw std::runtime_error("the network links are stopped");
    }
    lease._slots = _slots;
    lease._name = name;
    lease._link = std::move(link);
    return lease;
}

void NetworkLinks::housekeep() {
    std::vector<std::shared_ptr<NetworkLink>> idle;
    {
        std::lock_guard g(_slots->lock);
        const double now = _clock.monotonic();
        for (auto it = _slots->slots.begin(); it != _slots->slots.end();) {
            auto& slot = it->second;
            // A set stop event ends the use even if the lease object still exists. The pointer is
            // read here, so an event must stay alive as long as its lease is listed.
            std::erase_if(slot.leases,
                          [](const auto& l) { return l.second && l.second->is_set(); });
            if (!slot.leases.empty()) {
                slot.idle_since.reset();
            } else if (!slot.idle_since) {
                // The first pass that finds no leases only starts the timer. With a limit of 10
                // seconds and a start at 100, the link goes at the first pass at 110 or later.
                slot.idle_since = now;
            } else if (now - *slot.idle_since >= _idle_stop_s) {
                idle.push_back(std::move(slot.link));
                it = _slots->slots.erase(it);
                continue;
            }
            ++it;
        }
    }
    // Stopping after the lock is released keeps a slow stop() from holding up attach, find and
    // lease releases.
    for (auto& link : idle) link->stop();
}

void NetworkLinks::stop_all() {
    _stop.set();
    // Joining comes before taking `lock`, since the thread may need that lock to finish its pass.
    // A thread cannot join itself, hence the id test.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
    std::vector<std::shared_ptr<NetworkLink>> all;
    {
        std::lock_guard g(_slots->lock);
        // Set under the same lock that empties the table, so a later attach throws instead of
        // filling it again. A second stop_all finds no links to stop.
        _slots->stopped = true;
        for (auto& [name, slot] : _slots->slots) all.push_back(std::move(slot.link));
        _slots->slots.clear();
    }
    for (auto& link : all) link->stop();
}

bool NetworkLinks::running(const std::string& name) const { return find(name) != nullptr; }

std::size_t NetworkLinks::attachments(const std::string& name) const {
    std::lock_guard g(_slots->lock);
    auto it = _slots->slots.find(name);
    if (it == _slots->slots.end()) return 0;
    std::size_t n = 0;
    for (const auto& [id, stop] : it->second.leases)
        if (!stop || !stop->is_set()) ++n;
    return n;
}

std::shared_ptr<NetworkLink> NetworkLinks::find(const std::string& name) const {
    std::lock_guard g(_slots->lock);
    auto it = _slots->slots.find(name);
    // The copied pointer keeps the object alive but is no lease, so the link may still be stopped
    // while the caller holds it.
    return it == _slots->slots.end() ? nullptr : it->second.link;
}

}  // namespace tavelo::library
