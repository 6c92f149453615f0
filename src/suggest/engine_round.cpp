// The suggestion round as it runs on every track change. Candidates are scored as numbers from
// the per-track data prepared at construction; only the few that end up in the list are scored
// again with their reason line (with the jitter they already drew), so a round over a large
// library builds a handful of texts instead of tens of thousands. The result is the same list,
// to the letter, as suggest_reference.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::TrackKey;

constexpr double NOT_SCORED = std::numeric_limits<double>::quiet_NaN();
constexpr double VERDICT_AMOUNT[] = {0.0, 0.12, -0.45, 0.03};  // none, yes, no, maybe
constexpr std::uint8_t VERDICT_NO = 2;

std::uint8_t verdict_code(const std::string& v) {
    if (v == "yes") return 1;
    if (v == "no") return 2;
    if (v == "maybe") return 3;
    return 0;
}

Camelot camelot_of(int index) { return {index / 2 + 1, index % 2 ? 'B' : 'A'}; }

const std::array<std::array<double, 24>, 24>& harmonic_table() {
    static const auto table = [] {
        std::array<std::array<double, 24>, 24> t{};
        for (int a = 0; a < 24; ++a)
            for (int b = 0; b < 24; ++b) t[a][b] = harmonic_value(camelot_of(a), camelot_of(b));
        return t;
    }();
    return table;
}

bool known_bpm(const std::optional<double>& v) { return v.has_value() && *v != 0.0; }

bool better(const Ranked& a, const Ranked& b);

// Sorts the ranking only as deep as the picking looks: the first `k` places are in final
// order and everything after them ranks below them.
class LazyRanking {
public:
    explicit LazyRanking(std::vector<Ranked>& v) : _v(v) {}
    std::size_t size() const { return _v.size(); }
    const Ranked& at(std::size_t i) {
        ensure(i + 1);
        return _v[i];
    }
    void ensure(std::size_t k) {
        if (k <= _sorted) return;
        k = std::max(k, _sorted * 2);
        auto first = _v.begin() + static_cast<std::ptrdiff_t>(_sorted);
        if (k >= _v.size()) {
            std::sort(first, _v.end(), better);
            _sorted = _v.size();
            return;
        }
        auto kth = _v.begin() + static_cast<std::ptrdiff_t>(k);
        std::nth_element(first, kth, _v.end(), better);
        std::sort(first, kth, better);
        _sorted = k;
    }

private:
    std::vector<Ranked>& _v;
    std::size_t _sorted = 0;
};

// The learned tables' rate for `key`, or null.
const double* rate_in(const std::unordered_map<std::string, double>& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

double mean(const double* parts, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += parts[i];
    return sum / static_cast<double>(n);
}

}  // namespace

namespace {
// Higher score first; equal scores keep the candidate order.
bool better(const Ranked& a, const Ranked& b) {
    return a.score > b.score || (a.score == b.score && a.order < b.order);
}
}  // namespace

void Engine::_prepare_round(RoundState& rs, const library::EngineTrack& c) {
    rs.c = &c;
    rs.ci = _info_for(c);
    rs.c_cam = parse_camelot(c.camelot);
    rs.c_alt = c.bpm_ambiguous ? c.bpm_alt : std::nullopt;
    std::tie(rs.drift, rs.streak) = _shape();
    rs.target = _curve && _curve->usable() ? _curve_target() : std::nullopt;
    rs.c_risk_genre = learn::track_genre_key(c);
    rs.shares.assign(_names->words.size(), -1);

    const std::size_t n = _tracks.size();
    auto each_with_text = [this](const std::string& text, auto&& fn) {
        auto it = _first_by_text.find(text);
        for (std::int32_t i = it == _first_by_text.end() ? NONE : it->second; i != NONE;
             i = _info[static_cast<std::size_t>(i)].next_same_text)
            fn(static_cast<std::size_t>(i));
    };
    rs.verdict.assign(n, 0);
    for (const auto& [text, v] : ratings)
        each_with_text(text, [&, &v = v](std::size_t i) { rs.verdict[i] = verdict_code(v); });
    rs.blocked.assign(n, 0);
    for (const TrackKey& id : _played_tonight)
        each_with_text(id.text(), [&](std::size_t i) {
            if (_by_pos[i]->id == id) rs.blocked[i] = 1;
        });
    rs.blocked_rec.assign(_names->recording.size(), 0);
    for (const std::string& rec : _blocked_recordings())
        if (auto id = _names->recording.find(rec)) rs.blocked_rec[static_cast<std::size_t>(*id)] = 1;
    if (_risk && _risk->samples >= learn::MIN_SAMPLES) {
        rs.genre_rate.assign(_names->risk_genre.size(), {});
        rs.key_rate.assign(_names->camelot.size() + 1, {});
    }
}

