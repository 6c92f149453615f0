// Reading Serato's asset rows into tracks, and merging the copies of one recording.
//
// Serato keeps one asset row per file per drive, so a song copied to a second drive appears
// twice. Rows are grouped by track_id (artist, title, 5-second duration bucket); an untimed copy
// joins the most-copied timed version of its song; each group is merged into one track whose
// fields are voted from the best copies.
#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <unordered_map>

#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace tavelo::serato {
namespace {

struct RawRow {
    Track t;
    std::string tid;
    std::string mkey;
};

std::vector<std::int64_t> _parse_space_list(const std::string& s) {
    std::vector<std::int64_t> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        std::int64_t v = 0;
        const char* b = s.data() + i;
        const char* e = s.data() + j;
        auto r = std::from_chars(b, e, v);
        if (b != e && r.ec == std::errc() && r.ptr == e) out.push_back(v);
        i = j + 1;
    }
    return out;
}

bool _nonzero(const std::optional<std::int64_t>& v) { return v && *v != 0; }

// Normalising a key runs ICU; a library has few distinct key texts, so each is done once.
class KeyCache {
public:
    const std::optional<std::string>& get(const std::string& raw) {
        auto it = _m.find(raw);
        if (it == _m.end())
            it = _m.emplace(raw, library::normalize_key(std::string_view(raw))).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::optional<std::string>> _m;
};

Track _track_of_row(core::Stmt& st, KeyCache& keys, bool streaming,
                    const std::vector<std::int64_t>& space_ids) {
    Track t;
    t.serato_asset_id = st.get_int(0);
    t.id = t.serato_asset_id;
    t.has_aliases = false;
    t.portable_id = st.get_text(1);
    std::replace(t.portable_id.begin(), t.portable_id.end(), '\\', '/');
    t.location_id = st.opt_int(2);
    t.file_size = st.opt_int(3);
    t.artist = st.get_text(4);
    t.title = st.get_text(5);
    t.album = st.get_text(6);
    t.genre = st.get_text(7);
    t.label = st.get_text(8);
    t.key_raw = st.get_text(9);
    t.key = keys.get(t.key_raw);
    t.camelot = t.key.value_or(std::string{});
    t.bpm_raw = st.opt_double(10);
    t.duration_s = duration_of(st.opt_int(11), st.opt_double(12));
    auto reading = library::normalize_bpm(t.bpm_raw, std::string_view(t.genre),
                                          t.duration_s ? std::optional<long long>(*t.duration_s)
                                                       : std::nullopt);
    t.bpm = reading.bpm;
    t.bpm_alt = reading.bpm_alt;
    t.bpm_ambiguous = reading.ambiguous;
    t.play_count = st.opt_int(13).value_or(0);
    t.time_added = st.opt_int(14);
    t.is_streaming = streaming;
    if (!space_ids.empty()) t.space_id = *std::min_element(space_ids.begin(), space_ids.end());
    return t;
}

RawRow _with_ids(Track t) {
    RawRow r{std::move(t), {}, {}};
    r.tid = library::make_track_id(r.t.artist, r.t.title, r.t.duration_s);
    r.mkey = library::make_match_key(r.t.artist, r.t.title);
    return r;
}

// ---- merging -----------------------------------------------------------------------------

struct Ranker {
    std::optional<std::int64_t> primary;
    const std::unordered_set<std::int64_t>& connected;

    bool on_primary(const Track& t) const { return primary && t.location_id == primary; }
    bool on_connected(const Track& t) const {
        return t.location_id && connected.count(*t.location_id) > 0;
    }
    // True when a should come before b.
    bool operator()(const Track& a, const Track& b) const {
        auto key = [&](const Track& t) {
            return std::make_tuple(on_primary(t), on_connected(t), _nonzero(t.file_size),
                                   _nonzero(t.duration_s), t.key.has_value(),
                                   t.bpm.has_value(), t.play_count);
        };
        return key(a) > key(b);
    }
};

template <class T>
struct Vote {
    std::optional<T> value;
    bool conflict = false;
};

// The first non-empty value on the primary location wins outright; otherwise the most common
// non-empty value, ties going to the one met first.
template <class T, class Get>
Vote<T> _vote(const std::vector<Track>& rows, const Ranker& rank, Get get) {
    for (const auto& r : rows)
        if (rank.on_primary(r))
            if (auto v = get(r)) return {v, false};
    std::vector<std::pair<T, int>> counts;
    for (const auto& r : rows) {
        auto v = get(r);
        if (!v) continue;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == *v; });
        if (it == counts.end()) counts.emplace_back(*v, 1);
        else ++it->second;
    }
    if (counts.empty()) return {};
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    return {best->first, counts.size() > 1};
}

