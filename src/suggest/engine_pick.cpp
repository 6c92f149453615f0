// Picking a round's list from its ranking: the home-crate pick, the regular picks in two passes,
// the special place (go-to, next best or wildcard), and the final scoring of the picks with
// their reason lines.
#include <algorithm>
#include <cmath>

#include "suggest/engine_internal.h"
#include "suggest/engine_ranking.h"

namespace tavelo::suggest {

struct Engine::Picking {
    enum class Mark { plain, go, wild };
    struct Pick {
        Ranked r;
        Mark mark;
    };
    Places places;
    std::vector<Pick> picks;
    std::vector<std::int32_t> seen;  // a track of each artist listed (positions), none without
    std::vector<std::pair<std::int32_t, int>> crate_uses;  // home id -> uses
    std::vector<std::pair<std::int32_t, int>> key_uses;    // key text id -> uses

    static int& uses(std::vector<std::pair<std::int32_t, int>>& v, std::int32_t id) {
        for (auto& [k, n] : v)
            if (k == id) return n;
        return v.emplace_back(id, 0).second;
    }
    static int count(const std::vector<std::pair<std::int32_t, int>>& v, std::int32_t id) {
        for (const auto& [k, n] : v)
            if (k == id) return n;
        return 0;
    }
    bool listed(std::int32_t pos) const {
        return std::any_of(picks.begin(), picks.end(),
                           [&](const Pick& k) { return k.r.track == pos; });
    }
    bool full() const { return picks.size() >= static_cast<std::size_t>(places.regular); }
};

std::vector<Suggestion> Engine::_pick(RoundState& rs, TopRanking& ranking, int n,
                                      bool special_slot) {
    Picking pk;
    pk.places = places_for(n, special_slot, ranking.size());
    _pick_home(rs, pk);
    _pick_regular(rs, ranking, pk);
    _pick_special(rs, ranking, pk);
    return _finish(rs, pk);
}

namespace {}  // namespace

bool Engine::_seen_artist(const Picking& pk, std::int32_t p) {
    return std::any_of(pk.seen.begin(), pk.seen.end(),
                       [&](std::int32_t s) { return _same_artist(p, s); });
}

void Engine::_note_artist(Picking& pk, std::int32_t p) {
    if (_artist_at(p) != ARTIST_NONE) pk.seen.push_back(p);
}

// The best-ranked candidate of the current track's home crate, from the crate's own member list:
// it may rank far below the head of the ranking.
void Engine::_pick_home(RoundState& rs, Picking& pk) {
    if (pk.places.regular < 1 || rs.c_home < 0) return;
    const Columns& cols = *_cols;
    std::optional<Ranked> best;
    for (std::int32_t p : _home_members[static_cast<std::size_t>(rs.c_home)]) {
        const auto i = static_cast<std::size_t>(p);
        std::int32_t order;
        if (rs.by_library) {
            order = cols.lib_index[i];
        } else {
            const std::size_t list =
                static_cast<std::size_t>(_cells[static_cast<std::size_t>(cols.cell[i])].list);
            if (rs.list_base[list] < 0) continue;  // not a candidate at this tempo
            order = rs.list_base[list] + cols.rank[i];
        }
        if (_kept_out(rs, p)) continue;
        const double jitter = jitter_of(rs.seed, cols.jitter_key[i]);
        const double total = _score_numeric(rs, p, jitter);
        if (std::isnan(total)) continue;
        const Ranked r{total, jitter, order, p};
        if (!best || better(r, *best)) best = r;
    }
    if (!best) return;
    _note_artist(pk, best->track);
    if (cols.home[static_cast<std::size_t>(best->track)] != NONE)
        ++Picking::uses(pk.crate_uses, cols.home[static_cast<std::size_t>(best->track)]);
    if (cols.camelot[static_cast<std::size_t>(best->track)] != NONE)
        ++Picking::uses(pk.key_uses, cols.camelot[static_cast<std::size_t>(best->track)]);
    pk.picks.push_back({*best, Picking::Mark::plain});
}

// Two passes in rank order: the first keeps to the caps per home crate and per key, the second
// fills what is left; one track per artist throughout.
void Engine::_pick_regular(RoundState&, TopRanking& ranking, Picking& pk) {
    const Columns& cols = *_cols;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; !pk.full() && ranking.has(j); ++j) {
            const Ranked& r = ranking[j];
            const auto i = static_cast<std::size_t>(r.track);
            if (pk.listed(r.track) || _seen_artist(pk, r.track)) continue;
            if (pass == 0) {
                if (cols.home[i] != NONE &&
                    Picking::count(pk.crate_uses, cols.home[i]) >= pk.places.cap)
                    continue;
                if (cols.camelot[i] != NONE &&
                    Picking::count(pk.key_uses, cols.camelot[i]) >= pk.places.cap)
                    continue;
            }
            _note_artist(pk, r.track);
            if (cols.home[i] != NONE) ++Picking::uses(pk.crate_uses, cols.home[i]);
            if (cols.camelot[i] != NONE) ++Picking::uses(pk.key_uses, cols.camelot[i]);
            pk.picks.push_back({r, Picking::Mark::plain});
        }
    }
}

