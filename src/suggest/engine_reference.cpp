// The suggestion round computed the plain way: every candidate is scored with its full reason,
// the list is ranked with a stable sort, and the places are filled from that ranking. The fast
// round (engine_round.cpp) must give exactly the same lists; tests hold the two together.
#include <algorithm>

#include "library/unicode_text.h"
#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::TrackKey;

std::string lower_artist(const Suggestion& s) { return library::detail::to_lower(s.track->artist); }

// Two entries are the same only if they hold the same track object; ids are not compared.
bool in_list(const std::vector<Suggestion>& list, const library::EngineTrack* t) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Suggestion& s) { return s.track.get() == t; });
}

// The fallback decides how a missing part fares: in _pick_goto a missing genre counts as 1.0 and
// passes, while a missing harmonic or tempo part counts as 0.0.
double part_or(const Suggestion& s, const char* name, double fallback) {
    auto it = s.parts.find(name);
    return it == s.parts.end() ? fallback : it->second;
}

}  // namespace

// Each turn takes at most one blank or dot off each end, and the loop ends on a turn that removes
// nothing, so any mix is peeled away. " · a · " becomes "· a ·", then " a ", then "a". The dot is
// two bytes in UTF-8, hence the steps of two.
std::string strip_reason(std::string_view s) {
    constexpr std::string_view dot = "\xC2\xB7";
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        if (s.front() == ' ')
            s.remove_prefix(1), changed = true;
        else if (s.substr(0, 2) == dot)
            s.remove_prefix(2), changed = true;
        // Taking the front off may have used up the text, and back() on an empty view is
        // undefined.
        if (s.empty()) break;
        if (s.back() == ' ')
            s.remove_suffix(1), changed = true;
        else if (s.size() >= 2 && s.substr(s.size() - 2) == dot)
            s.remove_suffix(2), changed = true;
    }
    return std::string(s);
}

// With an empty reason the joined text ends in a dot and a blank, which strip_reason removes,
// leaving just "your go-to".
std::string goto_reason(std::string_view reason) {
    return strip_reason("your go-to \xC2\xB7 " + std::string(reason));
}

std::string wildcard_reason(std::string_view reason) {
    return std::string(library::detail::trim(std::string(reason) + " \xC2\xB7 wildcard"));
}

// The cache is keyed by the track's address, not its id, so an entry holds only while that object
// stays alive and unchanged.
const std::string& Engine::_recording_of(const library::EngineTrack& t) {
    auto it = _rec_cache.find(&t);
    if (it == _rec_cache.end()) it = _rec_cache.emplace(&t, recording_identity(t)).first;
    return it->second;
}

// Blocking by recording also keeps out another copy of a played track under a different id. Played
// ids the library cannot find add nothing.
std::unordered_set<std::string> Engine::_blocked_recordings() {
    std::unordered_set<std::string> out;
    for (const TrackKey& id : _played_tonight)
        if (auto t = _lib.find(id)) out.insert(_recording_of(*t));
    return out;
}