template <class T, class Get>
std::optional<T> _first(const std::vector<Track>& rows, Get get) {
    for (const auto& r : rows)
        if (auto v = get(r)) return v;
    return std::nullopt;
}

Track _merge_one(Track t) {
    if (t.location_id) t.locations = {*t.location_id};
    t.merged_asset_ids = {t.serato_asset_id};
    return t;
}

Track _merge(std::vector<Track> rows, const Ranker& rank) {
    if (rows.size() == 1) return _merge_one(std::move(rows.front()));
    std::stable_sort(rows.begin(), rows.end(), rank);
    auto key = _vote<std::string>(rows, rank, [](const Track& t) { return t.key; });
    auto bpm = _vote<double>(rows, rank, [](const Track& t) { return t.bpm; });
    auto text = [](std::string Track::*f) {
        return [f](const Track& t) {
            return (t.*f).empty() ? std::nullopt : std::optional<std::string>(t.*f);
        };
    };

    Track base = rows.front();
    if (key.value) base.key = key.value;
    base.camelot = base.key.value_or(std::string{});
    if (bpm.value) base.bpm = bpm.value;
    std::optional<double> lo, hi;
    for (const auto& r : rows) {
        if (!r.bpm) continue;
        lo = lo ? std::min(*lo, *r.bpm) : *r.bpm;
        hi = hi ? std::max(*hi, *r.bpm) : *r.bpm;
    }
    base.bpm_conflict = lo && (*hi - *lo) > 1.5;
    base.key_conflict = key.conflict;
    auto nz = [](const std::optional<std::int64_t>& v) {
        return _nonzero(v) ? v : std::nullopt;
    };
    if (auto d = _first<std::int64_t>(rows, [&](const Track& t) { return nz(t.duration_s); }))
        base.duration_s = d;
    if (auto v = _first<std::int64_t>(rows, [&](const Track& t) { return nz(t.file_size); }))
        base.file_size = v;
    std::string Track::*fields[] = {&Track::album, &Track::label, &Track::genre};
    for (auto f : fields)
        if (auto v = _first<std::string>(rows, text(f))) base.*f = *v;
    if (auto v = _first<double>(rows, [](const Track& t) { return t.bpm_alt; })) base.bpm_alt = v;
    base.locations.clear();
    base.merged_asset_ids.clear();
    for (const auto& r : rows) {
        base.play_count = std::max(base.play_count, r.play_count);
        base.bpm_ambiguous = base.bpm_ambiguous || r.bpm_ambiguous;
        if (r.location_id) base.locations.push_back(*r.location_id);
        base.merged_asset_ids.push_back(r.serato_asset_id);
    }
    std::sort(base.locations.begin(), base.locations.end());
    base.locations.erase(std::unique(base.locations.begin(), base.locations.end()),
                         base.locations.end());
    base.copies = static_cast<std::int64_t>(rows.size());
    return base;
}

