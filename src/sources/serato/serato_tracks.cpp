// Reading Serato's asset rows into tracks, and merging the copies of one recording.
//
// Serato keeps one asset row per file per drive, so a song copied to a second drive appears
// twice. Rows are grouped by track_id (artist, title, 5-second duration bucket); an untimed copy
// joins the most-copied timed version of its song; each group is merged into one track whose
// fields are voted from the best copies.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "library/normalize.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace tavelo::serato {
namespace {

// One asset row as read, built once where the library keeps it (see TrackBlocks): a row that
// merges with no other becomes the library's track as it is, and a merged track is its best row
// changed in place. Its identities are set while it is read (or by _with_ids) before it is
// grouped, and copied beside the pointer so that grouping reads the rows in order rather than
// every track.
struct RawRow {
    std::shared_ptr<Track> t;
    library::IdentityDigest tid{};
    library::IdentityDigest mkey{};
};
using TrackPtr = std::shared_ptr<Track>;

void _set_identities(Track& t) {
    t.identities = library::make_identities(
        t.artist, t.title, t.duration_s ? std::optional<long long>(*t.duration_s) : std::nullopt);
}

// The smallest id of a comma-separated list of space ids, as group_concat writes it; absent when
// it names none. Sets `streaming` / `production` when any of them is such a space.
std::optional<std::int64_t> _scan_space_list(std::string_view s,
                                             const std::unordered_set<std::int64_t>& streaming_ids,
                                             const std::unordered_set<std::int64_t>& production_ids,
                                             bool& streaming, bool& production) {
    std::optional<std::int64_t> smallest;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find(',', i);
        if (j == std::string_view::npos) j = s.size();
        std::int64_t v = 0;
        const char* b = s.data() + i;
        const char* e = s.data() + j;
        auto r = std::from_chars(b, e, v);
        if (b != e && r.ec == std::errc() && r.ptr == e) {
            smallest = smallest ? std::min(*smallest, v) : v;
            streaming = streaming || streaming_ids.count(v) > 0;
            production = production || production_ids.count(v) > 0;
        }
        i = j + 1;
    }
    return smallest;
}

bool _nonzero(const std::optional<std::int64_t>& v) { return v && *v != 0; }

// Normalising a key runs ICU; a library has few distinct key texts, so each is done once.
class KeyCache {
  public:
    const std::string& camelot_of(std::string_view raw) {
        auto it = _m.find(raw);
        if (it == _m.end())
            it = _m.emplace(std::string(raw), library::normalize_key(raw).value_or(std::string{}))
                     .first;
        return it->second;
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const {
            return std::hash<std::string_view>{}(v);
        }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> _m;
};

// Fills `t` from the current row; `duration` was read from it already.
void _fill_from_row(Track& t, core::Stmt& st, KeyCache& keys,
                    std::optional<std::int64_t> duration) {
    t.serato_asset_id = st.get_int(0);
    t.id = t.serato_asset_id;
    t.has_aliases = false;
    t.set_texts(st.text_view(1), st.text_view(6), st.text_view(8), st.text_view(9));
    const std::span<char> portable = t.portable_id_bytes();
    std::replace(portable.begin(), portable.end(), '\\', '/');
    t.set_location_id(st.opt_int(2));
    t.set_file_size(st.opt_int(3));
    t.artist = st.text_view(4);
    t.title = st.text_view(5);
    t.genre = st.text_view(7);
    t.camelot = keys.camelot_of(t.key_raw());
    const auto bpm_raw = st.opt_double(10);
    t.set_bpm_raw(bpm_raw);
    t.duration_s = duration;
    auto reading =
        library::normalize_bpm(bpm_raw, std::string_view(t.genre),
                               duration ? std::optional<long long>(*duration) : std::nullopt);
    t.bpm = reading.bpm;
    t.bpm_alt = reading.bpm_alt;
    t.bpm_ambiguous = reading.ambiguous;
    t.play_count = st.opt_int(13).value_or(0);
    t.set_time_added(st.opt_int(14));
}

// A track of one copy: its own asset and location. Rows are read so, and merging rewrites both.
void _as_single(Track& t) {
    t.locations.clear();
    if (const auto loc = t.location_id()) t.locations = {*loc};
    t.merged_asset_ids = {t.serato_asset_id};
}

// A row read with its identities (see _raw_tracks), ready for grouping.
RawRow _row_of(TrackPtr t) {
    const library::TrackIdentities ids = *t->identities;
    return {std::move(t), ids.track_id, ids.match_key};
}

RawRow _with_ids(TrackPtr t) {
    _set_identities(*t);
    return _row_of(std::move(t));
}

// ---- merging -----------------------------------------------------------------------------

struct Ranker {
    std::optional<std::int64_t> primary;
    const std::unordered_set<std::int64_t>& connected;

