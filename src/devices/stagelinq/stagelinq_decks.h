// What the client knows of each deck of each device, the rules that update it from state map
// values, and the rule that picks the now-playing deck. Pure code: times are passed in (seconds
// since the epoch), so the settling rules are tested without waiting.
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelo::stagelinq {

inline constexpr int MAX_DECKS = 4;
inline constexpr double ON_AIR_VOLUME = 0.1;  // a deck is audible only above this
inline constexpr double SETTLE_S = 3.0;       // on air this long before it can be now playing
inline constexpr double TIE_S = 2.0;          // on-air starts this close count as simultaneous

// The state names subscribed for every deck, in subscription order; the path of one is
// "/Engine/Deck" + number + "/" + name.
inline constexpr std::array<std::string_view, 12> DECK_STATES = {
    "Track/ArtistName",  "Track/SongName",   "Track/SongLoaded",
    "Track/TrackLength", "Track/SampleRate", "Track/Genre",
    "Track/CurrentKey",  "Track/CurrentBPM", "Play",
    "PlayState",         "DeckIsMaster",     "ExternalMixerVolume"};

std::string deck_state_path(int deck, std::string_view state);
// A path "/Engine/Deck<digits>/<rest>" split into (digits, rest); absent for any other path.
std::optional<std::pair<std::string, std::string>> split_deck_path(std::string_view path);

struct DeckState {
    std::string artist;
    std::string title;
    bool loaded = false;
    bool playing = false;
    bool master = false;
    double volume = 0.0;
    double length_samples = 0.0;
    double sample_rate = 0.0;
    std::string genre;
    std::string key;  // as the device sends it
    std::optional<double> bpm;
    std::optional<double> on_air_since;

    // length_samples / sample_rate to the nearest second (halves to even) when both are set.
    std::optional<std::int64_t> duration_s() const;
    // Loaded, playing, titled and with its channel volume above ON_AIR_VOLUME.
    bool on_air() const;
};

// The decks in the order of their first value; keyed by device name, a blank and deck number.
using DeckMap = std::vector<std::pair<std::string, DeckState>>;
DeckState& deck_in(DeckMap& decks, const std::string& key);

// The conversions of a received JSON value for a text, truth-value or number state. `to_number`
// is absent when the value does not convert (the field then keeps its old value).
std::string to_text(const nlohmann::json& v);
bool to_truth(const nlohmann::json& v);
std::optional<double> to_number(const nlohmann::json& v);

// Applies one state value at `now`; a state name not in DECK_STATES changes nothing.
void apply_state(DeckState& deck, std::string_view state, const nlohmann::json& value, double now);

// The deck brought in last, once it has been on air SETTLE_S; among starts within TIE_S of the
// newest the master deck wins, then the later start, then the deck first in the map.
std::optional<std::pair<std::string, DeckState>> choose_now_playing(const DeckMap& decks,
                                                                    double now,
                                                                    double settle_s = SETTLE_S);

}  // namespace tavelo::stagelinq
