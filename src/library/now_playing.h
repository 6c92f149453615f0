// The contract between the deck watcher and the now-playing poller of every library kind.
//
// A poller is built by the watcher of one Brain and then used only from that watcher's thread.
// `poll` reports each play that started since the previous call exactly once (nullptr when
// nothing is new); a poller does not report what was already playing when it was built unless
// its source says otherwise. Both building a poller and `poll` may throw `NotFound` when the
// application's library or history is not on this computer; the watcher then drops the poller
// and opens a new one later. Any other exception is an ordinary failure that the watcher logs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo::library {

// "The library (or its history) is not here": told apart from every other failure so that the
// watcher keeps looking instead of reporting an error.
class NotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One play as a poller reports it. Kinds fill what they know: texts are empty and numbers absent
// when unknown. Entries are immutable values shared between the watcher and the Brain.
class PlayEntry {
  public:
    virtual ~PlayEntry() = default;

    // "artist - title", or the title alone when there is no artist.
    virtual std::string display() const = 0;
    virtual std::string deck() const { return {}; }
    virtual std::string track_id() const { return {}; }
    virtual std::string match_key() const { return {}; }
    virtual std::string artist() const { return {}; }
    virtual std::string title() const { return {}; }
    virtual std::string genre() const { return {}; }
    virtual std::optional<double> bpm() const { return std::nullopt; }
    virtual std::string camelot() const { return {}; }
    virtual std::optional<std::int64_t> duration_s() const { return std::nullopt; }
    virtual std::optional<std::string> file_path() const { return std::nullopt; }

    // Kinds whose entries carry a play length (0 while the source does not know it) answer it
    // here; absent for kinds without one.
    virtual std::optional<std::int64_t> length_sec() const { return std::nullopt; }
    // A copy with the play length replaced. Only called when `length_sec` is present.
    virtual std::shared_ptr<const PlayEntry> with_length_sec(std::int64_t seconds) const {
        return nullptr;
    }
    // Whether the play is still going on at `now` (seconds since the Unix epoch); absent for
    // kinds that cannot tell.
    virtual std::optional<bool> is_live(double now) const { return std::nullopt; }
};

using PlayEntryPtr = std::shared_ptr<const PlayEntry>;

class NowPlayingPoller {
  public:
    virtual ~NowPlayingPoller() = default;

    // A play that started since the previous call, or nullptr.
    virtual PlayEntryPtr poll() = 0;

    // The newest state of the same play (for example with its end time filled in), or `entry`
    // itself when the source no longer holds it. Kinds that feed the overlay override it.
    virtual PlayEntryPtr fresh(const PlayEntryPtr& entry) { return entry; }

    // Whether `ended` means anything for this kind; the watcher never asks a poller without it.
    virtual bool offers_ended() const { return false; }
    // True once that play has ended in the source.
    virtual bool ended(const PlayEntry& entry) { return false; }

    // Names of the units or players now connected (network kinds); empty elsewhere.
    // Unlike the operations above, the status view calls this from HTTP threads while the
    // watcher polls: an implementation returns a copy taken under its link's own lock
    // (NetworkLink::connected) and touches nothing the watcher thread owns.
    virtual std::vector<std::string> connected() const { return {}; }
};

}  // namespace tavelo::library