    bool on_primary(const Track& t) const { return primary && t.location_id() == primary; }
    bool on_connected(const Track& t) const {
        const auto loc = t.location_id();
        return loc && connected.count(*loc) > 0;
    }
    // True when a should come before b.
    bool operator()(const Track* a, const Track* b) const {
        auto key = [&](const Track& t) {
            return std::make_tuple(on_primary(t), on_connected(t), _nonzero(t.file_size()),
                                   _nonzero(t.duration_s), !t.camelot.empty(), t.bpm.has_value(),
                                   t.play_count);
        };
        return key(*a) > key(*b);
    }
};

using Members = std::vector<Track*>;

template <class T>
struct Vote {
    std::optional<T> value;
    bool conflict = false;
};

// The first non-empty value on the primary location wins outright; otherwise the most common
// non-empty value, ties going to the one met first.
template <class T, class Get>
Vote<T> _vote(const Members& rows, const Ranker& rank, Get get) {
    for (const Track* r : rows)
        if (rank.on_primary(*r))
            if (auto v = get(*r)) return {T(*v), false};
    std::vector<std::pair<T, int>> counts;
    for (const Track* r : rows) {
        auto v = get(*r);
        if (!v) continue;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == *v; });
        if (it == counts.end())
            counts.emplace_back(T(*v), 1);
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
std::optional<T> _first(const Members& rows, Get get) {
    for (const Track* r : rows)
        if (auto v = get(*r)) return T(*v);
    return std::nullopt;
}

// Merges the copies of one version into the best of them, changed in place; `rows` come in
// table order and end up ranked.
void _merge(Members& rows, const Ranker& rank) {
    std::stable_sort(rows.begin(), rows.end(), rank);
    auto camelot = [](const Track& t) {
        return t.camelot.empty() ? std::nullopt : std::optional<std::string_view>(t.camelot);
    };
    auto key = _vote<std::string>(rows, rank, camelot);
    auto bpm = _vote<double>(rows, rank, [](const Track& t) { return t.bpm; });
    auto text = [](std::string_view (Track::*f)() const) {
        return [f](const Track& t) {
            const std::string_view v = (t.*f)();
            return v.empty() ? std::nullopt : std::optional<std::string_view>(v);
        };
    };
    auto nz = [](const std::optional<std::int64_t>& v) { return _nonzero(v) ? v : std::nullopt; };
    auto duration = _first<std::int64_t>(rows, [&](const Track& t) { return nz(t.duration_s); });
    auto size = _first<std::int64_t>(rows, [&](const Track& t) { return nz(t.file_size()); });
    // Views into the rows' own texts, which live until the merge is done.
    auto album = _first<std::string_view>(rows, text(&Track::album));
    auto label = _first<std::string_view>(rows, text(&Track::label));
    auto genre = _first<std::string>(rows, [](const Track& t) {
        return t.genre.empty() ? std::nullopt : std::optional<std::string_view>(t.genre);
    });
    auto bpm_alt = _first<double>(rows, [](const Track& t) { return t.bpm_alt; });
    std::optional<double> lo, hi;
    std::vector<std::int64_t> locations, merged;
    merged.reserve(rows.size());
    std::int64_t plays = 0;
    bool ambiguous = false;
    for (const Track* r : rows) {
        if (r->bpm) {
            lo = lo ? std::min(*lo, *r->bpm) : *r->bpm;
            hi = hi ? std::max(*hi, *r->bpm) : *r->bpm;
        }
        plays = std::max(plays, r->play_count);
        ambiguous = ambiguous || r->bpm_ambiguous;
        if (const auto loc = r->location_id()) locations.push_back(*loc);
        merged.push_back(r->serato_asset_id);
    }
    std::sort(locations.begin(), locations.end());
    locations.erase(std::unique(locations.begin(), locations.end()), locations.end());

    Track& base = *rows.front();
    if (key.value) base.camelot = std::move(*key.value);
    if (bpm.value) base.bpm = bpm.value;
    base.bpm_conflict = lo && (*hi - *lo) > 1.5;
    base.key_conflict = key.conflict;
    const bool retimed = duration && duration != base.duration_s;
    if (duration) base.duration_s = duration;
    if (size) base.set_file_size(size);
    // The first non-empty album and label; the base's own when it has one.
    const std::string_view new_album = album ? *album : base.album();
    const std::string_view new_label = label ? *label : base.label();
    if (new_album.data() != base.album().data() || new_label.data() != base.label().data())
        base.set_texts(base.portable_id(), new_album, new_label, base.key_raw());
    if (genre) base.genre = std::move(*genre);
    if (bpm_alt) base.bpm_alt = bpm_alt;
    base.play_count = plays;
    base.bpm_ambiguous = ambiguous;
    base.locations = IdList(locations);
    base.merged_asset_ids = IdList(merged);
    base.copies = static_cast<std::int64_t>(rows.size());
    // The identities come from artist, title and duration, and only the duration can change.
    if (retimed || !base.identities) _set_identities(base);
}

// Indices of groups of rows by digest: open addressing over a power-of-two table that holds only
// the indices; `digest_of(index)` gives the digest a stored index stands for. SHA-256 output is
// uniform, so its leading bytes serve as the hash.
class DigestIndex {
  public:
    explicit DigestIndex(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n + n / 2) cap <<= 1;
        _slots.assign(cap, -1);
    }
    // The index held for `d`, or `value` newly stored; the flag tells which.
    template <class DigestOf>
    std::pair<std::int32_t, bool> try_emplace(const library::IdentityDigest& d, std::int32_t value,
                                              DigestOf digest_of) {
        const std::size_t mask = _slots.size() - 1;
        const std::size_t hash = library::IdentityDigestHash{}(d);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::int32_t& slot = _slots[i];
            if (slot < 0) {
                slot = value;
                return {value, true};
            }
            if (digest_of(slot) == d) return {slot, false};
        }
    }

  private:
    std::vector<std::int32_t> _slots;
};

