// The asset breakdown and the locations report: raw counts straight from the asset table, set
// beside what the reader's default filter keeps.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "sources/serato/report_text.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

using namespace report_text;

// Present audio: what Serato can play from this library.
constexpr const char* PRESENT_AUDIO = "type = 'audio' AND is_missing = 0";
// length_sec, else length_ms in whole seconds.
constexpr const char* DURATION_SQL =
    "CASE WHEN length_sec IS NOT NULL THEN length_sec "
    "WHEN length_ms IS NOT NULL THEN CAST(length_ms / 1000 AS INTEGER) END";

const std::string RULE(66, '=');

struct Band {
    std::int64_t lo, hi;
};
constexpr Band BANDS[] = {{0, 10},    {10, 30},   {30, 60},     {60, 120},
                          {120, 300}, {300, 600}, {600, 100000}};

std::string _loc(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "?"; }

template <class K>
std::vector<std::pair<K, std::int64_t>> _most_first(const std::map<K, std::int64_t>& counts) {
    std::vector<std::pair<K, std::int64_t>> out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::map<std::int64_t, std::string> _uris(SeratoLibrary& lib) {
    std::map<std::int64_t, std::string> uris;
    for (const auto& d : lib.drives())
        if (!d.database_uri.empty()) uris[d.location_id] = d.database_uri;
    return uris;
}

std::string _list(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

struct AudioRow {
    std::optional<std::int64_t> location;
    std::optional<std::int64_t> duration;
    std::string artist;
};

std::vector<AudioRow> _present_audio(core::Db& db) {
    std::vector<AudioRow> rows;
    auto st = db.prepare(std::string("SELECT location_id, ") + DURATION_SQL +
                         ", artist FROM asset WHERE " + PRESENT_AUDIO);
    while (st.step()) rows.push_back({st.opt_int(0), st.opt_int(1), st.get_text(2)});
    return rows;
}

void _by_type(core::Db& db, std::ostream& out) {
    out << "\n--- all assets by type ---\n";
    auto st = db.prepare("SELECT type, COUNT(*) FROM asset GROUP BY type ORDER BY 2 DESC, 1");
    while (st.step())
        out << "  " << ljust(st.is_null(0) ? "?" : st.get_text(0), 24) << " "
            << rjust(sep(st.get_int(1)), 8) << "\n";
}

void _by_location(const std::vector<AudioRow>& rows,
                  const std::map<std::int64_t, std::string>& uris, std::ostream& out) {
    std::map<std::optional<std::int64_t>, std::int64_t> counts;
    for (const auto& r : rows) ++counts[r.location];
    out << "\n--- audio assets by location ---\n";
    for (const auto& [loc, n] : _most_first(counts)) {
        auto it = loc ? uris.find(*loc) : uris.end();
        out << "  loc " << ljust(_loc(loc), 3) << " " << rjust(sep(n), 8) << "   "
            << (it != uris.end() ? it->second : "(internal / no db uri)") << "\n";
    }
}

void _by_band(const std::vector<AudioRow>& rows, std::ostream& out) {
    out << "\n--- audio assets by duration band ---\n";
    for (const Band& b : BANDS) {
        std::int64_t n = 0;
        for (const auto& r : rows) n += r.duration && *r.duration >= b.lo && *r.duration < b.hi;
        out << "  " << rjust(std::to_string(b.lo), 5) << "-" << ljust(std::to_string(b.hi), 6)
            << "s " << rjust(sep(n), 8) << "\n";
    }
    std::int64_t none = 0;
    for (const auto& r : rows) none += !r.duration;
    out << "  no duration  " << rjust(sep(none), 8) << "\n";
}

void _band_by_location(const std::vector<AudioRow>& rows, std::ostream& out) {
    std::map<std::optional<std::int64_t>, std::array<std::int64_t, 3>> grid;
    for (const auto& r : rows) {
        auto& cell = grid[r.location];
        ++cell[!r.duration ? 2 : *r.duration < 60 ? 0 : 1];
    }
    out << "\n--- duration x location (audio, present) ---\n";
    out << "  " << ljust("loc", 5) << rjust("<60s", 10) << rjust(">=60s", 10)
        << rjust("unknown", 10) << "\n";
    for (const auto& [loc, c] : grid)
        out << "  " << ljust(_loc(loc), 5) << rjust(sep(c[0]), 10) << rjust(sep(c[1]), 10)
            << rjust(sep(c[2]), 10) << "\n";
}

void _spaces(SeratoLibrary& lib, std::ostream& out) {
    out << "\n--- space membership of audio assets ---\n";
    if (!lib.db().has_table("space_asset")) return;
    const auto streaming = lib.streaming_space_ids();
    const auto production = lib.production_space_ids();
    auto st = lib.db().prepare(
        std::string("SELECT sa.space_id, COUNT(DISTINCT sa.asset_id) FROM space_asset sa "
                    "JOIN asset a ON a.id = sa.asset_id WHERE a.") +
        "type = 'audio' AND a.is_missing = 0 GROUP BY sa.space_id ORDER BY 2 DESC, 1");
    while (st.step()) {
        auto id = st.opt_int(0);
        auto name = id ? lib.spaces().find(*id) : lib.spaces().end();
        out << "  " << rjust(_loc(id), 3) << "  "
            << ljust(name != lib.spaces().end() ? name->second : "?", 24) << " "
            << rjust(sep(st.get_int(1)), 8)
            << (id && production.count(*id)  ? "  [production]"
                : id && streaming.count(*id) ? "  [streaming]"
                                             : "")
            << "\n";
    }
    out << "\n--- assets in more than one space ---\n";
    auto many = lib.db().prepare(
        "SELECT COUNT(*) FROM (SELECT asset_id FROM space_asset GROUP BY asset_id "
        "HAVING COUNT(*) > 1)");
    many.step();
    out << "  " << sep(many.get_int(0)) << "\n";
}

void _short_artists(const std::vector<AudioRow>& rows, std::ostream& out) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& r : rows)
        if (r.duration && *r.duration < 60 && !r.artist.empty()) ++counts[r.artist];
    out << "\n--- top 'artist' values among sub-60s audio ---\n";
    out << "  (sample-pack vendors should dominate here)\n";
    auto common = _most_first(counts);
    for (std::size_t i = 0; i < common.size() && i < 12; ++i)
        out << "      " << ljust(cut(common[i].first, 36), 36) << " "
            << rjust(sep(common[i].second), 6) << "\n";
}