bool Engine::_kept_out(const RoundState& rs, std::int32_t d) const {
    const auto i = static_cast<std::size_t>(d);
    if (rs.blocked[i]) return true;
    if (_only_ids && !_only_mask[i]) return true;
    if (_avoid_ids && _avoid_mask[i]) return true;
    if (rs.verdict[i] == VERDICT_NO) return true;
    return rs.blocked_rec[static_cast<std::size_t>(_info[i].recording)] != 0;
}

double Engine::_genre_value(RoundState& rs, const TrackInfo& d) const {
    const TrackInfo& c = rs.ci;
    if (c.genre == NONE || d.genre == NONE) return 0.4;
    if (c.genre == d.genre) return 1.0;
    std::int8_t& share = rs.shares[static_cast<std::size_t>(d.words)];
    if (share < 0) {
        const auto& wa = _names->words.words(c.words);
        const auto& wb = _names->words.words(d.words);
        share = std::any_of(wa.begin(), wa.end(), [&](const std::string& w) {
            return std::binary_search(wb.begin(), wb.end(), w);
        });
    }
    if (share) return 0.72;
    if (c.plain_genre == d.plain_genre) return 0.55;
    return 0.15;
}

// Risk::score and Risk::boost of (current, d), from the same tables in the same order, with
// the look-ups that depend only on the current track done once per round.
std::pair<double, double> Engine::_risk_values(RoundState& rs, const TrackInfo& d) const {
    const learn::Risk& risk = *_risk;
    if (risk.samples < learn::MIN_SAMPLES) return {0.0, 0.0};
    const library::EngineTrack& c = *rs.c;
    CachedRate& g = rs.genre_rate[static_cast<std::size_t>(d.risk_genre)];
    if (!g.known) {
        g.rate = rate_in(risk.by_genre_pair,
                         rs.c_risk_genre + ">" + learn::track_genre_key(*d.t));
        g.known = true;
    }
    CachedRate& k = rs.key_rate[static_cast<std::size_t>(d.camelot + 1)];
    if (!k.known) {
        k.rate = rate_in(risk.by_key_move, learn::key_move(c.camelot, d.t->camelot));
        k.known = true;
    }
    const double* b = risk.by_bpm_move.empty()
                          ? nullptr
                          : rate_in(risk.by_bpm_move, learn::bpm_bucket(c.bpm, d.bpm));
    double parts[4];
    int n = 0;
    if (g.rate) parts[n++] = *g.rate;
    if (b) parts[n++] = *b;
    if (k.rate) parts[n++] = *k.rate;
    const int shared = n;
    const double* own = risk.by_track.empty() ? nullptr : rate_in(risk.by_track, d.id_text);
    if (own && *own > 0.6) parts[n++] = *own;
    double r = 0.0, boost = 0.0;
    if (n > 0) r = std::min(1.0, std::max(0.0, mean(parts, n) - risk.base) / std::max(risk.base, 0.15));
    if (shared > 0)
        boost = std::min(1.0, std::max(0.0, risk.base - mean(parts, shared)) / std::max(risk.base, 0.15));
    return {r, boost};
}

