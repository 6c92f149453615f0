// The deck watcher's now-playing poller for Pioneer players: a view of the process-wide virtual
// player (attached through the service's network links, so a library switch keeps it), which
// reports each now-playing pick once. Used from the watcher's thread; connected() from any.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "devices/prolink/virtual_cdj.h"
#include "library/kind.h"
#include "library/now_playing.h"

namespace tavelo::prolink {

// The network interface setting: empty picks the one the first player is reached through.
inline constexpr const char* INTERFACE_SETTING = "PROLINK_INTERFACE";
// Seconds between two looks at the media in the players (MEDIA_POLL_S by default).
inline constexpr const char* MEDIA_POLL_SETTING = "PROLINK_MEDIA_POLL_S";

class ProlinkEntry : public library::PlayEntry {
  public:
    explicit ProlinkEntry(NowPlayingEntry e) : _e(std::move(e)) {}
    std::string display() const override { return _e.display(); }
    std::string deck() const override { return _e.deck; }
    std::string track_id() const override { return _e.track_id(); }
    std::string match_key() const override { return _e.match_key(); }
    std::string artist() const override { return _e.artist; }
    std::string title() const override { return _e.title; }
    std::string genre() const override { return _e.genre; }
    std::optional<double> bpm() const override { return _e.bpm; }
    std::string camelot() const override { return _e.camelot; }
    std::optional<std::int64_t> duration_s() const override { return _e.duration_s; }
    const NowPlayingEntry& entry() const { return _e; }

  private:
    NowPlayingEntry _e;
};

class NowPlaying : public library::NowPlayingPoller {
  public:
    // Attaches to the running virtual player, or starts one. Throws std::runtime_error outside
    // the service (no network links).
    explicit NowPlaying(const library::KindContext& ctx);

    library::PlayEntryPtr poll() override;
    std::vector<std::string> connected() const override { return _lease->connected(); }
    const std::shared_ptr<VirtualCDJ>& client() const { return _client; }

  private:
    library::LinkLease _lease;
    std::shared_ptr<VirtualCDJ> _client;
    std::optional<std::pair<int, TrackKey>> _reported;
};

}  // namespace tavelo::prolink