void _default_filter(SeratoLibrary& lib, const std::map<std::int64_t, std::string>& uris,
                     std::ostream& out) {
    const auto tracks = lib.tracks();
    std::map<std::string, std::vector<const Track*>> by_id;
    std::vector<std::string> order;
    std::int64_t no_size = 0, no_duration = 0, ambiguous = 0;
    std::map<std::optional<std::int64_t>, std::int64_t> per_drive;
    for (const auto& t : tracks) {
        auto tid = t.track_id();
        auto& g = by_id[tid];
        if (g.empty()) order.push_back(tid);
        g.push_back(&t);
        no_size += !t.file_size;
        no_duration += !t.duration_s;
        ambiguous += t.bpm_ambiguous;
        ++per_drive[t.location_id];
    }
    std::vector<std::string> collisions;
    for (const auto& tid : order)
        if (by_id[tid].size() > 1) collisions.push_back(tid);
    out << "\n--- what the default filter now yields ---\n";
    out << "  tracks: " << sep(static_cast<std::int64_t>(tracks.size())) << "\n";
    out << "  unique track_ids: " << sep(static_cast<std::int64_t>(by_id.size()))
        << "   collisions: " << sep(static_cast<std::int64_t>(collisions.size())) << "\n";
    out << "  missing file_size: " << sep(no_size) << "\n";
    out << "  missing duration : " << sep(no_duration) << "\n";
    out << "  bpm ambiguous    : " << sep(ambiguous) << "\n";
    if (!collisions.empty()) {
        out << "  sample collisions:\n";
        for (std::size_t i = 0; i < collisions.size() && i < 6; ++i) {
            const auto& g = by_id[collisions[i]];
            std::vector<std::int64_t> locs, sizes;
            for (const Track* t : g) {
                if (t->location_id) locs.push_back(*t->location_id);
                if (t->file_size) sizes.push_back(*t->file_size);
            }
            out << "      " << cut(g[0]->artist, 24) << " - " << cut(g[0]->title, 32) << "  x"
                << g.size() << "  locs=" << _list(locs) << " sizes=" << _list(sizes) << "\n";
        }
    }
    out << "\n--- per-drive track counts under default filter ---\n";
    for (const auto& [loc, n] : _most_first(per_drive)) {
        auto it = loc ? uris.find(*loc) : uris.end();
        out << "  loc " << ljust(_loc(loc), 3) << " " << rjust(sep(n), 8) << "   "
            << (it != uris.end() ? it->second : "(internal)") << "\n";
    }
}