// The total of _score_full without the jitter, in the same order of operations; NOT_SCORED
// when the tempo does not fit.
double Engine::_score_numeric(RoundState& rs, std::int32_t di) const {
    const TrackInfo& d = _info[static_cast<std::size_t>(di)];
    const TrackInfo& ci = rs.ci;
    const library::EngineTrack& c = *rs.c;
    const double h = (ci.cam < 0 || d.cam < 0) ? NEUTRAL_SCORE : harmonic_table()[ci.cam][d.cam];
    const double tm = tempo_value(c.bpm, d.bpm, rs.c_alt, d.alt);
    if (tm == 0.0) return NOT_SCORED;
    const double nov = novelty_value(d.play_count);
    const double g = _genre_value(rs, d);
    const double trust = d.trust;
    const double L = _lean;

    double total = W_NOVELTY * nov + W_HARMONIC * h + W_TEMPO * tm + W_GENRE * g +
                   W_TRUST * (1 - LEAN_TRUST * L) * trust;
    const double extra = W_NOVELTY * LEAN_NOVELTY * L * nov;
    total += L > 0 ? extra * h : extra;
    if (L < 0) total += LEAN_FAMILIAR * (-L) * (1 - nov);
    if (_lift) {
        if (ci.cam >= 0 && d.cam >= 0 && ci.cam % 2 == d.cam % 2) {
            int step = ((d.cam / 2 - ci.cam / 2) % 12 + 12) % 12;
            if (step == 1 || step == 7) total += LIFT_KEY_UP;
            else if (step == 11) total -= LIFT_KEY_DOWN;
        }
        if (known_bpm(c.bpm) && known_bpm(d.bpm)) {
            double ratio = *d.bpm / *c.bpm;
            if (ratio > 1.005 && ratio <= 1.05) total += LIFT_BPM_UP;
            else if (ratio < 0.995) total -= LIFT_BPM_DOWN;
        }
    }
    if (g <= 0.2) total -= GENRE_CLASH_PENALTY;
    if (_risk) {
        auto [r, b] = _risk_values(rs, d);
        total -= W_RISK * r;
        total += W_BOOST * b;
    }
    if (rs.target && known_bpm(d.bpm)) {
        double off = std::fabs(*d.bpm - *rs.target) / *rs.target;
        double fit = std::max(0.0, 1 - off / 0.1);
        total += W_CURVE * (fit - 0.5);
    }
    total += VERDICT_AMOUNT[rs.verdict[static_cast<std::size_t>(di)]];
    const bool moves = ci.camelot != NONE && d.camelot != NONE && ci.camelot != d.camelot;
    if (rs.streak >= MONOTONY_AFTER) total += moves ? MONOTONY_PENALTY / 2 : -MONOTONY_PENALTY;
    if (rs.drift != 0 && ci.cam >= 0 && d.cam >= 0) {
        int step = ((d.cam / 2 - ci.cam / 2) % 12 + 12) % 12;
        int dir = step == 1 ? 1 : step == 11 ? -1 : 0;
        if (dir == rs.drift) total += MOMENTUM_BONUS;
    }
    return total;
}

bool Engine::_goto_fits(RoundState& rs, const Ranked& r) const {
    const TrackInfo& d = _info[static_cast<std::size_t>(r.track)];
    if (d.play_count < GOTO_MIN_PLAYS) return false;
    if (_genre_value(rs, d) <= 0.2) return false;
    const double h = (rs.ci.cam < 0 || d.cam < 0) ? NEUTRAL_SCORE : harmonic_table()[rs.ci.cam][d.cam];
    if (h < GOTO_MIN_HARMONIC) return false;
    if (tempo_value(rs.c->bpm, d.bpm, rs.c_alt, d.alt) < GOTO_MIN_TEMPO) return false;
    if (rs.verdict[static_cast<std::size_t>(r.track)] == VERDICT_NO) return false;
    if (_risk) {
        auto it = _risk->by_track.find(d.id_text);
        if (it != _risk->by_track.end() && it->second > GOTO_MAX_PULL_RATE) return false;
    }
    return true;
}

