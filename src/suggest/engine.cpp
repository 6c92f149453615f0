// Engine construction: playable tracks, the asset map, curated crates, trust, home crates, the
// tempo index and the per-track data the rounds use; plus the read-only crate questions.
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <typeinfo>

#include "core/log.h"
#include "library/unicode_text.h"
#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::Crate;
using library::EngineTrack;
using library::TrackKey;
using library::TrackPtr;

// Patterns of crates made by tools, matched against the lower-cased name. The third pattern of
// the rule, an empty or all-blank name, is the blank check below.
constexpr std::string_view AUTO_CRATE_WORDS[] = {"lexicon", "smartlist"};

const std::string& crate_label(const Crate& c) { return c.full_name.empty() ? c.name : c.full_name; }

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

bool made_by_tool(const Crate& c) {
    const std::string lower = library::detail::to_lower(crate_label(c));
    if (library::detail::trim(lower).empty()) return true;
    return std::any_of(std::begin(AUTO_CRATE_WORDS), std::end(AUTO_CRATE_WORDS),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The unqualified class name of an exception, for the log.
std::string error_kind(const std::exception& e) {
    int status = 0;
    const char* raw = typeid(e).name();
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : raw;
    std::free(demangled);
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string genre_of(const EngineTrack& t) {
    const std::string& g = !t.genre_detail.empty() ? t.genre_detail : t.genre;
    return library::detail::to_lower(library::detail::trim(g));
}

}  // namespace

std::string _genre_of(const EngineTrack& t) { return genre_of(t); }

// Tempos that can index or window: known, not zero, and small enough to make a whole number of.
bool _usable_bpm(std::optional<double> bpm) {
    return bpm && *bpm != 0.0 && std::isfinite(*bpm) && std::fabs(*bpm) < 1e9;
}

double _crate_weight(std::int64_t size) {
    if (size <= 0) return 0.0;
    if (size <= TRUST_TIGHT) return 1.0;
    if (size >= TRUST_LOOSE) return TRUST_FLOOR;
    return 1.0 - (1.0 - TRUST_FLOOR) * static_cast<double>(size - TRUST_TIGHT) /
                     static_cast<double>(TRUST_LOOSE - TRUST_TIGHT);
}

Engine::Engine(const library::BridgedLibrary& lib, std::optional<std::uint64_t> seed,
               learn::Store* store, core::Clock& clock, MergedIdsOf merged_ids)
    : _lib(lib), _merged_ids(std::move(merged_ids)), _store(store), _clock(clock),
      _names(std::make_unique<Interner>()) {
    if (_store) _load_store();
    for (const TrackPtr& t : _lib.all_tracks())
        if (t && !t->is_missing && !t->is_corrupt) _tracks.push_back(t);
    _build_asset_map();
    _rng.seed(seed ? *seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                 std::random_device{}());
    _curated = _find_curated_crates();
    for (const Crate* c : _curated)
        for (const TrackKey& id : c->track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                _trusted_ids.insert(it->second);
    _trust_by_id = _build_trust();
    _build_home_crates();
    _build_bpm_index();
    _build_track_info();
}

Engine::~Engine() = default;

void Engine::_load_store() {
    try {
        learn::Models m = learn::load(*_store);
        _risk = std::move(m.risk);
        _curve = std::move(m.curve);
        for (auto& [id, verdict] : _store->ratings()) ratings[id] = verdict;
    } catch (const std::exception& e) {
        core::log_line("  (learning store didn't load, scoring without it: " + error_kind(e) +
                       ": " + e.what() + ")");
    }
}

void Engine::_build_asset_map() {
    for (const TrackPtr& t : _tracks) {
        _asset_to_track.insert_or_assign(t->id, t->id);
        if (!_merged_ids) continue;
        for (const TrackKey& merged : _merged_ids(*t)) _asset_to_track.try_emplace(merged, t->id);
    }
}

std::vector<const Crate*> Engine::_find_curated_crates() const {
    std::vector<const Crate*> kept;
    for (const Crate& c : _lib.crates()) {
        if (made_by_tool(c) || c.kind == "folder") continue;
        auto size = static_cast<std::int64_t>(c.size());
        if (size == 0 || size >= DUMP_CRATE_MIN) continue;
        bool any = std::any_of(c.track_ids.begin(), c.track_ids.end(),
                               [&](const TrackKey& id) { return _asset_to_track.count(id) > 0; });
        if (any) kept.push_back(&c);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Crate* a, const Crate* b) {
        auto la = code_points(a->name), lb = code_points(b->name);
        return la != lb ? la < lb : a->name < b->name;
    });
    std::set<std::vector<TrackKey>> taken;
    std::vector<const Crate*> out;
    for (const Crate* c : kept) {
        std::vector<TrackKey> members(c->track_ids.begin(), c->track_ids.end());
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        if (taken.insert(std::move(members)).second) out.push_back(c);
    }
    return out;
}

std::unordered_map<TrackKey, double> Engine::_build_trust() const {
    std::unordered_map<TrackKey, double> trust;
    for (const Crate* c : _curated) {
        double w = _crate_weight(static_cast<std::int64_t>(c->size()));
        for (const TrackKey& id : c->track_ids) {
            auto it = _asset_to_track.find(id);
            if (it == _asset_to_track.end()) continue;
            double& t = trust[it->second];
            if (w > t) t = w;
        }
    }
    return trust;
}

void Engine::_build_home_crates() {
    std::vector<const Crate*> order = _curated;
    std::stable_sort(order.begin(), order.end(), [](const Crate* a, const Crate* b) {
        double wa = _crate_weight(static_cast<std::int64_t>(a->size()));
        double wb = _crate_weight(static_cast<std::int64_t>(b->size()));
        if (wa != wb) return wa > wb;
        return code_points(crate_label(*a)) < code_points(crate_label(*b));
    });
    for (const Crate* c : order)
        for (const TrackKey& id : c->track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                _crate_by_track.try_emplace(it->second, c);
}

// The tempo index. Tracks are also laid out in its order (every whole-BPM list in rising order,
// then the tracks of unknown tempo), so that a round's candidates are a few contiguous runs of
// the per-track data instead of scattered reads.
void Engine::_build_bpm_index() {
    std::map<long long, std::vector<std::int32_t>> lists;
    std::vector<std::int32_t> unknown;
    for (std::size_t i = 0; i < _tracks.size(); ++i) {
        const auto& bpm = _tracks[i]->bpm;
        if (_usable_bpm(bpm)) lists[static_cast<long long>(std::trunc(*bpm))].push_back(static_cast<std::int32_t>(i));
        else unknown.push_back(static_cast<std::int32_t>(i));
    }
    _lib_of_pos.reserve(_tracks.size());
    for (const auto& [bpm, members] : lists) {
        auto begin = static_cast<std::int32_t>(_lib_of_pos.size());
        _lib_of_pos.insert(_lib_of_pos.end(), members.begin(), members.end());
        _bpm_index[bpm] = {begin, static_cast<std::int32_t>(_lib_of_pos.size())};
    }
    _lib_of_pos.insert(_lib_of_pos.end(), unknown.begin(), unknown.end());
    _pos_of_lib.assign(_tracks.size(), 0);
    for (std::size_t p = 0; p < _lib_of_pos.size(); ++p)
        _pos_of_lib[static_cast<std::size_t>(_lib_of_pos[p])] = static_cast<std::int32_t>(p);
}

Engine::TrackInfo Engine::_info_for(const EngineTrack& t) {
    TrackInfo info;
    info.t = &t;
    info.id_text = t.id.text();
    info.bpm = t.bpm;
    info.play_count = t.play_count;
    if (t.bpm_ambiguous) info.alt = t.bpm_alt;
    std::string g = genre_of(t);
    if (!g.empty()) info.genre = _names->genre.id(g);
    info.words = _names->words.id(_genre_words(g));
    info.plain_genre = _names->plain_genre.id(library::detail::to_lower(t.genre));
    info.risk_genre = _names->risk_genre.id(learn::track_genre_key(t));
    if (!t.camelot.empty()) info.camelot = _names->camelot.id(t.camelot);
    if (auto cam = parse_camelot(t.camelot)) info.cam = static_cast<std::int8_t>(cam->index());
    std::string artist = library::detail::to_lower(t.artist);
    if (!artist.empty()) info.artist = _names->artist.id(artist);
    info.recording = _names->recording.id(_recording(t));
    if (auto it = _trust_by_id.find(t.id); it != _trust_by_id.end()) info.trust = it->second;
    if (const Crate* home = _home_of(t.id); home && !home->full_name.empty())
        info.home = _names->home.id(home->full_name);
    return info;
}

void Engine::_build_track_info() {
    _info.reserve(_tracks.size());
    std::unordered_map<std::string, std::int32_t> last_by_text;
    _by_pos.reserve(_tracks.size());
    for (std::size_t i = 0; i < _tracks.size(); ++i) {
        auto self = static_cast<std::int32_t>(i);
        _by_pos.push_back(_tracks[static_cast<std::size_t>(_lib_of_pos[i])]);
        _info.push_back(_info_for(*_by_pos.back()));
        auto [it, fresh] = _first_by_text.try_emplace(_info.back().id_text, self);
        if (!fresh) _info[static_cast<std::size_t>(last_by_text[_info.back().id_text])].next_same_text = self;
        last_by_text[_info.back().id_text] = self;
    }
}

const Crate* Engine::_home_of(const TrackKey& id) const {
    auto it = _crate_by_track.find(id);
    return it == _crate_by_track.end() ? nullptr : it->second;
}

void Engine::_candidate_indices(std::optional<double> bpm, std::vector<std::int32_t>& out) const {
    out.clear();
    if (!_usable_bpm(bpm)) {
        out = _pos_of_lib;  // every playable track, in library order
        return;
    }
    const double windows[3][2] = {{0.88, 1.12}, {1.88, 2.12}, {0.47, 0.53}};
    for (const auto& w : windows) {
        auto lo = static_cast<long long>(std::trunc(*bpm * w[0]));
        auto hi = static_cast<long long>(std::trunc(*bpm * w[1])) + 1;
        for (auto it = _bpm_index.lower_bound(lo); it != _bpm_index.end() && it->first <= hi; ++it)
            for (std::int32_t p = it->second.first; p < it->second.second; ++p) out.push_back(p);
    }
}

std::vector<TrackPtr> Engine::_candidates(std::optional<double> bpm) const {
    std::vector<std::int32_t> idx;
    _candidate_indices(bpm, idx);
    std::vector<TrackPtr> out;
    out.reserve(idx.size());
    for (std::int32_t i : idx) out.push_back(_by_pos[static_cast<std::size_t>(i)]);
    return out;
}

const std::unordered_map<TrackKey, std::vector<std::string>>& Engine::_crate_index() const {
    std::call_once(_crates_once, [this] {
        std::vector<const Crate*> order;
        for (const Crate& c : _lib.all_crates()) order.push_back(&c);
        std::stable_sort(order.begin(), order.end(), [](const Crate* a, const Crate* b) {
            bool ca = a->is_curated(), cb = b->is_curated();
            if (ca != cb) return ca;
            return a->track_ids.size() < b->track_ids.size();
        });
        for (const Crate* c : order) {
            const std::string& label = crate_label(*c);
            for (const TrackKey& id : c->track_ids) {
                auto it = _asset_to_track.find(id);
                if (it == _asset_to_track.end()) continue;
                auto& names = _crates_of[it->second];
                if (std::find(names.begin(), names.end(), label) == names.end())
                    names.push_back(label);
            }
        }
    });
    return _crates_of;
}

std::vector<std::string> Engine::crates_holding(const TrackKey& id) const {
    const auto& index = _crate_index();
    auto it = index.find(id);
    return it == index.end() ? std::vector<std::string>{} : it->second;
}

std::optional<IdSet> Engine::crate_members(std::string_view name) const {
    for (const Crate& c : _lib.all_crates()) {
        if (crate_label(c) != name) continue;
        IdSet members;
        for (const TrackKey& id : c.track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                members.insert(it->second);
        return members;
    }
    return std::nullopt;
}

std::string Engine::_home_crate(const EngineTrack& track) const {
    const Crate* home = _home_of(track.id);
    return home ? home->full_name : std::string{};
}

std::size_t Engine::full_trust_count() const {
    return static_cast<std::size_t>(std::count_if(_trust_by_id.begin(), _trust_by_id.end(),
                                                  [](const auto& kv) { return kv.second >= 0.9; }));
}

std::string Engine::describe() const {
    using library::with_separators;
    auto n = static_cast<std::int64_t>(_tracks.size());
    auto unplayed = static_cast<std::int64_t>(std::count_if(
        _tracks.begin(), _tracks.end(), [](const TrackPtr& t) { return t->play_count == 0; }));
    double share = static_cast<double>(unplayed) / static_cast<double>(std::max<std::int64_t>(n, 1));
    return with_separators(n) + " playable tracks \xC2\xB7 " + with_separators(unplayed) +
           " never played (" + std::to_string(round_half_even(share * 100.0)) + "%) \xC2\xB7 " +
           std::to_string(_curated.size()) + " curated crates covering " +
           with_separators(static_cast<std::int64_t>(_trusted_ids.size())) + " tracks (" +
           with_separators(static_cast<std::int64_t>(full_trust_count())) + " at full trust)";
}

}  // namespace tavelo::suggest
