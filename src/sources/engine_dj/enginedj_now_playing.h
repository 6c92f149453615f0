// What an Engine DJ unit on the network is playing, for the `engine` kind's watcher: a poller
// attached to the process-wide StageLinQ client (the "stagelinq" network link). It reports each
// new (deck, artist, title) that the client picks as now playing, once; and hands the unit
// libraries the client copies into the unit cache to the service (ctx.offer_unit_libraries).
//
// The setting STAGELINQ_INTERFACE names the network interface (or one of its addresses) the
// client uses; empty: every interface; "off": no network at all (the poller reports nothing).
// Used from the watcher's thread; `connected` from HTTP threads too.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/kind.h"
#include "library/network_link.h"
#include "library/now_playing.h"

namespace tavelo::engine_dj {

inline constexpr const char* INTERFACE_SETTING = "STAGELINQ_INTERFACE";
inline constexpr const char* INTERFACE_OFF = "off";

// One play on a unit's deck.
struct UnitPlay {
    std::string artist;
    std::string title;
    std::optional<std::int64_t> duration_s;
    std::string deck;  // the deck number
    std::string genre;
    std::string camelot;  // the key as the unit sends it
    std::optional<double> bpm;
};

class UnitPlayEntry : public library::PlayEntry {
  public:
    explicit UnitPlayEntry(UnitPlay p) : _p(std::move(p)) {}
    const UnitPlay& play() const { return _p; }
    std::string display() const override;
    std::string deck() const override { return _p.deck; }
    std::string match_key() const override;
    std::string artist() const override { return _p.artist; }
    std::string title() const override { return _p.title; }
    std::string genre() const override { return _p.genre; }
    std::optional<double> bpm() const override { return _p.bpm; }
    std::string camelot() const override { return _p.camelot; }
    std::optional<std::int64_t> duration_s() const override { return _p.duration_s; }

  private:
    UnitPlay _p;
};

// Attaches to the link in ctx.links (made with the unit cache `cache`); throws library::NotFound
// outside the service (no links).
std::unique_ptr<library::NowPlayingPoller> open_unit_poller(const library::KindContext& ctx,
                                                            const std::string& cache);

}  // namespace tavelo::engine_dj