// ---- locations ----

bool _has_column(core::Db& db, const std::string& table, const std::string& column) {
    for (const auto& c : db.table_columns(table))
        if (c == column) return true;
    return false;
}

void _location_sync(core::Db& db, std::int64_t id, std::ostream& out) {
    if (!_has_column(db, "location", "last_sync_time")) return;
    const bool has_revision = _has_column(db, "location", "revision");
    auto st = db.prepare(std::string("SELECT last_sync_time, ") +
                         (has_revision ? "revision" : "NULL") + " FROM location WHERE id = ?");
    st.bind(1, id);
    if (!st.step() || st.is_null(0)) return;
    out << "  last sync    : " << local_time(st.opt_double(0), DATE_MINUTE) << "   revision "
        << (st.is_null(1) ? "?" : st.get_text(1)) << "\n";
}

void _location_paths(core::Db& db, std::int64_t id, std::ostream& out) {
    auto range = db.prepare(
        "SELECT MIN(time_added), MAX(time_added) FROM asset WHERE type = 'audio' AND "
        "location_id = ?");
    range.bind(1, id);
    if (range.step() && !range.is_null(0))
        out << "  added range  : " << local_time(range.opt_double(0), DATE) << "  ..  "
            << local_time(range.opt_double(1), DATE) << "\n";
    std::map<std::string, std::int64_t> folders;
    std::vector<std::string> samples;
    auto st = db.prepare(
        "SELECT portable_id FROM asset WHERE type = 'audio' AND location_id = ? LIMIT 6000");
    st.bind(1, id);
    while (st.step()) {
        std::string p = st.get_text(0);
        std::replace(p.begin(), p.end(), '\\', '/');
        if (samples.size() < 3) samples.push_back(p);
        std::size_t start = p.find_first_not_of('/');
        if (start == std::string::npos) start = p.size();
        std::string first = p.substr(start, p.find('/', start) - start);
        ++folders[cut(first, 44)];
    }
    out << "  top-level folders in portable_id:\n";
    auto common = _most_first(folders);
    for (std::size_t i = 0; i < common.size() && i < 8; ++i)
        out << "      " << ljust(common[i].first, 46) << " " << rjust(sep(common[i].second), 6)
            << "\n";
    out << "  sample paths:\n";
    for (const auto& s : samples) out << "      " << cut(s, 78) << "\n";
}

void _location_crates(core::Db& db, std::int64_t id, std::ostream& out) {
    if (!db.has_table("location_container") || !db.has_table("container")) return;
    auto st = db.prepare(
        "SELECT c.name FROM location_container lc JOIN container c ON c.id = lc.container_id "
        "WHERE lc.location_id = ? ORDER BY lc.id LIMIT 8");
    st.bind(1, id);
    bool any = false;
    while (st.step()) {
        if (!any) out << "  crates:\n";
        any = true;
        out << "      " << cut(st.get_text(0), 56) << "\n";
    }
}

