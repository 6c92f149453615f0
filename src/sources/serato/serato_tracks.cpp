// Reading Serato's asset rows into tracks, and merging the copies of one recording.
//
// Serato keeps one asset row per file per drive, so a song copied to a second drive appears
// twice. Rows are grouped by track_id (artist, title, 5-second duration bucket); an untimed copy
// joins the most-copied timed version of its song; each group is merged into one track whose
// fields are voted from the best copies.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <unordered_map>

#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace tavelo::serato {
namespace {

// One asset row as read, built once in its own allocation: a row that merges with no other
// becomes the library's track as it is.
struct RawRow {
    std::shared_ptr<Track> t;
    library::IdentityDigest tid;
    library::IdentityDigest mkey;
};
using TrackPtr = std::shared_ptr<Track>;

void _set_identities(Track& t) {
    t.identities = library::make_identities(
        t.artist, t.title, t.duration_s ? std::optional<long long>(*t.duration_s) : std::nullopt);
}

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

RawRow _with_ids(Track&& t) {
    RawRow r{std::make_shared<Track>(std::move(t)), {}, {}};
    _set_identities(*r.t);
    r.tid = r.t->identities->track_id;
    r.mkey = r.t->identities->match_key;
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
                                   _nonzero(t.duration_s), t.key.has_value(), t.bpm.has_value(),
                                   t.play_count);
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
        if (it == counts.end())
            counts.emplace_back(*v, 1);
        else
            ++it->second;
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

void _merge_one(Track& t) {
    t.locations.clear();
    if (t.location_id) t.locations = {*t.location_id};
    t.merged_asset_ids = {t.serato_asset_id};
}

Track _merge(std::vector<Track> rows, const Ranker& rank) {
    if (rows.size() == 1) {
        _merge_one(rows.front());
        return std::move(rows.front());
    }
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
    auto nz = [](const std::optional<std::int64_t>& v) { return _nonzero(v) ? v : std::nullopt; };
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
    _set_identities(base);
    return base;
}

// With `local_only`, streaming rows are passed over as if they were not there.
std::vector<TrackPtr> _dedupe_rows(std::vector<RawRow>& rows, std::optional<std::int64_t> primary,
                                   const std::unordered_set<std::int64_t>& connected,
                                   bool local_only = false) {
    // Groups by track_id in order of first appearance, then those groups by match key. Rows of a
    // group and groups of a song are chained by index, so grouping allocates no list per group.
    using Digest = library::IdentityDigest;
    constexpr std::int32_t END = -1;
    struct Group {
        std::int32_t first = END, last = END, size = 0, next = END;  // next: in its song
    };
    struct Song {
        std::int32_t first = END, last = END, count = 0;
    };
    std::vector<std::int32_t> next_row(rows.size(), END);
    std::vector<Group> groups;
    std::vector<Song> songs;
    {
        std::unordered_map<Digest, std::int32_t, library::IdentityDigestHash> group_of, song_of;
        group_of.reserve(rows.size());
        song_of.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (local_only && rows[i].t->is_streaming) continue;
            const auto row = static_cast<std::int32_t>(i);
            auto [it, fresh] =
                group_of.try_emplace(rows[i].tid, static_cast<std::int32_t>(groups.size()));
            if (fresh) {
                groups.emplace_back();
                auto [s, new_song] =
                    song_of.try_emplace(rows[i].mkey, static_cast<std::int32_t>(songs.size()));
                if (new_song) songs.emplace_back();
                Song& song = songs[static_cast<std::size_t>(s->second)];
                if (song.last == END)
                    song.first = it->second;
                else
                    groups[static_cast<std::size_t>(song.last)].next = it->second;
                song.last = it->second;
                ++song.count;
            }
            Group& g = groups[static_cast<std::size_t>(it->second)];
            if (g.last == END)
                g.first = row;
            else
                next_row[static_cast<std::size_t>(g.last)] = row;
            g.last = row;
            ++g.size;
        }
    }
    auto group = [&](std::int32_t g) -> Group& { return groups[static_cast<std::size_t>(g)]; };
    auto first_row = [&](std::int32_t g) -> RawRow& {
        return rows[static_cast<std::size_t>(group(g).first)];
    };