std::vector<Suggestion> Engine::_pick(RoundState& rs, std::vector<Ranked>& ranked, int n,
                                      bool special_slot) {
    enum class Mark { plain, go, wild };
    // Copies, not pointers: sorting deeper moves the unsorted tail, where the home-crate pick
    // and the go-to may have been found.
    struct Pick {
        Ranked r;
        Mark mark;
    };
    LazyRanking rank(ranked);
    const Places p = places_for(n, special_slot, ranked.size());
    rank.ensure(std::min(ranked.size(), static_cast<std::size_t>(p.regular) + 2 * WILDCARD_RANGE + 64));

    std::vector<Pick> picks;
    std::vector<std::int32_t> seen;  // artist ids
    std::unordered_map<std::int32_t, int> crate_uses, key_uses;
    auto info = [this](const Ranked& r) -> const TrackInfo& { return _info[static_cast<std::size_t>(r.track)]; };
    auto seen_artist = [&](const Ranked& r) {
        std::int32_t a = info(r).artist;
        return a != NONE && std::find(seen.begin(), seen.end(), a) != seen.end();
    };
    auto listed = [&](const Ranked& r) {
        const auto* t = _by_pos[static_cast<std::size_t>(r.track)].get();
        return std::any_of(picks.begin(), picks.end(), [&](const Pick& k) {
            return _by_pos[static_cast<std::size_t>(k.r.track)].get() == t;
        });
    };
    auto note_artist = [&](const Ranked& r) {
        if (info(r).artist != NONE) seen.push_back(info(r).artist);
    };
    auto take = [&](const Ranked& r) {
        note_artist(r);
        if (info(r).home != NONE) ++crate_uses[info(r).home];
        if (info(r).camelot != NONE) ++key_uses[info(r).camelot];
        picks.push_back({r, Mark::plain});
    };

    if (p.regular >= 1 && rs.ci.home != NONE) {
        const Ranked* best = nullptr;
        for (const Ranked& r : ranked)
            if (info(r).home == rs.ci.home && (!best || better(r, *best))) best = &r;
        if (best) take(*best);
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; j < rank.size(); ++j) {
            if (picks.size() >= static_cast<std::size_t>(p.regular)) break;
            const Ranked& r = rank.at(j);
            if (listed(r) || seen_artist(r)) continue;
            if (pass == 0) {
                const TrackInfo& d = info(r);
                if (d.home != NONE && crate_uses[d.home] >= p.cap) continue;
                if (d.camelot != NONE && key_uses[d.camelot] >= p.cap) continue;
            }
            take(r);
        }
    }
    for (int i = 0; i < p.special; ++i) {
        const Ranked* go = nullptr;
        if (_lean < 1) {
            for (const Ranked& r : ranked) {
                if (info(r).play_count < GOTO_MIN_PLAYS || !_goto_fits(rs, r) || seen_artist(r))
                    continue;
                const TrackKey& id = _by_pos[static_cast<std::size_t>(r.track)]->id;
                bool excluded = std::any_of(picks.begin(), picks.end(), [&](const Pick& k) {
                    return _by_pos[static_cast<std::size_t>(k.r.track)]->id == id;
                });
                if (excluded) continue;
                if (!go) {
                    go = &r;
                    continue;
                }
                auto pc = info(r).play_count, best_pc = info(*go).play_count;
                if (pc > best_pc || (pc == best_pc && better(r, *go))) go = &r;
            }
        }
        if (!go && _lean <= -1) {
            for (std::size_t j = 0; j < rank.size(); ++j) {
                const Ranked& r = rank.at(j);
                if (listed(r) || seen_artist(r)) continue;
                note_artist(r);
                picks.push_back({r, Mark::plain});
                break;
            }
            continue;
        }
        if (go) {
            note_artist(*go);
            picks.push_back({*go, Mark::go});
            continue;
        }
        if (ranked.size() <= picks.size()) break;
        const std::size_t reach = static_cast<std::size_t>(WILDCARD_RANGE) * (_lean == LEAN_RANGE ? 2 : 1);
        const std::size_t end = std::min(ranked.size(), picks.size() + reach);
        rank.ensure(end);
        std::vector<const Ranked*> pool;
        for (std::size_t j = picks.size(); j < end; ++j) {
            const Ranked& r = ranked[j];
            if (!listed(r) && !seen_artist(r)) pool.push_back(&r);
        }
        if (pool.empty()) break;
        const Ranked* wild = pool[_draw_below(pool.size())];
        note_artist(*wild);
        picks.push_back({*wild, Mark::wild});
    }

    std::vector<Suggestion> list;
    for (const Pick& k : picks) {
        auto s = _score_full(*rs.c, _by_pos[static_cast<std::size_t>(k.r.track)], k.r.jitter);
        if (!s) continue;  // cannot happen: the numeric pass scored it
        if (k.mark == Mark::go) {
            s->goto_ = true;
            s->move_why = "your go-to";
            s->reason = _goto_reason(s->reason);
        } else if (k.mark == Mark::wild) {
            s->wildcard = true;
            s->reason = _wildcard_reason(s->reason);
        }
        list.push_back(std::move(*s));
    }
    return list;
}