void Engine::_pick_special(RoundState& rs, TopRanking& ranking, Picking& pk) {
    auto note_artist = [&](const Ranked& r) { _note_artist(pk, r.track); };
    auto open = [&](const Ranked& r) { return !pk.listed(r.track) && !_seen_artist(pk, r.track); };
    for (int place = 0; place < pk.places.special; ++place) {
        std::optional<Ranked> go;
        if (_lean < 1) go = _find_goto(rs, pk);
        if (!go && _lean <= -1) {  // the familiar side: simply the next best track
            for (std::size_t j = 0; ranking.has(j); ++j) {
                if (!open(ranking[j])) continue;
                note_artist(ranking[j]);
                pk.picks.push_back({ranking[j], Picking::Mark::plain});
                break;
            }
            continue;
        }
        if (go) {
            note_artist(*go);
            pk.picks.push_back({*go, Picking::Mark::go});
            continue;
        }
        if (ranking.size() <= pk.picks.size()) break;
        const std::size_t reach =
            static_cast<std::size_t>(WILDCARD_RANGE) * (_lean == LEAN_RANGE ? 2 : 1);
        const std::size_t end = pk.picks.size() + reach;
        std::vector<std::size_t> pool;
        for (std::size_t j = pk.picks.size(); j < end && ranking.has(j); ++j)
            if (open(ranking[j])) pool.push_back(j);
        if (pool.empty()) break;
        const Ranked wild = ranking[pool[_draw_below(pool.size())]];
        note_artist(wild);
        pk.picks.push_back({wild, Picking::Mark::wild});
    }
}

// The go-to: of the often-played candidates that sit well in key and tempo, the most played
// (the better ranked among equals). Only cells whose key and tempo can qualify are looked at,
// and in them only their most played tracks, which come first.
std::optional<Ranked> Engine::_find_goto(RoundState& rs, const Picking& pk) {
    static_assert(NEUTRAL_SCORE < GOTO_MIN_TEMPO);
    if (rs.c_bpm == 0.0) return std::nullopt;  // an unknown tempo scores NEUTRAL_SCORE
    const Columns& cols = *_cols;
    std::optional<Ranked> best;
    std::int64_t best_plays = 0;
    for (const CellVisit& v : rs.visits) {
        const Cell& cell = _cells[static_cast<std::size_t>(v.cell)];
        if (cell.goto_end == cell.begin) continue;
        if (_harmonic_at(rs, cell.begin) < GOTO_MIN_HARMONIC) continue;
        for (std::int32_t p = cell.begin; p < cell.goto_end; ++p) {
            const auto i = static_cast<std::size_t>(p);
            if (_kept_out(rs, p)) continue;
            if (tempo_fit(rs.c_bpm, cols.bpm[i], rs.c_alt, cols.alt[i]) < GOTO_MIN_TEMPO) continue;
            if (_genre_value(rs, p) <= 0.2) continue;
            if (cols.pull[i] > GOTO_MAX_PULL_RATE) continue;
            if (_seen_artist(pk, p)) continue;
            const library::TrackKey& id = cols.track[i]->id;
            if (std::any_of(pk.picks.begin(), pk.picks.end(), [&](const Picking::Pick& k) {
                    return cols.track[static_cast<std::size_t>(k.r.track)]->id == id;
                }))
                continue;
            const std::int64_t plays = cols.play_count[i];
            if (best && plays < best_plays) continue;
            const double jitter = jitter_of(rs.seed, cols.jitter_key[i]);
            const Ranked r{_score_numeric(rs, p, jitter), jitter, rs.order_of(*this, v, p), p};
            if (!best || plays > best_plays || better(r, *best)) {
                best = r;
                best_plays = plays;
            }
        }
    }
    return best;
}

// The picks scored in full, with the jitter they were ranked by, and marked.
std::vector<Suggestion> Engine::_finish(RoundState& rs, const Picking& pk) {
    std::vector<Suggestion> list;
    for (const Picking::Pick& k : pk.picks) {
        auto s = _score_full(*rs.c, _cols->track[static_cast<std::size_t>(k.r.track)], k.r.jitter);
        if (!s) continue;  // cannot happen: the numeric pass scored it
        if (k.mark == Picking::Mark::go) {
            s->goto_ = true;
            s->move_why = "your go-to";
            s->reason = goto_reason(s->reason);
        } else if (k.mark == Picking::Mark::wild) {
            s->wildcard = true;
            s->reason = wildcard_reason(s->reason);
        }
        list.push_back(std::move(*s));
    }
    return list;
}

}  // namespace tavelo::suggest