void _location_gaps(core::Db& db, std::int64_t id, std::ostream& out) {
    auto st = db.prepare(
        "SELECT SUM(file_size IS NULL), SUM(length_sec IS NULL AND length_ms IS NULL), "
        "SUM(is_missing != 0) FROM asset WHERE type = 'audio' AND location_id = ?");
    st.bind(1, id);
    st.step();
    out << "  no file_size : " << sep(st.opt_int(0).value_or(0))
        << "    no duration: " << sep(st.opt_int(1).value_or(0))
        << "    is_missing: " << sep(st.opt_int(2).value_or(0)) << "\n";
}

void _overlap(SeratoLibrary& lib, std::ostream& out) {
    TrackQuery q;
    q.dedupe = false;
    q.include_streaming = true;
    std::map<std::int64_t, std::set<std::string>> ids;
    for (const auto& t : lib.tracks(q))
        if (t.location_id) ids[*t.location_id].insert(t.track_id());
    out << RULE << "\nOVERLAP BETWEEN LOCATIONS (shared track_ids)\n\n";
    out << "      ";
    for (const auto& [loc, _] : ids) out << rjust(std::to_string(loc), 9);
    out << "\n";
    for (const auto& [a, sa] : ids) {
        out << "  " << ljust(std::to_string(a), 4);
        for (const auto& [b, sb] : ids) {
            std::int64_t shared = 0;
            for (const auto& tid : sa) shared += sb.count(tid) > 0;
            out << rjust(sep(shared), 9);
        }
        out << "\n";
    }
    out << "\n";
    std::set<std::string> all;
    for (const auto& [a, sa] : ids) {
        std::int64_t alone = 0;
        for (const auto& tid : sa) {
            all.insert(tid);
            bool elsewhere = false;
            for (const auto& [b, sb] : ids) elsewhere = elsewhere || (b != a && sb.count(tid));
            alone += !elsewhere;
        }
        out << "  loc " << a << ": " << sep(static_cast<std::int64_t>(sa.size())) << " tracks, "
            << sep(alone) << " found nowhere else\n";
    }
    out << "\n  union across all locations: " << sep(static_cast<std::int64_t>(all.size()))
        << " unique tracks\n";
}

SeratoLibrary _open_found(const std::optional<std::string>& path, const char* title,
                          std::ostream& out) {
    const auto found = master_db_path(path);
    if (!found) throw NotFound(NOT_FOUND_MESSAGE);
    out << title << "\n";
    out << "master.sqlite : " << *found << "\n";
    auto lib = SeratoLibrary::open(*found);
    if (!lib.locations().empty())
        out << "locations     : " << describe_locations(lib.locations()) << "\n";
    out << "\n";
    return lib;
}

}  // namespace

int breakdown(const std::optional<std::string>& path, std::ostream& out) {
    auto lib = _open_found(path, "tavelo -- asset breakdown", out);
    const auto uris = _uris(lib);
    const auto rows = _present_audio(lib.db());
    _by_type(lib.db(), out);
    _by_location(rows, uris, out);
    _by_band(rows, out);
    _band_by_location(rows, out);
    _spaces(lib, out);
    _short_artists(rows, out);
    _default_filter(lib, uris, out);
    return 0;
}

int locations_report(const std::optional<std::string>& path, std::ostream& out) {
    auto lib = _open_found(path, "tavelo -- location identification", out);
    const auto uris = _uris(lib);
    auto st = lib.db().prepare(
        "SELECT location_id, COUNT(*) FROM asset WHERE type = 'audio' AND location_id IS NOT "
        "NULL GROUP BY location_id ORDER BY location_id");
    std::vector<std::pair<std::int64_t, std::int64_t>> locations;
    while (st.step()) locations.emplace_back(st.get_int(0), st.get_int(1));
    for (const auto& [id, n] : locations) {
        auto uri = uris.find(id);
        out << RULE << "\nLOCATION " << id << "   " << sep(n) << " audio assets\n";
        out << "  database_uri : "
            << (uri != uris.end() ? uri->second : "(none - drive not resolved)") << "\n";
        _location_sync(lib.db(), id, out);
        _location_paths(lib.db(), id, out);
        _location_crates(lib.db(), id, out);
        _location_gaps(lib.db(), id, out);
        out << "\n";
    }
    _overlap(lib, out);
    return 0;
}

}  // namespace tavelo::serato
