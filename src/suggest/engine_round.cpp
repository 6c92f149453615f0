// The suggestion round as it runs on every track change. The candidates come in cells of one
// whole BPM and one key; each cell gets an upper bound of what its tracks can score this round,
// cells are scored best bound first into a bounded top list, and scoring stops once no cell left
// can reach that list. Candidates are scored as numbers from the per-track columns; only the few
// that end up in the list are scored again with their reason line. The result is the same list,
// to the letter, as suggest_reference.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "library/unicode_text.h"
#include "suggest/engine_internal.h"
#include "suggest/engine_ranking.h"

namespace tavelo::suggest {
namespace {

using library::TrackKey;

constexpr double NOT_SCORED = std::numeric_limits<double>::quiet_NaN();
constexpr double VERDICT_AMOUNT[] = {0.0, 0.12, -0.45, 0.03};  // none, yes, no, maybe
constexpr std::uint8_t VERDICT_NO = 2;
// Added to every bound, far above the rounding of a sum of a dozen terms.
constexpr double BOUND_SLACK = 1e-9;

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

double harmonic_of(std::int8_t c, std::int8_t d) {
    return (c < 0 || d < 0) ? NEUTRAL_SCORE : harmonic_table()[c][d];
}

int step_of(std::int8_t c, std::int8_t d) { return ((d / 2 - c / 2) % 12 + 12) % 12; }

// The learned tables' rate for `key`, or null.
const double* rate_in(const std::unordered_map<std::string, double>& table,
                      const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

double mean(const double* parts, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += parts[i];
    return sum / static_cast<double>(n);
}

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// The best tempo score any track of the cell can get. Each reading's percentage difference only
// grows with the distance between the tempos, also as rounded, so the cell's tempo nearest to the
// reading bounds all of them. Odd readings (negative, infinite) and alternate readings of the
// cell's tracks are bounded by the top score.
double tempo_bound(double c_bpm, double c_alt, const Cell& cell, bool known_list) {
    if (c_bpm == 0.0) return NEUTRAL_SCORE;
    if (!known_list || cell.any_alt) return 1.0;
    double best = 0.0;
    auto reading = [&](double x, bool full) {
        if (x == 0.0) return;
        if (!positive_finite(x)) {
            best = 1.0;
            return;
        }
        best = std::max(best, reading_score(x, std::clamp(x, cell.bpm_lo, cell.bpm_hi), full));
    };
    reading(c_bpm, true);
    reading(c_alt, true);
    reading(c_bpm * 2.0, false);
    reading(c_bpm * 0.5, false);
    return best;
}

}  // namespace

std::int32_t Engine::RoundState::order_of(const Engine& e, const CellVisit& v,
                                          std::int32_t pos) const {
    const auto i = static_cast<std::size_t>(pos);
    return by_library ? e._cols->lib_index[i] : v.base + e._cols->rank[i];
}

void Engine::_prepare_round(RoundState& rs, const library::EngineTrack& c) {
    const Interner& names = *_names;
    auto exact = [](const TextIds& ids, const std::string& s) {
        auto id = ids.find(s);
        return id ? *id : UNSEEN;
    };
    rs.c = &c;
    rs.c_cam = -1;
    rs.c_home = NONE;
    rs.c_bpm = c.bpm.value_or(0.0);
    rs.c_alt = c.bpm_ambiguous ? c.bpm_alt.value_or(0.0) : 0.0;
    if (auto cam = parse_camelot(c.camelot)) rs.c_cam = static_cast<std::int8_t>(cam->index());
    rs.c_camelot = names.find(names.camelot, c.camelot);
    const std::string g = genre_of(c);
    rs.c_genre = names.find(names.genre, g);
    rs.c_words = genre_words(g);
    rs.c_plain_genre = exact(names.plain_genre, library::detail::to_lower(c.genre));
    if (const library::Crate* home = _home_of(c.id); home && !home->full_name.empty())
        rs.c_home = names.find(names.home, home->full_name);
    std::tie(rs.drift, rs.streak) = _shape();
    rs.target = _curve && _curve->usable() ? _curve_target() : std::nullopt;
    rs.seed = _round.seed.value_or(0);
    rs.by_library = !usable_bpm(c.bpm);
    rs.c_risk_genre = learn::track_genre_key(c);
    rs.shares.assign(names.words.size(), -1);

    const Columns& cols = *_cols;
    const std::size_t n = _tracks.size();
    auto each_with_text = [&](const std::string& text, auto&& fn) {
        for (std::int32_t i : _positions_with_text(text)) fn(static_cast<std::size_t>(i));
    };
    if (rs.verdict.size() != n) {
        rs.verdict.assign(n, 0);
        rs.blocked.assign(n, 0);
        rs.cell_verdict.assign(_cells.size(), 0.0);
        rs.blocked_rec.assign(_recordings.size(), 0);
    }
    for (std::size_t i : rs.set_positions) rs.verdict[i] = rs.blocked[i] = 0;
    for (std::size_t i : rs.set_cells) rs.cell_verdict[i] = 0.0;
    for (std::size_t i : rs.set_recordings) rs.blocked_rec[i] = 0;
    rs.set_positions.clear();
    rs.set_cells.clear();
    rs.set_recordings.clear();
    for (const auto& [text, v] : ratings) {
        const std::uint8_t code = verdict_code(v);
        each_with_text(text, [&](std::size_t i) {
            rs.verdict[i] = code;
            rs.set_positions.push_back(i);
            const auto cell = static_cast<std::size_t>(cols.cell[i]);
            rs.cell_verdict[cell] = std::max(rs.cell_verdict[cell], VERDICT_AMOUNT[rs.verdict[i]]);
            rs.set_cells.push_back(cell);
        });
    }
    // The played list only grows within a night: each played id's positions and recording are
    // worked out once. One the library did not know yet (a streaming track met later) is looked
    // up again each round.
    for (std::size_t k = _played_marks.size(); k < _played_tonight.size(); ++k)
        _played_marks.push_back({_positions_with_text(_played_tonight[k].text()), NONE, false});
    for (std::size_t k = 0; k < _played_marks.size(); ++k) {
        PlayedMark& mark = _played_marks[k];
        const TrackKey& id = _played_tonight[k];
        for (std::int32_t p : mark.positions) {
            const auto i = static_cast<std::size_t>(p);
            if (cols.track[i]->id != id) continue;
            rs.blocked[i] = 1;
            rs.set_positions.push_back(i);
        }
        if (!mark.known) {
            const library::TrackPtr t = _lib.find(id);
            if (!t) continue;
            mark.known = true;
            if (const auto digest = library::parse_identity(_recording_of(*t))) {
                auto it = std::lower_bound(_recordings.begin(), _recordings.end(),
                                           std::pair{*digest, std::int32_t{-1}});
                if (it != _recordings.end() && it->first == *digest) mark.recording = it->second;
            }
        }
        if (mark.recording == NONE) continue;
        rs.blocked_rec[static_cast<std::size_t>(mark.recording)] = 1;
        rs.set_recordings.push_back(static_cast<std::size_t>(mark.recording));
    }
    rs.learned = _risk && _risk->samples >= learn::MIN_SAMPLES;
    if (rs.learned) {
        rs.genre_rate.assign(names.risk_genre.size(), {});
        rs.key_rate.assign(names.camelot.size() + 1, {});
        for (std::size_t m = 0; m < rs.move_rate.size(); ++m)
            rs.move_rate[m] =
                m == learn::BPM_MOVE_UNKNOWN
                    ? nullptr
                    : rate_in(_risk->by_bpm_move, std::string(learn::BPM_MOVE_NAMES[m]));
    }
}

// The cells of the candidate sequence, in its order, each with its bound; cells where no track
// can score are left out.
void Engine::_plan_visits(RoundState& rs) const {
    rs.visits.clear();
    rs.list_base.assign(_lists.size(), -1);
    auto visit_list = [&](const TempoList& list, std::int32_t base) {
        for (std::int32_t ci = list.cell_begin; ci < list.cell_end; ++ci) {
            const double bound = _cell_bound(rs, _cells[static_cast<std::size_t>(ci)]);
            if (bound > -std::numeric_limits<double>::infinity())
                rs.visits.push_back({bound, ci, base});
        }
    };
    if (rs.by_library) {
        for (const TempoList& list : _lists) visit_list(list, 0);
        return;
    }
    std::int32_t base = 0;
    for (const auto& w : CANDIDATE_WINDOWS) {
        auto lo = static_cast<long long>(std::trunc(rs.c_bpm * w[0]));
        auto hi = static_cast<long long>(std::trunc(rs.c_bpm * w[1])) + 1;
        for (auto it = _bpm_index.lower_bound(lo); it != _bpm_index.end() && it->first <= hi;
             ++it) {
            const TempoList& list = _lists[static_cast<std::size_t>(it->second)];
            if (rs.list_base[static_cast<std::size_t>(it->second)] < 0)
                rs.list_base[static_cast<std::size_t>(it->second)] = base;
            visit_list(list, base);
            base += list.end - list.begin;
        }
    }
}

// An upper bound of _score_numeric plus jitter over the cell's tracks: each term at its best for
// the cell (the ones fixed by the cell's key exactly), -infinity when none of them can score.
double Engine::_cell_bound(RoundState& rs, const Cell& cell) const {
    const bool known_list = _lists[static_cast<std::size_t>(cell.list)].known;
    const double tm = tempo_bound(rs.c_bpm, rs.c_alt, cell, known_list);
    if (tm == 0.0) return -std::numeric_limits<double>::infinity();
    const double L = _lean;
    const double h = harmonic_of(rs.c_cam, cell.cam);
    const double nov_weight = W_NOVELTY + W_NOVELTY * LEAN_NOVELTY * L * (L > 0 ? h : 1.0) -
                              (L < 0 ? LEAN_FAMILIAR * -L : 0.0);
    const double familiar = L < 0 ? LEAN_FAMILIAR * -L : 0.0;
    double bound = std::max(nov_weight * cell.nov_lo, nov_weight * cell.nov_hi) + familiar +
                   W_HARMONIC * h + W_TEMPO * tm + W_GENRE * (rs.c_genre == NONE ? 0.4 : 1.0) +
                   W_TRUST * (1 - LEAN_TRUST * L) * cell.trust_hi;
    const bool keys = rs.c_cam >= 0 && cell.cam >= 0;
    if (_lift) {
        if (keys && rs.c_cam % 2 == cell.cam % 2) {
            const int step = step_of(rs.c_cam, cell.cam);
            if (step == 1 || step == 7)
                bound += LIFT_KEY_UP;
            else if (step == 11)
                bound -= LIFT_KEY_DOWN;
        }
        if (rs.c_bpm != 0.0) {
            if (!known_list || !positive_finite(rs.c_bpm)) {
                bound += LIFT_BPM_UP;
            } else {
                const double lo = cell.bpm_lo / rs.c_bpm, hi = cell.bpm_hi / rs.c_bpm;
                if (hi > 1.005 && lo <= 1.05)
                    bound += LIFT_BPM_UP;
                else if (hi < 0.995)
                    bound -= LIFT_BPM_DOWN;
            }
        }
    }
    bound += _learned_bound(rs, cell, known_list);
    if (rs.target) {
        const double t = *rs.target;
        if (!known_list || !positive_finite(t)) {
            bound += W_CURVE * 0.5;
        } else {
            const double off = std::fabs(std::clamp(t, cell.bpm_lo, cell.bpm_hi) - t) / t;
            bound += W_CURVE * (std::max(0.0, 1 - off / 0.1) - 0.5);
        }
    }
    bound += rs.cell_verdict[static_cast<std::size_t>(&cell - _cells.data())];
    if (rs.streak >= MONOTONY_AFTER) {
        const bool none_moves =
            rs.c_camelot == NONE || cell.camelot == NONE || cell.camelot == rs.c_camelot;
        bound += none_moves ? -MONOTONY_PENALTY : MONOTONY_PENALTY / 2;
    }
    if (rs.drift != 0 && keys) {
        const int step = step_of(rs.c_cam, cell.cam);
        if ((step == 1 ? 1 : step == 11 ? -1 : 0) == rs.drift) bound += MOMENTUM_BONUS;
    }
    return bound + JITTER_MAX + BOUND_SLACK;
}

bool Engine::_kept_out(const RoundState& rs, std::int32_t d) const {
    const auto i = static_cast<std::size_t>(d);
    if (rs.blocked[i]) return true;
    if (_only_ids && !_only_mask[i]) return true;
    if (_avoid_ids && _avoid_mask[i]) return true;
    if (rs.verdict[i] == VERDICT_NO) return true;
    return rs.blocked_rec[static_cast<std::size_t>(_cols->recording[i])] != 0;
}

double Engine::_harmonic_at(const RoundState& rs, std::int32_t d) const {
    return harmonic_of(rs.c_cam, _cols->cam[static_cast<std::size_t>(d)]);
}

double Engine::_genre_value(RoundState& rs, std::int32_t d) const {
    const auto i = static_cast<std::size_t>(d);
    const std::int32_t dg = _cols->genre[i];
    if (rs.c_genre == NONE || dg == NONE) return 0.4;
    if (rs.c_genre == dg) return 1.0;
    std::int8_t& share = rs.shares[static_cast<std::size_t>(_cols->words[i])];
    if (share < 0) {
        const auto& wb = _names->words.words(_cols->words[i]);
        share = std::any_of(rs.c_words.begin(), rs.c_words.end(), [&](const std::string& w) {
            return std::binary_search(wb.begin(), wb.end(), w);
        });
    }
    if (share) return 0.72;
    if (rs.c_plain_genre == _cols->plain_genre[i]) return 0.55;
    return 0.15;
}

// The learned rate of the genre move from the current track to tracks of `risk_genre`, looked
// up once per round.
const double* Engine::_genre_rate(RoundState& rs, std::int32_t risk_genre) const {
    CachedRate& g = rs.genre_rate[static_cast<std::size_t>(risk_genre)];
    if (!g.known) {
        std::string key = rs.c_risk_genre;
        key.push_back('>');
        key.append(_names->risk_genre.text(risk_genre));
        g.rate = rate_in(_risk->by_genre_pair, key);
        g.known = true;
    }
    return g.rate;
}

// The learned rate of the key move from the current track to the Camelot text `camelot`
// (NONE: empty), looked up once per round.
const double* Engine::_key_rate(RoundState& rs, std::int32_t camelot) const {
    CachedRate& k = rs.key_rate[static_cast<std::size_t>(camelot + 1)];
    if (!k.known) {
        const std::string move = learn::key_move(rs.c->camelot, _names->camelot.text(camelot));
        k.rate = move == "?" ? nullptr : rate_in(_risk->by_key_move, move);
        k.known = true;
    }
    return k.rate;
}

namespace {

// The risk and the boost of a transition whose tabled rates average `mean`.
double risk_of(const learn::Risk& risk, double mean) {
    return std::min(1.0, std::max(0.0, mean - risk.base) / std::max(risk.base, 0.15));
}
double boost_of(const learn::Risk& risk, double mean) {
    return std::min(1.0, std::max(0.0, risk.base - mean) / std::max(risk.base, 0.15));
}

}  // namespace

// Risk::score and Risk::boost of (current, d), from the same tables in the same order: the
// genre and key rates come from the round's caches, the tempo move is a number and the track's
// own rate a column, so no text is built per candidate.
std::pair<double, double> Engine::_risk_values(RoundState& rs, std::int32_t di) const {
    if (!rs.learned) return {0.0, 0.0};
    const learn::Risk& risk = *_risk;
    const auto i = static_cast<std::size_t>(di);
    const double* g = _genre_rate(rs, _cols->risk_genre[i]);
    const double* k = _key_rate(rs, _cols->camelot[i]);
    const double* b =
        rs.move_rate[static_cast<std::size_t>(learn::bpm_move(rs.c_bpm, _cols->bpm[i]))];
    double parts[4];
    int n = 0;
    if (g) parts[n++] = *g;
    if (b) parts[n++] = *b;
    if (k) parts[n++] = *k;
    const int shared = n;
    if (_cols->pull[i] > learn::OWN_PULL_OVER) parts[n++] = _cols->pull[i];
    const double r = n > 0 ? risk_of(risk, mean(parts, n)) : 0.0;
    const double boost = shared > 0 ? boost_of(risk, mean(parts, shared)) : 0.0;
    return {r, boost};
}

// The most W_BOOST * boost - W_RISK * risk can add for a track of the cell. Both fall as the
// mean of the tabled rates rises, so the bound is taken at the smallest mean the cell's tracks
// can reach: each rate either at its lowest over the cell or, when some track has none tabled,
// left out. The key move is fixed by the cell's key text; the tempo move runs over the buckets
// between those of the cell's lowest and highest tempo. A track's own pull rate (only ever
// adding risk above OWN_PULL_OVER) is bounded by leaving the risk out.
double Engine::_learned_bound(RoundState& rs, const Cell& cell, bool known_list) const {
    if (!rs.learned) return 0.0;
    if (cell.camelot == MIXED) return W_BOOST;
    const learn::Risk& risk = *_risk;
    struct Option {
        bool tabled = false, untabled = false;
        double low = std::numeric_limits<double>::infinity();
        void add(const double* rate) {
            if (!rate) {
                untabled = true;
            } else {
                tabled = true;
                low = std::min(low, *rate);
            }
        }
    };
    Option g, b;
    for (std::int32_t k = cell.genres_begin; k < cell.genres_end; ++k)
        g.add(_genre_rate(rs, _cell_genres[static_cast<std::size_t>(k)]));
    const bool tempos = known_list && positive_finite(rs.c_bpm) && positive_finite(cell.bpm_lo) &&
                        positive_finite(cell.bpm_hi);
    if (tempos) {
        const int lo = learn::bpm_move(rs.c_bpm, cell.bpm_lo);
        const int hi = learn::bpm_move(rs.c_bpm, cell.bpm_hi);
        for (int m = lo; m <= hi; ++m) b.add(rs.move_rate[static_cast<std::size_t>(m)]);
    } else if (!known_list || rs.c_bpm <= 0.0) {
        b.add(rs.move_rate[learn::BPM_MOVE_UNKNOWN]);
    } else {
        for (const double* rate : rs.move_rate) b.add(rate);
    }
    const double* k = _key_rate(rs, cell.camelot);
    double best = -std::numeric_limits<double>::infinity();
    for (int with_g = 0; with_g < 2; ++with_g) {
        if (with_g ? !g.tabled : !g.untabled) continue;
        for (int with_b = 0; with_b < 2; ++with_b) {
            if (with_b ? !b.tabled : !b.untabled) continue;
            double parts[3];
            int n = 0;
            if (with_g) parts[n++] = g.low;
            if (with_b) parts[n++] = b.low;
            if (k) parts[n++] = *k;
            if (n == 0) {
                best = std::max(best, 0.0);
                continue;
            }
            const double m = mean(parts, n);
            const double risk_part = cell.any_pull ? 0.0 : W_RISK * risk_of(risk, m);
            best = std::max(best, W_BOOST * boost_of(risk, m) - risk_part);
        }
    }
    return best;
}

// The terms of _score_full from the columns, added up by the same _combine; NOT_SCORED when the
// tempo does not fit.
double Engine::_score_numeric(RoundState& rs, std::int32_t di, double jitter, double genre) const {
    const Columns& cols = *_cols;
    const auto i = static_cast<std::size_t>(di);
    Terms t;
    t.tm = tempo_fit(rs.c_bpm, cols.bpm[i], rs.c_alt, cols.alt[i]);
    if (t.tm == 0.0) return NOT_SCORED;
    t.h = _harmonic_at(rs, di);
    t.nov = cols.nov[i];
    t.g = std::isnan(genre) ? _genre_value(rs, di) : genre;
    t.trust = cols.trust[i];
    if (rs.c_cam >= 0 && cols.cam[i] >= 0) {
        t.step = step_of(rs.c_cam, cols.cam[i]);
        t.same_letter = rs.c_cam % 2 == cols.cam[i] % 2;
    }
    if (rs.c_bpm != 0.0 && cols.bpm[i] != 0.0) {
        t.has_ratio = true;
        t.ratio = cols.bpm[i] / rs.c_bpm;
    }
    if (_risk) {
        t.learned = true;
        std::tie(t.risk, t.boost) = _risk_values(rs, di);
    }
    if (rs.target && cols.bpm[i] != 0.0) {
        double off = std::fabs(cols.bpm[i] - *rs.target) / *rs.target;
        t.has_fit = true;
        t.fit = std::max(0.0, 1 - off / 0.1);
    }
    t.verdict = VERDICT_AMOUNT[rs.verdict[i]];
    t.moves = rs.c_camelot != NONE && cols.camelot[i] != NONE && rs.c_camelot != cols.camelot[i];
    return _combine(t, {rs.drift, rs.streak}, jitter);
}

// The best `k` candidates, best first, scored cell by cell in the order of their bounds. Inside a
// cell a track's own novelty and trust tighten the bound further. Candidates collect in a buffer
// of up to 2k that is cut back to the best k whenever it fills, which sets the bar a candidate
// (and a bound) must beat.
void Engine::_rank_top(RoundState& rs, std::size_t k, TopRanking& out) {
    // Cells come off a heap best bound first; most of them are never taken off.
    std::vector<CellVisit>& order = rs.by_bound;
    order = rs.visits;
    const auto lower_bound_first = [](const CellVisit& a, const CellVisit& b) {
        return a.bound < b.bound || (a.bound == b.bound && a.base > b.base);
    };
    std::make_heap(order.begin(), order.end(), lower_bound_first);
    const double L = _lean;
    const double trust_weight = W_TRUST * (1 - LEAN_TRUST * L);
    const double familiar = L < 0 ? LEAN_FAMILIAR * -L : 0.0;
    const auto rank_order = [](const Ranked& a, const Ranked& b) { return better(a, b); };
    std::vector<Ranked>& kept = out.items;
    kept.clear();
    kept.reserve(2 * k);
    std::optional<Ranked> bar;  // the k-th best so far, once there are k
    auto cut = [&] {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         kept.end(), rank_order);
        kept.resize(k);
        bar = kept[k - 1];
    };
    bool pruned = false;
    const Columns& cols = *_cols;
    while (!order.empty()) {
        std::pop_heap(order.begin(), order.end(), lower_bound_first);
        const CellVisit v = order.back();
        order.pop_back();
        if (bar && v.bound < bar->score) {
            pruned = true;
            break;
        }
        const Cell& cell = _cells[static_cast<std::size_t>(v.cell)];
        const double h = harmonic_of(rs.c_cam, cell.cam);
        const double nov_weight =
            W_NOVELTY + W_NOVELTY * LEAN_NOVELTY * L * (L > 0 ? h : 1.0) - familiar;
        const double rest = v.bound - std::max(nov_weight * cell.nov_lo, nov_weight * cell.nov_hi) -
                            trust_weight * cell.trust_hi + BOUND_SLACK;
        for (std::int32_t p = cell.begin; p < cell.end; ++p) {
            const auto i = static_cast<std::size_t>(p);
            double g = NOT_SCORED;  // the genre value, once worked out
            if (bar) {
                double own = rest + nov_weight * cols.nov[i] + trust_weight * cols.trust[i];
                if (rs.c_genre != NONE && own >= bar->score) {  // the cell's bound took g = 1
                    g = _genre_value(rs, p);
                    own += W_GENRE * (g - 1.0) - (g <= 0.2 ? GENRE_CLASH_PENALTY : 0.0);
                }
                if (own < bar->score) {
                    pruned = true;
                    continue;
                }
            }
            if (_kept_out(rs, p)) continue;
            const double jitter = jitter_of(rs.seed, cols.jitter_key[i]);
            const double total = _score_numeric(rs, p, jitter, g);
            if (std::isnan(total)) continue;
            const Ranked r{total, jitter, rs.order_of(*this, v, p), p};
            if (bar && !better(r, *bar)) {
                pruned = true;
                continue;
            }
            kept.push_back(r);
            if (kept.size() == 2 * k) cut();
        }
    }
    if (kept.size() > k) cut();
    std::sort(kept.begin(), kept.end(), rank_order);
    out.complete = !pruned && !bar.has_value();
}

std::vector<Suggestion> Engine::suggest(const TrackKey& current_id, int n, bool special_slot,
                                        std::string_view source) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return {};
    mark_played(current_id);
    std::vector<Suggestion> list;
    {
        RoundScope round(_round, _frame_now());
        RoundState& rs = *_scratch;
        _prepare_round(rs, *cur);
        _plan_visits(rs);
        // Deep enough for every place and the wildcard's pool at this lean (there is none on the
        // familiar side); a list that needs more of the ranking (every top candidate by one
        // artist, say) ranks deeper and picks again.
        const std::size_t reach =
            _lean <= -1 ? 0
                        : static_cast<std::size_t>(WILDCARD_RANGE) * (_lean == LEAN_RANGE ? 2 : 1);
        std::size_t k = static_cast<std::size_t>(std::max(n, 0)) + reach + 16;
        const std::mt19937_64 rng_before = _rng;
        for (;;) {
            TopRanking ranking;
            _rank_top(rs, k, ranking);
            try {
                list = _pick(rs, ranking, n, special_slot);
                break;
            } catch (const TopRanking::TooShallow&) {
                _rng = rng_before;
                k *= 4;
            }
        }
    }
    if (list.size() > static_cast<std::size_t>(std::max(n, 0)))
        list.resize(static_cast<std::size_t>(std::max(n, 0)));
    note_offer(list, current_id, source);
    return list;
}