// Play count decides among the tracks that pass every gate, not rank. The strict comparison keeps
// the better ranked one on a tie: passing tracks with 12, 30 and 30 plays give the second.
std::optional<Suggestion> Engine::_pick_goto(const std::vector<Suggestion>& ranked,
                                             const IdSet& excluded,
                                             const std::unordered_set<std::string>& seen) const {
    const Suggestion* best = nullptr;
    for (const Suggestion& s : ranked) {
        const auto& t = *s.track;
        if (excluded.count(t.id) || t.play_count < GOTO_MIN_PLAYS) continue;
        if (part_or(s, "genre", 1.0) <= 0.2) continue;
        if (part_or(s, "harmonic", 0.0) < GOTO_MIN_HARMONIC) continue;
        if (part_or(s, "tempo", 0.0) < GOTO_MIN_TEMPO) continue;
        if (auto v = ratings.find(t.id.text()); v != ratings.end() && v->second == "no") continue;
        if (_risk) {
            // A track without a rate of its own passes; only a known rate above the limit rules it
            // out.
            auto r = _risk->by_track.find(t.id.text());
            if (r != _risk->by_track.end() && r->second > GOTO_MAX_PULL_RATE) continue;
        }
        std::string artist = lower_artist(s);
        if (!artist.empty() && seen.count(artist)) continue;
        if (!best || t.play_count > best->track->play_count) best = &s;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::vector<Suggestion> Engine::suggest_reference(const TrackKey& current_id, int n,
                                                  bool special_slot, std::string_view source) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return {};
    // Comes before the two blocked sets are built, as both read the played list.
    mark_played(current_id);
    const IdSet blocked(_played_tonight.begin(), _played_tonight.end());
    const auto blocked_recs = _blocked_recordings();

    std::vector<Suggestion> list;
    {
        RoundScope round(_round, _frame_now());
        std::vector<Suggestion> ranked;
        for (const library::TrackPtr& t : candidates(cur->bpm)) {
            if (blocked.count(t->id) || t == cur) continue;
            if (_only_ids && !_only_ids->count(t->id)) continue;
            if (_avoid_ids && _avoid_ids->count(t->id)) continue;
            if (auto v = ratings.find(t->id.text()); v != ratings.end() && v->second == "no")
                continue;
            if (blocked_recs.count(_recording_of(*t))) continue;
            // A candidate without a score is left out of the ranking altogether.
            if (auto s = score(*cur, t)) ranked.push_back(std::move(*s));
        }
        // Stability is part of the result: equal scores keep the order of candidates(), and the
        // fast round has to rank ties the same way.
        std::stable_sort(
            ranked.begin(), ranked.end(),
            [](const Suggestion& a, const Suggestion& b) { return a.score > b.score; });

        const Places p = places_for(n, special_slot, ranked.size());
        std::unordered_set<std::string> seen;
        std::unordered_map<std::string, int> crate_uses, key_uses;
        // Regular places all go through here, so the artist, crate and key records match the list.
        // Empty names are not counted and so never block anything.
        auto take = [&](const Suggestion& s) {
            if (auto a = lower_artist(s); !a.empty()) seen.insert(a);
            if (auto home = home_crate(*s.track); !home.empty()) ++crate_uses[home];
            if (!s.track->camelot.empty()) ++key_uses[s.track->camelot];
            list.push_back(s);
        };
        const std::string home = home_crate(*cur);
        // The best track from the current track's home crate comes first even when others outrank
        // it, so the list need not be in rank order.
        if (p.regular >= 1 && !home.empty()) {
            auto it = std::find_if(ranked.begin(), ranked.end(), [&](const Suggestion& s) {
                return home_crate(*s.track) == home;
            });
            if (it != ranked.end()) take(*it);
        }
        // The first pass respects the crate and key caps; the second drops them to fill what is
        // left, but still allows an artist only once. With four regular places, a cap of 2 and
        // every candidate in one key by different artists, each pass takes two.
        for (int pass = 0; pass < 2; ++pass) {
            for (const Suggestion& s : ranked) {
                if (list.size() >= static_cast<std::size_t>(p.regular)) break;
                if (in_list(list, s.track.get())) continue;
                if (auto a = lower_artist(s); !a.empty() && seen.count(a)) continue;
                if (pass == 0) {
                    auto h = home_crate(*s.track);
                    if (!h.empty() && crate_uses[h] >= p.cap) continue;
                    const auto& k = s.track->camelot;
                    if (!k.empty() && key_uses[k] >= p.cap) continue;
                }
                take(s);
            }
        }
        // Each special place tries a go-to unless the lean is 1 or more, then falls back to the
        // best unused track at -1 or below, or to a wildcard otherwise. Only artists are recorded,
        // since the caps no longer apply.
        for (int i = 0; i < p.special; ++i) {
            std::optional<Suggestion> go;
            if (_lean < 1) {
                IdSet excluded;
                for (const Suggestion& s : list) excluded.insert(s.track->id);
                go = _pick_goto(ranked, excluded, seen);
            }
            if (!go && _lean <= -1) {
                auto it = std::find_if(ranked.begin(), ranked.end(), [&](const Suggestion& s) {
                    auto a = lower_artist(s);
                    return !in_list(list, s.track.get()) && (a.empty() || !seen.count(a));
                });
                if (it != ranked.end()) {
                    if (auto a = lower_artist(*it); !a.empty()) seen.insert(a);
                    list.push_back(*it);
                }
                continue;
            }
            if (go) {
                go->goto_ = true;
                go->move_why = "your go-to";
                go->reason = goto_reason(go->reason);
                // The artist has to be read before the next line moves the suggestion away.
                if (auto a = lower_artist(*go); !a.empty()) seen.insert(a);
                list.push_back(std::move(*go));
                continue;
            }
            // The wildcard window starts at the index equal to the list's length: with four tracks
            // listed it begins at the fifth rank. Listed tracks can still lie inside it, hence the
            // in_list check below.
            if (ranked.size() <= list.size()) break;
            const std::size_t reach =
                static_cast<std::size_t>(WILDCARD_RANGE) * (_lean == LEAN_RANGE ? 2 : 1);
            std::vector<const Suggestion*> pool;
            const std::size_t end = std::min(ranked.size(), list.size() + reach);
            for (std::size_t j = list.size(); j < end; ++j) {
                const Suggestion& s = ranked[j];
                auto a = lower_artist(s);
                if (in_list(list, s.track.get()) || (!a.empty() && seen.count(a))) continue;
                pool.push_back(&s);
            }
            if (pool.empty()) break;
            // The pool is not empty here, so the draw has a valid range. The fast round must build
            // the same pool to draw the same track. The marks below go on a copy, leaving the
            // ranking as it was.
            Suggestion wild = *pool[_draw_below(pool.size())];
            if (auto a = lower_artist(wild); !a.empty()) seen.insert(a);
            wild.wildcard = true;
            wild.reason = wildcard_reason(wild.reason);
            list.push_back(std::move(wild));
        }
    }
    // A negative n counts as 0. The cut comes before note_offer, so only tracks that are returned
    // are recorded as offered.
    if (list.size() > static_cast<std::size_t>(std::max(n, 0)))
        list.resize(static_cast<std::size_t>(std::max(n, 0)));
    note_offer(list, current_id, source);
    return list;
}

}  // namespace tavelo::suggest