// With `local_only`, streaming rows (and rows taken away, left null) are passed over as if they
// were not there.
std::vector<TrackPtr> _dedupe_rows(std::vector<RawRow>& rows, std::optional<std::int64_t> primary,
                                   const std::unordered_set<std::int64_t>& connected,
                                   bool local_only = false) {
    // Groups by track_id in order of first appearance, then those groups by match key. Rows of a
    // group and groups of a song are chained by index, so grouping allocates no list per group.
    constexpr std::int32_t END = -1;
    struct Group {
        std::int32_t first = END, last = END, size = 0, next = END;  // next: in its song
    };
    struct Song {
        std::int32_t first = END, last = END, count = 0, row = END;  // row: its first row
    };
    std::vector<std::int32_t> next_row(rows.size(), END);
    std::vector<Group> groups;
    std::vector<Song> songs;
    {
        auto row_at = [&](std::int32_t row) -> const RawRow& {
            return rows[static_cast<std::size_t>(row)];
        };
        auto group_digest = [&](std::int32_t g) -> const library::IdentityDigest& {
            return row_at(groups[static_cast<std::size_t>(g)].first).tid;
        };
        auto song_digest = [&](std::int32_t s) -> const library::IdentityDigest& {
            return row_at(songs[static_cast<std::size_t>(s)].row).mkey;
        };
        DigestIndex group_of(rows.size()), song_of(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (local_only && (!rows[i].t || rows[i].t->is_streaming)) continue;
            const auto row = static_cast<std::int32_t>(i);
            auto [g_index, fresh] = group_of.try_emplace(
                rows[i].tid, static_cast<std::int32_t>(groups.size()), group_digest);
            if (fresh) {
                groups.emplace_back();
                groups.back().first = row;
                auto [s_index, new_song] = song_of.try_emplace(
                    rows[i].mkey, static_cast<std::int32_t>(songs.size()), song_digest);
                if (new_song) {
                    songs.emplace_back();
                    songs.back().row = row;
                }
                Song& song = songs[static_cast<std::size_t>(s_index)];
                if (song.last == END)
                    song.first = g_index;
                else
                    groups[static_cast<std::size_t>(song.last)].next = g_index;
                song.last = g_index;
                ++song.count;
            }
            Group& g = groups[static_cast<std::size_t>(g_index)];
            if (g.last != END) next_row[static_cast<std::size_t>(g.last)] = row;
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
    Members members;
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
            if (group(g).size == 1) {  // read as a single copy already
                out.push_back(std::move(first_row(g).t));
                continue;
            }
            members.clear();
            for (std::int32_t r = group(g).first; r != END;
                 r = next_row[static_cast<std::size_t>(r)])
                members.push_back(rows[static_cast<std::size_t>(r)].t.get());
            _merge(members, rank);
            const Track* winner = members.front();
            for (std::int32_t r = group(g).first; r != END;
                 r = next_row[static_cast<std::size_t>(r)]) {
                TrackPtr& t = rows[static_cast<std::size_t>(r)].t;
                if (t.get() == winner)
                    out.push_back(std::move(t));
                else
                    t.reset();
            }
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
        // Nearest, exact halves to even; a length out of range is absent.
        return library::whole_number(*length_ms / 1000.0);
    }
    return length_sec;
}

std::vector<Track> dedupe_rows(std::vector<Track> rows, std::optional<std::int64_t> primary,
                               const std::unordered_set<std::int64_t>& connected) {
    std::vector<RawRow> raw;
    raw.reserve(rows.size());
    for (auto& t : rows) {
        _as_single(t);
        raw.push_back(_with_ids(std::make_shared<Track>(std::move(t))));
    }
    return _values(_dedupe_rows(raw, primary, connected));
}

namespace {

// Tracks made TRACK_BLOCK at a time, each block one allocation that its tracks share (through
// aliasing pointers; it goes when the last of them does). A reader thread that grows its heap
// one track at a time asks the kernel for more memory every few tracks, and the threads then
// queue on the process's memory map.
class TrackBlocks {
  public:
    static constexpr std::size_t TRACK_BLOCK = 256;

    TrackPtr next() {
        if (!_block || _used == TRACK_BLOCK) {
            _block = std::make_shared<Track[]>(TRACK_BLOCK);
            _used = 0;
        }
        return TrackPtr(_block, &_block[_used++]);
    }

  private:
    std::shared_ptr<Track[]> _block;
    std::size_t _used = 0;
};

// The rows of one statement that pass the query's filters, in its order, each built where the
// library will keep it and handed to `emit`.
struct RowReader {
    const TrackQuery& q;
    const std::unordered_set<std::int64_t>& streaming;
    const std::unordered_set<std::int64_t>& production;
    bool with_ids;

    template <class Emit>
    void read(core::Stmt& st, std::map<std::int64_t, std::int64_t>* per_location,
              Emit&& emit) const {
        KeyCache keys;
        TrackBlocks blocks;
        const int space_col = static_cast<int>(ASSET_COLUMNS.size());
        while (st.step()) {
            if (per_location)
                if (auto loc = st.opt_int(2)) ++(*per_location)[*loc];  // location_id
            bool is_stream = false, is_prod = false;
            const auto space_id = _scan_space_list(st.text_view(space_col), streaming, production,
                                                   is_stream, is_prod);
            if (is_prod && !q.include_production) continue;
            if (is_stream && !q.include_streaming) continue;
            const auto duration = duration_of(st.opt_int(11), st.opt_double(12));
            if (q.min_duration != 0 && duration && *duration < q.min_duration) continue;
            // A streaming row of a build is moved into the read with streaming included and
            // never kept with the local tracks, so it does not take a slot of a block that they
            // keep alive.
            TrackPtr t = is_stream ? std::make_shared<Track>() : blocks.next();
            _fill_from_row(*t, st, keys, duration);
            _as_single(*t);
            t->is_streaming = is_stream;
            t->set_space_id(space_id);
            if (with_ids) _set_identities(*t);
            emit(std::move(t));
        }
    }
};

}  // namespace

std::vector<std::int64_t> SeratoLibrary::_reader_ranges(const TrackQuery& q) {
    // Ranges of rowids read in rowid order, one after the other, give the rows of a whole-table
    // scan in its order. A location filter may read through the location index instead, in
    // another order, and the location reader's tables live in one in-memory connection.
    if (_uri.empty() || q.location_ids || q.readers == 1) return {};
    std::int64_t lo = 0, hi = -1;
    try {
        // Each bound on its own: SQLite finds a lone min() or max() of the rowid at an end of
        // the table, but scans the whole table for the two in one select.
        auto st =
            _db.prepare("SELECT (SELECT min(rowid) FROM asset), (SELECT max(rowid) FROM asset)");
        if (st.step() && !st.is_null(0)) {
            lo = st.get_int(0);
            hi = st.get_int(1);
        }
    } catch (const core::SqliteError&) {
        return {};  // a table without rowids
    }
    if (hi < lo) return {};
    const auto span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    int readers = q.readers;
    if (readers <= 0) {
        const auto cores = std::max(1u, std::thread::hardware_concurrency());
        const auto wanted =
            span / static_cast<unsigned long long>(std::max<std::int64_t>(1, q.rows_per_reader)) +
            1;
        readers = static_cast<int>(std::min<unsigned long long>(
            {wanted, cores, static_cast<unsigned>(std::max(1, q.most_readers))}));
    }
    if (readers <= 1) return {};
    std::vector<std::int64_t> bounds;
    const auto count = static_cast<unsigned long long>(readers);
    for (unsigned long long i = 0; i < count; ++i) {
        const auto first =
            lo + static_cast<std::int64_t>(span / count * i + span % count * i / count);
        const auto next =
            lo + static_cast<std::int64_t>(span / count * (i + 1) + span % count * (i + 1) / count);
        bounds.push_back(i == 0 ? first : first + 1);
        bounds.push_back(i + 1 == count ? hi : next);
    }
    return bounds;
}

void SeratoLibrary::_raw_tracks(const TrackQuery& q, bool with_ids,
                                const std::function<void(std::shared_ptr<Track>&&)>& sink,
                                std::map<std::int64_t, std::int64_t>* per_location) {
    std::string sql = "SELECT " + select_list(_db, "asset", ASSET_COLUMNS, "a") +
                      ", (SELECT group_concat(sa.space_id) FROM space_asset sa "
                      "WHERE sa.asset_id = a.id) AS space_ids FROM asset a WHERE a.type = 'audio'";
    if (!q.include_missing) sql += " AND a.is_missing = 0";
    if (q.location_ids && !q.location_ids->empty())
        sql += " AND a.location_id IN " + integer_list(*q.location_ids);
    const auto streaming = streaming_space_ids();
    const auto production = production_space_ids();
    const RowReader reader{q, streaming, production, with_ids};
    const std::vector<std::int64_t> ranges = _reader_ranges(q);
    if (ranges.empty()) {
        auto st = _db.prepare(sql);
        reader.read(st, per_location, [&](TrackPtr&& t) { sink(std::move(t)); });
        return;
    }
    // Each range on a connection of its own, this one reading the first. Every connection
    // reads its own snapshot: while Serato writes, a range may see a newer one than another.
    sql += " AND a.rowid BETWEEN ? AND ? ORDER BY a.rowid";
    const std::size_t parts = ranges.size() / 2;
    std::vector<std::vector<TrackPtr>> rows(parts);
    std::vector<std::map<std::int64_t, std::int64_t>> counts(parts);
    std::vector<std::exception_ptr> failed(parts);
    auto read_part = [&](core::Db& db, std::size_t i) {
        try {
            auto st = db.prepare(sql);
            st.bind(1, ranges[2 * i]).bind(2, ranges[2 * i + 1]);
            reader.read(st, per_location ? &counts[i] : nullptr,
                        [&](TrackPtr&& t) { rows[i].push_back(std::move(t)); });
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < parts; ++i)
        threads.emplace_back([&, i] {
            try {
                core::Db db(_uri, core::Db::Mode::ReadOnly);
                const std::chrono::duration<double> left =
                    _read_until - std::chrono::steady_clock::now();
                db.limit_time(std::max(0.0, left.count()));
                read_part(db, i);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        });
    read_part(_db, 0);
    for (auto& t : threads) t.join();
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
    for (std::size_t i = 0; i < parts; ++i) {
        if (per_location)
            for (const auto& [loc, n] : counts[i]) (*per_location)[loc] += n;
        for (auto& t : rows[i]) sink(std::move(t));
        rows[i] = {};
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

std::vector<Track> SeratoLibrary::tracks(const TrackQuery& q) { return _values(track_ptrs(q)); }

std::vector<TrackPtr> SeratoLibrary::track_ptrs(const TrackQuery& q) {
    TrackQuery query = q;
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
    // The primary location is chosen from the counts of every present audio row by location.
    // A read without a location filter or missing rows sees exactly those rows, so it counts
    // them on the way instead of a second pass over the table.
    const bool filtered = query.location_ids && !query.location_ids->empty();
    const bool count_here =
        q.dedupe && !q.primary_location && !_primary && !query.include_missing && !filtered;
    std::map<std::int64_t, std::int64_t> per_location;
    std::vector<RawRow> rows;
    // Identities are worked out on the reading threads, for rows merged or not.
    _raw_tracks(
        query, true,
        [&](TrackPtr&& t) {
            rows.push_back(q.dedupe ? _row_of(std::move(t)) : RawRow{std::move(t), {}, {}});
        },
        count_here ? &per_location : nullptr);
    std::vector<TrackPtr> out;
    if (!q.dedupe) {
        out.reserve(rows.size());
        for (auto& r : rows) {
            r.t->locations.clear();  // a row as read, merged with nothing
            r.t->merged_asset_ids.clear();
            out.push_back(std::move(r.t));
        }
        return out;
    }
    const auto primary = q.primary_location ? q.primary_location
                         : count_here       ? _primary_from(per_location)
                                            : default_primary_location();
    return _dedupe_rows(rows, primary, connected_locations());
}

std::pair<std::vector<Track>, std::vector<Track>> SeratoLibrary::local_and_streaming_tracks() {
    auto [local, streaming] = local_and_streaming_track_ptrs();
    return {_values(std::move(local)), _values(std::move(streaming))};
}

std::pair<std::vector<TrackPtr>, std::vector<TrackPtr>>
SeratoLibrary::local_and_streaming_track_ptrs(int readers) {
    TrackQuery q;
    q.include_streaming = true;
    q.readers = readers;
    std::vector<RawRow> rows;
    std::unordered_set<library::IdentityDigest, library::IdentityDigestHash> streaming_songs;
    std::map<std::int64_t, std::int64_t> per_location;
    _raw_tracks(
        q, true,
        [&](TrackPtr&& t) {
            rows.push_back(_row_of(std::move(t)));
            if (rows.back().t->is_streaming) streaming_songs.insert(rows.back().mkey);
        },
        &per_location);
    const auto primary = _primary_from(per_location);  // the same read, not a second pass
    // Merging never crosses match keys, so the read with streaming included only needs the
    // songs that have a streaming row: the same groups in the same order, on copies of the local
    // rows (the local read merges those in place) and on the streaming rows themselves, which the
    // local read passes over.
    std::vector<RawRow> with_streaming;
    if (!streaming_songs.empty())
        for (auto& r : rows)
            if (streaming_songs.count(r.mkey))
                with_streaming.push_back(
                    {r.t->is_streaming ? std::move(r.t) : std::make_shared<Track>(*r.t), r.tid,
                     r.mkey});
    const auto& conn = connected_locations();
    std::vector<TrackPtr> streaming;
    for (auto& t : _dedupe_rows(with_streaming, primary, conn))
        if (t->is_streaming) streaming.push_back(std::move(t));
    with_streaming = {};
    auto tracks = _dedupe_rows(rows, primary, conn, true);
    return {std::move(tracks), std::move(streaming)};
}

}  // namespace tavelo::serato