std::vector<std::pair<double, double>> Engine::score_pairs(const TrackKey& current_id) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return {};
    RoundFrame frame{
        std::pair{drift(), same_key_streak()},
        std::optional<double>(_curve ? _curve->target_bpm(minutes_in()) : std::nullopt), 0};
    RoundScope round(_round, std::move(frame));
    RoundState& rs = *_scratch;
    _prepare_round(rs, *cur);
    std::vector<std::int32_t> candidates;
    _candidate_positions(cur->bpm, candidates);
    std::vector<std::pair<double, double>> out;
    for (std::int32_t d : candidates) {
        if (_kept_out(rs, d)) continue;
        auto full = _score_full(*cur, _cols->track[static_cast<std::size_t>(d)], 0.0);
        out.emplace_back(_score_numeric(rs, d, 0.0), full ? full->score : NOT_SCORED);
    }
    return out;
}

std::size_t Engine::bound_breaches(const TrackKey& current_id) {
    const library::TrackPtr cur = _lib.find(current_id);
    if (!cur) return 0;
    RoundFrame frame{
        std::pair{drift(), same_key_streak()},
        std::optional<double>(_curve ? _curve->target_bpm(minutes_in()) : std::nullopt), 0};
    RoundScope round(_round, std::move(frame));
    RoundState& rs = *_scratch;
    _prepare_round(rs, *cur);
    std::size_t breaches = 0;
    for (const Cell& cell : _cells) {
        const double bound = _cell_bound(rs, cell);
        for (std::int32_t p = cell.begin; p < cell.end; ++p) {
            const double jitter =
                jitter_of(rs.seed, _cols->jitter_key[static_cast<std::size_t>(p)]);
            const double total = _score_numeric(rs, p, jitter);
            breaches += !std::isnan(total) && total > bound;
        }
    }
    return breaches;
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
