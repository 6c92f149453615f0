// The process-wide links to DJ hardware (the Pro DJ Link virtual player, the StageLinQ client)
// and the lifetime they share.
//
// A link's network presence and what it learned (its player number, the libraries and sticks it
// copied) must survive a library switch, so a link belongs to the service, not to a Brain. Each
// Brain's network poller attaches to the running link of its kind (`NetworkLinks::attach`,
// which starts one when none runs) with the Brain's stop event and holds the returned lease.
// The attachment ends when the lease is dropped or that stop event is set, whichever comes
// first. A link without attachments is stopped IDLE_STOP_S seconds after the last one ended;
// an attach within that time keeps it running as it is. A stopped link is never restarted: the
// next attach makes a new one.
//
// Threads: every operation of NetworkLinks may be called from any thread. `housekeep` does the
// delayed stops; the service's holder runs it once a second on its thread "tavelo-links", and
// tests call it themselves with a clock of their own. NetworkLinks's lock is never held while a
// link is made or stopped, so a link may attach or log from its own threads meanwhile.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/stop_event.h"

namespace tavelo::library {

// Seconds without an attachment after which a link is stopped.
inline constexpr double IDLE_STOP_S = 5.0;

// One link to the hardware, made by a kind.
class NetworkLink {
  public:
    virtual ~NetworkLink() = default;
    // Ends the link's threads and closes its sockets; called once, by NetworkLinks.
    virtual void stop() = 0;
    // The units or players now connected ("CDJ-3000 (player 2)"). Called by the status view on
    // HTTP threads: implementations return a copy taken under the link's own lock.
    virtual std::vector<std::string> connected() const = 0;
};

class NetworkLinks;
struct LinkSlots;

// Keeps one attachment; dropping it ends the attachment (as its stop event does).
class LinkLease {
  public:
    LinkLease() = default;
    ~LinkLease();
    LinkLease(LinkLease&& other) noexcept;
    LinkLease& operator=(LinkLease&& other) noexcept;
    LinkLease(const LinkLease&) = delete;
    LinkLease& operator=(const LinkLease&) = delete;

    // The link; null for an empty lease.
    NetworkLink* operator->() const { return _link.get(); }
    const std::shared_ptr<NetworkLink>& link() const { return _link; }

  private:
    friend class NetworkLinks;
    void _release();
    std::weak_ptr<LinkSlots> _slots;
    std::string _name;
    std::uint64_t _id = 0;
    std::shared_ptr<NetworkLink> _link;
};

class NetworkLinks {
  public:
    using Make = std::function<std::shared_ptr<NetworkLink>()>;

    // `clock` must outlive this object. With `run_housekeeping` a thread "tavelo-links" calls
    // `housekeep` once a second until `stop_all`.
    explicit NetworkLinks(core::Clock& clock = core::system_clock(), bool run_housekeeping = true,
                          double idle_stop_s = IDLE_STOP_S);
    // Stops every link.
    ~NetworkLinks();
    NetworkLinks(const NetworkLinks&) = delete;
    NetworkLinks& operator=(const NetworkLinks&) = delete;

    // Attaches to the running link called `name` ("prolink", "stagelinq"), made with `make` when
    // none runs (`make` runs without the lock; what it throws propagates and nothing is kept).
    // `stop` (may be null) ends the attachment once set. After `stop_all`, throws
    // std::runtime_error.
    LinkLease attach(const std::string& name, const core::StopEvent* stop, const Make& make);

    // Drops the attachments whose stop event is set, and stops each link that has had none for
    // the idle time or longer.
    void housekeep();
    // Stops every link at once and refuses new attachments (the service is stopping).
    void stop_all();

    // For the status page and tests: whether a link of that name runs, and its attachments.
    bool running(const std::string& name) const;
    std::size_t attachments(const std::string& name) const;
    // The running link called `name`, or null.
    std::shared_ptr<NetworkLink> find(const std::string& name) const;

  private:
    std::shared_ptr<LinkSlots> _slots;
    core::Clock& _clock;
    double _idle_stop_s;
    core::StopEvent _stop;
    std::thread _thread;
};

}  // namespace tavelo::library