    Ranker rank{primary, connected};
    std::vector<TrackPtr> out;
    out.reserve(groups.size());
    std::vector<std::int32_t> order, timed, untimed;
    for (const Song& song : songs) {
        order.clear();
        for (std::int32_t g = song.first; g != END; g = group(g).next) order.push_back(g);
        if (song.count > 1) {
            timed.clear();
            untimed.clear();
            for (std::int32_t g : order)
                (_nonzero(first_row(g).t->duration_s) ? timed : untimed).push_back(g);
            if (!timed.empty() && !untimed.empty()) {
                std::stable_sort(timed.begin(), timed.end(), [&](std::int32_t a, std::int32_t b) {
                    return group(a).size > group(b).size;
                });
                Group& into = group(timed.front());
                for (std::int32_t g : untimed) {  // the untimed copies join the most-copied version
                    next_row[static_cast<std::size_t>(into.last)] = group(g).first;
                    into.last = group(g).last;
                    into.size += group(g).size;
                }
                order = timed;
            }
        }
        for (std::int32_t g : order) {
            if (group(g).size == 1) {
                TrackPtr& t = first_row(g).t;
                _merge_one(*t);
                out.push_back(std::move(t));
                continue;
            }
            std::vector<Track> members;
            members.reserve(static_cast<std::size_t>(group(g).size));
            for (std::int32_t r = group(g).first; r != END;
                 r = next_row[static_cast<std::size_t>(r)]) {
                members.push_back(std::move(*rows[static_cast<std::size_t>(r)].t));
                rows[static_cast<std::size_t>(r)].t.reset();
            }
            out.push_back(std::make_shared<Track>(_merge(std::move(members), rank)));
        }
    }
    return out;
}

std::vector<Track> _values(std::vector<TrackPtr>&& ptrs) {
    std::vector<Track> out;
    out.reserve(ptrs.size());
    for (auto& p : ptrs) out.push_back(std::move(*p));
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
    return _values(_dedupe_rows(raw, primary, connected));
}

void SeratoLibrary::_raw_tracks(const TrackQuery& q, const std::function<void(Track&&)>& sink,
                                std::map<std::int64_t, std::int64_t>* per_location) {
    std::string sql = "SELECT " + select_list(_db, "asset", ASSET_COLUMNS, "a") +
                      ", (SELECT group_concat(sa.space_id) FROM space_asset sa "
                      "WHERE sa.asset_id = a.id) AS space_ids FROM asset a WHERE a.type = 'audio'";
    if (!q.include_missing) sql += " AND a.is_missing = 0";
    if (q.location_ids && !q.location_ids->empty())
        sql += " AND a.location_id IN " + integer_list(*q.location_ids);
    auto streaming = streaming_space_ids();
    auto production = production_space_ids();
    KeyCache keys;
    auto st = _db.prepare(sql);
    const int space_col = static_cast<int>(ASSET_COLUMNS.size());
    while (st.step()) {
        if (per_location)
            if (auto loc = st.opt_int(2)) ++(*per_location)[*loc];  // location_id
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

std::optional<std::int64_t> SeratoLibrary::_primary_from(
    const std::map<std::int64_t, std::int64_t>& per_location) {
    if (_primary) return _primary;
    const auto& connected = connected_locations();
    std::int64_t best_n = -1;
    for (const auto& [loc, n] : per_location) {  // rising location id: the first of equals wins
        if (!connected.count(loc) || n <= best_n) continue;
        best_n = n;
        _primary = loc;
    }
    return _primary;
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
    auto [local, streaming] = local_and_streaming_track_ptrs();
    return {_values(std::move(local)), _values(std::move(streaming))};
}

std::pair<std::vector<TrackPtr>, std::vector<TrackPtr>>
SeratoLibrary::local_and_streaming_track_ptrs() {
    TrackQuery q;
    q.include_streaming = true;
    std::vector<RawRow> rows;
    std::unordered_set<library::IdentityDigest, library::IdentityDigestHash> streaming_songs;
    std::map<std::int64_t, std::int64_t> per_location;
    _raw_tracks(
        q,
        [&](Track&& t) {
            rows.push_back(_with_ids(std::move(t)));
            if (rows.back().t->is_streaming) streaming_songs.insert(rows.back().mkey);
        },
        &per_location);
    const auto primary = _primary_from(per_location);  // the same read, not a second pass
    // Merging never crosses match keys, so the read with streaming included only needs the
    // songs that have a streaming row: the same groups in the same order, on copies of the rows.
    std::vector<RawRow> with_streaming;
    if (!streaming_songs.empty())
        for (const auto& r : rows)
            if (streaming_songs.count(r.mkey))
                with_streaming.push_back({std::make_shared<Track>(*r.t), r.tid, r.mkey});
    const auto& conn = connected_locations();
    std::vector<TrackPtr> streaming;
    for (auto& t : _dedupe_rows(with_streaming, primary, conn))
        if (t->is_streaming) streaming.push_back(std::move(t));
    with_streaming = {};
    auto tracks = _dedupe_rows(rows, primary, conn, true);
    return {std::move(tracks), std::move(streaming)};
}

}  // namespace tavelo::serato