RoundScope Engine::_round_scope() {
    return RoundScope(_set_shape, {_drift(), _same_key_streak()}, _round_target,
                      _curve ? _curve->target_bpm(minutes_in()) : std::nullopt);
}

std::vector<std::int32_t> Engine::_begin_round(RoundState& rs, const library::EngineTrack& current) {
    _prepare_round(rs, current);
    std::vector<std::int32_t> candidates;
    _candidate_indices(current.bpm, candidates);
    return candidates;
}

std::vector<Suggestion> Engine::suggest(const TrackKey& current_id, int n, bool special_slot,
                                        std::string_view source) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return {};
    mark_played(current_id);
    std::vector<Suggestion> list;
    {
        RoundScope round = _round_scope();
        RoundState rs;
        const std::vector<std::int32_t> candidates = _begin_round(rs, *cur);
        std::vector<Ranked> ranked;
        ranked.reserve(candidates.size());
        std::int32_t order = 0;
        for (std::int32_t d : candidates) {
            if (_kept_out(rs, d)) continue;
            double total = _score_numeric(rs, d);
            if (std::isnan(total)) continue;
            double jitter = _jitter();
            ranked.push_back({total + jitter, jitter, order++, d});
        }
        list = _pick(rs, ranked, n, special_slot);
    }
    if (list.size() > static_cast<std::size_t>(std::max(n, 0))) list.resize(static_cast<std::size_t>(std::max(n, 0)));
    note_offer(list, current_id, source);
    return list;
}

std::vector<std::pair<double, double>> Engine::_score_pairs(const TrackKey& current_id) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return {};
    RoundScope round = _round_scope();
    RoundState rs;
    const std::vector<std::int32_t> candidates = _begin_round(rs, *cur);
    std::vector<std::pair<double, double>> out;
    for (std::int32_t d : candidates) {
        if (_kept_out(rs, d)) continue;
        auto full = _score_full(*cur, _by_pos[static_cast<std::size_t>(d)], 0.0);
        out.emplace_back(_score_numeric(rs, d), full ? full->score : NOT_SCORED);
    }
    return out;
}

// --- offers ---

void Engine::note_offer(const std::vector<Suggestion>& list,
                        const std::optional<TrackKey>& current_id, std::string_view source) {
    if (!_store || list.empty()) return;
    std::vector<learn::OfferedItem> items;
    items.reserve(list.size());
    for (const Suggestion& s : list) items.push_back({s.track->id, s.score, s.wildcard, s.goto_});
    try {
        _offer_id = _store->log_offer(current_id, items, std::string(source));
    } catch (const std::exception&) {
        _offer_id.reset();  // an offer that could not be logged is simply not learned from
    }
    _offered_ids.clear();
    for (const Suggestion& s : list) _offered_ids.insert(s.track->id);
}

bool Engine::note_play(const TrackKey& id) {
    if (!_offered_ids.count(id)) return false;
    note_choice(id);
    return true;
}

void Engine::note_choice(const TrackKey& id) {
    if (_store && _offer_id) {
        try {
            _store->log_choice(*_offer_id, id);
        } catch (const std::exception&) {
            // a choice that could not be logged leaves the store as it was
        }
    }
    _offer_id.reset();
    _offered_ids.clear();
}

}  // namespace tavelo::suggest