// With `local_only`, streaming rows are passed over as if they were not there.
std::vector<Track> _dedupe_rows(std::vector<RawRow>& rows, std::optional<std::int64_t> primary,
                                const std::unordered_set<std::int64_t>& connected,
                                bool local_only = false) {
    // Groups by track_id in order of first appearance, then those groups by match key.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<std::vector<std::size_t>> songs;  // group indices per match key
    std::unordered_map<std::string_view, std::size_t> song_of;
    group_of.reserve(rows.size());
    song_of.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (local_only && rows[i].t.is_streaming) continue;
        auto [it, fresh] = group_of.try_emplace(std::string_view(rows[i].tid), groups.size());
        if (fresh) {
            groups.push_back({});
            auto [s, new_song] = song_of.try_emplace(std::string_view(rows[i].mkey), songs.size());
            if (new_song) songs.push_back({});
            songs[s->second].push_back(it->second);
        }
        groups[it->second].push_back(i);
    }

    Ranker rank{primary, connected};
    std::vector<Track> out;
    out.reserve(groups.size());
    for (auto& song : songs) {
        std::vector<std::size_t> timed, untimed;
        for (std::size_t g : song)
            (_nonzero(rows[groups[g].front()].t.duration_s) ? timed : untimed).push_back(g);
        if (!timed.empty() && !untimed.empty()) {
            std::stable_sort(timed.begin(), timed.end(), [&](std::size_t a, std::size_t b) {
                return groups[a].size() > groups[b].size();
            });
            for (std::size_t g : untimed)
                for (std::size_t r : groups[g]) groups[timed.front()].push_back(r);
            song = timed;
        }
        for (std::size_t g : song) {
            if (groups[g].size() == 1) {
                out.push_back(_merge_one(std::move(rows[groups[g].front()].t)));
                continue;
            }
            std::vector<Track> members;
            members.reserve(groups[g].size());
            for (std::size_t r : groups[g]) members.push_back(std::move(rows[r].t));
            out.push_back(_merge(std::move(members), rank));
        }
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> duration_of(std::optional<std::int64_t> length_sec,
                                         std::optional<double> length_ms) {
    if (_nonzero(length_sec)) return length_sec;
    if (length_ms && *length_ms != 0) {
        // nearbyint follows the default rounding mode: nearest, exact halves to even.
        return static_cast<std::int64_t>(std::nearbyint(*length_ms / 1000.0));
    }
    return length_sec;
}

std::vector<Track> dedupe_rows(std::vector<Track> rows, std::optional<std::int64_t> primary,
                           const std::unordered_set<std::int64_t>& connected) {
    std::vector<RawRow> raw;
    raw.reserve(rows.size());
    for (auto& t : rows) raw.push_back(_with_ids(std::move(t)));
    return _dedupe_rows(raw, primary, connected);
}

void SeratoLibrary::_raw_tracks(const TrackQuery& q, const std::function<void(Track&&)>& sink) {
    std::string sql = "SELECT " + select_list(_db, "asset", ASSET_COLUMNS, "a") +
                      ", (SELECT group_concat(sa.space_id) FROM space_asset sa "
                      "WHERE sa.asset_id = a.id) AS space_ids FROM asset a WHERE a.type = 'audio'";
    if (!q.include_missing) sql += " AND a.is_missing = 0";
    if (q.location_ids && !q.location_ids->empty()) sql += " AND a.location_id IN " +
                                                         integer_list(*q.location_ids);
    auto streaming = streaming_space_ids();
    auto production = production_space_ids();
    KeyCache keys;
    auto st = _db.prepare(sql);
    const int space_col = static_cast<int>(ASSET_COLUMNS.size());
    while (st.step()) {
        auto ids = _parse_space_list(st.get_text(space_col));
        bool is_stream = false, is_prod = false;
        for (auto id : ids) {
            is_stream = is_stream || streaming.count(id);
            is_prod = is_prod || production.count(id);
        }
        if (is_prod && !q.include_production) continue;
        if (is_stream && !q.include_streaming) continue;
        Track t = _track_of_row(st, keys, is_stream, ids);
        if (q.min_duration != 0 && t.duration_s && *t.duration_s < q.min_duration) continue;
        sink(std::move(t));
    }
}

std::vector<Track> SeratoLibrary::tracks(const TrackQuery& q) {
    TrackQuery query = q;
    auto primary = q.primary_location ? q.primary_location : default_primary_location();
    if (q.connected_only) {
        const auto& conn = connected_locations();
        std::vector<std::int64_t> ids;
        if (q.location_ids) {
            for (auto id : *q.location_ids)
                if (conn.count(id)) ids.push_back(id);
        } else {
            ids.assign(conn.begin(), conn.end());
            std::sort(ids.begin(), ids.end());
        }
        if (ids.empty()) return {};
        query.location_ids = ids;
    }
    std::vector<Track> rows;
    _raw_tracks(query, [&](Track&& t) { rows.push_back(std::move(t)); });
    if (!q.dedupe) return rows;
    return dedupe_rows(std::move(rows), primary, connected_locations());
}

std::pair<std::vector<Track>, std::vector<Track>> SeratoLibrary::local_and_streaming_tracks() {
    TrackQuery q;
    q.include_streaming = true;
    auto primary = default_primary_location();
    std::vector<RawRow> rows;
    {
        auto count = _db.prepare("SELECT COUNT(*) FROM asset");
        if (count.step()) rows.reserve(static_cast<std::size_t>(count.get_int(0)));
    }
    std::unordered_set<std::string> streaming_songs;
    _raw_tracks(q, [&](Track&& t) {
        rows.push_back(_with_ids(std::move(t)));
        if (rows.back().t.is_streaming) streaming_songs.insert(rows.back().mkey);
    });
    // Merging never crosses match keys, so the read with streaming included only needs the
    // songs that have a streaming row: the same groups in the same order.
    std::vector<RawRow> with_streaming;
    for (const auto& r : rows)
        if (streaming_songs.count(r.mkey)) with_streaming.push_back(r);
    const auto& conn = connected_locations();
    std::vector<Track> streaming;
    for (auto& t : _dedupe_rows(with_streaming, primary, conn))
        if (t.is_streaming) streaming.push_back(std::move(t));
    auto tracks = _dedupe_rows(rows, primary, conn, true);
    return {std::move(tracks), std::move(streaming)};
}

}  // namespace tavelo::serato
