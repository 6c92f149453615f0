/*
 * Turns state map values into deck states and picks the deck that counts as now playing. A value's
 * path is split into deck number and state name, deck_in finds or adds the deck, and apply_state
 * converts the value, sets the field and keeps `on_air_since` in step with on_air().
 * choose_now_playing then needs only those two and the master flag. Nothing here locks, so a
 * caller sharing a DeckMap between threads must guard it.
 */
#include "devices/stagelinq/stagelinq_decks.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tavelo::stagelinq {

std::string deck_state_path(int deck, std::string_view state) {
    return "/Engine/Deck" + std::to_string(deck) + "/" + std::string(state);
}

// "/Engine/Deck2/Track/SongName" gives "2" and "Track/SongName". The number stays text and isn't
// checked against MAX_DECKS.
std::optional<std::pair<std::string, std::string>> split_deck_path(std::string_view path) {
    constexpr std::string_view prefix = "/Engine/Deck";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
    if (digits == 0 || digits >= path.size() || path[digits] != '/') return std::nullopt;
    return std::pair{std::string(path.substr(0, digits)), std::string(path.substr(digits + 1))};
}

std::optional<std::int64_t> DeckState::duration_s() const {
    if (length_samples == 0.0 || sample_rate == 0.0) return std::nullopt;
    // At 44100 samples a second, 110250 samples are 2.5 s and give 2.
    const double s = std::nearbyint(length_samples / sample_rate);  // ties to even
    // Outside int64 (or not a number) is no length at all.
    if (!(s >= -9.2e18 && s <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(s);
}

bool DeckState::on_air() const {
    return loaded && playing && !title.empty() && volume > ON_AIR_VOLUME;
}

// Adds a default deck for an unknown key. The reference holds only until the next deck is added,
// which can move the vector's elements.
DeckState& deck_in(DeckMap& decks, const std::string& key) {
    for (auto& [k, d] : decks)
        if (k == key) return d;
    return decks.emplace_back(key, DeckState{}).second;
}

std::string to_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    // JSON false and 0 don't compare equal, so each has its own test; both give an empty text, as
    // null does.
    if (v.is_null() || v == false || (v.is_number() && v.get<double>() == 0.0)) return {};
    return v.dump();
}

bool to_truth(const nlohmann::json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // arrays and objects
}

namespace {

// Reads a whole number or nothing: "128,5" fails at the comma. `from_chars` takes neither leading
// blanks nor a plus, hence the trimming, and it accepts "inf" and "nan", hence the finite test.
std::optional<double> decimal(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

}  // namespace

std::optional<double> to_number(const nlohmann::json& v) {
    if (v.is_null() || v == false || v == "") return 0.0;
    if (v == true) return 1.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return decimal(v.get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

// Sets the field `state` names; false when the name is not a deck state.
bool set_field(DeckState& d, std::string_view state, const nlohmann::json& v) {
    auto number = [&](double& field) {
        if (auto n = to_number(v)) field = *n;
    };
    if (state == "Track/ArtistName")
        d.artist = to_text(v);
    else if (state == "Track/SongName")
        d.title = to_text(v);
    else if (state == "Track/SongLoaded")
        d.loaded = to_truth(v);
    else if (state == "Track/TrackLength")
        number(d.length_samples);
    else if (state == "Track/SampleRate")
        number(d.sample_rate);
    else if (state == "Track/Genre")
        d.genre = to_text(v);
    else if (state == "Track/CurrentKey")
        d.key = to_text(v);
    else if (state == "Track/CurrentBPM") {
        // Starts from the old tempo, so a value that doesn't convert keeps it, while a 0 clears
        // it.
        double bpm = d.bpm.value_or(0.0);
        number(bpm);
        d.bpm = bpm == 0.0 ? std::nullopt : std::optional<double>(bpm);
    } else if (state == "Play" || state == "PlayState")
        d.playing = to_truth(v);
    else if (state == "DeckIsMaster")
        d.master = to_truth(v);
    else if (state == "ExternalMixerVolume")
        number(d.volume);
    else
        return false;
    return true;
}

}  // namespace

void apply_state(DeckState& deck, std::string_view state, const nlohmann::json& value, double now) {
    // Taken before the change: apart from a new title or artist, only a step from off air to on
    // air starts the time, so a volume moved from 0.5 to 0.8 leaves it alone.
    const bool was_on_air = deck.on_air();
    if (!set_field(deck, state, value)) return;
    const bool on_air = deck.on_air();
    if (state == "Track/ArtistName" || state == "Track/SongName") {
        // A new title or artist is a new track: its settling time starts again.
        deck.on_air_since = on_air ? std::optional<double>(now) : std::nullopt;
    } else if (!on_air) {
        deck.on_air_since.reset();
    } else if (!was_on_air) {
        deck.on_air_since = now;
    }
}

std::optional<std::pair<std::string, DeckState>> choose_now_playing(const DeckMap& decks,
                                                                    double now, double settle_s) {
    std::vector<const std::pair<std::string, DeckState>*> candidates;
    double newest = -std::numeric_limits<double>::infinity();
    for (const auto& entry : decks) {
        const DeckState& d = entry.second;
        // Decks still settling are left out here, so they can't raise `newest` and push out the
        // deck playing now.
        if (!d.on_air() || !d.on_air_since || now - *d.on_air_since < settle_s) continue;
        candidates.push_back(&entry);
        newest = std::max(newest, *d.on_air_since);
    }
    const std::pair<std::string, DeckState>* best = nullptr;
    for (const auto* c : candidates) {
        const DeckState& d = c->second;
        // Starts at 100 s (master) and 101.5 s are 1.5 s apart, so both stay and the master wins.
        // With 100 s and 103 s only the later one stays, master or not. The strict comparison
        // below keeps the earlier map entry on a full tie.
        if (newest - *d.on_air_since > TIE_S) continue;
        if (!best || std::pair{d.master, *d.on_air_since} >
                         std::pair{best->second.master, *best->second.on_air_since})
            best = c;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace tavelo::stagelinq
